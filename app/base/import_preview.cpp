/*
 * Turns a parsed configuration into an import candidate with two SHA-256 digests and a display
 * name. The content digest covers the whole document, while the natural identity leaves out parts
 * that may change between imports of one server. Both fromDocument overloads go through one
 * template, so plain and key-ordered JSON get the same treatment.
 */
#include "app/base/import_preview.h"

#include <QList>
#include <QString>

#include "app/base/text_codec.h"

namespace pyxol {

namespace {

constexpr std::size_t maxDisplayNameCodePoints = 120;

std::string digestOfTagged(std::string_view tag, std::string_view value) {
    std::string input(tag);
    // The NUL marks where the tag ends: without it "ab" + "c" and "a" + "bc" would hash alike.
    input += '\0';
    input += value;
    return sha256Hex(input);
}

// Picks the identity source in order: profile id, then the outbounds of a share link, then the
// document without its labels. Changing what is hashed here gives known servers new identities.
template <typename Json>
std::string naturalIdentity(const Json& document, bool fromLink,
                            const std::optional<std::string>& profileId) {
    if (profileId)
        return digestOfTagged("pyxol.profileId.v1", *profileId);
    if (fromLink) {
        // Only what reaches the server: names, descriptions and transport tweaks may change
        // between refreshes of the same server.
        Json list = Json::array();
        if (const auto outbounds = document.find("outbounds");
            outbounds != document.end() && outbounds->is_array()) {
            for (const auto& outbound : *outbounds) {
                Json kept = Json::object();
                if (outbound.is_object()) {
                    for (const char* key : {"protocol", "tag", "settings"}) {
                        if (const auto it = outbound.find(key); it != outbound.end()) {
                            kept[key] = *it;
                        }
                    }
                }
                // An outbound that is not an object still adds an empty one, so the number and
                // order of entries count in the digest.
                list.push_back(std::move(kept));
            }
        }
        return sha256Hex(canonicalJson(list));
    }
    Json rest = document;
    if (rest.is_object()) {
        rest.erase("remarks");
        rest.erase("name");
        if (const auto meta = rest.find("meta"); meta != rest.end() && meta->is_object()) {
            meta->erase("serverDescription");
            // An emptied "meta" goes too, so a document whose "meta" held just a description
            // hashes like one without "meta".
            if (meta->empty())
                rest.erase("meta");
        }
    }
    return sha256Hex(canonicalJson(rest));
}

// Takes the first of "remarks" and "name" that is a string and not blank after trimming; otherwise
// numbers from one, so index 0 becomes "Сервер 1".
template <typename Json>
std::string displayNameOf(const Json& document, int index) {
    if (document.is_object()) {
        for (const char* key : {"remarks", "name"}) {
            const auto it = document.find(key);
            if (it == document.end() || !it->is_string())
                continue;
            QString name =
                QString::fromStdString(it->template get_ref<const std::string&>()).trimmed();
            if (name.isEmpty())
                continue;
            for (QChar& c : name) {
                if (c.unicode() < 0x20)
                    c = QChar(u' ');
            }
            // Cutting by code points keeps surrogate pairs whole: 130 emoji of one code point
            // each, 260 UTF-16 units, become 120 emoji.
            QList<uint> points = name.toUcs4();
            if (static_cast<std::size_t>(points.size()) > maxDisplayNameCodePoints) {
                points.resize(maxDisplayNameCodePoints);
            }
            return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()),
                                     points.size())
                .toStdString();
        }
    }
    return "Сервер " + std::to_string(index + 1);
}

}  // namespace

std::string ImportIssue::toString() const {
    return "ImportIssue(" + code + ", index: " + (index ? std::to_string(*index) : "null") + ")";
}

template <typename Json>
ImportCandidate ImportCandidate::build(int index, const Json& document, bool fromLink,
                                       std::optional<std::string> profileId) {
    ImportCandidate c;
    c._index = index;
    c._document = document.dump();
    c._fromLink = fromLink;
    c._contentDigest = sha256Hex(canonicalJson(document));
    c._naturalIdentity = naturalIdentity(document, fromLink, profileId);
    c._displayName = displayNameOf(document, index);
    // Moved last because naturalIdentity() above still reads it.
    c._profileId = std::move(profileId);
    return c;
}

ImportCandidate ImportCandidate::fromDocument(int index, const nlohmann::json& document,
                                              bool fromLink, std::optional<std::string> profileId) {
    return build(index, document, fromLink, std::move(profileId));
}

ImportCandidate ImportCandidate::fromDocument(int index, const nlohmann::ordered_json& document,
                                              bool fromLink, std::optional<std::string> profileId) {
    return build(index, document, fromLink, std::move(profileId));
}

// Changes a copy and leaves this candidate as it was; the natural identity stays stored beneath
// the override.
ImportCandidate ImportCandidate::withIdentityOverride(std::string identity) const {
    ImportCandidate copy = *this;
    copy._identityOverride = std::move(identity);
    return copy;
}

}  // namespace pyxol
