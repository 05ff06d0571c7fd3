#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/import_preview.h"

namespace pyxol {

// Turns one pasted, downloaded or scanned payload into candidates and issues. Stateless, pure,
// safe on any thread; never throws for bad input. Hostile shapes (oversized payloads, deep
// nesting, value floods) are refused by a scan before any JSON is decoded.
class ImportParser {
public:
    static constexpr std::size_t maxPayloadBytes = 50'000'000;
    static constexpr int maxDepth = 64;
    static constexpr std::int64_t maxValues = 250'000;
    static constexpr std::size_t maxConfigurations = 10'000;

    static ImportPreview parse(std::string_view text, ImportMode mode = ImportMode::automatic);

    // The same, giving up early (with whatever was found so far) once `cancelled` reads true;
    // used by the background parse so that an abandoned worker stops.
    static ImportPreview parse(std::string_view text, ImportMode mode,
                               const std::function<bool()>& cancelled);

    // The one configuration a full-JSON parse of `text` would yield, decoded (its "pyxol" key
    // removed), when that parse yields exactly one candidate and no issues; nothing otherwise.
    // Checks what parse() checks without building the candidate: no encoding, no canonical JSON,
    // no digests. For callers that need only acceptance and the value.
    static std::optional<nlohmann::json> decodeSingleDocument(std::string_view text);

    // Identity of a repeated digest: the k-th repetition (k = 1, 2, ...) of `digest`.
    static std::string aliasIdentity(const std::string& digest, int repetition);
};

}  // namespace pyxol
