/*
 * Scans JSON text once, by recursive descent, and reports the first broken rule as a short code
 * without building a document. value() hands each value to object(), array(), string() or
 * scalar(), and the two containers call value() again one level deeper. They share one cursor,
 * _pos, and one running value count. A failure at any depth throws GuardFailure, which unwinds the
 * whole recursion to guardJson().
 */
#include "app/importing/json_guard.h"

#include <cctype>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace pyxol {

namespace {

struct GuardFailure {
    const char* code;
};

class Scanner {
public:
    Scanner(std::string_view text, const JsonGuardLimits& limits) : _text(text), _limits(limits) {}

    void run() {
        skipWhitespace();
        value(0);
        skipWhitespace();
        // One top-level value must be the whole text, so leftovers such as the 2 in "1 2" are
        // refused.
        if (_pos != _text.size()) fail();
    }

private:
    [[noreturn]] static void fail(const char* code = "malformed_json") { throw GuardFailure{code}; }

    static bool isWhitespace(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

    void skipWhitespace() {
        while (_pos < _text.size() && isWhitespace(_text[_pos])) ++_pos;
    }

    char peek() const { return _pos < _text.size() ? _text[_pos] : '\0'; }

    void expect(char c) {
        if (peek() != c || _pos >= _text.size()) fail();
        ++_pos;
    }

    void count() {
        // Containers and scalars each count as one, object keys do not: {"a":[1,2]} counts four.
        // With a limit of N, value N+1 fails.
        if (++_values > _limits.maxValues) fail("implementation_node_limit");
    }

    void value(int depth) {
        count();
        if (_pos >= _text.size()) fail();
        const char c = _text[_pos];
        if (c == '{' || c == '[') {
            // The root has depth 0, so with maxDepth 64 the 64th nested container passes and the
            // 65th fails; scalars inside add no level. Checking before the recursive call keeps
            // the call stack bounded.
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
            // After a trailing comma, as in [1,], the cursor stands on the bracket, and scalar()
            // refuses the empty run it finds there.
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

    // Scans a string including its quotes and checks that it decodes; returns the raw text.
    std::string_view string() {
        const size_t start = _pos;
        ++_pos;  // opening quote
        bool escaped = false;
        for (;;) {
            if (_pos >= _text.size()) fail();
            // Unsigned, or bytes of 0x80 and up could turn negative and be taken for control
            // characters below.
            const unsigned char c = static_cast<unsigned char>(_text[_pos]);
            if (c == '"') break;
            if (c < 0x20) fail();
            if (c == '\\') {
                escaped = true;
                ++_pos;
                if (_pos >= _text.size()) fail();
                const char e = _text[_pos];
                if (e == 'u') {
                    for (int i = 1; i <= 4; ++i) {
                        if (_pos + i >= _text.size() ||
                            !std::isxdigit(static_cast<unsigned char>(_text[_pos + i]))) {
                            fail();
                        }
                    }
                    _pos += 4;
                } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                           e != 'r' && e != 't') {
                    fail();
                }
            }
            ++_pos;
        }
        ++_pos;  // closing quote
        const std::string_view raw = _text.substr(start, _pos - start);
        if (escaped) {
            // Escapes (surrogate pairs above all) are checked by the real decoder.
            decodeKey(raw);
        } else if (!validUtf8(raw)) {
            fail();
        }
        return raw;
    }

    // Takes the raw text with its quotes. Without a backslash the bytes between the quotes already
    // are the value; otherwise the library decodes it, and an exception, as for a lone surrogate,
    // becomes malformed_json.
    static std::string decodeKey(std::string_view raw) {
        if (raw.find('\\') == std::string_view::npos) {
            return std::string(raw.substr(1, raw.size() - 2));
        }
        try {
            return nlohmann::json::parse(raw).get<std::string>();
        } catch (const std::exception&) {
            fail();
        }
    }

    static bool validUtf8(std::string_view s) {
        size_t i = 0;
        while (i < s.size()) {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            if (c < 0x80) {
                ++i;
                continue;
            }
            int extra;
            std::uint32_t cp;
            if ((c & 0xE0) == 0xC0) {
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
            // The last continuation byte would sit at i + extra, so a sequence cut off by the end
            // is refused before it is read.
            if (i + extra >= s.size()) return false;
            for (int k = 1; k <= extra; ++k) {
                const unsigned char cc = static_cast<unsigned char>(s[i + k]);
                if ((cc & 0xC0) != 0x80) return false;
                cp = (cp << 6) | (cc & 0x3F);
            }
            // Refuses overlong forms, surrogates and values past U+10FFFF. C0 AF yields 0x2F,
            // which fits in one byte, so its two-byte form is invalid; ED A0 80 yields 0xD800, a
            // surrogate.
            if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) ||
                (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
                return false;
            }
            i += extra + 1;
        }
        return true;
    }

    // Takes everything up to a delimiter as one run and judges it whole, so true1 or 12x fails
    // instead of passing on its first part.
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

    static bool isNumber(std::string_view s) {
        size_t i = 0;
        if (i < s.size() && s[i] == '-') ++i;
        if (i >= s.size()) return false;
        // A leading zero ends the integer part: for 01 the index stops at 1 and the final length
        // test fails.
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

// Returns nothing when the text passes, else the code of the first failure in scan order.
std::optional<std::string> guardJson(std::string_view text, const JsonGuardLimits& limits) {
    try {
        Scanner(text, limits).run();
    } catch (const GuardFailure& failure) {
        return std::string(failure.code);
    }
    return std::nullopt;
}

}  // namespace pyxol
