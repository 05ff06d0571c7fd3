#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

// The on-disk form of one vault frame: plaintext layout, AES-256-GCM and the outer JSON
// envelope. Pure functions on copies, so the background encoder can run them on a worker.
namespace pyxol::vault {

// The plaintext (secrets + metadata) of one frame may not exceed this many bytes of UTF-8.
inline constexpr std::size_t kMaxPlaintextBytes = 180'000'000;
// A frame file larger than this is never read.
inline constexpr std::int64_t kMaxFrameFileBytes = 250'000'000;
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// The 32-byte vault key. Every copy wipes itself when it goes away, so the copies handed to
// background workers never linger in freed memory.
class VaultKeyBytes {
public:
    VaultKeyBytes() = default;
    VaultKeyBytes(const VaultKeyBytes&) = default;
    VaultKeyBytes& operator=(const VaultKeyBytes&) = default;
    ~VaultKeyBytes() { wipe(); }

    // Takes exactly kKeyBytes bytes; false (and nothing kept) for any other length.
    bool assign(const QByteArray& bytes);
    void wipe();
    const unsigned char* data() const { return _bytes.data(); }
    bool isZero() const;

private:
    std::array<unsigned char, kKeyBytes> _bytes{};
};

// Secret references and their texts as UTF-8. Qt's implicit sharing makes a copy cheap and safe to
// hand to a worker thread.
using SecretMap = QMap<QString, QByteArray>;

// Fills `out` with bytes from the secure random source; throws StateError when it has none.
void secureRandom(unsigned char* out, std::size_t length);

// The metadata object held by its top-level entries. The entries are immutable and shared, so a
// publish that changes one owner's key (a selection, a setting) neither copies nor frees the
// other owners' values, however large they are. The top-level keys are kept sorted; inside each
// entry every object keeps its keys in the order its owner wrote them, on disk as in memory.
using MetadataValue = nlohmann::ordered_json;

// One top-level metadata entry: a JSON tree, or the compact JSON text of one, byte for byte what
// the frame holds for it. An owner keeps a large entry that every frame writes but nobody reads
// between two starts (every server's record, every revision's reference) as text: a fraction of
// the tree's memory, and the frame copies it as it is. Text is only ever made by the codec's own
// serializer (MetadataTextBuilder, asText) or taken from an authenticated frame, so it is always
// well-formed.
class MetadataEntry {
public:
    explicit MetadataEntry(MetadataValue tree) : _tree(std::move(tree)) {}

    // The entry of `tree` held as its text.
    static std::shared_ptr<const MetadataEntry> asText(const MetadataValue& tree);

    bool isText() const { return _isText; }
    // The tree of a tree entry; a text entry has none (null).
    const MetadataValue* tree() const { return _isText ? nullptr : &_tree; }
    // The text of a text entry; empty for a tree entry.
    const std::string& text() const { return _text; }
    // The value as a tree: a copy, or decoded from the text.
    MetadataValue value() const;
    // Appends the entry's compact JSON text.
    void appendTo(std::string& out) const;

private:
    friend class MetadataTextBuilder;
    struct TextTag {};
    MetadataEntry(TextTag, std::string text) : _text(std::move(text)), _isText(true) {}

    MetadataValue _tree;
    std::string _text;
    bool _isText = false;
};

// Builds a text entry (a JSON array or object) one element at a time, each written as it comes,
// so that the tree of the whole entry never exists. The text is what `dump()` of the whole tree
// would write.
class MetadataTextBuilder {
public:
    enum class Kind { Array, Object };
    explicit MetadataTextBuilder(Kind kind, std::size_t reserveBytes = 0);

    // Arrays only.
    void element(const MetadataValue& value);
    // One field of a flat object element: a text, an integer, a boolean or null.
    struct Field {
        std::string_view key;
        std::variant<std::nullptr_t, std::string_view, std::int64_t, bool> value;
    };
    // Arrays only: an object of flat fields, in this order, written straight into the text
    // (no tree is built) exactly as element() would write the same object.
    void objectElement(std::initializer_list<Field> fields);
    // Objects only; the caller keeps keys unique and in the order they are to be written.
    void member(std::string_view key, const MetadataValue& value);
    // ArgumentError once an element was refused (text that is not UTF-8): the text is then
    // incomplete and never becomes an entry.
    std::shared_ptr<const MetadataEntry> finish();

private:
    void separate();

    template <typename Write>
    void guarded(Write write);

    Kind _kind;
    std::string _text;
    bool _first = true;
    bool _failed = false;  // a refused element left half of itself behind
};

using MetadataEntries = std::map<std::string, std::shared_ptr<const MetadataEntry>, std::less<>>;
// nullopt stands for JSON null (no metadata was ever written).
using Metadata = std::optional<MetadataEntries>;

// Takes an object (or null) apart into shared entries; ArgumentError for any other JSON value.
Metadata splitMetadata(MetadataValue value);
// A deep copy as one JSON value (null for nullopt); text entries are decoded.
MetadataValue joinMetadata(const Metadata& metadata);

// {"generation":N,"erasureFloor":F,"secrets":{...},"metadata":...} in exactly this key order.
// Fails with "Vault capacity exceeded" past `limit` bytes.
std::string encodePlaintext(std::int64_t generation, std::int64_t erasureFloor,
                            const SecretMap& secrets, const Metadata& metadata,
                            std::size_t limit = kMaxPlaintextBytes);

// Receives a frame file's text piece by piece.
class FrameOutput {
public:
    virtual ~FrameOutput() = default;
    virtual void write(std::string_view bytes) = 0;
};

// Encodes the plaintext as encodePlaintext does, encrypts it under a fresh random nonce and hands
// the frame file's text, byte for byte what encryptFrame would return, to `out` in pieces of at
// most a few hundred kilobytes: no buffer of the whole plaintext, ciphertext or text exists.
// Plaintext buffers are wiped before they are freed. Returns the number of bytes written. Fails
// with "Vault capacity exceeded" past `limit` bytes of plaintext, after `out` may already have
// received the beginning of the frame.
std::size_t writeFrame(FrameOutput& out, const VaultKeyBytes& key, std::int64_t generation,
                       std::int64_t erasureFloor, const SecretMap& secrets,
                       const Metadata& metadata, std::size_t limit = kMaxPlaintextBytes);

// Encrypts the plaintext under a fresh random nonce and returns the frame file's text:
// {"schema":1,"generation":N,"nonce":"…","ciphertext":"…"}.
QByteArray encryptFrame(const VaultKeyBytes& key, std::int64_t generation,
                        std::string_view plaintext);

struct DecodedFrame {
    std::int64_t generation = 0;
    std::int64_t erasureFloor = 0;
    SecretMap secrets;
    Metadata metadata;
};

// The plaintext of a frame file written under `expectedGeneration`, undecoded. Throws as
// decodeFrame does.
std::string decryptFrame(const VaultKeyBytes& key, std::int64_t expectedGeneration,
                         const QByteArray& frameText);

// Reads a frame file's text written under `expectedGeneration`. Throws StateError
// ("Invalid vault frame", "Vault generation mismatch", "Vault decryption failed") or
// FormatError ("Invalid vault ciphertext"); the store reports all of them as one error.
DecodedFrame decodeFrame(const VaultKeyBytes& key, std::int64_t expectedGeneration,
                         const QByteArray& frameText);

// Base64 of the SHA-256 of the JSON text of metadata "subscriptions" (JSON null when absent).
QByteArray subscriptionsFingerprint(const Metadata& metadata);

// Appends `value` to `out` as a JSON string literal (quotes included). `value` is UTF-8.
void appendJsonString(std::string& out, std::string_view value);

}  // namespace pyxol::vault
