/*
 * Turns a server's configuration document into the few fields a server list shows, and splits flag
 * emoji out of titles. fromDocument guards and parses the text, takes its labels from the first
 * outbound that is not a service one, then runs the group check, which walks the whole outbound
 * list instead. One template does that check for both JSON types, so key order makes no difference
 * to the answer. A document that fails the guard or does not parse yields default fields, and no
 * state is kept between calls.
 */
#include "app/data/server_presentation.h"

#include <cstdint>

#include "app/base/json_guard.h"
#include "app/base/text_codec.h"
#include "app/base/utf8.h"

namespace pyxol {

namespace {

// These outbounds send traffic out directly, drop it or answer DNS, so they name no proxy server.
// The match is exact and case-sensitive.
bool isServiceProtocol(const std::string& protocol) {
    return protocol == "freedom" || protocol == "blackhole" || protocol == "dns";
}

// Missing, non-string and empty values all come back as nullopt, so one value_or at the caller
// covers the three cases.
template <typename Json>
std::optional<std::string> nonEmptyText(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->template get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
}

template <typename Json>
bool isGroupConfigImpl(const Json& object) {
    if (!object.is_object()) return false;
    const auto outbounds = object.find("outbounds");
    if (outbounds == object.end() || !outbounds->is_array()) return false;
    // Without this flag a configuration that holds no address at all would pass as a group, since
    // allGroup starts out true.
    bool any = false;
    bool allGroup = true;
    // A non-string address counts neither for nor against. "Group" with "group" gives true;
    // "group" with "example" gives false.
    auto consider = [&](const Json& address) {
        if (!address.is_string()) return;
        any = true;
        std::string lower = address.template get<std::string>();
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (lower != "group") allGroup = false;
    };
    for (const auto& outbound : *outbounds) {
        if (!outbound.is_object()) continue;
        const auto protocol = outbound.find("protocol");
        if (protocol != outbound.end() && protocol->is_string() &&
            isServiceProtocol(protocol->template get_ref<const std::string&>())) {
            continue;
        }
        // An outbound without a protocol still gets this far, unlike in fromDocument, which skips
        // it.
        const auto settings = outbound.find("settings");
        if (settings == outbound.end() || !settings->is_object()) continue;
        if (const auto address = settings->find("address"); address != settings->end()) {
            consider(*address);
        }
        // Addresses may stand directly in settings or inside either list, and every place found is
        // considered, so one real address anywhere rules the group out.
        for (const char* listKey : {"vnext", "servers"}) {
            const auto list = settings->find(listKey);
            if (list == settings->end() || !list->is_array()) continue;
            for (const auto& server : *list) {
                if (!server.is_object()) continue;
                if (const auto address = server.find("address"); address != server.end()) {
                    consider(*address);
                }
            }
        }
    }
    return any && allGroup;
}

// Changes ASCII letters only; the bytes of multi-byte UTF-8 characters lie outside a-z and pass
// through intact.
std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

}  // namespace

ServerPresentation ServerPresentation::fromDocument(std::string_view document) {
    ServerPresentation presentation;
    if (guardJson(document, JsonGuardLimits{})) return presentation;
    // With exceptions off, malformed text gives a discarded value, which is not an object, so the
    // next check covers both bad syntax and a wrong top-level type.
    const nlohmann::json object = nlohmann::json::parse(document, nullptr, false);
    if (!object.is_object()) return presentation;

    if (const auto meta = object.find("meta"); meta != object.end() && meta->is_object()) {
        const auto description = meta->find("serverDescription");
        if (description != meta->end() && description->is_string()) {
            presentation.serverDescription =
                decodeDisplayText(description->get_ref<const std::string&>(), true);
        }
    }
    if (const auto outbounds = object.find("outbounds");
        outbounds != object.end() && outbounds->is_array()) {
        for (const auto& outbound : *outbounds) {
            if (!outbound.is_object()) continue;
            const auto protocol = outbound.find("protocol");
            if (protocol == outbound.end() || !protocol->is_string()) continue;
            const auto& name = protocol->get_ref<const std::string&>();
            if (isServiceProtocol(name)) continue;
            presentation.protocol = decodeDisplayText(name, false);
            std::optional<std::string> network, security;
            if (const auto stream = outbound.find("streamSettings");
                stream != outbound.end() && stream->is_object()) {
                network = nonEmptyText(*stream, "network");
                security = nonEmptyText(*stream, "security");
            }
            // Defaults apply only once a proxy outbound is found: one without streamSettings reads
            // "tcp" and "none", while a document with no such outbound leaves both fields unset
            // and so without tags.
            presentation.network = network.value_or("tcp");
            if (presentation.network == "raw") presentation.network = "tcp";
            presentation.security = security.value_or("none");
            break;
        }
    }
    presentation.isGroup = isGroupConfigImpl(object);
    return presentation;
}

bool ServerPresentation::isGroupConfig(const nlohmann::json& object) {
    return isGroupConfigImpl(object);
}

bool ServerPresentation::isGroupConfig(const nlohmann::ordered_json& object) {
    return isGroupConfigImpl(object);
}

std::vector<std::string> ServerPresentation::tags(const std::optional<std::string>& protocol,
                                                  const std::optional<std::string>& network,
                                                  const std::optional<std::string>& security,
                                                  bool isFullJson) {
    std::vector<std::string> out;
    if (protocol) out.push_back(upper(*protocol));
    // "raw" is mapped here as well because the arguments need not come from fromDocument. For
    // example "vless", "raw", "none" and true give VLESS, TCP, NONE, JSON.
    if (network) out.push_back(*network == "raw" ? std::string("TCP") : upper(*network));
    if (security) out.push_back(upper(*security));
    if (isFullJson) out.emplace_back("JSON");
    return out;
}

ServerLabel serverLabel(std::string_view title) {
    ServerLabel result{std::nullopt, std::string(title)};
    const auto cps = utf8CodePoints(title);
    if (!cps) return result;
    auto isIndicator = [](char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; };
    // Written as i + 1 < size because size() - 1 would wrap around for an empty title.
    for (size_t i = 0; i + 1 < cps->size(); ++i) {
        if (!isIndicator((*cps)[i]) || !isIndicator((*cps)[i + 1])) continue;
        std::string code;
        // The offset from the first indicator symbol is the letter's index: 0x1F1E9 gives 3, "d",
        // and 0x1F1EA gives 4, "e", hence "de".
        code += static_cast<char>('a' + ((*cps)[i] - 0x1F1E6));
        code += static_cast<char>('a' + ((*cps)[i + 1] - 0x1F1E6));
        result.flagCode = code;
        // Text on both sides of the pair is joined with nothing between. The result needs a named
        // variable because trimmed is only a view into it.
        std::u32string rest = cps->substr(0, i) + cps->substr(i + 2);
        const std::u32string_view trimmed = trimDisplaySpace(rest);
        if (!trimmed.empty())
            result.label = utf8FromCodePoints(trimmed);
        return result;
    }
    return result;
}

}  // namespace pyxol
