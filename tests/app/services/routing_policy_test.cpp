/*
 * Checks how a provider's document, its Happ routing profile and the user's own rules become one
 * configuration, and how the result is identified. HappRouting::apply merges the profile into the
 * document first, PolicyCompiler::compile then puts the user's rules in front, and AppliedPolicy
 * computes digests, the revision string and an outline of the rules. prepareConnection runs these
 * stages together, and the last tests compare it with the stages called one by one. Most tests are
 * tables of cases built on two constant documents. Expected failures are recognised by their
 * codes.
 */
#include <QCryptographicHash>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/errors.h"
#include "app/base/happ_routing.h"
#include "app/services/applied_policy.h"
#include "app/services/connection_preparation.h"
#include "app/services/geodata_expansion_limit.h"
#include "app/services/policy_compile_failure.h"
#include "app/services/policy_compiler.h"
#include "tests/support/test_support.h"

namespace pyxol {
namespace {

using Json = nlohmann::json;

// A provider's full-JSON server: one proxy, direct and block outbounds, one rule of its own.
const Json providerDocument = Json::parse(R"({
  "remarks": "Frankfurt 1",
  "log": {"loglevel": "warning"},
  "inbounds": [{"tag": "socks", "listen": "127.0.0.1", "port": 10808, "protocol": "socks",
                "settings": {"udp": true}}],
  "outbounds": [
    {"tag": "proxy", "protocol": "vless",
     "settings": {"vnext": [{"address": "203.0.113.10", "port": 443,
                             "users": [{"id": "0b5a4c2e-8d1f-4e6a-9c3b-7f2d1e0a9b8c",
                                        "encryption": "none"}]}]},
     "streamSettings": {"network": "tcp", "security": "tls",
                        "tlsSettings": {"serverName": "edge.example"}}},
    {"tag": "direct", "protocol": "freedom", "settings": {}},
    {"tag": "block", "protocol": "blackhole", "settings": {}}
  ],
  "routing": {"domainStrategy": "AsIs",
              "rules": [{"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"}]}
})");

// The shape providers send in their Happ routing header.
const Json happProfile = Json::parse(R"({
  "Name": "Provider RU", "GlobalProxy": "true", "UseChunkFiles": "true", "FakeDNS": "false",
  "RemoteDNSType": "DoH", "RemoteDNSDomain": "https://cloudflare-dns.com/dns-query",
  "RemoteDNSIP": "1.1.1.1",
  "DomesticDNSType": "DoU", "DomesticDNSDomain": "https://dns.yandex.ru/dns-query",
  "DomesticDNSIP": "77.88.8.8",
  "Geoipurl": "https://cdn.provider.example/geoip.dat",
  "Geositeurl": "https://cdn.provider.example/geosite.dat",
  "LastUpdated": "1733000000",
  "DnsHosts": {"dns.yandex.ru": "77.88.8.8"},
  "RouteOrder": "block-direct-proxy",
  "DirectSites": ["domain:yandex.ru", "full:gosuslugi.ru"], "DirectIp": ["10.0.0.0/8"],
  "ProxySites": ["domain:youtube.com"], "ProxyIp": [],
  "BlockSites": ["keyword:adserver"], "BlockIp": [],
  "DomainStrategy": "IPIfNonMatch"
})");

// HappRouting::apply takes the profile from under "profile"; if there is no object there, it
// leaves the document alone.
Json routingWith(const Json& profile) {
    return {{"enabled", true}, {"mode", "onadd"}, {"profile", profile}};
}

// Parsed again so that tests compare values and need not care about spacing or the order of keys.
Json compiled(const Json& document, const Json& rules) {
    return Json::parse(PolicyCompiler::compile(document.dump(), rules));
}

Json applied(const Json& document, const Json& profile) {
    return Json::parse(HappRouting::apply(document.dump(), routingWith(profile)));
}

// Returns a word that is no failure code when compilation succeeds, so a case that should fail
// shows up as a plain mismatch. Exceptions of other types are not caught and fail the test.
std::string failureOf(const std::string& document, const Json& rules) {
    try {
        PolicyCompiler::compile(document, rules);
    } catch (const PolicyCompileFailure& failure) {
        return failure.code();
    }
    return "compiled";
}

// Computed here with Qt directly, so the digest tests do not depend on the code they check. The
// result is 64 lower-case hex digits.
std::string sha256Hex(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// ---------------------------------------------------------------------------------------------
// PolicyCompiler

TEST(PolicyCompiler, WithoutEnabledRulesTheDocumentIsOnlyReencoded) {
    // Indented on purpose: the expected text is compact, so equality shows that the document was
    // parsed and written again with nothing else changed.
    const std::string spaced = providerDocument.dump(4);
    // No value, an empty list and a list with just a disabled rule must act alike. The disabled
    // block rule in particular must not add an outbound or a rule.
    for (const Json& rules :
         {Json(), Json::array(),
          Json::array(
              {{{"enabled", false}, {"pyxolAction", "block"}, {"domain", {"x.example"}}}})}) {
        EXPECT_EQ(PolicyCompiler::compile(spaced, rules), providerDocument.dump()) << rules;
    }
}

// Each case compiles one rule against one document and checks three things: the finished rule, the
// provider's rules after it, and the outbounds. The app's own keys, such as pyxolLabel,
// pyxolAction and enabled, must be gone from the finished rule, and an action replaces whatever
// target the rule had.
TEST(PolicyCompiler, ActionsReplaceTheRuleTargetWithTheDocumentsOutbounds) {
    const Json onlyProxy = Json::parse(R"({"outbounds": [{"tag": "proxy", "protocol": "vless"}]})");
    // The last outbound already uses the tag that a direct target would get, which forces the
    // compiler to find a free one.
    const Json untagged = Json::parse(R"({"outbounds": [
        {"protocol": "freedom"}, {"protocol": "dns", "tag": "dns-out"},
        {"protocol": "trojan"}, {"protocol": "socks", "tag": "pyxol-user-direct"}]})");
    // The first balancer has no tag, so a rule could not refer to it; the second is the first
    // usable one.
    const Json balanced = Json::parse(R"({"outbounds": [{"tag": "a", "protocol": "vless"}],
        "routing": {"balancers": [{"selector": ["a"]}, {"tag": "auto", "selector": ["a"]}]}})");
    struct Case {
        const char* what;
        Json document;
        Json rule;
        Json expectedRule;
        Json expectedOutbounds;  // null: unchanged
    };
    // In the untagged document pyxol-user-direct is taken by the socks outbound, so the freedom
    // outbound gets the name with a dash appended. For the proxy action, freedom and dns are
    // passed over and trojan is chosen and tagged, although the socks outbound after it already
    // has a tag: position decides. A missing freedom or blackhole outbound is appended at the end,
    // so the provider's first outbound stays first.
    const std::vector<Case> cases = {
        {"direct drops its own tag for the freedom outbound",
         providerDocument,
         {{"pyxolLabel", "Банки"},
          {"pyxolAction", "direct"},
          {"enabled", true},
          {"type", "field"},
          {"domain", {"domain:bank.example"}},
          {"outboundTag", "proxy"}},
         {{"type", "field"}, {"domain", {"domain:bank.example"}}, {"outboundTag", "direct"}},
         nullptr},
        {"direct without a freedom outbound adds one",
         onlyProxy,
         {{"pyxolAction", "direct"},
          {"type", "field"},
          {"ip", {"192.168.0.0/16"}},
          {"outboundTag", "proxy"}},
         {{"type", "field"}, {"ip", {"192.168.0.0/16"}}, {"outboundTag", "pyxol-user-direct"}},
         Json::parse(R"([{"tag": "proxy", "protocol": "vless"},
             {"protocol": "freedom", "tag": "pyxol-user-direct", "settings": {}}])")},
        {"block without a blackhole outbound adds one",
         onlyProxy,
         {{"pyxolAction", "block"}, {"type", "field"}, {"domain", {"keyword:ads"}}},
         {{"type", "field"}, {"domain", {"keyword:ads"}}, {"outboundTag", "pyxol-user-block"}},
         Json::parse(R"([{"tag": "proxy", "protocol": "vless"},
             {"protocol": "blackhole", "tag": "pyxol-user-block", "settings": {}}])")},
        {"untagged outbounds get a free tag",
         untagged,
         {{"pyxolAction", "direct"}, {"type", "field"}, {"port", "53"}},
         {{"type", "field"}, {"port", "53"}, {"outboundTag", "pyxol-user-direct-"}},
         Json::parse(R"([{"protocol": "freedom", "tag": "pyxol-user-direct-"},
             {"protocol": "dns", "tag": "dns-out"}, {"protocol": "trojan"},
             {"protocol": "socks", "tag": "pyxol-user-direct"}])")},
        {"proxy skips freedom and dns outbounds",
         untagged,
         {{"pyxolAction", "proxy"}, {"type", "field"}, {"network", "udp"}},
         {{"type", "field"}, {"network", "udp"}, {"outboundTag", "pyxol-user-proxy"}},
         Json::parse(R"([{"protocol": "freedom"}, {"protocol": "dns", "tag": "dns-out"},
             {"protocol": "trojan", "tag": "pyxol-user-proxy"},
             {"protocol": "socks", "tag": "pyxol-user-direct"}])")},
        {"proxy prefers the first tagged balancer",
         balanced,
         {{"pyxolAction", "proxy"},
          {"type", "field"},
          {"domain", {"x.example"}},
          {"outboundTag", "a"}},
         {{"type", "field"}, {"domain", {"x.example"}}, {"balancerTag", "auto"}},
         nullptr},
        {"a rule without an action keeps its own target",
         providerDocument,
         {{"pyxolLabel", "JSON"},
          {"type", "field"},
          {"domain", {"x.example"}},
          {"balancerTag", "mine"},
          {"outboundTag", "direct"}},
         {{"type", "field"},
          {"domain", {"x.example"}},
          {"balancerTag", "mine"},
          {"outboundTag", "direct"}},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Json result = compiled(c.document, Json::array({c.rule}));
        const Json& rules = result["routing"]["rules"];
        // Stops the case here if there is no rule, since the next lines read the first element and
        // step past it.
        ASSERT_GE(rules.size(), 1u);
        EXPECT_EQ(rules[0], c.expectedRule);
        // The document's own rules follow the user's.
        const Json own = c.document.value("/routing/rules"_json_pointer, Json::array());
        // A document without routing yields an empty list through the default above, so the
        // compiled document may then hold no rule but the user's.
        EXPECT_EQ(Json(std::vector<Json>(rules.begin() + 1, rules.end())), own);
        EXPECT_EQ(result["outbounds"],
                  c.expectedOutbounds.is_null() ? c.document["outbounds"] : c.expectedOutbounds);
    }
}

// Order matters because the first matching rule decides where a connection goes.
TEST(PolicyCompiler, RulesKeepTheirOrderAndDisabledOnesAreLeftOut) {
    const Json rules = Json::parse(R"([
        {"pyxolAction": "block", "type": "field", "domain": ["a.example"]},
        {"pyxolAction": "proxy", "type": "field", "domain": ["b.example"], "enabled": false},
        {"pyxolAction": "proxy", "type": "field", "domain": ["c.example"], "enabled": true}])");
    const Json result = compiled(providerDocument, rules);
    // The disabled second rule leaves no trace, a and c keep their order, and the provider's rule
    // comes last.
    EXPECT_EQ(result["routing"]["rules"], Json::parse(R"([
        {"type": "field", "domain": ["a.example"], "outboundTag": "block"},
        {"type": "field", "domain": ["c.example"], "outboundTag": "proxy"},
        {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"}])"));
    // Adding rules must not disturb the other routing settings of the provider.
    EXPECT_EQ(result["routing"]["domainStrategy"], "AsIs");
}

TEST(PolicyCompiler, FailuresCarryTheirCodes) {
    const std::string document = providerDocument.dump();
    // A valid rule placed before a bad one shows that the rules after the first are checked too.
    const Json block = {{"pyxolAction", "block"}, {"type", "field"}, {"domain", {"a.example"}}};
    // Deep enough that the compiled document breaks the import parser's depth limit although
    // both the document and the rule are fine on their own.
    Json deep = "x";
    // Each pass wraps one more array, 62 in all. Inside its rule that makes 63 nested containers;
    // in the compiled document the root, routing, the rule list and the rule surround it, which
    // makes 66.
    for (int i = 0; i < 62; ++i)
        deep = Json::array({deep});
    struct Case {
        std::string document;
        Json rules;
        const char* code;
    };
    // The first four documents do not come down to exactly one configuration object. In the others
    // a rule is at fault: "yes" is no boolean, an action is unknown or not a string, no proxy can
    // be found because freedom and dns do not count as one, or the result with the rules in it is
    // not a valid document.
    const std::vector<Case> cases = {
        {"not json", Json::array(), "invalid_provider_document"},
        {"[" + document + "," + document + "]", Json::array(), "invalid_provider_document"},
        {"[" + document + ",7]", Json::array(), "invalid_provider_document"},
        {"[]", Json::array(), "invalid_provider_document"},
        {document, Json::array({block, {{"enabled", "yes"}, {"type", "field"}}}),
         "invalid_rule_enabled"},
        {document, Json::array({{{"pyxolAction", "tunnel"}, {"type", "field"}}}),
         "invalid_user_action"},
        {document, Json::array({{{"pyxolAction", 1}, {"type", "field"}}}), "invalid_user_action"},
        {R"({"outbounds": [{"protocol": "freedom", "tag": "direct"}, {"protocol": "dns"}]})",
         Json::array({{{"pyxolAction", "proxy"}, {"type", "field"}}}), "missing_proxy_outbound"},
        {document, Json::array({{{"type", "field"}, {"domain", deep}, {"outboundTag", "proxy"}}}),
         "invalid_overlay"},
        {document, Json::array({block, "not a rule"}), "invalid_overlay"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failureOf(c.document, c.rules), c.code)
            << c.document.substr(0, 40) << " " << c.rules;
    }
}

// ---------------------------------------------------------------------------------------------
// HappRouting::apply

TEST(HappRoutingApply, ProviderProfileGoesInFrontOfTheDocumentsRules) {
    const Json result = applied(providerDocument, happProfile);
    // The document has a tagged outbound for each of the three targets, so none has to be added.
    EXPECT_EQ(result["outbounds"], providerDocument["outbounds"]);
    // The rules follow RouteOrder. Sites and addresses get separate rules, because the conditions
    // inside one rule must all match, and the empty BlockIp and ProxyIp lists give none.
    // GlobalProxy, sent as the string "true", adds the tcp,udp rule that closes the profile's
    // part. The provider's own rule comes after it, and the profile's DomainStrategy replaces
    // AsIs.
    EXPECT_EQ(result["routing"], Json::parse(R"({
      "domainStrategy": "IPIfNonMatch",
      "rules": [
        {"type": "field", "domain": ["keyword:adserver"], "outboundTag": "block"},
        {"type": "field", "domain": ["domain:yandex.ru", "full:gosuslugi.ru"],
         "outboundTag": "direct"},
        {"type": "field", "ip": ["10.0.0.0/8"], "outboundTag": "direct"},
        {"type": "field", "domain": ["domain:youtube.com"], "outboundTag": "proxy"},
        {"type": "field", "network": "tcp,udp", "outboundTag": "proxy"},
        {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"}
      ]})"));
    // The domestic server is of type DoU and is given by its IP, limited to the direct sites. The
    // remote one is DoH and is given by its URL, with no domains, so it answers for everything
    // else.
    EXPECT_EQ(result["dns"], Json::parse(R"({
      "servers": [{"address": "77.88.8.8", "domains": ["domain:yandex.ru", "full:gosuslugi.ru"]},
                  "https://cloudflare-dns.com/dns-query"],
      "hosts": {"dns.yandex.ru": "77.88.8.8"}})"));
}

// The kind of target each merged rule has: "block", "direct", "proxy", or "all->" + target for
// the closing catch-all rule.
std::vector<std::string> ruleTargets(const Json& document) {
    std::vector<std::string> out;
    for (const Json& rule : document["routing"]["rules"]) {
        // A balancer is reported by a fixed word, an outbound by its tag. A question mark stands
        // for a rule with no target, which no case expects.
        std::string target =
            rule.contains("balancerTag") ? "balancer" : rule.value("outboundTag", std::string("?"));
        // Rules made from the lists have a domain or ip condition; a network condition marks the
        // catch-all.
        out.push_back(rule.contains("network") ? "all->" + target : target);
    }
    return out;
}

TEST(HappRoutingApply, RouteOrderAndGlobalProxyShapeTheRuleList) {
    // One site per list, so each list gives exactly one rule and the order of the targets is easy
    // to read.
    const Json lists = {{"BlockSites", {"b.example"}},
                        {"DirectSites", {"d.example"}},
                        {"ProxySites", {"p.example"}}};
    const Json noProxy = Json::parse(R"({"outbounds": [{"tag": "direct", "protocol": "freedom"},
        {"tag": "block", "protocol": "blackhole"}]})");
    // No outbound here can act as a proxy, but a tagged balancer can take its place.
    const Json balancer = Json::parse(R"({"outbounds": [{"tag": "direct", "protocol": "freedom"},
        {"tag": "block", "protocol": "blackhole"}],
        "routing": {"balancers": [{"tag": "lb", "selector": ["x"]}]}})");
    struct Case {
        Json extra;
        Json document;
        std::vector<std::string> targets;
    };
    // Targets missing from RouteOrder are appended in the default order block, direct, proxy:
    // "proxy-block" gives proxy, block, direct. Repeated and unknown words are ignored, and a
    // value that is not a string means the default order. Without GlobalProxy there is no
    // catch-all; the string "no" counts as false. If the document has no proxy, the rules that
    // need one are left out and nothing fails, unlike a user's proxy action in PolicyCompiler.
    const std::vector<Case> cases = {
        {Json::object(), providerDocument, {"block", "direct", "proxy"}},
        {{{"RouteOrder", "proxy-block"}}, providerDocument, {"proxy", "block", "direct"}},
        {{{"RouteOrder", "direct"}}, providerDocument, {"direct", "block", "proxy"}},
        {{{"RouteOrder", "proxy-proxy-sideways"}}, providerDocument, {"proxy", "block", "direct"}},
        {{{"RouteOrder", 5}}, providerDocument, {"block", "direct", "proxy"}},
        {{{"GlobalProxy", false}}, providerDocument, {"block", "direct", "proxy", "all->direct"}},
        {{{"GlobalProxy", "no"}}, providerDocument, {"block", "direct", "proxy", "all->direct"}},
        {{{"GlobalProxy", true}}, providerDocument, {"block", "direct", "proxy", "all->proxy"}},
        {{{"GlobalProxy", true}}, noProxy, {"block", "direct"}},
        {{{"GlobalProxy", false}}, noProxy, {"block", "direct", "all->direct"}},
        {{{"GlobalProxy", "true"}}, balancer, {"block", "direct", "balancer", "all->balancer"}},
    };
    for (const Case& c : cases) {
        Json profile = lists;
        profile.update(c.extra);
        Json document = c.document;
        // Cleared so that the list holds just what the profile added.
        document["routing"]["rules"] = Json::array();
        EXPECT_EQ(ruleTargets(applied(document, profile)), c.targets) << c.extra;
    }
}

TEST(HappRoutingApply, TargetsItCreatesGetTagsNoOutboundHas) {
    // Both tags that the merge would like to use are taken by outbounds of other kinds, and the
    // proxy and freedom outbounds have none.
    const Json document = Json::parse(R"({"outbounds": [
        {"protocol": "vless", "settings": {}},
        {"protocol": "freedom", "settings": {}},
        {"protocol": "blackhole", "tag": "pyxol-happ-proxy"},
        {"protocol": "socks", "tag": "pyxol-happ-direct"}]})");
    const Json result = applied(document, {{"DirectSites", {"d.example"}},
                                           {"ProxySites", {"p.example"}},
                                           {"BlockIp", {"198.51.100.0/24"}}});
    // The vless outbound is tagged in place with a dash appended, as its first choice is taken.
    // The untagged freedom outbound stays as it is and a new one is added at the end;
    // PolicyCompiler would tag the existing one instead.
    EXPECT_EQ(result["outbounds"], Json::parse(R"([
        {"protocol": "vless", "settings": {}, "tag": "pyxol-happ-proxy-"},
        {"protocol": "freedom", "settings": {}},
        {"protocol": "blackhole", "tag": "pyxol-happ-proxy"},
        {"protocol": "socks", "tag": "pyxol-happ-direct"},
        {"protocol": "freedom", "tag": "pyxol-happ-direct-", "settings": {}}])"));
    // The block rule points to pyxol-happ-proxy because that is the tag the blackhole outbound
    // happens to have. Targets are found by protocol, not by what a tag says.
    EXPECT_EQ(
        ruleTargets(result),
        (std::vector<std::string>{"pyxol-happ-proxy", "pyxol-happ-direct-", "pyxol-happ-proxy-"}));
}

TEST(HappRoutingApply, DnsIsWrittenOnlyWhereTheDocumentHasNone) {
    Json withDns = providerDocument;
    withDns["dns"] = {{"servers", {"8.8.8.8"}}};
    // The provider's section is kept whole; nothing from the profile is mixed into it.
    EXPECT_EQ(applied(withDns, happProfile)["dns"], withDns["dns"]);

    EXPECT_FALSE(applied(providerDocument, {{"DirectSites", {"d.example"}}}).contains("dns"));
    // The domestic server only answers for the direct sites, so without them it is left out.
    EXPECT_EQ(applied(providerDocument, {{"DomesticDNSIP", "77.88.8.8"},
                                         {"RemoteDNSType", "DoH"},
                                         {"RemoteDNSIP", "1.1.1.1"}})
                  .contains("dns"),
              false);
    // Host entries alone are reason enough to write the section, and the server list is then
    // present but empty.
    EXPECT_EQ(applied(providerDocument, {{"DnsHosts", {{"a.example", "192.0.2.1"}}}})["dns"],
              Json::parse(R"({"servers": [], "hosts": {"a.example": "192.0.2.1"}})"));
    // The type decides which field names the server: DoH takes the URL, and without a type the IP
    // is used. This is why the earlier profile with DoH and just an IP for the remote server gets
    // none.
    EXPECT_EQ(applied(providerDocument, {{"DomesticDNSType", "DoH"},
                                         {"DomesticDNSDomain", "https://d.example/dns-query"},
                                         {"DirectSites", {"d.example"}},
                                         {"RemoteDNSIP", "9.9.9.9"}})["dns"],
              Json::parse(R"({"servers": [
                  {"address": "https://d.example/dns-query", "domains": ["d.example"]},
                  "9.9.9.9"]})"));
}

TEST(HappRoutingApply, WithoutAProfileObjectTheTextIsUntouched) {
    // Indented text would change if it were parsed and written again, so equality below means the
    // very same text came back.
    const std::string text = providerDocument.dump(2);
    for (const Json& routing : {Json(), Json{{"enabled", false}, {"mode", "off"}},
                                Json{{"profile", "text"}}, Json{{"profile", Json::array()}}}) {
        EXPECT_EQ(HappRouting::apply(text, routing), text) << routing;
    }
    // With a profile to apply, a document that is not one object is refused rather than passed
    // on without the routing its revision would name.
    const std::vector<std::string> notObjects = {"not json", "[" + text + "]", "7"};
    // A list holding one configuration is among them. PolicyCompiler accepts that form, but the
    // merge needs the object itself.
    for (const std::string& document : notObjects) {
        try {
            HappRouting::apply(document, routingWith(happProfile));
            // Reached when apply does not throw, which must count as a failure.
            ADD_FAILURE() << "applied routing to " << document.substr(0, 20);
        } catch (const PolicyCompileFailure& failure) {
            EXPECT_EQ(failure.code(), "invalid_provider_document");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// AppliedPolicy

TEST(AppliedPolicy, DigestIsSha256OfTheCompactJsonList) {
    EXPECT_EQ(AppliedPolicy::digest(Json::array()).toStdString(), sha256Hex("[]"));
    // The keys are written in the other order than they are hashed, and the label is not ASCII.
    // The expected text shows both rules of the digest: keys sorted, characters kept as UTF-8 and
    // not escaped.
    const Json rule = Json::parse(R"({"pyxolLabel": "Сайты", "domain": ["a.example"]})");
    EXPECT_EQ(AppliedPolicy::digest(Json::array({rule})).toStdString(),
              sha256Hex(R"([{"domain":["a.example"],"pyxolLabel":"Сайты"}])"));
    // A single object is treated as a list of one, so callers may pass a profile without wrapping
    // it.
    EXPECT_EQ(AppliedPolicy::digest(rule), AppliedPolicy::digest(Json::array({rule})));
}

TEST(AppliedPolicy, RevisionNamesEverythingTheConnectionRanWith) {
    const Json rules = Json::parse(R"([{"pyxolAction": "block", "domain": ["ads.example"]}])");
    const QString routing = AppliedPolicy::digest(happProfile);
    const QString geo = AppliedPolicy::digest(Json::object());
    const QString apps = AppliedPolicy::digest(Json::parse(R"([{"name": "a", "action": "b"}])"));

    // Digests that are not given leave no part behind, not even an empty one.
    const QString plain = AppliedPolicy::revision("profile-3:2", rules, std::nullopt, "xray",
                                                  std::nullopt, std::nullopt);
    EXPECT_EQ(plain, "profile-3:2@rules:" + AppliedPolicy::digest(rules) + "@backend:xray");
    // Same inputs, same identifier: recomputed from scratch (a new run has no other state).
    EXPECT_EQ(AppliedPolicy::revision("profile-3:2", Json::parse(rules.dump()), std::nullopt,
                                      "xray", std::nullopt, std::nullopt),
              plain);

    // The arguments come in another order than the parts of the text: apps, backend, geo, routing
    // here, but routing, geo, apps, backend in the result. The digests share one type, so the
    // compiler does not notice when two are swapped.
    const QString withApps =
        AppliedPolicy::revision("profile-3:2", rules, apps, "singbox", geo, routing);
    EXPECT_EQ(withApps, "profile-3:2@rules:" + AppliedPolicy::digest(rules) + "@routing:" +
                            routing + "@geo:" + geo + "@apps:" + apps + "@backend:singbox");
    // The same connection with and without per-app rules must be told apart.
    EXPECT_NE(withApps,
              AppliedPolicy::revision("profile-3:2", rules, std::nullopt, "singbox", geo, routing));

    // Each accessor gets back what was passed in. The original identifier contains a colon itself,
    // so it cannot be found by splitting at colons.
    EXPECT_EQ(AppliedPolicy::original(withApps), "profile-3:2");
    EXPECT_EQ(AppliedPolicy::userDigest(withApps), AppliedPolicy::digest(rules));
    EXPECT_EQ(AppliedPolicy::sourceRoutingDigest(withApps), routing);
    EXPECT_EQ(AppliedPolicy::geoDigest(withApps), geo);
    EXPECT_EQ(AppliedPolicy::appsDigest(withApps), apps);
    EXPECT_EQ(AppliedPolicy::backend(withApps), "singbox");
    EXPECT_EQ(AppliedPolicy::sourceRoutingDigest(plain), std::nullopt);
    EXPECT_EQ(AppliedPolicy::appsDigest(plain), std::nullopt);

    // Text that does not have the complete form is taken as an original identifier and returned
    // whole. In the second value x is not a digest and the backend is missing, so nothing is read
    // from it.
    for (const QString& bare :
         {QStringLiteral("profile-3:2"), QStringLiteral("profile-3:2@rules:x"), QString()}) {
        EXPECT_EQ(AppliedPolicy::original(bare), bare);
        EXPECT_EQ(AppliedPolicy::userDigest(bare), std::nullopt);
        EXPECT_EQ(AppliedPolicy::backend(bare), std::nullopt);
    }
}

TEST(AppliedPolicy, RevisionRefusesWhatItCannotRecord) {
    // A well-formed digest from which the bad ones are made: upper case, 63 digits and 65 digits.
    const QString good = AppliedPolicy::digest(Json::array());
    const QString upper = good.toUpper();
    struct Case {
        std::optional<QString> apps;
        QString backend;
        std::optional<QString> geo;
        std::optional<QString> routing;
        const char* message;
    };
    // Backends come from a fixed set, and a digest must be 64 lower-case hex digits. The fifth
    // case has a perfectly formed geo digest and is still refused, because a geo digest is
    // accepted only together with a routing digest.
    const std::vector<Case> cases = {
        {std::nullopt, "wireguard", std::nullopt, std::nullopt, "Unsupported backend"},
        {std::nullopt, "", std::nullopt, std::nullopt, "Unsupported backend"},
        {std::nullopt, "xray", std::nullopt, upper, "Invalid routing digest"},
        {std::nullopt, "xray", std::nullopt, good.left(63), "Invalid routing digest"},
        {std::nullopt, "xray", good, std::nullopt, "Invalid geo digest"},
        {std::nullopt, "xray", good + "0", good, "Invalid geo digest"},
        {QStringLiteral("apps"), "proxy", std::nullopt, std::nullopt, "Invalid apps digest"},
    };
    for (const Case& c : cases) {
        try {
            AppliedPolicy::revision("profile-1:1", Json::array(), c.apps, c.backend, c.geo,
                                    c.routing);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const ArgumentError& error) {
            // The message tells which argument was refused, so a case cannot pass because of a
            // different check.
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST(AppliedPolicy, OutlineLabelsRulesAndFindsExactProviderConflicts) {
    const Json document = Json::parse(R"({
      "outbounds": [{"tag": "proxy", "protocol": "vless"}, {"tag": "direct", "protocol": "freedom"},
                    {"tag": "block", "protocol": "blackhole"}],
      "routing": {"rules": [
        {"type": "field", "domain": ["a.example"], "outboundTag": "direct"},
        {"type": "field", "domain": ["b.example"], "balancerTag": "lb"},
        {"type": "field", "domain": ["a.example"], "outboundTag": "block"},
        {"type": "field", "ip": ["1.2.3.4"], "outboundTag": "gone"},
        {"type": "field", "domain": ["c.example"], "outboundTag": "proxy"}]}})");
    // Covers the ways a user rule can state its target: a tag, an action, an unknown action, none
    // at all, and a rule that is switched off. The second rule has its keys in another order and
    // an enabled flag, neither of which may affect the comparison with the provider's rules.
    const Json userRules = Json::parse(R"([
        {"type": "field", "domain": ["a.example"], "outboundTag": "proxy"},
        {"domain": ["a.example"], "type": "field", "outboundTag": "direct", "enabled": true},
        {"type": "field", "domain": ["a.example"], "outboundTag": "proxy", "enabled": false},
        {"type": "field", "domain": ["b.example"], "pyxolAction": "direct", "pyxolLabel": "B"},
        {"type": "field", "pyxolAction": "sideways"},
        {"type": "field", "pyxolAction": "block"},
        {"type": "field", "pyxolAction": "proxy"},
        {"type": "field", "domain": ["b.example"]}])");
    // Orders count from 1 in each group, and a conflict names the provider rule by that number.
    // Rule 1 sends a.example to the proxy while provider rules 1 and 3 send it to direct and
    // block, hence [1, 3]. Rule 2 agrees with provider rule 1, so just 3 remains. Disabled rules
    // have no conflicts. An unknown action is shown as JSON instead of failing as it does in the
    // compiler, and a tag without an outbound is shown as undetermined.
    const Json expected = Json::parse(R"([
        {"source": "user", "order": 1, "action": "Proxy", "exactProviderConflicts": [1, 3]},
        {"source": "user", "order": 2, "action": "Direct", "exactProviderConflicts": [3]},
        {"source": "user", "order": 3, "action": "отключено", "exactProviderConflicts": []},
        {"source": "user", "order": 4, "action": "Direct", "exactProviderConflicts": []},
        {"source": "user", "order": 5, "action": "JSON", "exactProviderConflicts": []},
        {"source": "user", "order": 6, "action": "Block", "exactProviderConflicts": []},
        {"source": "user", "order": 7, "action": "Proxy", "exactProviderConflicts": []},
        {"source": "user", "order": 8, "action": "выход не определён",
         "exactProviderConflicts": [2]},
        {"source": "provider", "order": 1, "action": "Direct"},
        {"source": "provider", "order": 2, "action": "балансировщик"},
        {"source": "provider", "order": 3, "action": "Block"},
        {"source": "provider", "order": 4, "action": "выход не определён"},
        {"source": "provider", "order": 5, "action": "Proxy"}])");
    // The two entry points take the document as text and as a parsed value and must agree.
    EXPECT_EQ(AppliedPolicy::outline(document.dump(), userRules), expected);
    EXPECT_EQ(AppliedPolicy::outlineOf(document, userRules), expected);

    // Conditions are equal when they are written alike: 443 is not 443.0, -0.0 is not 0.0.
    const Json ports = Json::parse(R"({"outbounds": [{"tag": "direct", "protocol": "freedom"}],
      "routing": {"rules": [{"port": 443, "outboundTag": "direct"},
                            {"port": 443.0, "outboundTag": "direct"},
                            {"port": -0.0, "outboundTag": "direct"}]}})");
    // The == of the JSON library would call 443 and 443.0 equal, and also 0.0 and -0.0, so
    // conditions have to be compared by their written form. The first rule therefore meets
    // provider rule 2 and not 1, and the second meets none.
    const Json portRules = Json::parse(R"([{"port": 443.0, "outboundTag": "block"},
                                           {"port": 0.0, "outboundTag": "block"}])");
    const Json portOutline = AppliedPolicy::outline(ports.dump(), portRules);
    // Two user rules followed by three provider rules. The size is checked before the elements are
    // read.
    ASSERT_EQ(portOutline.size(), 5u);
    EXPECT_EQ(portOutline[0]["exactProviderConflicts"], Json::array({2}));
    EXPECT_EQ(portOutline[1]["exactProviderConflicts"], Json::array());

    // The outline is for display and gives an empty list where the compiler would throw. One entry
    // that is no object, in either list of rules, is enough to empty all of it.
    for (const auto& [text, rules] : std::vector<std::pair<std::string, Json>>{
             {"not json", Json::array()},
             {"[1]", Json::array()},
             {document.dump(), Json::array({"rule"})},
             {R"({"routing": {"rules": [7]}})", Json::array()}}) {
        EXPECT_EQ(AppliedPolicy::outline(text, rules), Json::array()) << text;
    }
}

// ---------------------------------------------------------------------------------------------
// prepareConnection

std::string preparationFailure(const std::string& document, const Json& rules,
                               std::optional<Json> routing, std::string* detail = nullptr) {
    try {
        // Stands for the profile as the provider sent it. Here it is the same as the one being
        // applied; the worker test below uses two different ones.
        std::optional<Json> delivered;
        if (routing)
            delivered = routing->at("profile");
        prepareConnectionNow(document, rules, routing, delivered);
    } catch (const PolicyCompileFailure& failure) {
        return failure.code();
    } catch (const GeodataExpansionLimit& limit) {
        // The subject says what did not fit. It is stored just when the caller passed a place for
        // it.
        if (detail)
            *detail = limit.subject();
        return limit.what();
    }
    // No exception means success, and this word lets the tables list it as an outcome like any
    // other.
    return "prepared";
}

// The number in each name keeps all entries distinct.
Json manyDomains(int count) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i)
        list.push_back("domain:site" + std::to_string(i) + ".example");
    return list;
}

// A large expanded profile is budgeted against what the configuration may hold: the import
// parser's 250,000 values, counting the direct sites twice when the domestic DNS server gets
// them too. What cannot fit is named; what fits is prepared.
TEST(PrepareConnection, ExpandedRoutingMustFitTheConfiguration) {
    const std::string document = providerDocument.dump();
    const Json rule = Json::parse(R"([{"pyxolAction": "block", "domain": ["ads.example"]}])");
    struct Case {
        int domains;
        bool domesticDns;
        const char* outcome;
    };
    // With the domestic DNS server the direct sites are written twice: 130,000 become 260,000
    // values, over the limit of 250,000, while 120,000 become 240,000 and leave room for the rest
    // of the document. The second case exceeds the limit with a single copy.
    const Case cases[] = {
        {130'000, true, "geodata_expansion_limit"},
        {255'000, false, "geodata_expansion_limit"},
        {120'000, true, "prepared"},
    };
    for (const Case& c : cases) {
        Json profile = {{"DirectSites", manyDomains(c.domains)}};
        if (c.domesticDns)
            profile["DomesticDNSIP"] = "77.88.8.8";
        std::string detail;
        EXPECT_EQ(preparationFailure(document, rule, routingWith(profile), &detail), c.outcome)
            << c.domains << (c.domesticDns ? " with DNS" : "");
        if (std::string_view(c.outcome) != "prepared") {
            // The detail gives the list's name and its real length, 130000 in the first case, not
            // the doubled number that was counted.
            EXPECT_TRUE(detail.starts_with("DirectSites: " + std::to_string(c.domains))) << detail;
        }
    }

    // Under the value limit but over the size limit: found by the check of the result.
    Json longNames = Json::array();
    // Few values but long ones: 2,100 names of a little over 25,000 characters are about 52.5
    // million bytes.
    for (int i = 0; i < 2'100; ++i)
        longNames.push_back("domain:" + std::string(25'000, 'x') + std::to_string(i) + ".example");
    std::string detail;
    EXPECT_EQ(preparationFailure(document, Json::array(),
                                 routingWith({{"ProxySites", std::move(longNames)}}), &detail),
              "geodata_expansion_limit");
    // Both limits have the same code; the unit in the detail shows that the size was the cause
    // here.
    EXPECT_NE(detail.find("bytes"), std::string::npos) << detail;
}

// The routing is applied to the document as an object, or the preparation fails: a revision
// must never name a routing the configuration does not have.
TEST(PrepareConnection, RoutingIsAppliedOrThePreparationFails) {
    // The same document inside a list. Whether it is accepted depends on whether there is a
    // routing to merge.
    const std::string wrapped = "[" + providerDocument.dump() + "]";
    EXPECT_EQ(preparationFailure(wrapped, Json::array(), routingWith(happProfile)),
              "invalid_provider_document");
    // Without routing the import parser's reading stands: one configuration in a list is one.
    EXPECT_EQ(preparationFailure(wrapped, Json::array(), std::nullopt), "prepared");
    EXPECT_EQ(preparationFailure("not json", Json::array(), routingWith(happProfile)),
              "invalid_provider_document");
}

TEST(PrepareConnection, MergesCompilesAndDigestsOnAWorker) {
    const Json rules = Json::parse(R"([
        {"pyxolLabel": "Работа", "pyxolAction": "direct", "type": "field",
         "domain": ["domain:corp.example"]}])");
    // Differs from the delivered profile by one site, as after geodata has been expanded. With
    // equal profiles, a mix-up of the two digests below would go unnoticed.
    Json expanded = happProfile;
    expanded["DirectSites"].push_back("domain:expanded.example");
    const Json routing = routingWith(expanded);

    PreparedConnection prepared;
    // The result is filled in through the pointer, so the checks after it make sense only if the
    // task finished in time.
    ASSERT_TRUE(
        test::runWithin(prepareConnection(providerDocument.dump(), rules, routing, happProfile),
                        std::chrono::seconds(10), &prepared));
    // Repeats the stages by hand in their required order, profile first and the user's rules
    // second.
    const std::string merged = HappRouting::apply(providerDocument.dump(), routing);
    EXPECT_EQ(prepared.configJson.toStdString(), PolicyCompiler::compile(merged, rules));
    // The outline is taken from the merged document and not from the compiled one, where the
    // user's rules would appear a second time as the provider's.
    EXPECT_EQ(prepared.outline, AppliedPolicy::outline(merged, rules));
    // The routing digest is of the profile as delivered, the geo digest of the expanded one that
    // was applied. The same routing with other geodata thus keeps the first and changes the
    // second.
    EXPECT_EQ(prepared.routingDigest, AppliedPolicy::digest(Json::array({happProfile})));
    EXPECT_EQ(prepared.geoDigest, AppliedPolicy::digest(Json::array({expanded})));
    EXPECT_EQ(Json::parse(prepared.configJson.toStdString())["routing"]["rules"][0],
              Json::parse(R"({"type": "field", "domain": ["domain:corp.example"],
                              "outboundTag": "direct"})"));

    // Stores into the same variable as before, so the digests of the first run must be overwritten
    // by empty ones.
    ASSERT_TRUE(test::runWithin(
        prepareConnection(providerDocument.dump(), Json::array(), std::nullopt, std::nullopt),
        std::chrono::seconds(10), &prepared));
    EXPECT_EQ(prepared.configJson.toStdString(), providerDocument.dump());
    EXPECT_EQ(prepared.routingDigest, std::nullopt);
    EXPECT_EQ(prepared.geoDigest, std::nullopt);

    try {
        const Json proxyRule = Json::parse(R"([{"pyxolAction": "proxy", "type": "field"}])");
        // The exception arises while the task runs and has to arrive here with its type and code
        // intact. The empty object is a valid document, so the missing proxy is what stops it.
        test::runWithin(prepareConnection("{}", proxyRule, std::nullopt, std::nullopt),
                        std::chrono::seconds(10), &prepared);
        ADD_FAILURE() << "prepared a document without a proxy outbound";
    } catch (const PolicyCompileFailure& failure) {
        EXPECT_EQ(failure.code(), "missing_proxy_outbound");
    }
}

}  // namespace
}  // namespace pyxol
