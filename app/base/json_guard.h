#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pyxol {

struct JsonGuardLimits {
    int maxDepth = 64;
    std::int64_t maxValues = 250000;
    bool rejectDuplicateKeys = false;
};

// One scan over JSON text, without building a tree, that refuses hostile shapes before any
// decoder allocates for them. Returns the failure code ("malformed_json", "depth_limit",
// "implementation_node_limit", "duplicate_key") or nothing when the text may be decoded.
std::optional<std::string> guardJson(std::string_view text, const JsonGuardLimits& limits);

}  // namespace pyxol
