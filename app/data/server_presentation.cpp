#include "app/data/server_presentation.h"

#include <cstdint>

#include "app/base/json_guard.h"

namespace pyxol {

namespace {

constexpr size_t maxDisplayInputUnits = 8192;
constexpr size_t maxMultilineCodePoints = 2000;
constexpr size_t maxSingleLineCodePoints = 200;

// Decodes one code point of UTF-8; returns false on a malformed sequence.
bool decodeCodePoint(std::string_view s, size_t& i, std::uint32_t& cp) {
    const auto c = static_cast<unsigned char>(s[i]);
    int extra;
    if (c < 0x80) {
        cp = c;
        ++i;
        return true;
    } else if ((c & 0xE0) == 0xC0) {
        extra = 1;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
        cp = c & 0x07;
    } else {
        return false;
    }
    if (i + extra >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (cc & 0x3F);
    }
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return false;
    }
    i += extra + 1;
    return true;
}

std::optional<std::u32string> toCodePoints(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        std::uint32_t cp;
        if (!decodeCodePoint(s, i, cp)) return std::nullopt;
        out += static_cast<char32_t>(cp);
    }
    return out;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string toUtf8(std::u32string_view cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t cp : cps) appendUtf8(out, cp);
    return out;
}

// The whitespace a user would not see at either end of a name: ASCII space and controls plus
// the Unicode spaces (no-break, ideographic, zero-width no-break / byte order mark).
bool isTrimmable(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

std::u32string_view trimCodePoints(std::u32string_view s) {
    size_t begin = 0, end = s.size();
    while (begin < end && isTrimmable(s[begin])) ++begin;
    while (end > begin && isTrimmable(s[end - 1])) --end;
    return s.substr(begin, end - begin);
}

size_t utf16Units(std::u32string_view cps) {
    size_t units = 0;
    for (char32_t cp : cps) units += cp >= 0x10000 ? 2 : 1;
    return units;
}

int base64StandardValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::optional<std::string> decodeBase64Standard(std::string_view text) {
    size_t end = text.size(), padding = 0;
    while (end > 0 && text[end - 1] == '=') {
        --end;
        ++padding;
    }
    if (padding > 2 || (padding > 0 && text.size() % 4 != 0) || end % 4 == 1) return std::nullopt;
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (size_t i = 0; i < end; ++i) {
        const int v = base64StandardValue(text[i]);
        if (v < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

void replaceAll(std::u32string& s, std::u32string_view from, std::u32string_view to) {
    std::u32string out;
    out.reserve(s.size());
    size_t pos = 0;
    for (;;) {
        const size_t found = s.find(from, pos);
        if (found == std::u32string::npos) break;
        out.append(s, pos, found - pos);
        out.append(to);
        pos = found + from.size();
    }
    out.append(s, pos, std::u32string::npos);
    s = std::move(out);
}

bool isServiceProtocol(const std::string& protocol) {
    return protocol == "freedom" || protocol == "blackhole" || protocol == "dns";
}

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
    bool any = false;
    bool allGroup = true;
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
        const auto settings = outbound.find("settings");
        if (settings == outbound.end() || !settings->is_object()) continue;
        if (const auto address = settings->find("address"); address != settings->end()) {
            consider(*address);
        }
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

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

}  // namespace

std::optional<std::string> decodeDisplayText(std::optional<std::string_view> text, bool multiline) {
    if (!text) return std::nullopt;
    // Bytes bound the UTF-16 length from above, so only a long text needs counting.
    if (text->size() > maxDisplayInputUnits * 4) return std::nullopt;
    auto cps = toCodePoints(*text);
    if (!cps || utf16Units(*cps) > maxDisplayInputUnits) return std::nullopt;

    std::u32string value(trimCodePoints(*cps));
    static constexpr std::u32string_view prefix = U"base64:";
    if (value.size() >= prefix.size() && std::u32string_view(value).substr(0, prefix.size()) ==
                                             prefix) {
        const std::string encoded = toUtf8(std::u32string_view(value).substr(prefix.size()));
        const auto decoded = decodeBase64Standard(encoded);
        if (!decoded) return std::nullopt;
        auto decodedCps = toCodePoints(*decoded);
        if (!decodedCps) return std::nullopt;
        value = std::move(*decodedCps);
    }
    if (multiline) {
        replaceAll(value, U"\\r\\n", U"\n");
        replaceAll(value, U"\\n", U"\n");
        replaceAll(value, U"\r\n", U"\n");
        replaceAll(value, U"\r", U"\n");
    }
    for (char32_t& c : value) {
        if ((c <= 0x1F || c == 0x7F) && !(multiline && c == U'\n')) c = U' ';
    }
    std::u32string_view trimmed = trimCodePoints(value);
    if (trimmed.empty()) return std::nullopt;
    const size_t limit = multiline ? maxMultilineCodePoints : maxSingleLineCodePoints;
    if (trimmed.size() > limit) trimmed = trimmed.substr(0, limit);
    return toUtf8(trimmed);
}

ServerPresentation ServerPresentation::fromDocument(std::string_view document) {
    ServerPresentation presentation;
    if (guardJson(document, JsonGuardLimits{})) return presentation;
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
    if (network) out.push_back(*network == "raw" ? std::string("TCP") : upper(*network));
    if (security) out.push_back(upper(*security));
    if (isFullJson) out.emplace_back("JSON");
    return out;
}

ServerLabel serverLabel(std::string_view title) {
    ServerLabel result{std::nullopt, std::string(title)};
    const auto cps = toCodePoints(title);
    if (!cps) return result;
    auto isIndicator = [](char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; };
    for (size_t i = 0; i + 1 < cps->size(); ++i) {
        if (!isIndicator((*cps)[i]) || !isIndicator((*cps)[i + 1])) continue;
        std::string code;
        code += static_cast<char>('a' + ((*cps)[i] - 0x1F1E6));
        code += static_cast<char>('a' + ((*cps)[i + 1] - 0x1F1E6));
        result.flagCode = code;
        std::u32string rest = cps->substr(0, i) + cps->substr(i + 2);
        const std::u32string_view trimmed = trimCodePoints(rest);
        if (!trimmed.empty()) result.label = toUtf8(trimmed);
        return result;
    }
    return result;
}

}  // namespace pyxol
