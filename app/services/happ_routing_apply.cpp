// The provider's routing profile (delivered in the Happ format with the subscription) merged into
// a server's document: its site and address lists become rules in front of the document's own
// rules, pointed at the document's proxy, direct and block outbounds.

#include <array>
#include <set>

#include "app/base/happ_routing.h"
#include "app/services/policy_compile_failure.h"
#include "app/services/policy_json.h"

namespace pyxol {

namespace {

using Json = nlohmann::json;

enum Group { block = 0, direct = 1, proxy = 2 };
constexpr std::array<const char*, 3> groupKeys = {"Block", "Direct", "Proxy"};
constexpr std::array<const char*, 3> groupNames = {"block", "direct", "proxy"};

// "pyxol-happ-direct", then "pyxol-happ-direct-", "pyxol-happ-direct--", ... while taken.
std::string uniqueTag(std::string tag, std::set<std::string>& taken) {
    while (taken.contains(tag))
        tag += '-';
    taken.insert(tag);
    return tag;
}

bool isProxyProtocol(const Json& outbound) {
    const auto protocol = policy::text(outbound, "protocol");
    return !protocol || (*protocol != "freedom" && *protocol != "blackhole" && *protocol != "dns");
}

// {"outboundTag": tag} of the first tagged outbound of `protocol`, or of a new one appended.
Json fixedTarget(Json& outbounds, std::set<std::string>& taken, const char* protocol,
                 const char* baseTag) {
    for (const Json& outbound : outbounds) {
        if (policy::text(outbound, "protocol") != protocol)
            continue;
        if (const auto tag = policy::text(outbound, "tag"))
            return {{"outboundTag", *tag}};
    }
    const std::string tag = uniqueTag(baseTag, taken);
    outbounds.push_back({{"protocol", protocol}, {"tag", tag}, {"settings", Json::object()}});
    return {{"outboundTag", tag}};
}

std::optional<Json> proxyTarget(const Json& routing, Json& outbounds,
                                std::set<std::string>& taken) {
    if (const Json* balancers = policy::find(routing, "balancers");
        balancers && balancers->is_array()) {
        for (const Json& balancer : *balancers) {
            if (const auto tag = policy::text(balancer, "tag"))
                return Json{{"balancerTag", *tag}};
        }
    }
    for (Json& outbound : outbounds) {
        if (!outbound.is_object() || !isProxyProtocol(outbound))
            continue;
        if (const auto tag = policy::text(outbound, "tag"))
            return Json{{"outboundTag", *tag}};
        const std::string tag = uniqueTag("pyxol-happ-proxy", taken);
        outbound["tag"] = tag;
        return Json{{"outboundTag", tag}};
    }
    return std::nullopt;
}

bool isNonEmptyList(const Json* value) {
    return value && value->is_array() && !value->empty();
}

// The groups in the order "RouteOrder" names them, then the ones it leaves out.
std::vector<Group> routeOrder(const Json& profile) {
    const std::string order = policy::text(profile, "RouteOrder").value_or("block-direct-proxy");
    std::vector<Group> groups;
    auto add = [&](Group g) {
        if (std::find(groups.begin(), groups.end(), g) == groups.end())
            groups.push_back(g);
    };
    std::size_t start = 0;
    while (start <= order.size()) {
        std::size_t end = order.find('-', start);
        if (end == std::string::npos)
            end = order.size();
        const std::string_view word(order.data() + start, end - start);
        for (int g = block; g <= proxy; ++g) {
            if (word == groupNames[g])
                add(static_cast<Group>(g));
        }
        start = end + 1;
    }
    for (int g = block; g <= proxy; ++g)
        add(static_cast<Group>(g));
    return groups;
}

// The address of one DNS side: the "Domain" key for DNS over HTTPS, else the "IP" key.
std::optional<std::string> dnsAddress(const Json& profile, const std::string& side) {
    const bool doh = policy::text(profile, side + "DNSType") == "DoH";
    auto address = policy::text(profile, side + (doh ? "DNSDomain" : "DNSIP"));
    if (address && address->empty())
        return std::nullopt;
    return address;
}

bool globalProxyOn(const Json& value) {
    return value == true || (value.is_string() && value.get_ref<const std::string&>() == "true");
}

}  // namespace

std::string HappRouting::apply(std::string_view document, const nlohmann::json& routing) {
    const Json* profile = policy::find(routing, "profile");
    if (!profile || !profile->is_object())
        return std::string(document);
    std::optional<Json> decoded = policy::decodeDocument(document);
    if (!decoded)
        throw PolicyCompileFailure("invalid_provider_document");
    return policy::encode(merge(std::move(*decoded), routing));
}

Json HappRouting::merge(Json root, Json routing) {
    const auto profileIt = routing.is_object() ? routing.find("profile") : routing.end();
    if (!routing.is_object() || profileIt == routing.end() || !profileIt->is_object())
        return root;
    Json& profile = *profileIt;
    // The document is "the document (an object)": anything else cannot take the rules, and
    // handing it on unchanged would record a routing that was never applied.
    if (!root.is_object())
        throw PolicyCompileFailure("invalid_provider_document");

    // Working values taken out of the document and put back below; the document is ours.
    Json outbounds = Json::array();
    if (auto found = root.find("outbounds"); found != root.end() && found->is_array())
        outbounds = std::move(*found);
    std::set<std::string> taken;
    for (const Json& outbound : outbounds) {
        if (auto tag = policy::text(outbound, "tag"))
            taken.insert(std::move(*tag));
    }
    Json newRouting = Json::object();
    if (auto found = root.find("routing"); found != root.end() && found->is_object())
        newRouting = std::move(*found);

    std::array<std::optional<Json>, 3> targets;
    targets[proxy] = proxyTarget(newRouting, outbounds, taken);
    targets[direct] = fixedTarget(outbounds, taken, "freedom", "pyxol-happ-direct");
    targets[block] = fixedTarget(outbounds, taken, "blackhole", "pyxol-happ-block");

    // The domestic DNS server answers for the direct sites: its copy of the list is taken before
    // the list moves into its rule.
    std::optional<Json> dnsServers;
    if (!root.contains("dns")) {
        dnsServers = Json::array();
        const Json* directSites = policy::find(profile, "DirectSites");
        if (auto domestic = dnsAddress(profile, "Domestic");
            domestic && isNonEmptyList(directSites)) {
            dnsServers->push_back({{"address", std::move(*domestic)}, {"domains", *directSites}});
        }
        if (auto remote = dnsAddress(profile, "Remote"))
            dnsServers->push_back(std::move(*remote));
    }

    std::array<Json, 3> groupRules = {Json::array(), Json::array(), Json::array()};
    for (int g = block; g <= proxy; ++g) {
        if (!targets[g])
            continue;
        for (const char* kind : {"Sites", "Ip"}) {
            const auto list = profile.find(std::string(groupKeys[g]) + kind);
            if (list == profile.end() || !isNonEmptyList(&*list))
                continue;
            Json rule = {{"type", "field"}};
            rule[kind == std::string_view("Sites") ? "domain" : "ip"] = std::move(*list);
            rule.update(*targets[g]);
            groupRules[g].push_back(std::move(rule));
        }
    }

    Json rules = Json::array();
    for (const Group g : routeOrder(profile)) {
        for (Json& rule : groupRules[g])
            rules.push_back(std::move(rule));
    }
    if (const Json* global = policy::find(profile, "GlobalProxy")) {
        const bool toProxy = globalProxyOn(*global);
        if (!toProxy || targets[proxy]) {
            Json rule = {{"type", "field"}, {"network", "tcp,udp"}};
            rule.update(*targets[toProxy ? proxy : direct]);
            rules.push_back(std::move(rule));
        }
    }

    root["outbounds"] = std::move(outbounds);
    if (auto strategy = policy::text(profile, "DomainStrategy")) {
        newRouting["domainStrategy"] = std::move(*strategy);
    }
    if (auto own = newRouting.find("rules"); own != newRouting.end() && own->is_array()) {
        for (Json& rule : *own)
            rules.push_back(std::move(rule));
    }
    newRouting["rules"] = std::move(rules);
    root["routing"] = std::move(newRouting);

    if (dnsServers) {
        const Json* hosts = policy::find(profile, "DnsHosts");
        const bool withHosts = hosts && hosts->is_object();
        if (!dnsServers->empty() || withHosts) {
            Json dns = {{"servers", std::move(*dnsServers)}};
            if (withHosts)
                dns["hosts"] = std::move(profile["DnsHosts"]);
            root["dns"] = std::move(dns);
        }
    }
    return root;
}

}  // namespace pyxol
