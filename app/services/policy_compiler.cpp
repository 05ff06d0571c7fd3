/*
 * Turns the user's routing rules into plain core rules and writes them ahead of those a document
 * already has. The text entry point decodes the document, hands it to the in-place step, then
 * encodes the result and checks it against the limits. The in-place step strips our own keys from
 * each enabled rule and asks a helper bound to the same document which tag an action word stands
 * for. That helper may tag or add outbounds as it answers, so the document can change before the
 * new rule list is stored.
 */
#include "app/services/policy_compiler.h"

#include <set>

#include "app/importing/import_parser.h"
#include "app/services/policy_compile_failure.h"
#include "app/services/policy_json.h"

namespace pyxol {

namespace {

using Json = nlohmann::json;

// The outbounds the compiled rules point at, on a working copy of the document's list.
class Targets {
public:
    // Works in the document's own "outbounds" list when it is one (the document is discarded
    // when compiling fails), else on a new list that replaces it once something is added.
    explicit Targets(Json& document) : _document(document) {
        if (auto found = document.find("outbounds"); found != document.end() && found->is_array())
            _outbounds = &*found;
        // Tags in use are gathered up front so that one made up later cannot collide with them.
        for (const Json& outbound : *_outbounds) {
            if (auto tag = policy::text(outbound, "tag"))
                _taken.insert(std::move(*tag));
        }
        if (const Json* routing = policy::find(document, "routing")) {
            if (const Json* balancers = policy::find(*routing, "balancers");
                balancers && balancers->is_array()) {
                for (const Json& balancer : *balancers) {
                    if ((_balancer = policy::text(balancer, "tag")))
                        break;
                }
            }
        }
    }

    // "proxy" prefers a balancer, then the first outbound that fits. For "direct" and "block" a
    // missing outbound is added to the same list that is searched here, so a second "block" rule
    // finds the blackhole added for the first and reuses it.
    Json target(const std::string& action) {
        if (action == "proxy" && _balancer)
            return {{"balancerTag", *_balancer}};
        for (Json& outbound : *_outbounds) {
            if (!outbound.is_object())
                continue;
            const auto protocol = policy::text(outbound, "protocol");
            // An outbound without a protocol counts as a proxy but never as direct or block,
            // because an empty optional equals neither name.
            const bool matches =
                action == "proxy" ? (!protocol || (*protocol != "freedom" &&
                                                   *protocol != "blackhole" && *protocol != "dns"))
                                  : protocol == (action == "direct" ? "freedom" : "blackhole");
            if (!matches)
                continue;
            auto tag = policy::text(outbound, "tag");
            // A rule points at an outbound by its tag, so an untagged one gets a tag written into
            // the document.
            if (!tag || tag->empty()) {
                tag = uniqueTag("pyxol-user-" + action);
                outbound["tag"] = *tag;
            }
            return {{"outboundTag", *tag}};
        }
        if (action == "proxy")
            throw PolicyCompileFailure("missing_proxy_outbound");
        const std::string tag = uniqueTag("pyxol-user-" + action);
        // The document had no usable list, so a fresh array goes in, replacing any non-array value
        // that stood there.
        if (_outbounds == &_own)
            _outbounds = &(_document["outbounds"] = Json::array());
        _outbounds->push_back({{"protocol", action == "direct" ? "freedom" : "blackhole"},
                               {"tag", tag},
                               {"settings", Json::object()}});
        return {{"outboundTag", tag}};
    }

private:
    std::string uniqueTag(std::string tag) {
        // With "pyxol-user-direct" taken, the result is "pyxol-user-direct-".
        while (_taken.contains(tag))
            tag += '-';
        _taken.insert(tag);
        return tag;
    }

    Json& _document;
    Json _own = Json::array();
    Json* _outbounds = &_own;
    std::set<std::string> _taken;
    std::optional<std::string> _balancer;
};

}  // namespace

// A throw partway can leave outbounds or tags already added to `root`, so a caller must not go on
// using it after a failure.
std::size_t PolicyCompiler::compileInto(nlohmann::json& root, const nlohmann::json& userRules) {
    // Rules that are not a list of objects cannot be put in front of anything; the rules pages
    // never store such a thing, so it can only come from a damaged preference.
    if (!userRules.is_null() && !userRules.is_array())
        throw PolicyCompileFailure("invalid_overlay");
    if (!root.is_object())
        throw PolicyCompileFailure("invalid_provider_document");
    Targets targets(root);
    Json compiled = Json::array();
    if (userRules.is_array()) {
        for (const Json& userRule : userRules) {
            if (!userRule.is_object())
                throw PolicyCompileFailure("invalid_overlay");
            // A missing key means enabled, while an explicit null is refused as not boolean. A
            // disabled rule is skipped before its action is looked at, so a bad action there does
            // no harm.
            const Json* enabled = policy::find(userRule, "enabled");
            if (enabled && !enabled->is_boolean())
                throw PolicyCompileFailure("invalid_rule_enabled");
            if (enabled && *enabled == false)
                continue;
            Json rule = userRule;
            rule.erase("enabled");
            rule.erase("pyxolLabel");
            if (const auto action = rule.find("pyxolAction"); action != rule.end()) {
                // Copied because the erase below destroys the value. A word that is not a string
                // equals none of the three names, so it is refused before get<std::string>() could
                // throw.
                const Json word = *action;
                rule.erase(action);
                if (word != "proxy" && word != "direct" && word != "block") {
                    throw PolicyCompileFailure("invalid_user_action");
                }
                // Both keys go, so that the rule cannot keep an old target beside the new one.
                rule.erase("outboundTag");
                rule.erase("balancerTag");
                rule.update(targets.target(word.get<std::string>()));
            }
            compiled.push_back(std::move(rule));
        }
    }
    const std::size_t count = compiled.size();
    // No rule was compiled, so no target was resolved either and `root` is exactly as it came in.
    if (count == 0)
        return 0;

    Json& routing = root["routing"];
    if (!routing.is_object())
        routing = Json::object();
    // The document's own rules follow the user's; they move, a provider rule can hold a
    // hundred thousand domains.
    if (auto own = routing.find("rules"); own != routing.end() && own->is_array()) {
        for (Json& rule : *own)
            compiled.push_back(std::move(rule));
    }
    // Two enabled user rules and five of the document's own give a list of seven and a return
    // value of 2.
    routing["rules"] = std::move(compiled);
    return count;
}

std::string PolicyCompiler::compile(std::string_view document, const nlohmann::json& userRules) {
    std::optional<Json> decoded = ImportParser::decodeSingleDocument(document);
    if (!decoded)
        throw PolicyCompileFailure("invalid_provider_document");
    const std::size_t compiled = compileInto(*decoded, userRules);
    std::string encoded = policy::encode(*decoded);
    // Limits matter only when rules were added; an otherwise unchanged document is not refused
    // here.
    if (compiled > 0 && policy::brokenLimit(encoded))
        throw PolicyCompileFailure("invalid_overlay");
    return encoded;
}

}  // namespace pyxol
