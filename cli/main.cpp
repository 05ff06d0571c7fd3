#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/data/vault_key_store.h"
#include "cli/cli_command.h"

namespace pyxol::cli {

std::vector<Command>& commands() {
    static std::vector<Command> all;
    return all;
}

int printError(const std::string& code) {
    std::cout << nlohmann::json{{"error", code}}.dump() << std::endl;
    return 1;
}

int usageError(const std::string& usage) {
    std::cerr << "usage: pyxol-cli " << usage << std::endl;
    return 2;
}

bool readInput(const std::string& path, std::string& out) {
    if (path.empty() || path == "-") {
        out.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    out = buffer.str();
    return true;
}

std::optional<InputArguments> parseInputArguments(const std::vector<std::string>& args,
                                                  const std::vector<std::string>& valuedOptions) {
    InputArguments out;
    bool havePath = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool valued =
            std::find(valuedOptions.begin(), valuedOptions.end(), args[i]) != valuedOptions.end();
        if (valued) {
            if (i + 1 >= args.size())
                return std::nullopt;
            out.options[args[i]] = args[i + 1];
            ++i;
        } else if (!havePath && (args[i] == "-" || args[i].rfind("--", 0) != 0)) {
            out.path = args[i];
            havePath = true;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace pyxol::cli

int main(int argc, char** argv) {
    using namespace pyxol::cli;
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName("pyxol");
    QCoreApplication::setApplicationVersion(PYXOL_VERSION);
    int first = 1;
    // --key-file FILE: keep the vault key in FILE instead of the Secret Service (a file of this
    // user with mode 0600), for every command that opens the vault.
    if (argc > first && std::string(argv[first]) == "--key-file") {
        if (argc < first + 2 || argv[first + 1][0] == '\0') {
            std::cerr << "usage: pyxol-cli --key-file FILE <command> [arguments]\n";
            return 2;
        }
        qputenv(pyxol::VaultKeyStore::keyFileVariable, QByteArray(argv[first + 1]));
        first += 2;
    }
    if (argc <= first) {
        std::cerr << "usage: pyxol-cli [--key-file FILE] <command> [arguments]\ncommands:\n";
        for (const auto& c : commands())
            std::cerr << "  " << c.usage << "\n";
        return 2;
    }
    const std::string name = argv[first];
    std::vector<std::string> args(argv + first + 1, argv + argc);
    for (const auto& c : commands()) {
        if (c.name == name)
            return c.run(args);
    }
    std::cerr << "pyxol-cli: unknown command '" << name << "'\n";
    return 2;
}
