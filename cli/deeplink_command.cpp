// pyxol-cli deeplink URI: what a "pyxol:" link hands to the import dialog.
//   {"kind": "open", "text": null}     the link only opens the application
//   {"kind": "empty", "text": ""}      the import dialog opens empty
//   {"kind": "payload", "text": "…"}   the text to import
// A refused link prints {"error": code} and exits 1.

#include <iostream>

#include <nlohmann/json.hpp>

#include "app/importing/pyxol_deep_link.h"
#include "cli/cli_command.h"

namespace {

constexpr const char* usage = "deeplink URI";

int run(const std::vector<std::string>& args) {
    if (args.size() != 1)
        return pyxol::cli::usageError(usage);
    const auto result = pyxol::PyxolDeepLink::tryParse(args.front());
    if (!result.link)
        return pyxol::cli::printError(result.refusal->code);
    const auto& payload = result.link->payload();
    nlohmann::json out;
    out["kind"] = !payload ? "open" : payload->empty() ? "empty" : "payload";
    out["text"] = payload ? nlohmann::json(*payload) : nlohmann::json(nullptr);
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    return 0;
}

const pyxol::cli::Registration registration{{"deeplink", usage, run}};

}  // namespace
