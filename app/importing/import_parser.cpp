/*
 * Turns pasted or downloaded text into server candidates plus a list of issues. PayloadParse::run
 * strips metadata lines and picks a path from the mode and the first characters: links() for a
 * list of links, plain or in base64, and documents() for JSON configurations. Both fill the same
 * candidate and issue lists, dropping duplicates by content digest, and end in finish(), which
 * makes the identities distinct. decodeSingleDocument repeats the JSON path for exactly one
 * configuration and reports no reasons.
 */
#include "app/importing/import_parser.h"

#include <QList>
#include <QString>

#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "app/base/comment_line.h"
#include "app/base/json_guard.h"
#include "app/base/ordered_json.h"
#include "app/base/subscription_metadata.h"
#include "app/base/text_codec.h"
#include "app/data/server_presentation.h"
#include "app/importing/server_link_parser.h"

namespace pyxol {

namespace {

constexpr std::size_t maxProfileIdLength = 128;

// Embedded profile metadata: {"schemaVersion": 1, "profileId": printable ASCII, 1-128}.
template <typename Json>
std::optional<std::string> embeddedProfileId(const Json& value) {
    // Exactly two members are allowed; with both keys found below, this rules out any extra one.
    // The function is a template because the full parse keeps key order and decodeSingleDocument
    // does not.
    if (!value.is_object() || value.size() != 2) return std::nullopt;
    const auto version = value.find("schemaVersion");
    const auto id = value.find("profileId");
    if (version == value.end() || id == value.end()) return std::nullopt;
    if (!(version->is_number_integer() || version->is_number_unsigned()) ||
        version->template get<std::int64_t>() != 1) {
        return std::nullopt;
    }
    if (!id->is_string()) return std::nullopt;
    const auto& text = id->template get_ref<const std::string&>();
    if (text.empty() || text.size() > maxProfileIdLength) return std::nullopt;
    for (char c : text) {
        // Bytes above 0x7e are refused whether char is signed or not: as signed values they are
        // negative and fail the first comparison.
        if (c < 0x20 || c > 0x7e) return std::nullopt;
    }
    if (isBlankAscii(text)) return std::nullopt;
    return text;
}

// A "#key: value" line may start the body or any later line; the scan avoids copying a large
// payload that has none.
bool mayHaveMetadataLines(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (startsCommentLine(text.substr(start, end - start)))
            return true;
        start = end + 1;
    }
    return false;
}

// The result points either into the text or into the storage, so both must outlive it.
std::string_view withoutMetadataLines(std::string_view text, std::string& storage) {
    if (!mayHaveMetadataLines(text)) return text;
    storage = SubscriptionMetadata::extract(text).body;
    return storage;
}

// Trims ASCII whitespace and any byte-order marks a file editor left at either end.
std::string_view trimBody(std::string_view text) {
    static constexpr std::string_view bom = "\xEF\xBB\xBF";
    // Repeats because removing a mark can expose whitespace and the other way round, as in a mark,
    // a space, a second mark and then "{". Each turn shortens the text, so the loop ends.
    for (;;) {
        text = trimAscii(text);
        if (text.substr(0, bom.size()) == bom) {
            text.remove_prefix(bom.size());
        } else if (text.size() >= bom.size() && text.substr(text.size() - bom.size()) == bom) {
            text.remove_suffix(bom.size());
        } else {
            return text;
        }
    }
}

bool startsWithJson(std::string_view body) {
    return !body.empty() && (body[0] == '{' || body[0] == '[');
}

// A preview without candidates and with a single issue. Without an index the issue concerns the
// payload as a whole.
ImportPreview only(const char* code, std::optional<int> index = std::nullopt) {
    return ImportPreview({}, {ImportIssue{code, index}});
}

// Handles one payload: finish() moves the collected candidates and issues out, so a further
// payload needs a new object, as run() itself creates for a decoded list.
class PayloadParse {
public:
    explicit PayloadParse(const std::function<bool()>& cancelled) : _cancelled(cancelled) {}

    ImportPreview run(std::string_view text, ImportMode mode) {
        if (text.size() > ImportParser::maxPayloadBytes) return only("payload_limit");
        std::string stripped;
        std::string_view body = trimBody(withoutMetadataLines(text, stripped));

        // Text that is neither JSON nor contains a link may be a list in base64. It is taken as
        // one only if the decoded text starts with a link; base64 around JSON falls through to
        // "unsupported_format". The nested run finds "://" in its text and so does not decode a
        // second time.
        if (mode == ImportMode::automatic && !startsWithJson(body) &&
            body.find("://") == std::string_view::npos) {
            if (auto decoded = decodedList(body)) {
                if (startsWithSchemeAndSlashes(trimBody(*decoded))) {
                    return PayloadParse(_cancelled).run(*decoded, ImportMode::serverList);
                }
            }
        }
        if (mode == ImportMode::serverList) {
            // A base64 list may carry its own metadata lines inside the encoding; take them out
            // the same way the automatic mode does.
            std::string decodedStorage;
            // The decoded text replaces the body only if it contains a link. Otherwise the
            // original goes on to the link parser, which then reports on what the user supplied.
            // The storage is declared outside this block because the body may point into it until
            // links() returns.
            if (body.find("://") == std::string_view::npos) {
                if (auto decoded = decodedList(body)) {
                    decodedStorage = std::move(*decoded);
                    if (decodedStorage.find("://") != std::string::npos) body = decodedStorage;
                }
            }
            return links(body, true);
        }
        if (mode == ImportMode::automatic && startsWithSchemeAndSlashes(body)) {
            return links(body, false);
        }
        if (!startsWithJson(body)) return only("unsupported_format");
        return documents(body);
    }

private:
    bool cancelled() const { return _cancelled && _cancelled(); }

    // Base64 of UTF-8 text, with its own metadata lines removed and trimmed.
    static std::optional<std::string> decodedList(std::string_view body) {
        auto bytes = decodeBase64IgnoringWhitespace(body);
        // Arbitrary text can happen to be valid base64; the UTF-8 check sorts out the cases that
        // decode to binary data.
        if (!bytes || !isValidUtf8(*bytes)) return std::nullopt;
        std::string storage;
        const std::string_view decoded = trimBody(withoutMetadataLines(*bytes, storage));
        return std::string(decoded);
    }

    ImportPreview links(std::string_view body, bool strict) {
        std::unordered_set<std::string> digests;
        ServerLinkParser::Visitor visitor;
        visitor.cancelled = _cancelled;
        visitor.success = [&](int index, nlohmann::ordered_json&& document) {
            ImportCandidate candidate =
                ImportCandidate::fromDocument(index, document, true, std::nullopt);
            // The digest is inserted in either case, as insert() runs first. For links A, A, B the
            // second A becomes a "duplicate_configuration" at index 1 and A and B remain. A group
            // configuration is kept even when repeated, and finish() then tells the copies apart.
            if (!digests.insert(candidate.contentDigest()).second &&
                !ServerPresentation::isGroupConfig(document)) {
                _issues.push_back({"duplicate_configuration", index});
                return;
            }
            _candidates.push_back(std::move(candidate));
        };
        visitor.failure = [&](int index, std::string&& code) {
            _issues.push_back({std::move(code), index});
        };
        // A code returned here concerns the list as a whole, so the candidates and issues
        // collected so far are left out of the result.
        if (auto code = ServerLinkParser::visitList(body, strict, visitor)) {
            return ImportPreview({}, {ImportIssue{std::move(*code), 0}});
        }
        return finish();
    }

    ImportPreview documents(std::string_view body) {
        JsonGuardLimits limits;
        limits.maxDepth = ImportParser::maxDepth;
        limits.maxValues = ImportParser::maxValues;
        limits.rejectDuplicateKeys = false;
        // The guard runs over the raw text before decoding, so depth and value count are bounded
        // before a document tree is built.
        if (auto code = guardJson(body, limits)) return only(code->c_str());
        auto decoded = decodeOrderedJson(body, _cancelled);
        if (!decoded && cancelled())
            return ImportPreview();  // nothing found yet
        if (!decoded) return only("malformed_json");
        nlohmann::ordered_json root = std::move(*decoded);
        // A lone object is treated as an array of one, so the loop below handles both forms and
        // the entry gets index 0.
        if (root.is_object()) {
            nlohmann::ordered_json single = nlohmann::ordered_json::array();
            single.push_back(std::move(root));
            root = std::move(single);
        }
        if (!root.is_array()) return only("malformed_json");
        if (root.empty()) return only("no_usable_configurations");
        if (root.size() > ImportParser::maxConfigurations) return only("configuration_limit");

        // What the first entry with a given profile id looked like. Later entries with that id are
        // compared with it, and conflictReported keeps its own index from being listed more than
        // once.
        struct FirstWithId {
            int index;
            std::string contentDigest;
            bool conflictReported = false;
        };
        std::unordered_map<std::string, FirstWithId> byProfileId;
        std::unordered_set<std::string> digests;
        bool conflict = false;
        for (std::size_t position = 0; position < root.size(); ++position) {
            // Stopping here keeps what was found so far; finish() still runs on it.
            if (cancelled()) break;
            const int i = static_cast<int>(position);
            nlohmann::ordered_json& entry = root[position];
            std::optional<std::string> profileId;
            if (entry.is_object() && entry.contains("pyxol")) {
                profileId = embeddedProfileId(entry["pyxol"]);
                if (!profileId) {
                    _issues.push_back({"invalid_profile_metadata", i});
                    continue;
                }
                // Removed before the candidate is built, so the metadata affects neither its
                // document nor its content digest.
                entry.erase("pyxol");
            }
            if (!entry.is_object()) {
                _issues.push_back({"expected_config_object", i});
                continue;
            }
            ImportCandidate candidate = ImportCandidate::fromDocument(i, entry, false, profileId);
            // Entries without an id are told apart by content alone. Those with an id are matched
            // by the id first, and content only decides between a duplicate and a conflict.
            if (!profileId) {
                if (!digests.insert(candidate.contentDigest()).second &&
                    !ServerPresentation::isGroupConfig(entry)) {
                    _issues.push_back({"duplicate_configuration", i});
                    continue;
                }
                _candidates.push_back(std::move(candidate));
                continue;
            }
            const auto [seen, first] =
                byProfileId.try_emplace(*profileId, FirstWithId{i, candidate.contentDigest()});
            if (first) {
                // Recorded so that a later entry without an id but with the same content is
                // reported as a duplicate.
                digests.insert(candidate.contentDigest());
                _candidates.push_back(std::move(candidate));
            } else if (seen->second.contentDigest == candidate.contentDigest()) {
                _issues.push_back({"duplicate_configuration", i});
            } else {
                // The provider sent two different servers under one id: importing either could
                // overwrite the wrong profile, so nothing from this payload is imported.
                if (!seen->second.conflictReported) {
                    _issues.push_back({"conflicting_profile_id", seen->second.index});
                    seen->second.conflictReported = true;
                }
                // The loop goes on after a conflict so that each one is reported. If entries 0, 2
                // and 5 share an id and differ from entry 0, the issues name 0, 2 and 5, with 0
                // listed once.
                _issues.push_back({"conflicting_profile_id", i});
                conflict = true;
            }
        }
        if (conflict) _candidates.clear();
        return finish();
    }

    ImportPreview finish() {
        std::unordered_map<std::string, int> seen;
        for (ImportCandidate& candidate : _candidates) {
            const std::string digest = candidate.identityDigest();
            // The first candidate with a digest gets 0 and keeps its identity; the next ones get
            // 1, 2 and so on, and an alias made from that number. The numbers follow the payload's
            // order, so the same payload gives the same identities again.
            const int repetition = seen[digest]++;
            if (repetition > 0) {
                candidate = candidate.withIdentityOverride(
                    ImportParser::aliasIdentity(digest, repetition));
            }
        }
        return ImportPreview(std::move(_candidates), std::move(_issues));
    }

    // Held by reference, so the function must outlive this object. It may be empty, which
    // cancelled() reads as "not cancelled".
    const std::function<bool()>& _cancelled;
    std::vector<ImportCandidate> _candidates;
    std::vector<ImportIssue> _issues;
};

}  // namespace

ImportPreview ImportParser::parse(std::string_view text, ImportMode mode) {
    return parse(text, mode, nullptr);
}

ImportPreview ImportParser::parse(std::string_view text, ImportMode mode,
                                  const std::function<bool()>& cancelled) {
    return PayloadParse(cancelled).run(text, mode);
}

std::optional<nlohmann::json> ImportParser::decodeSingleDocument(std::string_view text) {
    // The same steps as a full-JSON parse up to the entries; the one entry is then checked as
    // the parse would check it. With a single entry no duplicate or conflict can arise.
    if (text.size() > maxPayloadBytes)
        return std::nullopt;
    std::string stripped;
    const std::string_view body = trimBody(withoutMetadataLines(text, stripped));
    if (!startsWithJson(body))
        return std::nullopt;
    JsonGuardLimits limits;
    limits.maxDepth = maxDepth;
    limits.maxValues = maxValues;
    limits.rejectDuplicateKeys = false;
    if (guardJson(body, limits))
        return std::nullopt;
    // Key order does not matter to the callers; the plain decoder refuses what the order-keeping
    // one refuses (overflowing numbers, invalid UTF-8) and also lets a repeated key's last value
    // win.
    nlohmann::json root = nlohmann::json::parse(body, nullptr, false);
    if (root.is_discarded())
        return std::nullopt;
    if (root.is_array()) {
        if (root.size() != 1)
            return std::nullopt;
        // The entry is moved out first because it lives inside the array that the assignment to
        // root replaces.
        nlohmann::json entry = std::move(root.front());
        root = std::move(entry);
    }
    if (!root.is_object())
        return std::nullopt;
    if (const auto metadata = root.find("pyxol"); metadata != root.end()) {
        // Invalid metadata rejects the document, just as the full parse drops such an entry. Valid
        // metadata is removed and its id is not returned.
        if (!embeddedProfileId(*metadata))
            return std::nullopt;
        root.erase(metadata);
    }
    return root;
}

std::string ImportParser::aliasIdentity(const std::string& digest, int repetition) {
    // The zero bytes separate the fields, so different pairs of digest and number cannot run
    // together into the same input. They are appended as characters because a string literal would
    // end at the zero. Changing any part of this input changes the identities of repeated
    // candidates.
    std::string input = "pyxol.alias.v1";
    input += '\0';
    input += digest;
    input += '\0';
    input += std::to_string(repetition);
    return sha256Hex(input);
}

}  // namespace pyxol
