/*
 * Checks JSON text against the grammar and the given limits without building a document, and
 * reports the first problem as a code. A recursive descent moves one shared position forward:
 * value() picks the branch by the first character, and object() and array() call it again one
 * level deeper. A failing helper throws, and guardJson() turns that into its return value. Strings
 * are fully checked while scanned, so decodeKey() gets well-formed input.
 */
#include "app/base/json_guard.h"

#include <cctype>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "app/base/utf8.h"

namespace pyxol {

namespace {

struct GuardFailure {
    const char* code;
};

// Good for one run, since the position and value count are not reset. It keeps a view of the text
// and a reference to the limits, so both must outlive it.
class Scanner {
public:
    Scanner(std::string_view text, const JsonGuardLimits& limits) : _text(text), _limits(limits) {}

    void run() {
        skipWhitespace();
        value(0);
        skipWhitespace();
        // Anything but white space after the first value is an error: "1 2" stops with the
        // position at the 2.
        if (_pos != _text.size()) fail();
    }

private:
    [[noreturn]] static void fail(const char* code = "malformed_json") { throw GuardFailure{code}; }

    static bool isWhitespace(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

    void skipWhitespace() {
        while (_pos < _text.size() && isWhitespace(_text[_pos])) ++_pos;
    }

    // Gives NUL at the end of the text, so a comparison with a bracket, comma or quote fails there
    // without reading out of bounds.
    char peek() const { return _pos < _text.size() ? _text[_pos] : '\0'; }

    void expect(char c) {
        if (peek() != c || _pos >= _text.size()) fail();
        ++_pos;
    }

    // Containers and scalars count, object keys do not: [1,2] makes 3 and {"a":1} makes 2.
    // Reaching maxValues exactly is still accepted.
    void count() {
        if (++_values > _limits.maxValues) fail("implementation_node_limit");
    }

    void value(int depth) {
        count();
        if (_pos >= _text.size()) fail();
        const char c = _text[_pos];
        if (c == '{' || c == '[') {
            // Checked before recursing, so the limit also bounds the call stack. With maxDepth 2,
            // [[1]] passes, and the third bracket of [[[1]]] gives 2 + 1 > 2 and fails.
            if (depth + 1 > _limits.maxDepth) fail("depth_limit");
            if (c == '{') {
                object(depth);
            } else {
                array(depth);
            }
        } else if (c == '"') {
            string();
        } else {
            scalar();
        }
    }

    void object(int depth) {
        ++_pos;  // '{'
        skipWhitespace();
        if (peek() == '}' && _pos < _text.size()) {
            ++_pos;
            return;
        }
        std::unordered_set<std::string> keys;
        for (;;) {
            skipWhitespace();
            // A key is required after a comma as well, so {"a":1,} fails here.
            if (peek() != '"') fail();
            const std::string_view raw = string();
            if (_limits.rejectDuplicateKeys && !keys.insert(decodeKey(raw)).second) {
                fail("duplicate_key");
            }
            skipWhitespace();
            expect(':');
            skipWhitespace();
            value(depth + 1);
            skipWhitespace();
            if (peek() == ',' && _pos < _text.size()) {
                ++_pos;
                continue;
            }
            expect('}');
            return;
        }
    }

    void array(int depth) {
        ++_pos;  // '['
        skipWhitespace();
        if (peek() == ']' && _pos < _text.size()) {
            ++_pos;
            return;
        }
        for (;;) {
            skipWhitespace();
            // After a trailing comma, as in [1,], this meets the bracket and scalar() fails on an
            // empty run.
            value(depth + 1);
            skipWhitespace();
            if (peek() == ',' && _pos < _text.size()) {
                ++_pos;
                continue;
            }
            expect(']');
            return;
        }
    }

    // Scans a string including its quotes and checks that it decodes (escapes, surrogate pairs,
    // UTF-8) in the same pass; returns the raw text. Plain ASCII runs are skipped through a
    // table, which keeps the guard cheap next to the decoder on large payloads.
    std::string_view string() {
        const size_t start = _pos;
        const size_t n = _text.size();
        const char* data = _text.data();
        ++_pos;  // opening quote
        bool pendingHighSurrogate = false;
        for (;;) {
            if (pendingHighSurrogate) {
                // A high surrogate escape must be followed at once by a low one.
                if (_pos >= n || data[_pos] != '\\') fail();
            } else {
                while (_pos < n && plainStringByte(static_cast<unsigned char>(data[_pos]))) ++_pos;
            }
            if (_pos >= n) fail();
            const unsigned char c = static_cast<unsigned char>(data[_pos]);
            if (c == '"') break;
            if (c < 0x20) fail();
            if (c == '\\') {
                ++_pos;
                if (_pos >= n) fail();
                const char e = data[_pos];
                if (e == 'u') {
                    unsigned unit = 0;
                    for (int i = 1; i <= 4; ++i) {
                        if (_pos + i >= n) fail();
                        const int digit = hexDigit(data[_pos + i]);
                        if (digit < 0) fail();
                        unit = unit * 16 + static_cast<unsigned>(digit);
                    }
                    _pos += 5;
                    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
                    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
                    // One comparison covers both cases: a low half with nothing pending, and a
                    // pending high half followed by something else.
                    if (pendingHighSurrogate != low) fail();  // lone or unpaired surrogate
                    pendingHighSurrogate = high;
                    continue;
                }
                if (pendingHighSurrogate) fail();
                if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                    e != 'r' && e != 't') {
                    fail();
                }
                ++_pos;
                continue;
            }
            if (pendingHighSurrogate) fail();
            const size_t length = utf8Sequence(_text, _pos);
            if (length == 0) fail();
            _pos += length;
        }
        if (pendingHighSurrogate) fail();
        ++_pos;  // closing quote
        return _text.substr(start, _pos - start);
    }

    // Quotes, backslashes, control characters and non-ASCII bytes end the fast run so that the
    // slower checks in string() see them.
    static bool plainStringByte(unsigned char c) {
        return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
    }

    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Length of the well-formed UTF-8 sequence starting at `i` (a byte >= 0x80), or 0.
    static size_t utf8Sequence(std::string_view s, size_t i) {
        size_t next = i;
        std::uint32_t cp;
        return decodeUtf8CodePoint(s, next, cp) ? next - i : 0;
    }

    static std::string decodeKey(std::string_view raw) {
        // Without a backslash the key is the raw text minus its quotes; otherwise the library
        // decodes it, quotes included, as a complete JSON string.
        if (raw.find('\\') == std::string_view::npos) {
            return std::string(raw.substr(1, raw.size() - 2));
        }
        try {
            return nlohmann::json::parse(raw).get<std::string>();
        } catch (const std::exception&) {
            fail();
        }
    }

    // Takes everything up to a delimiter and judges it whole, so "truex" or "1:2" fails rather
    // than matching a prefix.
    void scalar() {
        const size_t start = _pos;
        while (_pos < _text.size()) {
            const char c = _text[_pos];
            if (c == ',' || c == ']' || c == '}' || isWhitespace(c)) break;
            ++_pos;
        }
        const std::string_view run = _text.substr(start, _pos - start);
        if (run.empty()) fail();
        if (run == "true" || run == "false" || run == "null") return;
        if (!isNumber(run)) fail();
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // Follows the JSON number grammar without checking magnitude, so 1e999 passes. "01" fails
    // because a leading zero ends the integer part and leaves the 1 unread; "1." and "1e+" fail
    // for want of a digit.
    static bool isNumber(std::string_view s) {
        size_t i = 0;
        if (i < s.size() && s[i] == '-') ++i;
        if (i >= s.size()) return false;
        if (s[i] == '0') {
            ++i;
        } else if (isDigit(s[i])) {
            while (i < s.size() && isDigit(s[i])) ++i;
        } else {
            return false;
        }
        if (i < s.size() && s[i] == '.') {
            ++i;
            if (i >= s.size() || !isDigit(s[i])) return false;
            while (i < s.size() && isDigit(s[i])) ++i;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
            if (i >= s.size() || !isDigit(s[i])) return false;
            while (i < s.size() && isDigit(s[i])) ++i;
        }
        return i == s.size();
    }

    std::string_view _text;
    const JsonGuardLimits& _limits;
    size_t _pos = 0;
    std::int64_t _values = 0;
};

}  // namespace

// None means accepted. Only GuardFailure is translated; an allocation failure while storing keys
// passes through to the caller.
std::optional<std::string> guardJson(std::string_view text, const JsonGuardLimits& limits) {
    try {
        Scanner(text, limits).run();
    } catch (const GuardFailure& failure) {
        return std::string(failure.code);
    }
    return std::nullopt;
}

}  // namespace pyxol
