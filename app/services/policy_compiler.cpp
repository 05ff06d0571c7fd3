#include "app/services/policy_compiler.h"

#include <set>

#include "app/importing/import_parser.h"
#include "app/services/policy_compile_failure.h"
#include "app/services/policy_json.h"

namespace pyxol {

namespace {

using Json = nlohmann::json;

// The document the import parser reads from the text in full-JSON mode, when it reads exactly
// one configuration and finds nothing wrong.
std::optional<Json> singleDocument(std::string_view text) {
    const ImportPreview preview = ImportParser::parse(text, ImportMode::fullJson);
    if (preview.candidates().size() != 1 || !preview.issues().empty())
        return std::nullopt;
    Json document = Json::parse(preview.candidates().front().document(), nullptr, false);
    if (document.is_discarded())
        return std::nullopt;
    return document;
}

// The outbounds the compiled rules point at, on a working copy of the document's list.
class Targets {
public:
    explicit Targets(const Json& document) {
        if (const Json* outbounds = policy::find(document, "outbounds");
            outbounds && outbounds->is_array()) {
            _outbounds = *outbounds;
        }
        for (const Json& outbound : _outbounds) {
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

    Json target(const std::string& action) {
        if (action == "proxy" && _balancer)
            return {{"balancerTag", *_balancer}};
        for (Json& outbound : _outbounds) {
            if (!outbound.is_object())
                continue;
            const auto protocol = policy::text(outbound, "protocol");
            const bool matches =
                action == "proxy" ? (!protocol || (*protocol != "freedom" &&
                                                   *protocol != "blackhole" && *protocol != "dns"))
                                  : protocol == (action == "direct" ? "freedom" : "blackhole");
            if (!matches)
                continue;
            auto tag = policy::text(outbound, "tag");
            if (!tag || tag->empty()) {
                tag = uniqueTag("pyxol-user-" + action);
                outbound["tag"] = *tag;
                _changed = true;
            }
            return {{"outboundTag", *tag}};
        }
        if (action == "proxy")
            throw PolicyCompileFailure("missing_proxy_outbound");
        const std::string tag = uniqueTag("pyxol-user-" + action);
        _outbounds.push_back({{"protocol", action == "direct" ? "freedom" : "blackhole"},
                              {"tag", tag},
                              {"settings", Json::object()}});
        _changed = true;
        return {{"outboundTag", tag}};
    }

    bool changed() const { return _changed; }
    Json& outbounds() { return _outbounds; }

private:
    std::string uniqueTag(std::string tag) {
        while (_taken.contains(tag))
            tag += '-';
        _taken.insert(tag);
        return tag;
    }

    Json _outbounds = Json::array();
    std::set<std::string> _taken;
    std::optional<std::string> _balancer;
    bool _changed = false;
};

}  // namespace

std::string PolicyCompiler::compile(std::string_view document, const nlohmann::json& userRules) {
    std::optional<Json> decoded = singleDocument(document);
    if (!decoded)
        throw PolicyCompileFailure("invalid_provider_document");
    Json& root = *decoded;

    Targets targets(root);
    // Rules that are not a list of objects cannot be put in front of anything; the rules pages
    // never store such a thing, so it can only come from a damaged preference.
    if (!userRules.is_null() && !userRules.is_array())
        throw PolicyCompileFailure("invalid_overlay");
    Json compiled = Json::array();
    if (userRules.is_array()) {
        for (const Json& userRule : userRules) {
            if (!userRule.is_object())
                throw PolicyCompileFailure("invalid_overlay");
            const Json* enabled = policy::find(userRule, "enabled");
            if (enabled && !enabled->is_boolean())
                throw PolicyCompileFailure("invalid_rule_enabled");
            if (enabled && *enabled == false)
                continue;
            Json rule = userRule;
            rule.erase("enabled");
            rule.erase("pyxolLabel");
            if (const auto action = rule.find("pyxolAction"); action != rule.end()) {
                const Json word = *action;
                rule.erase(action);
                if (word != "proxy" && word != "direct" && word != "block") {
                    throw PolicyCompileFailure("invalid_user_action");
                }
                rule.erase("outboundTag");
                rule.erase("balancerTag");
                rule.update(targets.target(word.get<std::string>()));
            }
            compiled.push_back(std::move(rule));
        }
    }
    if (compiled.empty())
        return policy::encode(root);

    if (targets.changed())
        root["outbounds"] = std::move(targets.outbounds());
    Json* routing = &root["routing"];
    if (!routing->is_object())
        *routing = Json::object();
    if (const Json* own = policy::find(*routing, "rules"); own && own->is_array()) {
        for (const Json& rule : *own)
            compiled.push_back(rule);
    }
    (*routing)["rules"] = std::move(compiled);

    std::string overlay = policy::encode(root);
    if (!singleDocument(overlay))
        throw PolicyCompileFailure("invalid_overlay");
    return overlay;
}

}  // namespace pyxol
