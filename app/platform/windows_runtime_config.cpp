/*
 * Builds the JSON the two cores are started with and reports listeners that are not local.
 * Imported text passes decode() for its limits; xray() pins one SOCKS5 inbound in the result, and
 * proxy() builds on that by adding or replacing an HTTP inbound and widening routing rules.
 * enableTraffic() recognises the local inbounds by their fixed ports, so it belongs after proxy().
 * tun() starts from nothing and is tied to the Xray side by the SOCKS port, which must be the
 * number given to xray(). No state is kept between calls.
 */
#include "app/platform/windows_runtime_config.h"

#include "app/base/errors.h"
#include "app/base/json_guard.h"
#include "app/base/ordered_json.h"

namespace pyxol {

namespace {

using Json = WindowsRuntimeConfig::Json;

// Being noreturn, it works as a guard: code after "if (...) invalid();" may rely on the condition
// being false.
[[noreturn]] void invalid() {
    throw FormatError("invalid_xray_config");
}

bool isLoopbackHost(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// The text at `key` of an object, or null when missing or of another type.
const std::string* textAt(const Json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return nullptr;
    return &it->get_ref<const std::string&>();
}

bool hasText(const Json& object, const char* key, std::string_view expected) {
    const auto* s = textAt(object, key);
    return s && *s == expected;
}

// The port must be a JSON integer; 10808 written as a string does not match.
bool hasPort(const Json& object, int port) {
    auto it = object.find("port");
    return it != object.end() && it->is_number_integer() && it->get<std::int64_t>() == port;
}

// A tag counts only when it is a non-empty text; an empty tag names nothing in the core.
std::optional<std::string> tagOf(const Json& object) {
    const auto* s = textAt(object, "tag");
    if (!s || s->empty())
        return std::nullopt;
    return *s;
}

// Items that are not objects, or have no usable tag, are skipped, so the list may be passed in
// unchecked.
std::set<std::string> tagsOf(const Json& list) {
    std::set<std::string> tags;
    for (const auto& item : list) {
        if (auto t = tagOf(item))
            tags.insert(*t);
    }
    return tags;
}

Json decode(std::string_view text) {
    // The order matters: the cheap size check comes first, then the guard limits nesting and value
    // count, and the tree is built last.
    if (text.size() > WindowsRuntimeConfig::maxConfigBytes)
        invalid();
    // Same limits as any imported document: depth 64, 250,000 values.
    JsonGuardLimits limits;
    if (guardJson(text, limits))
        invalid();
    auto value = decodeOrderedJson(text);
    if (!value)
        invalid();
    return std::move(*value);
}

Json socksSettings() {
    return Json{{"auth", "noauth"}, {"udp", true}};
}

// The "inbounds" list of a configuration; missing means none, anything but a list is broken.
Json inboundsOf(const Json& config) {
    auto it = config.find("inbounds");
    if (it == config.end())
        return Json::array();
    if (!it->is_array())
        invalid();
    // This is a copy, so the caller has to store its edited list back into the configuration.
    return *it;
}

// The host of a "host:port" listen value ("[::1]:9090", "127.0.0.1:9090").
std::string_view hostOfEndpoint(std::string_view endpoint) {
    // "[::1]:9090" has its bracket closed at index 4, so substr(1, 3) gives "::1". Without a
    // closing bracket the whole text comes back, which matches no loopback host.
    if (!endpoint.empty() && endpoint.front() == '[') {
        auto close = endpoint.find(']');
        return close == std::string_view::npos ? endpoint : endpoint.substr(1, close - 1);
    }
    // The last colon separates the port. ":9090" gives an empty host and an unbracketed "::1"
    // gives ":", and neither counts as loopback.
    auto colon = endpoint.rfind(':');
    return colon == std::string_view::npos ? endpoint : endpoint.substr(0, colon);
}

}  // namespace

std::string WindowsRuntimeConfig::uniqueTag(const std::string& base,
                                            const std::set<std::string>& taken) {
    // With "a" and "a-" taken, "a" becomes "a--". The loop ends because the set is finite and each
    // round makes a longer tag.
    std::string tag = base;
    while (taken.count(tag))
        tag += '-';
    return tag;
}

bool WindowsRuntimeConfig::isLoopbackListen(const Json& listen) {
    return listen.is_string() && isLoopbackHost(listen.get_ref<const std::string&>());
}

Json WindowsRuntimeConfig::xray(std::string_view configJson, int socksPort) {
    Json config = decode(configJson);
    if (!config.is_object())
        invalid();
    auto outbounds = config.find("outbounds");
    if (outbounds == config.end() || !outbounds->is_array() || outbounds->empty())
        invalid();

    Json inbounds = inboundsOf(config);
    // Points into the local inbounds list. It stays valid because the list grows only in the
    // branch where nothing was found.
    Json* found = nullptr;
    for (auto& inbound : inbounds) {
        if (!inbound.is_object())
            continue;
        // The first match in list order wins, whether it is a TUN inbound or a loopback SOCKS
        // inbound. A TUN inbound is turned into the SOCKS5 one, so routing rules that name its tag
        // keep working.
        if (hasText(inbound, "protocol", "tun")) {
            found = &inbound;
            break;
        }
        if (hasText(inbound, "protocol", "socks") && inbound.contains("listen") &&
            isLoopbackListen(inbound["listen"])) {
            const Json* settings = nullptr;
            if (auto s = inbound.find("settings"); s != inbound.end() && s->is_object()) {
                settings = &*s;
            }
            // Missing settings, settings that are not an object and a missing "auth" all count as
            // no authentication. An inbound with another "auth" value is left alone, and the
            // search goes on.
            const bool noAuth =
                !settings || !settings->contains("auth") || hasText(*settings, "auth", "noauth");
            if (noAuth) {
                found = &inbound;
                break;
            }
        }
    }

    if (!found) {
        const std::string tag = uniqueTag(socksTag, tagsOf(inbounds));
        inbounds.push_back(Json{{"tag", tag},
                                {"listen", localListen},
                                {"port", socksPort},
                                {"protocol", "socks"},
                                {"settings", socksSettings()}});
    } else {
        // Keys not overwritten below survive from the original inbound, while its settings are
        // replaced as a whole.
        Json copy = *found;
        std::string tag;
        if (auto own = tagOf(copy)) {
            tag = *own;
        } else {
            tag = uniqueTag(socksTag, tagsOf(inbounds));
        }
        copy["tag"] = tag;
        copy["listen"] = localListen;
        copy["port"] = socksPort;
        copy["protocol"] = "socks";
        copy["settings"] = socksSettings();
        *found = std::move(copy);
    }
    config["inbounds"] = std::move(inbounds);
    return config;
}

Json WindowsRuntimeConfig::proxy(std::string_view configJson) {
    // The SOCKS5 inbound is pinned first, because the HTTP tag must avoid its tag and the routing
    // step below looks it up by port.
    Json config = xray(configJson, proxySocksPort);
    Json& inbounds = config["inbounds"];
    auto httpTemplate = [](const std::string& tag) {
        return Json{{"tag", tag},
                    {"listen", localListen},
                    {"port", proxyHttpPort},
                    {"protocol", "http"},
                    {"settings", Json::object()}};
    };

    for (auto& inbound : inbounds) {
        if (inbound.is_object() && hasText(inbound, "protocol", "http") &&
            inbound.contains("listen") && isLoopbackListen(inbound["listen"])) {
            // Unlike the SOCKS5 inbound, this one is replaced entirely and keeps just its tag.
            // Rules naming that tag still match, and the function returns without touching the
            // routing.
            inbound = httpTemplate(tagOf(inbound).value_or(httpTag));
            return config;
        }
    }

    const std::string tag = uniqueTag(httpTag, tagsOf(inbounds));
    inbounds.push_back(httpTemplate(tag));

    std::optional<std::string> socks;
    for (const auto& inbound : inbounds) {
        if (inbound.is_object() && hasText(inbound, "protocol", "socks") &&
            hasPort(inbound, proxySocksPort)) {
            socks = tagOf(inbound);
            break;
        }
    }
    auto routing = config.find("routing");
    if (socks && routing != config.end() && routing->is_object()) {
        auto rules = routing->find("rules");
        if (rules != routing->end() && rules->is_array()) {
            // Wherever a rule names the SOCKS5 proxy, it now names the HTTP proxy too.
            for (auto& rule : *rules) {
                if (!rule.is_object())
                    continue;
                auto inboundTag = rule.find("inboundTag");
                if (inboundTag == rule.end() || !inboundTag->is_array())
                    continue;
                // The match is only noted during the loop, since appending while iterating would
                // invalidate the iterators. It also means the HTTP tag is added once even if the
                // SOCKS5 tag is listed twice: ["s", "s"] becomes ["s", "s", tag].
                bool names = false;
                for (const auto& t : *inboundTag) {
                    if (t.is_string() && t.get_ref<const std::string&>() == *socks)
                        names = true;
                }
                if (names) {
                    Json extended = *inboundTag;
                    extended.push_back(tag);
                    *inboundTag = std::move(extended);
                }
            }
        }
    }
    return config;
}

void WindowsRuntimeConfig::enableRuntimeLogging(Json& config) {
    // Replaces the whole section, so log paths and levels from the imported configuration do not
    // carry over.
    config["log"] = Json{{"loglevel", "warning"}, {"access", "none"}, {"error", ""}};
}

std::set<std::string> WindowsRuntimeConfig::enableTraffic(Json& config, int metricsPort) {
    if (!config.contains("stats"))
        config["stats"] = Json::object();

    // Existing policy and system settings are copied and extended, so other keys such as user
    // levels survive. A value that is not an object is replaced by an empty one.
    Json policy = Json::object();
    if (auto p = config.find("policy"); p != config.end() && p->is_object())
        policy = *p;
    Json system = Json::object();
    if (auto s = policy.find("system"); s != policy.end() && s->is_object())
        system = *s;
    system["statsInboundUplink"] = true;
    system["statsInboundDownlink"] = true;
    policy["system"] = std::move(system);
    config["policy"] = std::move(policy);

    // Inbound and outbound tags are gathered together, so the metrics tag cannot coincide with
    // either kind.
    std::set<std::string> taken;
    for (const char* key : {"inbounds", "outbounds"}) {
        if (auto list = config.find(key); list != config.end() && list->is_array()) {
            auto tags = tagsOf(*list);
            taken.insert(tags.begin(), tags.end());
        }
    }
    config["metrics"] =
        Json{{"tag", uniqueTag(metricsTag, taken)},
             {"listen", std::string(localListen) + ":" + std::to_string(metricsPort)}};

    std::set<std::string> counted;
    if (auto list = config.find("inbounds"); list != config.end() && list->is_array()) {
        for (const auto& inbound : *list) {
            if (!inbound.is_object())
                continue;
            // Protocol, loopback address and one of the two fixed ports must all fit. A local
            // SOCKS inbound on port 20000, for example, is not counted.
            const bool local =
                (hasText(inbound, "protocol", "socks") || hasText(inbound, "protocol", "http")) &&
                inbound.contains("listen") && isLoopbackListen(inbound["listen"]) &&
                (hasPort(inbound, proxySocksPort) || hasPort(inbound, proxyHttpPort));
            if (!local)
                continue;
            // Traffic is later looked up by tag, so an untagged inbound has nothing to contribute.
            if (auto tag = tagOf(inbound))
                counted.insert(*tag);
        }
    }
    return counted;
}

Json WindowsRuntimeConfig::tun(int socksPort, const std::vector<WindowsProcessRule>& processRules) {
    Json rules = Json::array();
    // Rules are tried in order and the first one choosing an outbound decides. Sniffing chooses
    // none; it comes first so that later steps know the detected protocol and domain.
    rules.push_back(Json{{"action", "sniff"}});
    Json cores = Json::array();
    for (const auto& name : WindowsProcessRule::coreExecutableNames()) {
        cores.push_back(name.toStdString());
    }
    // Without this rule, Xray's own connections to its server would enter the adapter and be sent
    // back to Xray in a loop.
    rules.push_back(Json{{"process_name", cores}, {"outbound", "direct"}});
    rules.push_back(
        Json{{"ip_cidr", Json::array({"127.0.0.0/8", "::1/128"})}, {"outbound", "direct"}});
    rules.push_back(Json{{"ip_is_private", true}, {"outbound", "direct"}});
    // Parsed again from their JSON form, so the list handed in is checked and sorted like any
    // stored one. The user's rules come after the fixed direct rules and so cannot pull the
    // cores, loopback or private addresses into the tunnel.
    for (const auto& rule : WindowsProcessRule::parse(WindowsProcessRule::toJson(processRules))) {
        // The action text is used directly as the outbound tag, so it has to equal a tag defined
        // below, "proxy" or "direct".
        rules.push_back(Json{{"process_name", Json::array({rule.name().toStdString()})},
                             {"outbound", rule.action().toStdString()}});
    }

    Json config = Json::object();
    config["log"] = Json{{"level", "warn"}, {"timestamp", true}};
    config["inbounds"] = Json::array({Json{
        {"type", "tun"},
        {"tag", "tun-in"},
        {"interface_name", adapterName},
        {"address", Json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"})},
        {"mtu", 9000},
        {"auto_route", true},
        {"strict_route", true},
        {"stack", "gvisor"},
    }});
    // The "proxy" outbound hands traffic to Xray's pinned SOCKS5 inbound. Rules and "final" refer
    // to these tags by name, so renaming one means changing them too.
    config["outbounds"] = Json::array({
        Json{{"type", "socks"},
             {"tag", "proxy"},
             {"server", localListen},
             {"server_port", socksPort},
             {"version", "5"}},
        Json{{"type", "direct"}, {"tag", "direct"}},
    });
    // Detecting the interface binds outgoing connections to the real network adapter, which keeps
    // direct traffic from re-entering the TUN. Whatever no rule matched goes to "proxy".
    config["route"] =
        Json{{"auto_detect_interface", true}, {"rules", std::move(rules)}, {"final", "proxy"}};
    return config;
}

std::optional<std::string> WindowsRuntimeConfig::listenerViolation(const Json& config) {
    const std::optional<std::string> rejected = "non_loopback_inbound_rejected";
    if (!config.is_object())
        return std::nullopt;
    if (auto list = config.find("inbounds"); list != config.end() && list->is_array()) {
        for (const auto& inbound : *list) {
            if (!inbound.is_object())
                continue;
            auto listen = inbound.find("listen");
            // Without "listen" the core binds every address.
            if (listen == inbound.end() || !isLoopbackListen(*listen))
                return rejected;
        }
    }
    for (const char* key : {"metrics", "api"}) {
        auto section = config.find(key);
        if (section == config.end() || !section->is_object())
            continue;
        auto listen = section->find("listen");
        // For these two sections a missing "listen" is accepted, unlike for an inbound.
        if (listen == section->end())
            continue;
        if (!listen->is_string() ||
            !isLoopbackHost(hostOfEndpoint(listen->get_ref<const std::string&>()))) {
            return rejected;
        }
    }
    return std::nullopt;
}

}  // namespace pyxol
