#include "app/services/connection_preparation.h"

#include <QtConcurrent/QtConcurrentRun>

#include <array>
#include <cstdint>
#include <exception>
#include <vector>

#include <qcoro/qcorofuture.h>

#include "app/base/happ_routing.h"
#include "app/importing/import_parser.h"
#include "app/services/applied_policy.h"
#include "app/services/geodata_expansion_limit.h"
#include "app/services/policy_compile_failure.h"
#include "app/services/policy_compiler.h"
#include "app/services/policy_json.h"

namespace pyxol {

namespace {

using Json = nlohmann::json;

std::int64_t countValues(const Json& value) {
    std::int64_t count = 1;
    if (value.is_structured()) {
        for (const Json& member : value)
            count += countValues(member);
    }
    return count;
}

// What the routing profile's lists bring into the document: each entry becomes one value of a
// rule, and the direct sites a second one in the domestic DNS server when the document has no
// "dns" of its own. Read before the merge moves the lists away.
struct ProfileLists {
    std::vector<std::pair<std::string, std::size_t>> sizes;  // non-empty lists only
    bool directSitesTwice = false;

    static ProfileLists of(const Json& document, const Json& routing) {
        ProfileLists lists;
        const Json* profile = policy::find(routing, "profile");
        if (!profile || !profile->is_object())
            return lists;
        for (const char* group : {"Block", "Direct", "Proxy"}) {
            for (const char* kind : {"Sites", "Ip"}) {
                const std::string key = std::string(group) + kind;
                const Json* list = policy::find(*profile, key);
                if (list && list->is_array() && !list->empty())
                    lists.sizes.emplace_back(key, list->size());
            }
        }
        if (document.is_object() && !document.contains("dns")) {
            const bool doh = policy::text(*profile, "DomesticDNSType") == "DoH";
            const auto domestic =
                policy::text(*profile, doh ? "DomesticDNSDomain" : "DomesticDNSIP");
            lists.directSitesTwice = domestic && !domestic->empty();
        }
        return lists;
    }

    std::int64_t entries() const {
        std::int64_t total = 0;
        for (const auto& [key, size] : sizes) {
            total += static_cast<std::int64_t>(size);
            if (key == "DirectSites" && directSitesTwice)
                total += static_cast<std::int64_t>(size);
        }
        return total;
    }

    // "DirectSites: 130000 entries, twice with the domestic DNS; ProxySites: 20 entries", then
    // what the configuration could not hold.
    std::string describe(const std::string& beyond) const {
        std::string text;
        for (const auto& [key, size] : sizes) {
            if (!text.empty())
                text += "; ";
            text += key + ": " + std::to_string(size) + " entries";
            if (key == "DirectSites" && directSitesTwice)
                text += ", twice with the domestic DNS";
        }
        return (text.empty() ? std::string("routing profile") : text) + " (" + beyond + ")";
    }
};

bool isObjectText(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && text[first] == '{';
}

std::string limitText(const std::string& code) {
    if (code == "payload_limit")
        return "configuration over " + std::to_string(ImportParser::maxPayloadBytes) + " bytes";
    if (code == "depth_limit")
        return "configuration nested deeper than " + std::to_string(ImportParser::maxDepth);
    return "configuration over " + std::to_string(ImportParser::maxValues) + " JSON values";
}

}  // namespace

PreparedConnection prepareConnectionNow(std::string document, nlohmann::json userRules,
                                        std::optional<nlohmann::json> routing,
                                        std::optional<nlohmann::json> deliveredProfile) {
    // One decode of the stored document, accepted by the import parser's rules as a single
    // configuration; every later step works on this tree and the result is encoded once.
    std::optional<Json> decoded = ImportParser::decodeSingleDocument(document);
    if (!decoded)
        throw PolicyCompileFailure("invalid_provider_document");
    Json tree = std::move(*decoded);

    PreparedConnection prepared;
    if (deliveredProfile)
        prepared.routingDigest = AppliedPolicy::digestOfOne(*deliveredProfile);
    std::optional<ProfileLists> merged;
    if (routing) {
        const Json* profile = policy::find(*routing, "profile");
        prepared.geoDigest = AppliedPolicy::digestOfOne(profile ? *profile : Json());
        if (profile && profile->is_object()) {
            // The routing goes into "the document (an object)"; a list holding one is not
            // rewritten into something else here.
            if (!isObjectText(document))
                throw PolicyCompileFailure("invalid_provider_document");
            // The expansion is budgeted against the parser's value limit before anything is
            // built: a profile whose lists alone overflow it can never be connected.
            merged = ProfileLists::of(tree, *routing);
            if (countValues(tree) + merged->entries() > ImportParser::maxValues)
                throw GeodataExpansionLimit(
                    merged->describe(limitText("implementation_node_limit")));
            tree = HappRouting::merge(std::move(tree), std::move(*routing));
        }
    }

    prepared.outline = AppliedPolicy::outlineOf(tree, userRules);
    const std::size_t compiled = PolicyCompiler::compileInto(tree, userRules);
    std::string encoded = policy::encode(tree);
    if (auto broken = policy::brokenLimit(encoded)) {
        // Which step broke the limit: the merged document before the user's rules, or the rules
        // put in front of it. The user's rules are the first `compiled` of the routing rules.
        bool mergedBroken = compiled == 0;
        if (!mergedBroken) {
            Json& rules = tree["routing"]["rules"];
            rules.erase(rules.begin(), rules.begin() + static_cast<std::ptrdiff_t>(compiled));
            mergedBroken = policy::brokenLimit(policy::encode(tree)).has_value();
        }
        if (!mergedBroken)
            throw PolicyCompileFailure("invalid_overlay");
        if (merged)
            throw GeodataExpansionLimit(merged->describe(limitText(*broken)));
        throw PolicyCompileFailure("invalid_provider_document");
    }
    prepared.configJson = QString::fromStdString(encoded);
    return prepared;
}

QCoro::Task<PreparedConnection> prepareConnection(std::string document, nlohmann::json userRules,
                                                  std::optional<nlohmann::json> routing,
                                                  std::optional<nlohmann::json> deliveredProfile) {
    struct Outcome {
        std::optional<PreparedConnection> prepared;
        std::exception_ptr failure;
    };
    // Exceptions must not leave a worker: carry the failure back and raise it here. The future is
    // a named local: g++ 12 mishandles a lambda temporary inside a co_await expression.
    QFuture<Outcome> running = QtConcurrent::run(
        [document = std::move(document), userRules = std::move(userRules),
         routing = std::move(routing), deliveredProfile = std::move(deliveredProfile)]() mutable {
            Outcome result;
            try {
                result.prepared =
                    prepareConnectionNow(std::move(document), std::move(userRules),
                                         std::move(routing), std::move(deliveredProfile));
            } catch (...) {
                result.failure = std::current_exception();
            }
            return result;
        });
    Outcome outcome = co_await std::move(running);
    if (outcome.failure)
        std::rethrow_exception(outcome.failure);
    co_return std::move(*outcome.prepared);
}

}  // namespace pyxol
