// pyxol-cli link LINK: the core-configuration document one share link becomes, or
// {"error": code} (exit 1) with the code the import dialog would show.

#include <iostream>

#include <nlohmann/json.hpp>

#include "app/importing/server_link_parser.h"
#include "cli/cli_command.h"

namespace {

constexpr const char* usage = "link LINK";

int run(const std::vector<std::string>& args) {
    if (args.size() != 1)
        return pyxol::cli::usageError(usage);
    const pyxol::LinkParseResult result = pyxol::ServerLinkParser::parseLine(args.front());
    if (!result.ok())
        return pyxol::cli::printError(result.code);
    std::cout << result.document->dump(-1, ' ', false,
                                       nlohmann::ordered_json::error_handler_t::replace)
              << std::endl;
    return 0;
}

const pyxol::cli::Registration registration{{"link", usage, run}};

}  // namespace
