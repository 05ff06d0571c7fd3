/*
 * Decodes text received as base64, percent escapes or display strings, and writes JSON values as
 * one canonical text. The decoders go through small per-character tables and answer bad input with
 * an empty optional, apart from the lenient percent form, which keeps it. The canonical writer
 * walks a value recursively and appends everything to one output string, throwing on strings that
 * are not UTF-8. The display cleaner works on code points rather than bytes, and its steps build
 * on each other: trim, unwrap base64, unify line breaks, blank controls, trim again, cut, encode.
 * No state is kept between calls.
 */
#include "app/base/text_codec.h"

#include "app/base/subscription_metadata.h"
#include "app/base/utf8.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <vector>

#include <openssl/evp.h>

namespace pyxol {

namespace {

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The last two symbols of both alphabets share the values 62 and 63, which is what lets them be
// mixed. "=" gives -1 like other foreign characters, so padding has to be stripped before the
// lookup.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

// Order of UTF-16 code units on UTF-8 text. Byte order is code-point order, and the two orders
// differ only between a character of U+E000..U+FFFF (lead byte EE or EF) and a supplementary
// one (lead byte F0..F4, written as a surrogate pair from D800): the first sorts after it in
// UTF-16. At the first differing byte both texts are at a character boundary whenever either
// byte is a lead byte of those ranges, since continuation bytes are 80..BF.
bool lessUtf16(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[i] == b[i])
        ++i;
    // One text is a prefix of the other, or both are equal: the shorter sorts first, and equal
    // texts give false, as std::sort requires.
    if (i == n)
        return a.size() < b.size();
    // Plain char may be signed, which would sort bytes from 80 up before ASCII.
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    const bool xHigh = x == 0xEE || x == 0xEF, yHigh = y == 0xEE || y == 0xEF;
    // U+FF01 (EF BC 81) against U+1F600 (F0 9F 98 80): the bytes put the first one lower, but in
    // UTF-16 it is FF01 against D83D, so it sorts after.
    if (xHigh && y >= 0xF0)
        return false;
    if (yHigh && x >= 0xF0)
        return true;
    return x < y;
}

// Writes a JSON string as the library's dump() does without ASCII escaping: quotes, backslash
// and the control characters escaped, everything else as it stands. Text that is not UTF-8 is
// handed to the library, which throws its usual type_error for it.
void writeString(const std::string& text, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    // Remembers where this string starts, so that a half-written one can be removed before the
    // library reports the error.
    const size_t begin = out.size();
    out += '"';
    const size_t size = text.size();
    size_t i = 0;
    while (i < size) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            // A run of plain ASCII goes in one append.
            size_t end = i + 1;
            while (end < size) {
                const auto d = static_cast<unsigned char>(text[end]);
                if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\')
                    break;
                ++end;
            }
            out.append(text, i, end - i);
            i = end;
            continue;
        }
        if (c >= 0x80) {
            // The lead byte proposes a length, and a stray continuation byte falls under 2. The
            // check below then refuses wrong leads, and its size test comes first so that a
            // character cut off at the end is not read past.
            size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            if (i + length > size || !isValidUtf8(std::string_view(text).substr(i, length))) {
                out.resize(begin);
                out += nlohmann::json(text).dump();  // throws type_error 316
                return;
            }
            out.append(text, i, length);
            i += length;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0x0F];
        }
        ++i;
    }
    out += '"';
}

// One serializer for the whole value: keys sorted in UTF-16 order, strings and integers written
// straight into the output. Fractions are rare in documents and keep the library's formatting.
template <typename Json>
void writeCanonical(const Json& value, std::string& out) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            using Item = std::pair<const std::string*, const Json*>;
            // Holds pointers to the keys and members inside `value`, so sorting moves no strings
            // or subtrees. They stay valid because the value is not changed during the walk.
            std::vector<Item> items;
            items.reserve(value.size());
            bool sorted = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                // Checks the order while collecting, so an object whose keys already stand in
                // UTF-16 order skips the sort.
                if (!items.empty() && !lessUtf16(*items.back().first, it.key()))
                    sorted = false;
                items.emplace_back(&it.key(), &*it);
            }
            if (!sorted) {
                std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
                    return lessUtf16(*a.first, *b.first);
                });
            }
            out += '{';
            bool first = true;
            for (const auto& [key, member] : items) {
                if (!first)
                    out += ',';
                first = false;
                writeString(*key, out);
                out += ':';
                writeCanonical(*member, out);
            }
            out += '}';
            return;
        }
        case nlohmann::json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first)
                    out += ',';
                first = false;
                writeCanonical(element, out);
            }
            out += ']';
            return;
        }
        case nlohmann::json::value_t::string:
            writeString(value.template get_ref<const std::string&>(), out);
            return;
        case nlohmann::json::value_t::boolean:
            out += value.template get<bool>() ? "true" : "false";
            return;
        case nlohmann::json::value_t::null:
            out += "null";
            return;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: {
            // The longest 64-bit integers take 20 characters, sign included, so the conversion
            // always fits and its error code needs no test.
            std::array<char, 24> digits{};
            // Unsigned values are read as their own type, since one above 2^63 - 1 would turn
            // negative as a signed integer.
            const auto written = value.is_number_unsigned()
                                     ? std::to_chars(digits.data(), digits.data() + digits.size(),
                                                     value.template get<std::uint64_t>())
                                     : std::to_chars(digits.data(), digits.data() + digits.size(),
                                                     value.template get<std::int64_t>());
            out.append(digits.data(), written.ptr);
            return;
        }
        default:
            // The library writes 1.0 as "1.0", so a floating-point number and the integer 1 give
            // different canonical texts.
            out += value.dump();
    }
}

// The input limit counts UTF-16 units while the two output limits count code points, so an emoji
// weighs 2 in the first and 1 in the others.
constexpr std::size_t maxDisplayInputUnits = 8192;
constexpr std::size_t maxMultilineCodePoints = 2000;
constexpr std::size_t maxSingleLineCodePoints = 200;

bool isDisplaySpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

std::size_t utf16Units(std::u32string_view cps) {
    std::size_t units = 0;
    for (char32_t cp : cps) units += cp >= 0x10000 ? 2 : 1;
    return units;
}

// Builds the result in one pass and does not look again at what it inserted. `from` must not be
// empty, or the search position would never advance.
void replaceAll(std::u32string& s, std::u32string_view from, std::u32string_view to) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t found = s.find(from, pos);
        if (found == std::u32string::npos) break;
        out.append(s, pos, found - pos);
        out.append(to);
        pos = found + from.size();
    }
    out.append(s, pos, std::u32string::npos);
    s = std::move(out);
}

}  // namespace

// The result is a view into the caller's text and lives no longer than that text. For blank input
// the two ends meet and the view is empty.
std::string_view trimAscii(std::string_view text) {
    size_t begin = 0, end = text.size();
    while (begin < end && isAsciiSpace(text[begin])) ++begin;
    while (end > begin && isAsciiSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

bool isBlankAscii(std::string_view text) { return trimAscii(text).empty(); }

std::optional<std::string> decodeBase64Lenient(std::string_view text) {
    size_t end = text.size();
    size_t padding = 0;
    while (end > 0 && text[end - 1] == '=') {
        --end;
        ++padding;
    }
    if (padding > 2) return std::nullopt;
    // Padding, once present, must complete the last group of four: "QQ==" passes and "QQ=" does
    // not.
    if (padding > 0 && text.size() % 4 != 0) return std::nullopt;
    // A single leftover symbol carries 6 bits, too few for a byte.
    if (end % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(end / 4 * 3 + 2);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (size_t i = 0; i < end; ++i) {
        const int v = base64Value(text[i]);
        if (v < 0) return std::nullopt;
        // Old bits drift out at the top of the unsigned buffer harmlessly, because at most 12 of
        // its low bits are still pending. For "QQ" the values 16 and 16 make 1040; with 12 bits
        // pending, shifting by 4 gives 65, the letter "A". The 4 bits left over are dropped
        // unchecked.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

std::optional<std::string> decodeBase64IgnoringWhitespace(std::string_view text) {
    // Text without whitespace is decoded in place, without a copy.
    if (std::none_of(text.begin(), text.end(), isAsciiSpace)) return decodeBase64Lenient(text);
    std::string compact;
    compact.reserve(text.size());
    for (char c : text) {
        if (!isAsciiSpace(c)) compact += c;
    }
    return decodeBase64Lenient(compact);
}

std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%41" is accepted, "%4" at the end is not.
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            // Together with the loop's own step this passes all three characters of the escape. An
            // escaped plus sign ("%2B") therefore stays a plus even with `plusAsSpace`.
            i += 2;
        } else if (c == '+' && plusAsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    // Checked only on the whole result, because one character may span several escapes, as in
    // "%C3%A9".
    if (!isValidUtf8(out)) return std::nullopt;
    return out;
}

std::string percentDecodeLenient(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // When the escape is incomplete or has a wrong digit, only the "%" is copied and the scan
        // goes on with the next character, so "100%" and "%zz" come out unchanged. The result is
        // not checked for UTF-8: "%FF" yields the byte FF.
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

std::string sha256Hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // Sets `length` to the digest size, 32 bytes for SHA-256, which gives 64 hex digits below.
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
    // The character tests of the C library depend on the locale, so bytes from 0x80 up are
    // excluded explicitly.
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
    // `i` is at most the text's size, so substr cannot throw; a shorter remainder just compares
    // unequal.
    return text.substr(i, 3) == "://";
}

std::u32string_view trimDisplaySpace(std::u32string_view s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end && isDisplaySpace(s[begin])) ++begin;
    while (end > begin && isDisplaySpace(s[end - 1])) --end;
    return s.substr(begin, end - begin);
}

std::optional<std::string> decodeDisplayText(std::optional<std::string_view> text, bool multiline,
                                             bool breaksInSingleLine) {
    if (!text) return std::nullopt;
    // Bytes bound the UTF-16 length from above, so only a long text needs counting.
    if (text->size() > maxDisplayInputUnits * 4) return std::nullopt;
    auto cps = utf8CodePoints(*text);
    // The exact limit: 8,193 ASCII letters pass the byte test above and are refused here.
    if (!cps || utf16Units(*cps) > maxDisplayInputUnits) return std::nullopt;

    std::u32string value(trimDisplaySpace(*cps));
    static constexpr std::u32string_view prefix = U"base64:";
    // Looked for after the trim, so leading space does not hide the prefix. The match is
    // case-sensitive, and a failed decode gives none instead of showing the encoded text.
    if (std::u32string_view(value).substr(0, prefix.size()) == prefix) {
        const std::string encoded =
            utf8FromCodePoints(std::u32string_view(value).substr(prefix.size()));
        // Base64 output is shorter than its input, so the input's size is a sufficient cap.
        const auto decoded = decodeProviderBase64(encoded, /*urlAlphabet=*/false, encoded.size());
        if (!decoded) return std::nullopt;
        auto decodedCps = utf8CodePoints(*decoded);
        if (!decodedCps) return std::nullopt;
        value = std::move(*decodedCps);
    }
    if (multiline || breaksInSingleLine) {
        // The order matters. The escaped pair goes before the escaped "\n", which would otherwise
        // leave a literal "\r" behind, and a real CR LF goes before a lone CR, which would
        // otherwise yield two line feeds. Running after the base64 step, this also covers breaks
        // inside wrapped text.
        replaceAll(value, U"\\r\\n", U"\n");
        replaceAll(value, U"\\n", U"\n");
        replaceAll(value, U"\r\n", U"\n");
        replaceAll(value, U"\r", U"\n");
    }
    for (char32_t& c : value) {
        if ((c <= 0x1F || c == 0x7F) && !(multiline && c == U'\n')) c = U' ';
    }
    // A second trim is needed because decoded text was not trimmed yet and blanked controls may
    // have left spaces at the ends. The view points into `value`, which must stay unchanged until
    // the return.
    std::u32string_view trimmed = trimDisplaySpace(value);
    if (trimmed.empty()) return std::nullopt;
    const std::size_t limit = multiline ? maxMultilineCodePoints : maxSingleLineCodePoints;
    // Cutting by code points cannot split a UTF-8 sequence. It happens after the trim, so the cut
    // text may end in a space.
    if (trimmed.size() > limit) trimmed = trimmed.substr(0, limit);
    return utf8FromCodePoints(trimmed);
}

}  // namespace pyxol
