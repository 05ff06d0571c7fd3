/*
 * Checks UTF-8 and converts it to and from code points. One strict decoder reads a single
 * character and moves the caller's index; validation and the conversion to code points both loop
 * over it, so they accept exactly the same texts. Counting UTF-16 units and encoding do no checks
 * and rely on well-formed input.
 */
#include "app/base/utf8.h"

#include <cstring>

namespace pyxol {

// `i` must be inside the text. On failure neither `i` nor `codePoint` changes. For E2 82 AC the
// lead gives 2, then 2 * 64 + 2 = 130, then 130 * 64 + 44 = 8364, which is U+20AC.
bool decodeUtf8CodePoint(std::string_view text, std::size_t& i, std::uint32_t& codePoint) {
    const auto c = static_cast<unsigned char>(text[i]);
    int extra;
    std::uint32_t cp;
    if (c < 0x80) {
        codePoint = c;
        ++i;
        return true;
    } else if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        cp = c & 0x07;
    } else {
        return false;
    }
    if (text.size() - i <= static_cast<std::size_t>(extra))
        return false;
    for (int k = 1; k <= extra; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80)
            return false;
        cp = (cp << 6) | (next & 0x3F);
    }
    // Refuses overlong forms such as E0 80 80, values past U+10FFFF and surrogates. Two-byte forms
    // need no test, as leads start at C2.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return false;
    }
    codePoint = cp;
    i += static_cast<std::size_t>(extra) + 1;
    return true;
}

bool isValidUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // Runs of ASCII are by far the common case.
        while (i + 8 <= n) {
            std::uint64_t word;
            // memcpy permits any alignment, and the mask tests the top bit of every byte, whatever
            // the byte order.
            std::memcpy(&word, s + i, 8);
            if (word & 0x8080808080808080ULL)
                break;
            i += 8;
        }
        // The eight-byte steps may have reached the end, where the decoder must not be called.
        if (i >= n)
            break;
        std::uint32_t cp;
        if (!decodeUtf8CodePoint(text, i, cp))
            return false;
    }
    return true;
}

std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80)
            continue;  // continuation byte
        // Four-byte characters need a surrogate pair.
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

std::optional<std::u32string> utf8CodePoints(std::string_view text) {
    std::u32string out;
    // There are never more code points than bytes, so this avoids regrowth.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t cp;
        if (!decodeUtf8CodePoint(text, i, cp))
            return std::nullopt;
        out += static_cast<char32_t>(cp);
    }
    return out;
}

std::string utf8FromCodePoints(std::u32string_view codePoints) {
    std::string out;
    out.reserve(codePoints.size());
    // Surrogates or values past U+10FFFF would be encoded without complaint; utf8CodePoints yields
    // neither.
    for (char32_t cp : codePoints) {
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
    return out;
}

}  // namespace pyxol
