#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Small text helpers shared by the link parser and the import parser. They work on UTF-8 bytes
// and never throw for bad input.
namespace pyxol {

// Removes ASCII whitespace (space, tab, CR, LF, vertical tab, form feed) from both ends.
std::string_view trimAscii(std::string_view text);
bool isBlankAscii(std::string_view text);

// Base64 in the standard or the URL-safe alphabet (both may be mixed), with or without padding.
// No whitespace is skipped. Returns nothing for anything that is not base64.
std::optional<std::string> decodeBase64Lenient(std::string_view text);

// The same after removing every ASCII whitespace character (wrapped subscription bodies).
std::optional<std::string> decodeBase64IgnoringWhitespace(std::string_view text);

// Percent-decoding. Strict: a "%" not followed by two hexadecimal digits, or a result that is not
// UTF-8, gives nothing. `plusAsSpace` is the form-encoding rule of query strings.
std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace = false);

// Lenient form for display texts: a broken escape stays as written.
std::string percentDecodeLenient(std::string_view text);

// Lowercase hexadecimal SHA-256 of the bytes.
std::string sha256Hex(std::string_view bytes);

// The value with every object's keys sorted in ascending UTF-16 code-unit order (recursively,
// array order kept), encoded compactly. Throws nlohmann's type_error on invalid UTF-8 strings.
std::string canonicalJson(const nlohmann::ordered_json& value);
std::string canonicalJson(const nlohmann::json& value);

// The cleaning rule for every provider-supplied display text: none for none, for text that is not
// UTF-8 and for texts over 8,192 UTF-16 code units; trim; a "base64:" prefix means base64
// (standard alphabet, padding optional) of UTF-8; the multi-line form turns "\n", "\r\n"
// escapes and real CR LF / CR into line feeds; control characters and DEL become spaces (line
// feeds survive only in the multi-line form); trim; empty gives none; at most 2,000 (multi-line)
// or 200 (single-line) code points. `breaksInSingleLine` applies the line-break step to the
// single-line form too, so that an escaped break there becomes a space instead of a backslash.
std::optional<std::string> decodeDisplayText(std::optional<std::string_view> text,
                                             bool multiline = false,
                                             bool breaksInSingleLine = false);

// Removes the white space a user would not see at either end of a name: ASCII space and
// controls plus the Unicode spaces (no-break, ideographic, zero-width no-break).
std::u32string_view trimDisplaySpace(std::u32string_view text);

// True when the text starts with a URI scheme followed by "://".
bool startsWithSchemeAndSlashes(std::string_view text);

}  // namespace pyxol
