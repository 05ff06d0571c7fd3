/*
 * Small stateless text conversions: trimming, Base64 and percent decoding, SHA-256 as hex, JSON in
 * one fixed spelling, and a test for a leading URL scheme. The strict decoders return nullopt on
 * malformed input, so an empty result string means empty input and not failure. JSON is written
 * recursively with object members sorted by UTF-16 order, so insertion order does not affect the
 * text.
 */
#include "app/importing/text_codec.h"

#include "app/importing/subscription_metadata.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <vector>

#include <openssl/evp.h>

namespace pyxol {

namespace {

// A fixed list instead of std::isspace, so the locale has no say and negative char values are
// harmless.
bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes the standard and the URL-safe alphabet, even mixed in one text. '=' yields -1 here, so
// padding must be stripped beforehand.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

// Next code point of valid UTF-8 (the caller has checked validity).
std::uint32_t nextCodePoint(std::string_view s, size_t& i) {
    // The lead byte gives the number of continuation bytes, each adding six bits: E2 82 AC starts
    // as 2, becomes 0x82, then 0x20AC.
    const auto c = static_cast<unsigned char>(s[i]);
    int extra = 0;
    std::uint32_t cp = c;
    if (c >= 0xF0) {
        extra = 3;
        cp = c & 0x07;
    } else if (c >= 0xE0) {
        extra = 2;
        cp = c & 0x0F;
    } else if (c >= 0xC0) {
        extra = 1;
        cp = c & 0x1F;
    }
    ++i;
    // The size check keeps a sequence cut short from reading past the end.
    for (int k = 0; k < extra && i < s.size(); ++k, ++i) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    }
    return cp;
}

// Maps a code point to the first UTF-16 code unit it is written with, which is all that decides
// the order: two different BMP characters, or a BMP character against a surrogate pair, compare
// on that unit; two supplementary characters compare the same way by code point.
bool lessUtf16(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const std::uint32_t x = nextCodePoint(a, i);
        const std::uint32_t y = nextCodePoint(b, j);
        if (x == y) continue;
        const bool xs = x >= 0x10000, ys = y >= 0x10000;
        if (xs == ys) return x < y;
        // Only one side is supplementary here. U+1F600 becomes 0xD83D and so sorts before U+FF5E,
        // although its code point is larger.
        const std::uint32_t xu = xs ? 0xD800 + ((x - 0x10000) >> 10) : x;
        const std::uint32_t yu = ys ? 0xD800 + ((y - 0x10000) >> 10) : y;
        return xu < yu;
    }
    // One side is used up, so a string sorts before any longer one it is a prefix of.
    return a.size() - i < b.size() - j;
}

// A template because json and ordered_json are distinct types. {"b":1,"a":[true,null]} becomes
// {"a":[true,null],"b":1}, without spaces.
template <typename Json>
void writeCanonical(const Json& value, std::string& out) {
    if (value.is_object()) {
        using Item = std::pair<const std::string*, const Json*>;
        // Sorts pointers, not copies of the members; they stay valid because the value is not
        // changed meanwhile.
        std::vector<Item> items;
        items.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) items.emplace_back(&it.key(), &*it);
        std::sort(items.begin(), items.end(),
                  [](const Item& a, const Item& b) { return lessUtf16(*a.first, *b.first); });
        out += '{';
        bool first = true;
        for (const auto& [key, member] : items) {
            if (!first) out += ',';
            first = false;
            // Going through dump() quotes and escapes the key just like a string value.
            out += Json(*key).dump();
            out += ':';
            writeCanonical(*member, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ',';
            first = false;
            writeCanonical(element, out);
        }
        out += ']';
    } else {
        out += value.dump();
    }
}

}  // namespace

// The result is a view into the caller's text and must not outlive it.
std::string_view trimAscii(std::string_view text) {
    size_t begin = 0, end = text.size();
    while (begin < end && isAsciiSpace(text[begin])) ++begin;
    while (end > begin && isAsciiSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

bool isBlankAscii(std::string_view text) { return trimAscii(text).empty(); }

// Padding may be missing, but if present it must be at most two '=' and bring the whole length to
// a multiple of four. Both "TWE=" and "TWE" give "Ma"; "TWE==" is refused. Whitespace is refused
// too.
std::optional<std::string> decodeBase64Lenient(std::string_view text) {
    size_t end = text.size();
    size_t padding = 0;
    while (end > 0 && text[end - 1] == '=') {
        --end;
        ++padding;
    }
    if (padding > 2) return std::nullopt;
    if (padding > 0 && text.size() % 4 != 0) return std::nullopt;
    // A single character left after full groups of four carries six bits, too few for a byte.
    if (end % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(end / 4 * 3 + 2);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (size_t i = 0; i < end; ++i) {
        const int v = base64Value(text[i]);
        if (v < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // A byte is taken from the top of the pending bits once eight are there. At most 12 are
        // pending, so older bits shifted out of the buffer do not matter. Bits left at the end are
        // dropped: "TWE" has 18, giving two bytes and two spare bits.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

// Removes whitespace inside the text as well, such as line wraps, so the padding rule applies to
// the compacted length. Text without whitespace is decoded without a copy.
std::optional<std::string> decodeBase64IgnoringWhitespace(std::string_view text) {
    if (std::none_of(text.begin(), text.end(), isAsciiSpace)) return decodeBase64Lenient(text);
    std::string compact;
    compact.reserve(text.size());
    for (char c : text) {
        if (!isAsciiSpace(c)) compact += c;
    }
    return decodeBase64Lenient(compact);
}

// Decodes once: "%2541" gives "%41". A cut-off or non-hex escape fails the whole text.
std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusAsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    // Checked after decoding, since escapes can build or break a sequence: "%C3%A9" passes, "%FF"
    // does not.
    if (!isValidUtf8(out)) return std::nullopt;
    return out;
}

// Never fails: a malformed escape stays as written, so "100%zz%41" gives "100%zzA". '+' is kept,
// and the result may be invalid UTF-8.
std::string percentDecodeLenient(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += c;
    }
    return out;
}

// SHA-256 has 32 bytes, so the text has 64 lower-case digits, high half of each byte first.
std::string sha256Hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

std::string canonicalJson(const nlohmann::ordered_json& value) {
    std::string out;
    writeCanonical(value, out);
    return out;
}

std::string canonicalJson(const nlohmann::json& value) {
    std::string out;
    writeCanonical(value, out);
    return out;
}

bool startsWithSchemeAndSlashes(std::string_view text) {
    if (text.empty()) return false;
    const auto first = static_cast<unsigned char>(text[0]);
    // The cast to unsigned char above keeps isalpha defined for bytes from 0x80 up; the range
    // check refuses them whatever the locale says.
    if (!std::isalpha(first) || first >= 0x80) return false;
    size_t i = 1;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80 && (std::isalnum(c) || c == '+' || c == '.' || c == '-')) {
            ++i;
            continue;
        }
        break;
    }
    // i is at most the text's size, so substr cannot throw; a text ending within "://" simply
    // compares unequal.
    return text.substr(i, 3) == "://";
}

}  // namespace pyxol
