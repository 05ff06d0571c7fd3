#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pyxol::cli {

// One subcommand of pyxol-cli. `run` gets the arguments after the subcommand's name, prints
// JSON on stdout and returns the exit code: 0 success, 1 a failure with the system's code,
// 2 a usage error.
struct Command {
    std::string name;
    std::string usage;
    std::function<int(const std::vector<std::string>&)> run;
};

std::vector<Command>& commands();

struct Registration {
    explicit Registration(Command command) { commands().push_back(std::move(command)); }
};

// Prints {"error": code, "message": English text} and the entries of `detail` (the file,
// parameter or position concerned) on stdout and returns 1.
int printError(const std::string& code, const nlohmann::json& detail = nlohmann::json::object());
// Prints a usage line on stderr and returns 2.
int usageError(const std::string& usage);
// The vault-backed connect of the headless client (client_commands.cpp).
int runClientConnect(const std::vector<std::string>& args);
// Reads FILE, or standard input for "-" or an empty name. Returns false when it cannot.
bool readInput(const std::string& path, std::string& out);

// The arguments of a command that reads one payload: options that take one value each (the last
// one given wins) and at most one FILE or "-"; an empty path means standard input.
struct InputArguments {
    std::map<std::string, std::string> options;
    std::string path;
};
// None for anything else (an unknown option, a missing value, a second input): a usage error.
std::optional<InputArguments> parseInputArguments(const std::vector<std::string>& args,
                                                  const std::vector<std::string>& valuedOptions);

}  // namespace pyxol::cli
