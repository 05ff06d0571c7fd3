#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pyxol {

// What kind of payload to look for: `automatic` detects it, `fullJson` accepts only JSON
// documents, `serverList` only share links (plain or base64).
enum class ImportMode { automatic, fullJson, serverList };

// Where a payload came from. Passed along with a parse; it does not change the result.
enum class InputKind { text, file, qr, deepLink };

// A problem found in a payload: a stable code and, where it applies, the entry's position.
struct ImportIssue {
    std::string code;
    std::optional<int> index;

    std::string toString() const;  // "ImportIssue(code, index: 3)"
    bool operator==(const ImportIssue&) const = default;
};

// One usable configuration found in a payload.
class ImportCandidate {
public:
    // Builds a candidate from a parsed document (the embedded "pyxol" key already removed).
    static ImportCandidate fromDocument(int index, const nlohmann::json& document, bool fromLink,
                                        std::optional<std::string> profileId);
    static ImportCandidate fromDocument(int index, const nlohmann::ordered_json& document,
                                        bool fromLink, std::optional<std::string> profileId);

    int index() const { return _index; }
    const std::string& document() const { return _document; }  // compact JSON
    bool fromLink() const { return _fromLink; }
    const std::optional<std::string>& profileId() const { return _profileId; }
    // SHA-256 of the canonical JSON of the document; de-duplicates inside one parse.
    const std::string& contentDigest() const { return _contentDigest; }
    const std::optional<std::string>& identityOverride() const { return _identityOverride; }

    // What lets the repositories recognise the same server across imports: the provider's
    // profile id when there is one, else the server's settings without its name and
    // description. A repeated identity inside one preview gets an alias instead.
    const std::string& identityDigest() const {
        return _identityOverride ? *_identityOverride : _naturalIdentity;
    }
    // The document's "remarks" or "name", cleaned and cut to 120 characters, or "Сервер N".
    const std::string& displayName() const { return _displayName; }

    ImportCandidate withIdentityOverride(std::string identity) const;

private:
    ImportCandidate() = default;
    template <typename Json>
    static ImportCandidate build(int index, const Json& document, bool fromLink,
                                 std::optional<std::string> profileId);

    int _index = 0;
    std::string _document;
    bool _fromLink = false;
    std::optional<std::string> _profileId;
    std::string _contentDigest;
    std::optional<std::string> _identityOverride;
    std::string _naturalIdentity;
    std::string _displayName;
};

class ImportPreview {
public:
    ImportPreview() = default;
    ImportPreview(std::vector<ImportCandidate> candidates, std::vector<ImportIssue> issues)
        : _candidates(std::move(candidates)), _issues(std::move(issues)) {}

    const std::vector<ImportCandidate>& candidates() const { return _candidates; }
    const std::vector<ImportIssue>& issues() const { return _issues; }

private:
    std::vector<ImportCandidate> _candidates;
    std::vector<ImportIssue> _issues;
};

}  // namespace pyxol
