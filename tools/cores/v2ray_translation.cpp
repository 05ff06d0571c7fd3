/*
 * Rewrites a configuration in place for v2ray, walking the inbounds and then the outbounds. Each
 * entry has its protocol, its users and its stream settings checked in that order, and only the
 * stream settings are changed. The first thing v2ray cannot run throws Refused from whichever
 * helper finds it; translateForV2ray catches that and returns the reason as text. Values of an
 * unexpected JSON type are mostly passed over, which leaves judging them to v2ray.
 */
#include "tools/cores/v2ray_translation.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace pyxol::cores {

namespace {

using Json = nlohmann::ordered_json;

// Carries a refusal out of the nested helpers, so they need no error results of their own.
struct Refused {
    std::string reason;
};

// Builds the text a user sees, such as: the "grpc" transport (outbound "proxy").
[[noreturn]] void refuse(const std::string& what, const std::string& where) {
    throw Refused{what + " (" + where + ")"};
}

// Names an entry by its tag, or by its position when the tag is missing or not a string: outbound
// "proxy", or outbound 0.
std::string describe(const Json& bound, const char* kind, std::size_t index) {
    if (bound.is_object()) {
        if (auto tag = bound.find("tag"); tag != bound.end() && tag->is_string())
            return std::string(kind) + " \"" + tag->get<std::string>() + "\"";
    }
    return std::string(kind) + " " + std::to_string(index);
}

// Transports v2ray 4.34 knows under the same name.
constexpr std::array<std::string_view, 7> sharedTransports = {"tcp", "ws",   "http",        "h2",
                                                              "kcp", "quic", "domainsocket"};

// Changes `stream` in place and throws on what has no counterpart. A missing "network" or
// "security" is accepted and not filled in.
void translateStream(Json& stream, const std::string& where) {
    if (!stream.is_object())
        return;
    if (auto network = stream.find("network"); network != stream.end() && network->is_string()) {
        const std::string name = network->get<std::string>();
        if (name == "raw") {
            // Xray's newer name for the plain TCP transport.
            *network = "tcp";
        } else if (name == "mkcp") {
            *network = "kcp";
        } else if (std::find(sharedTransports.begin(), sharedTransports.end(), name) ==
                   sharedTransports.end()) {
            // The match is exact and works as an allow list, so a transport name not known here is
            // refused, not passed through.
            refuse("the \"" + name + "\" transport", where);
        }
    }
    if (auto raw = stream.find("rawSettings"); raw != stream.end()) {
        // Renaming would overwrite the existing "tcpSettings", and nothing tells which of the two
        // was meant.
        if (stream.contains("tcpSettings"))
            refuse("both \"rawSettings\" and \"tcpSettings\"", where);
        // Copied first, because `raw` points into the entry that the erase removes.
        Json settings = *raw;
        stream.erase("rawSettings");
        stream["tcpSettings"] = std::move(settings);
    }
    if (auto security = stream.find("security");
        security != stream.end() && security->is_string()) {
        const std::string name = security->get<std::string>();
        if (name != "none" && name != "tls" && !name.empty())
            refuse("\"" + name + "\" security", where);
    }
    // The keys alone are enough to refuse, even when they are empty or "security" says "none".
    if (stream.contains("realitySettings") || stream.contains("xtlsSettings"))
        refuse("REALITY or XTLS settings", where);
}

// Looks at one list of users or servers. A non-empty "flow" is refused whatever its value; of the
// ciphers only names beginning with "2022-" are, so "2022-blake3-aes-128-gcm" stops here and
// "aes-128-gcm" passes.
void checkUsers(const Json& list, const std::string& where) {
    if (!list.is_array())
        return;
    for (const auto& user : list) {
        if (!user.is_object())
            continue;
        if (auto flow = user.find("flow");
            flow != user.end() && flow->is_string() && !flow->get<std::string>().empty()) {
            refuse("the VLESS flow \"" + flow->get<std::string>() + "\"", where);
        }
        if (auto method = user.find("method"); method != user.end() && method->is_string() &&
                                               method->get<std::string>().starts_with("2022-")) {
            refuse("the Shadowsocks 2022 cipher \"" + method->get<std::string>() + "\"", where);
        }
    }
}

// Credentials sit at different depths: in the settings object itself, in a list directly below it,
// or under "vnext", where each server has its own "users" list.
void checkSettings(const Json& settings, const std::string& where) {
    if (!settings.is_object())
        return;
    // Wrapped in a one-element array so that checkUsers can treat the settings object like a user.
    checkUsers(Json::array({settings}), where);  // an inbound's own "method"/"flow"
    for (const char* key : {"clients", "servers", "users"}) {
        if (auto list = settings.find(key); list != settings.end())
            checkUsers(*list, where);
    }
    if (auto vnext = settings.find("vnext"); vnext != settings.end() && vnext->is_array()) {
        for (const auto& server : *vnext) {
            if (server.is_object())
                if (auto users = server.find("users"); users != server.end())
                    checkUsers(*users, where);
        }
    }
}

void translateBounds(Json& config, const char* key, const char* kind) {
    auto list = config.find(key);
    if (list == config.end() || !list->is_array())
        return;
    // Entries that are not objects are skipped but still counted, so a reported index is the
    // position in the original list.
    for (std::size_t i = 0; i < list->size(); ++i) {
        Json& bound = (*list)[i];
        if (!bound.is_object())
            continue;
        const std::string where = describe(bound, kind, i);
        if (auto protocol = bound.find("protocol");
            protocol != bound.end() && protocol->is_string()) {
            const std::string name = protocol->get<std::string>();
            if (name == "hysteria" || name == "hysteria2" || name == "wireguard")
                refuse("the \"" + name + "\" protocol", where);
        }
        if (auto settings = bound.find("settings"); settings != bound.end())
            checkSettings(*settings, where);
        // Must come before the stream is accepted below, since "tls" is a valid security there.
        // Only outbounds are concerned; an HTTP inbound with TLS passes.
        if (auto stream = bound.find("streamSettings"); stream != bound.end()) {
            // v2ray's HTTP proxy client speaks plain HTTP whatever the stream says: an HTTPS
            // proxy would be reached without TLS and fail.
            if (std::string(kind) == "outbound" && bound.value("protocol", "") == "http" &&
                stream->is_object() && stream->value("security", "") == "tls")
                refuse("an HTTPS proxy (HTTP over TLS)", where);
            translateStream(*stream, where);
        }
    }
}

}  // namespace

// Works on its own copy of the configuration. Callers must look at `refusal` first: when it is
// set, the possibly half-translated document is dropped and `config` is not filled in.
V2rayTranslation translateForV2ray(Json config) {
    V2rayTranslation result;
    if (!config.is_object()) {
        result.refusal = "the configuration is not a JSON object";
        return result;
    }
    try {
        // Inbounds go first, so their problem is the one reported when both lists have one.
        translateBounds(config, "inbounds", "inbound");
        translateBounds(config, "outbounds", "outbound");
    } catch (const Refused& refused) {
        result.refusal = refused.reason;
        return result;
    }
    result.config = std::move(config);
    return result;
}

}  // namespace pyxol::cores
