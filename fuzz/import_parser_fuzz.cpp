// Feeds arbitrary bytes to the import parser in every mode. Nothing may throw or crash; every
// candidate must be a JSON object with a 64-digit identity, and identities in one preview must
// be distinct.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "app/importing/import_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto mode : {pyxol::ImportMode::automatic, pyxol::ImportMode::fullJson,
                            pyxol::ImportMode::serverList}) {
        const pyxol::ImportPreview preview = pyxol::ImportParser::parse(text, mode);
        std::set<std::string> identities;
        for (const auto& candidate : preview.candidates()) {
            const auto document = nlohmann::json::parse(candidate.document(), nullptr, false);
            if (!document.is_object()) __builtin_trap();
            if (candidate.identityDigest().size() != 64) __builtin_trap();
            if (!identities.insert(candidate.identityDigest()).second) __builtin_trap();
            if (candidate.displayName().empty()) __builtin_trap();
        }
        for (const auto& issue : preview.issues()) {
            if (issue.code.empty()) __builtin_trap();
        }
    }
    return 0;
}
