// pyxol-cli parse [--mode automatic|fullJson|serverList] [FILE|-]: the import preview of a
// payload, as the import dialog would see it.
//   {"candidates": [{"index", "fromLink", "profileId", "identityDigest", "displayName",
//                    "document"}], "issues": [{"code", "index"}]}
// Always exits 0 once the payload was read: problems in the payload are issues, not failures.

#include <iostream>

#include <nlohmann/json.hpp>

#include "app/importing/import_parser.h"
#include "cli/cli_command.h"

namespace {

constexpr const char* usage = "parse [--mode automatic|fullJson|serverList] [FILE|-]";

int run(const std::vector<std::string>& args) {
    const auto parsed = pyxol::cli::parseInputArguments(args, {"--mode"});
    if (!parsed)
        return pyxol::cli::usageError(usage);
    pyxol::ImportMode mode = pyxol::ImportMode::automatic;
    if (const auto it = parsed->options.find("--mode"); it != parsed->options.end()) {
        if (it->second == "fullJson") {
            mode = pyxol::ImportMode::fullJson;
        } else if (it->second == "serverList") {
            mode = pyxol::ImportMode::serverList;
        } else if (it->second != "automatic") {
            return pyxol::cli::usageError(usage);
        }
    }
    std::string text;
    if (!pyxol::cli::readInput(parsed->path, text))
        return pyxol::cli::printError("file_unreadable",
                                      {{"file", parsed->path.empty() ? "-" : parsed->path}});

    const pyxol::ImportPreview preview = pyxol::ImportParser::parse(text, mode);
    constexpr auto replace = nlohmann::ordered_json::error_handler_t::replace;
    // Each candidate's document is already compact JSON: it is written as it stands rather than
    // decoded again (a wide document would cost as much as the parse itself).
    std::string out = "{\"candidates\":[";
    bool first = true;
    for (const auto& c : preview.candidates()) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["index"] = c.index();
        entry["fromLink"] = c.fromLink();
        entry["profileId"] = c.profileId() ? nlohmann::ordered_json(*c.profileId()) : nullptr;
        entry["identityDigest"] = c.identityDigest();
        entry["displayName"] = c.displayName();
        std::string text = entry.dump(-1, ' ', false, replace);
        text.pop_back();  // the closing brace
        text += ",\"document\":";
        text += c.document();
        text += '}';
        if (!first)
            out += ',';
        out += text;
        first = false;
    }
    nlohmann::ordered_json issues = nlohmann::ordered_json::array();
    for (const auto& issue : preview.issues()) {
        issues.push_back({{"code", issue.code},
                          {"index", issue.index ? nlohmann::ordered_json(*issue.index) : nullptr}});
    }
    out += "],\"issues\":";
    out += issues.dump(-1, ' ', false, replace);
    out += '}';
    std::cout << out << std::endl;
    return 0;
}

const pyxol::cli::Registration registration{{"parse", usage, run}};

}  // namespace
