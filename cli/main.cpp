/*
 * Entry point of the command line tool, with the helpers its commands share for input, arguments
 * and errors. Commands live in a single list that is filled before main runs; main takes an
 * optional key file setting, matches the next word against the list and hands the remaining
 * arguments to the command found. That command's return value becomes the exit code. By convention
 * 1 is a failure reported as JSON on stdout, and 2 is a wrong call explained on stderr.
 */
#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/data/vault_key_store.h"
#include "cli/cli_command.h"

namespace pyxol::cli {

// The list is a function-local static, built on the first call. Registrations are namespace-scope
// objects in other source files whose construction order is not fixed, so a plain global could
// still be unbuilt when one of them needs it.
std::vector<Command>& commands() {
    static std::vector<Command> all;
    return all;
}

namespace {

// English texts of the codes the commands print; a code without a row prints its own name.
const std::map<std::string, std::string>& messages() {
    static const std::map<std::string, std::string> table = {
        {"file_unreadable", "The file cannot be read."},
        {"invalid_json", "The text is not valid JSON."},
        {"invalid_rules", "The rules file is not a valid list of routing rules."},
        {"invalid_routing", "The routing file is not a valid routing profile."},
        {"invalid_image", "The picture is not a PNG or JPEG image the QR reader accepts."},
        {"invalid_https_source", "Enter a valid HTTPS URL."},
        {"unsupported_link", "Unsupported Pyxol link."},
        {"unknown_action", "Unknown Pyxol action."},
        {"missing_payload", "The link contains no subscription or configuration."},
        {"https_required", "Subscriptions require an HTTPS URL."},
        {"non_public_address",
         "The address is not a public internet address; downloads refuse it."},
    };
    return table;
}

}  // namespace

// Returns 1 so that a command can end with "return printError(...)". Entries of detail are added
// last and replace "error" or "message" if they use those keys; a detail that is not an object is
// ignored. For "file_unreadable" with file "a.json" the line holds error, file and message.
int printError(const std::string& code, const nlohmann::json& detail) {
    nlohmann::json out = {{"error", code}};
    const auto it = messages().find(code);
    out["message"] = it != messages().end() ? it->second : code;
    if (detail.is_object()) {
        for (auto entry = detail.begin(); entry != detail.end(); ++entry)
            out[entry.key()] = entry.value();
    }
    // The replace handler matters because a file name need not be UTF-8, and the default handler
    // would throw on such bytes.
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    return 1;
}

int usageError(const std::string& usage) {
    std::cerr << "usage: pyxol-cli " << usage << std::endl;
    return 2;
}

// An empty path means standard input, just as "-" does. False means that the file could not be
// opened, and out is then untouched; an empty file succeeds with empty text.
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

// Splits the arguments into at most one path and the options that take a value. With "--mode" as a
// valued option, "--mode fullJson a.txt" gives options["--mode"] = "fullJson" and path "a.txt". An
// unknown "--" option, a second path or a missing value gives nullopt.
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
            // The value is taken as it stands, even if it starts with "--", and a repeated option
            // keeps its last value.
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
    // Index of the command name in argv: 1, or 3 once "--key-file FILE" has been consumed. The
    // option is therefore recognised only ahead of the command.
    int first = 1;
    // --key-file FILE: keep the vault key in FILE instead of the Secret Service (a file of this
    // user with mode 0600), for every command that opens the vault.
    if (argc > first && std::string(argv[first]) == "--key-file") {
        if (argc < first + 2 || argv[first + 1][0] == '\0') {
            std::cerr << "usage: pyxol-cli --key-file FILE <command> [arguments]\n";
            return 2;
        }
        // Set before any command runs, since the choice reaches the vault code through the
        // environment.
        qputenv(pyxol::VaultKeyStore::keyFileVariable, QByteArray(argv[first + 1]));
        first += 2;
    }
    const auto printUsage = [](std::ostream& out) {
        out << "usage: pyxol-cli [--key-file FILE] <command> [arguments]   (pyxol-cli <command> "
               "--help)\n       pyxol-cli --version\ncommands:\n";
        for (const auto& c : commands())
            out << "  " << c.usage << "\n";
    };
    if (argc <= first) {
        printUsage(std::cerr);
        return 2;
    }
    const std::string name = argv[first];
    if (name == "--help" || name == "-h" || name == "help") {
        printUsage(std::cout);
        return 0;
    }
    if (name == "--version") {
        std::cout << "pyxol-cli " << PYXOL_VERSION << std::endl;
        return 0;
    }
    std::vector<std::string> args(argv + first + 1, argv + argc);
    for (const auto& c : commands()) {
        if (c.name != name)
            continue;
        // A help flag anywhere among the arguments wins, even in the place of an option's value,
        // and the command is not run.
        for (const auto& arg : args) {
            if (arg == "--help" || arg == "-h") {
                std::cout << "usage: pyxol-cli " << c.usage << std::endl;
                return 0;
            }
        }
        return c.run(args);
    }
    std::cerr << "pyxol-cli: unknown command '" << name << "' (pyxol-cli --help lists them)\n";
    return 2;
}
