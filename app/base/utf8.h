#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pyxol {

// Strict UTF-8 throughout: no overlong forms, no surrogates, nothing above U+10FFFF.

// Decodes the code point starting at `i` and moves `i` past it; false (and `i` unchanged) on a
// malformed or truncated sequence.
bool decodeUtf8CodePoint(std::string_view text, std::size_t& i, std::uint32_t& codePoint);

// Long ASCII runs, which make up most subscriptions and configurations, are checked eight
// bytes at a time.
bool isValidUtf8(std::string_view text);

// The length of UTF-8 text in UTF-16 code units, which is how lengths of provider texts are
// counted. Bytes that are not valid UTF-8 count one each.
std::size_t utf16Length(std::string_view text);

// The code points of the text, or none when it is not UTF-8.
std::optional<std::u32string> utf8CodePoints(std::string_view text);
std::string utf8FromCodePoints(std::u32string_view codePoints);

}  // namespace pyxol
