// pyxol-cli prepare DOCFILE [--rules RULES.json] [--routing ROUTING.json] [--geodata-dir DIR]:
// the configuration a connect would hand to the runtime, with the applied-rules outline, the
// digests and the revision identifier, or {"error": code} (exit 1), with "detail" naming what
// was too large for "geodata_expansion_limit".

#include <iostream>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "app/services/applied_policy.h"
#include "cli/cli_command.h"
#include "cli/policy_input.h"

namespace {

using namespace pyxol;

constexpr const char* usage =
    "prepare DOCFILE [--rules RULES.json] [--routing ROUTING.json] [--geodata-dir DIR]";

// An absent digest becomes JSON null, so its key is present in the output either way.
nlohmann::json optionalText(const std::optional<QString>& text) {
    return text ? nlohmann::json(text->toStdString()) : nlohmann::json();
}

// Parses the arguments, reads the files, prepares the policy and prints one JSON object. Each step
// returns as soon as it fails, so the result is printed only when all of them succeeded.
int run(const std::vector<std::string>& args) {
    std::string file, rules, routing, geodataDir;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // An option in last place has no value and falls through to the usage error: with DOCFILE
        // --rules, i is 1 and i + 1 is not below 2. The same branch catches unknown options and a
        // second document name.
        const bool hasValue = i + 1 < args.size();
        if (args[i] == "--rules" && hasValue) {
            rules = args[++i];
        } else if (args[i] == "--routing" && hasValue) {
            routing = args[++i];
        } else if (args[i] == "--geodata-dir" && hasValue) {
            geodataDir = args[++i];
        } else if (file.empty() && !args[i].starts_with("--")) {
            file = args[i];
        } else {
            return cli::usageError(usage);
        }
    }
    if (file.empty())
        return cli::usageError(usage);
    std::string document;
    if (!cli::readInput(file, document))
        return cli::printError("file_unreadable", {{"file", file}});
    cli::PolicyInput input;
    std::string failedFile;
    if (auto code = cli::readPolicyInput(rules, routing, input, &failedFile))
        return cli::printError(*code, {{"file", failedFile}});
    // Copied before `input` is moved away below, because the revision identifier is computed from
    // the same rules afterwards.
    const nlohmann::json userRules = input.userRules;

    cli::PolicyOutcome outcome = cli::preparePolicyNow(std::move(document), std::move(input),
                                                       QString::fromStdString(geodataDir));
    // An empty `prepared` is the sign of failure. Only a failure with a detail needs the two-key
    // object built here.
    if (!outcome.prepared) {
        if (outcome.failureDetail.empty())
            return cli::printError(outcome.failureCode);
        const nlohmann::json out = {{"error", outcome.failureCode},
                                    {"detail", outcome.failureDetail}};
        // Invalid UTF-8 in a string is replaced instead of making dump throw, and the indent of -1
        // keeps the object on one line.
        std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                  << std::endl;
        return 1;
    }
    // A reference into `outcome`, which therefore has to live until the output is built.
    const PreparedConnection& prepared = *outcome.prepared;
    // The CLI has no stored profile: "cli" stands for its revision, as `connect` uses it.
    const QString revisionId = AppliedPolicy::revision(QStringLiteral("cli"), userRules,
                                                       std::nullopt, QStringLiteral("proxy"),
                                                       prepared.geoDigest, prepared.routingDigest);
    // The configuration is parsed again so that it is nested as a JSON object, not printed as one
    // long escaped string.
    const nlohmann::json out = {
        {"configJson", nlohmann::json::parse(prepared.configJson.toStdString())},
        {"outline", prepared.outline},
        {"routingDigest", optionalText(prepared.routingDigest)},
        {"geoDigest", optionalText(prepared.geoDigest)},
        {"revisionId", revisionId.toStdString()},
    };
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    return 0;
}

// Constructed during static initialisation, so nothing has to call into this namespace to hand
// over the command.
const cli::Registration registration{{"prepare", usage, run}};

}  // namespace
