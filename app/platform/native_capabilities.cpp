/*
 * Reads a capabilities map into a NativeCapabilities object under two sets of rules. Lenient flags
 * turn a value of the wrong type into false or no value, while the strict helpers throw through
 * badShape. fromMap fills a local object and returns it at the end, so a strict failure never
 * exposes a half-filled result.
 */
#include "app/platform/native_capabilities.h"

#include "app/platform/native_failure.h"
#include "engine/native_contract.h"

namespace pyxol {

namespace {

[[noreturn]] void badShape() {
    throw NativeFailure(native::code::invalidControllerResponse);
}

// A missing or null entry means false, but a value of another type, such as the string "true",
// throws.
bool strictBool(const EncodableMap& map, const char* key) {
    auto it = map.find(key);
    if (it == map.end() || it->second.isNull())
        return false;
    auto b = it->second.boolean();
    if (!b)
        badShape();
    return *b;
}

// Missing or null gives an empty list. A single item that is not a string rejects the whole list
// instead of being skipped.
QStringList strictTexts(const EncodableMap& map, const char* key) {
    auto it = map.find(key);
    if (it == map.end() || it->second.isNull())
        return {};
    const auto* list = it->second.list();
    if (!list)
        badShape();
    QStringList out;
    for (const auto& item : *list) {
        const auto* s = item.string();
        if (!s)
            badShape();
        out.append(QString::fromStdString(*s));
    }
    return out;
}

}  // namespace

NativeCapabilities NativeCapabilities::fromMap(const EncodableMap& map) {
    namespace k = native::key;
    NativeCapabilities c;
    auto find = [&](const char* key) -> const EncodableValue* {
        auto it = map.find(key);
        return it == map.end() ? nullptr : &it->second;
    };
    auto isTrue = [&](const char* key) {
        const auto* v = find(key);
        return v && v->boolean().value_or(false);
    };
    c._runtimeAvailable = isTrue(k::runtimeAvailable);
    // Keeps three states: true, false, and no value when the key is missing or holds something
    // other than a boolean.
    if (const auto* v = find(k::elevated))
        c._elevated = v->boolean();
    c._internetReachability = isTrue(k::internetReachability);
    c._serviceInstalled = strictBool(map, k::serviceInstalled);
    c._protectionAvailable = strictBool(map, k::protectionAvailable);
    c._supportedBackends = strictTexts(map, k::supportedBackends);
    c._blockers = strictTexts(map, k::blockers);
    return c;
}

}  // namespace pyxol
