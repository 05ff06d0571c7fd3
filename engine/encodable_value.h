/*
 * Defines a recursive value by deriving from std::variant, with lists and maps that contain the
 * same type again. The is… methods test which alternative is held, and the accessors return a null
 * pointer or an empty optional on a mismatch instead of throwing, so handlers can probe arguments
 * of unknown shape. No accessor converts between types.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pyxol {

// The container aliases need this name before the class is complete. The recursion has a finite
// size because the containers keep their elements on the heap.
class EncodableValue;
using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<std::string, EncodableValue>;
using EncodableBytes = std::vector<std::uint8_t>;

// The value type that crosses a method channel: null, bool, 64-bit integer, double, text
// (UTF-8), bytes, list, and map with text keys. Values always cross as copies.
class EncodableValue
    : public std::variant<std::monostate, bool, std::int64_t, double, std::string, EncodableBytes,
                          EncodableList, EncodableMap> {
public:
    using Base = std::variant<std::monostate, bool, std::int64_t, double, std::string,
                              EncodableBytes, EncodableList, EncodableMap>;
    using Base::Base;
    using Base::operator=;

    // Holds std::monostate, the first alternative, which is what isNull tests for.
    EncodableValue() = default;
    EncodableValue(int v) : Base(static_cast<std::int64_t>(v)) {}
    // Copies the text up to its terminating zero; `v` must not be null.
    EncodableValue(const char* v) : Base(std::string(v)) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(*this); }
    bool isBool() const { return std::holds_alternative<bool>(*this); }
    bool isInt() const { return std::holds_alternative<std::int64_t>(*this); }
    bool isDouble() const { return std::holds_alternative<double>(*this); }
    bool isString() const { return std::holds_alternative<std::string>(*this); }
    bool isBytes() const { return std::holds_alternative<EncodableBytes>(*this); }
    bool isList() const { return std::holds_alternative<EncodableList>(*this); }
    bool isMap() const { return std::holds_alternative<EncodableMap>(*this); }

    // The pointers returned here and below point into this value and become invalid when it is
    // destroyed or assigned a different alternative.
    const std::string* string() const { return std::get_if<std::string>(this); }
    const EncodableMap* map() const { return std::get_if<EncodableMap>(this); }
    const EncodableList* list() const { return std::get_if<EncodableList>(this); }
    // Exact type only: a value holding the double 3.0 gives nullopt, not 3.
    std::optional<std::int64_t> integer() const {
        if (auto p = std::get_if<std::int64_t>(this)) return *p;
        return std::nullopt;
    }
    std::optional<bool> boolean() const {
        if (auto p = std::get_if<bool>(this)) return *p;
        return std::nullopt;
    }

    // Map lookup; null when this is not a map or the key is absent.
    const EncodableValue* find(const std::string& key) const {
        auto m = map();
        if (!m) return nullptr;
        auto it = m->find(key);
        // A key that is present with a null value gives a non-null pointer, so it can be told from
        // a missing key.
        return it == m->end() ? nullptr : &it->second;
    }

    // The casts select the variant's own comparison; without them this operator would call itself.
    // The held types must match too, so integer 1 and double 1.0 are unequal.
    bool operator==(const EncodableValue& other) const {
        return static_cast<const Base&>(*this) == static_cast<const Base&>(other);
    }
};

}  // namespace pyxol
