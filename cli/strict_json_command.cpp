// pyxol-cli strict-json [--max-bytes N] [FILE|-]: decodes JSON the way every answer from outside
// is decoded (size limit, guard with duplicate keys refused). Prints the value, or
// {"error": "json_limit" | "invalid_json"} and exits 1.

#include <iostream>

#include <nlohmann/json.hpp>

#include "app/base/errors.h"
#include "app/base/strict_json.h"
#include "cli/cli_command.h"

namespace {

constexpr const char* usage = "strict-json [--max-bytes N] [FILE|-]";

int run(const std::vector<std::string>& args) {
    const auto parsed = pyxol::cli::parseInputArguments(args, {"--max-bytes"});
    if (!parsed)
        return pyxol::cli::usageError(usage);
    std::size_t maxBytes = 65536;
    if (const auto it = parsed->options.find("--max-bytes"); it != parsed->options.end()) {
        const std::string& value = it->second;
        if (value.empty() || value.size() > 12 ||
            value.find_first_not_of("0123456789") != std::string::npos) {
            return pyxol::cli::usageError(usage);
        }
        maxBytes = std::stoull(value);
    }
    std::string text;
    if (!pyxol::cli::readInput(parsed->path, text))
        return pyxol::cli::printError("file_unreadable",
                                      {{"file", parsed->path.empty() ? "-" : parsed->path}});
    try {
        const nlohmann::ordered_json value = pyxol::decodeStrictOrderedJson(text, maxBytes);
        std::cout << value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                  << std::endl;
        return 0;
    } catch (const pyxol::FormatError& e) {
        return pyxol::cli::printError(e.what());
    } catch (const std::exception&) {
        return pyxol::cli::printError("invalid_json");
    }
}

const pyxol::cli::Registration registration{{"strict-json", usage, run}};

}  // namespace
