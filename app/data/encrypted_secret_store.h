#pragma once

#include "app/data/vault_frame_codec.h"
#include "app/data/vault_key_store.h"

#include <QMap>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

namespace pyxol {

// The one durable store of the application: a flat map of secrets (reference -> text) and one
// JSON metadata object shared by several owners, written together as encrypted numbered frames
// ("vault-N.vault", AES-256-GCM) in one directory that this store locks for its whole life.
//
// Every read hands out a copy; nothing returned shares state with the store. All calls come
// from the UI thread. Synchronous publishes do their file I/O on the caller's thread;
// asynchronous publishes (metadata only, or secrets with metadata) encode and write on background
// workers and commit on the UI thread.
//
// Errors are StateError with fixed texts: "Vault already open or lock unavailable",
// "Vault key unavailable; recovery required", "Invalid vault key",
// "Vault authentication failed; recovery required", "Invalid secret batch",
// "Vault capacity exceeded", "Vault closed". A failure of the key store is passed on as
// VaultKeyStoreError; a file-system failure while writing as std::filesystem::filesystem_error.
class EncryptedSecretStore {
public:
    // Metadata objects keep their keys in the order their owner wrote them, through a reopen.
    using Json = nlohmann::ordered_json;
    // Name of the vault key's entry in the secure key-value store.
    static inline const QString keyEntryName = QStringLiteral("pyxol.vault.key.v1");

    // Creates `directory` if needed, locks it, loads (or on first use creates) the key,
    // recovers the newest frame and removes leftovers.
    static QCoro::Task<std::unique_ptr<EncryptedSecretStore>> open(
        QString directory, std::shared_ptr<VaultKeyStore> keys = VaultKeyStore::system());

    ~EncryptedSecretStore();
    EncryptedSecretStore(const EncryptedSecretStore&) = delete;
    EncryptedSecretStore& operator=(const EncryptedSecretStore&) = delete;

    QString directory() const;
    // Where the vault key came from ("Secret Service", "key file /path"); never the key.
    QString keyStoreDescription() const;

    // The committed text of a secret reference, or nullopt.
    std::optional<QString> read(const QString& reference) const;
    // The same as UTF-8 bytes, for callers that keep texts as std::string.
    std::optional<std::string> readUtf8(const QString& reference) const;
    bool contains(const QString& reference) const;
    // A copy of the whole metadata object; JSON null when none was ever written.
    Json metadata() const;
    // A copy of one top-level metadata value; JSON null when absent.
    Json readMetadataField(const std::string& key) const;
    // The same value shared rather than copied (entries are immutable once committed), for
    // reading a large entry without a second copy of it; null when absent.
    std::shared_ptr<const Json> readMetadataShared(const std::string& key) const;
    // A copy of the metadata without the given top-level keys; an empty object when there is
    // no metadata.
    Json readMetadataExcept(const std::vector<std::string>& keys) const;

    // Writes one new frame: committed secrets + `secretWrites` - `secretRemovals`, and `metadata`
    // replacing the old metadata whole. A reference is written once and never overwritten.
    // Memory changes only after the frame is on disk.
    void publish(const QMap<QString, QString>& secretWrites, const QSet<QString>& secretRemovals,
                 Json metadata);
    // The same with the texts already in UTF-8.
    void publishUtf8(const QMap<QString, QByteArray>& secretWrites,
                     const QSet<QString>& secretRemovals, Json metadata);
    // The same with the current metadata (or an empty object) and the top-level entries of
    // `patch`, then `entries`, laid over it: entries not named are carried over as they are,
    // neither copied nor decoded.
    void publishPatch(const QMap<QString, QString>& secretWrites,
                      const QSet<QString>& secretRemovals, Json patch);
    void publishPatchUtf8(const QMap<QString, QByteArray>& secretWrites,
                          const QSet<QString>& secretRemovals, Json patch,
                          vault::MetadataEntries entries = {});

    // Holds the named top-level entries as their compact text (see vault::MetadataEntry) from now
    // on: the text is made on a background worker and replaces a tree entry only when that
    // entry is still the committed one. Reading such an entry decodes it. Nothing is written.
    QCoro::Task<void> compactEntriesAsync(std::vector<std::string> keys);

    // Commits a frame with the metadata `build()` returns (secrets unchanged), encoding it on a
    // background worker. Publishes run one at a time in call order. `stillWanted` is asked
    // before and after each slow step; false ends the publish with false and leaves no file.
    // A synchronous publish that commits meanwhile makes it rebuild from the new state.
    // `onCommitted` runs right after the commit, before this returns true.
    QCoro::Task<bool> publishMetadataAsync(std::function<Json()> build,
                                           std::function<bool()> stillWanted,
                                           std::function<void()> onCommitted = {});
    // The same with the current metadata (or an empty object) and the entries of `patch()` laid
    // over it at the top level. `patch` runs at build time, against the state of that moment.
    QCoro::Task<bool> publishMetadataPatchAsync(std::function<Json()> patch,
                                                std::function<bool()> stillWanted,
                                                std::function<void()> onCommitted = {});

    // One asynchronous change of secrets and metadata, built against the committed state.
    struct SecretBatch {
        // New references with their texts as UTF-8; a reference is written once, never replaced.
        QMap<QString, QByteArray> writes;
        QSet<QString> removals;
        // Top-level metadata entries laid over the committed metadata; entries not named are
        // carried over untouched.
        Json patch = Json::object();
        // More top-level entries (trees or text), computed on the worker. It must only touch
        // what it owns (copies or immutable shared values), never the caller's live state.
        std::function<vault::MetadataEntries()> workerPatch;
    };

    // Commits a frame with the secrets and metadata of `build()`, encoding, encrypting and
    // flushing it on a background worker and committing on the calling thread. Publishes of
    // every asynchronous kind run one at a time in call order. `build` runs on the calling thread
    // against the committed state of that moment, and again whenever a synchronous publish
    // committed before this one could: that is the compare-and-swap, and an exception from it
    // (a version conflict) ends the publish with that exception and no file. `stillWanted` is
    // asked before and after each slow step; false ends the publish with false. Removing a
    // secret raises the erasure floor as the synchronous publish does. `onCommitted` runs right
    // after the commit, before this returns true.
    QCoro::Task<bool> publishAsync(std::function<SecretBatch()> build,
                                   std::function<bool()> stillWanted,
                                   std::function<void()> onCommitted = {});

    // Compares a secret's committed text with `text` without copying it.
    bool secretEquals(const QString& reference, std::string_view text) const;
    // The committed UTF-8 text of a secret, shared (not copied): safe to hand to a worker thread,
    // which keeps it alive for as long as it holds it.
    std::optional<QByteArray> readShared(const QString& reference) const;
    // The committed secrets as they are now, for a worker thread to look up: taking it costs no
    // copy, later commits do not change what it answers, and it keeps those texts alive while it
    // lives. Answers readShared's way.
    using SharedSecretReader = std::function<std::optional<QByteArray>(const QString& reference)>;
    SharedSecretReader sharedReader() const;

    // Raised by one whenever the metadata's "subscriptions" value changes.
    std::int64_t subscriptionsRevision() const;
    // The last clean-up could not list the directory or delete a file.
    bool cleanupIncomplete() const;
    // Number of the newest committed frame; 0 before the first.
    std::int64_t generation() const;

    // Clears the secrets, wipes the key and releases the lock. Idempotent; every later call
    // fails with "Vault closed", asynchronous publishes in progress stop at their next check.
    void dispose();
    bool isClosed() const;

    // Test seam: runs after a frame's pending file is written and flushed and right before it is
    // renamed into place. A test may throw to simulate a failed rename, or end the process to
    // simulate a crash.
    void setBeforeRenameHookForTesting(std::function<void(const QString& pendingPath)> hook);

    struct State;

private:
    explicit EncryptedSecretStore(std::shared_ptr<State> state);

    std::shared_ptr<State> _state;
};

// Hands the allocator's free memory back to the system once no such request came for a quarter of
// a second, on a background thread. For whoever has just freed a large structure (a replaced
// list, a commit's drafts): the allocator would otherwise keep the pages for later use by the
// thread that freed them. Callable from any thread.
void releaseFreedMemorySoon();

}  // namespace pyxol
