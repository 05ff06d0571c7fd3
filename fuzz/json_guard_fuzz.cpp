// Differential check of the JSON guard against the decoder: text the guard lets through must
// decode (only number overflow may still fail), and text the guard calls malformed must not
// decode. The strict decoder must fail only with its own codes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/base/errors.h"
#include "app/base/json_guard.h"
#include "app/base/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    pyxol::JsonGuardLimits limits;
    limits.maxDepth = 16;
    limits.maxValues = 5000;
    // The decoder skips one leading byte-order mark; files are stripped of it before the guard,
    // so the guard is compared on the same text the decoder reads.
    std::string_view guarded = text;
    if (guarded.starts_with("\xEF\xBB\xBF"))
        guarded.remove_prefix(3);
    const auto code = pyxol::guardJson(guarded, limits);
    bool decodes = true;
    bool overflow = false;
    try {
        (void)nlohmann::json::parse(text);
    } catch (const nlohmann::json::out_of_range&) {
        overflow = true;
    } catch (const std::exception&) {
        decodes = false;
    }
    if (!code && !decodes)
        __builtin_trap();
    // The decoder takes a zero byte for the end of its input and ignores what follows; the
    // guard rightly refuses such text, so only text without one can be compared this way.
    const bool hasZero = text.find('\0') != std::string_view::npos;
    if (code && *code == "malformed_json" && decodes && !overflow && !hasZero)
        __builtin_trap();

    try {
        (void)pyxol::decodeStrictJson(text, 4096);
    } catch (const pyxol::FormatError& e) {
        const std::string_view message = e.what();
        if (message != "json_limit" && message != "invalid_json")
            __builtin_trap();
    } catch (const nlohmann::json::out_of_range&) {
        // number overflow passes through as the decoder's own error
    }
    return 0;
}
