#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QByteArray>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

namespace pyxol {

class EncryptedSecretStore;

// One server. Immutable: a change makes a new record.
struct ProfileRecord {
    std::string id;  // "profile-" + sequence number, stable across revisions
    std::string title;
    std::optional<std::string> description;
    std::optional<std::string> protocol;
    std::optional<std::string> network;
    std::optional<std::string> security;
    bool isFullJson = true;
    bool isGroup = false;
    std::string identity;
    std::string secret;  // vault reference of the current revision's document
    std::int64_t revision = 1;
    std::optional<std::string> source;  // subscription id; none for profiles added by hand
    bool hasCustomTitle = false;

    std::string revisionId() const { return id + ":" + std::to_string(revision); }
    // Protocol, network ("raw" as "TCP") and security in upper case, then "JSON".
    std::vector<std::string> tags() const;
    bool operator==(const ProfileRecord&) const = default;
};

// The input of a commit: one server as an import found it.
struct ProfileDraft {
    std::string title;
    std::string document;
    std::string identity;
    bool isFullJson = true;
    std::optional<std::string> source;
};

// An immutable view of the repository.
struct ProfileSnapshot {
    std::int64_t version = 0;
    std::shared_ptr<const std::vector<ProfileRecord>> profileList;  // in insertion order
    std::optional<std::string> selected;
    std::optional<std::string> active;

    const std::vector<ProfileRecord>& profiles() const;
    const ProfileRecord* find(const std::string& id) const;
};

// Server profiles, their revisions, the selection, the active (running) revision and the user's
// preferences, all kept in the vault's metadata (documents as vault secrets). Every change is one
// vault publish; writers pass the version they read, and a change built on an old view fails
// with "Stale repository version" instead of overwriting newer state. Memory changes only after
// the vault has committed. Reads the vault lazily, on the first call.
//
// All calls come from the UI thread. Errors: StateError / ArgumentError with fixed texts;
// vault errors pass through unchanged.
class ProfileRepository {
public:
    using Json = nlohmann::json;
    // Vault metadata as stored: objects keep their keys in the order they were written.
    using StoredJson = nlohmann::ordered_json;
    using SecretWrites = std::map<std::string, std::string>;
    using MetadataBuilder = std::function<StoredJson(const std::vector<ProfileRecord>& profiles)>;

    // The only keys setSetting accepts.
    static const std::vector<std::string>& preferenceKeys();

    explicit ProfileRepository(EncryptedSecretStore& store);
    ~ProfileRepository();
    ProfileRepository(const ProfileRepository&) = delete;
    ProfileRepository& operator=(const ProfileRepository&) = delete;

    ProfileSnapshot snapshot();
    bool containsRevision(const std::string& revisionId);
    // "Unknown revision" / "Profile secret unavailable".
    std::string readRevision(const std::string& revisionId);
    // The revision's document as UTF-8 bytes shared with the vault (no copy), for a worker
    // thread to read; nullopt for an unknown revision or a missing document.
    std::optional<QByteArray> readRevisionShared(const std::string& revisionId);

    // Adds or updates the drafted servers; never removes one. `secretWrites` are extra vault
    // secrets written in the same frame; `buildMetadata` gets every profile as it will be and
    // returns a metadata patch laid over the vault metadata in the same frame.
    ProfileSnapshot commit(const std::vector<ProfileDraft>& drafts, std::int64_t expectedVersion,
                           bool partialConsent = false, int rejectedCount = 0,
                           const SecretWrites& secretWrites = {},
                           const MetadataBuilder& buildMetadata = nullptr);
    // The same without partial imports or extra secrets, on the vault's background publish: the
    // frame is encoded, encrypted and written off this thread (see
    // EncryptedSecretStore::publishAsync). Fails at once as commit does when `expectedVersion` is
    // not the current version. The comparison with the committed servers and the metadata build
    // run on a worker against the state and documents read on this thread; the publish takes
    // their result only when nothing committed meanwhile. When another change commits first,
    // the commit is prepared again on the new state (a rename meanwhile is kept), except that it
    // fails with "Stale repository version" when that change removed a server this commit
    // updates. `captureMetadata` runs on this thread at every preparation (it may throw to give
    // up) and returns the builder for that preparation, which runs on a worker and may only use
    // what it captured. nullopt when `stillWanted` turned false first.
    using MetadataCapture = std::function<MetadataBuilder()>;
    QCoro::Task<std::optional<ProfileSnapshot>> commitAsync(std::vector<ProfileDraft> drafts,
                                                            std::int64_t expectedVersion,
                                                            MetadataCapture captureMetadata,
                                                            std::function<bool()> stillWanted);
    // Removes every profile of one subscription, with the caller's extra removals and patch.
    ProfileSnapshot deleteSource(std::int64_t expectedVersion,
                                 const std::set<std::string>& secretRemovals,
                                 const StoredJson& metadataPatch, const std::string& sourceId);
    ProfileSnapshot deleteProfile(std::int64_t expectedVersion, const std::string& profileId);
    ProfileSnapshot rename(std::int64_t expectedVersion, const std::string& profileId,
                           const std::string& title);
    // Restores an old revision's document as a new, higher revision.
    ProfileSnapshot rollback(std::int64_t expectedVersion, const std::string& profileId,
                             const std::string& revisionId);
    // deleteProfile, rename and rollback on the vault's background publish (the user's own edits
    // on a vault of thousands of servers): the version and the arguments are checked at once,
    // memory changes when the frame has committed. A change that commits while one waits is kept
    // and the edit laid over it, except that the edit fails with "Stale repository version" when
    // that change removed its profile. nullopt when the repository went away first.
    QCoro::Task<std::optional<ProfileSnapshot>> deleteProfileAsync(std::int64_t expectedVersion,
                                                                   std::string profileId);
    QCoro::Task<std::optional<ProfileSnapshot>> renameAsync(std::int64_t expectedVersion,
                                                            std::string profileId,
                                                            std::string title);
    QCoro::Task<std::optional<ProfileSnapshot>> rollbackAsync(std::int64_t expectedVersion,
                                                              std::string profileId,
                                                              std::string revisionId);

    // The latest select wins; an earlier one still in flight gives up (false).
    QCoro::Task<bool> selectAsync(std::string profileId, std::function<bool()> stillWanted);
    QCoro::Task<bool> setActiveRevisionAsync(std::optional<std::string> revisionId,
                                             std::function<bool()> stillWanted);

    std::optional<Json> getSetting(const std::string& key);
    // Writes one preference in a synchronous whole-vault publish (tests, the command line).
    // "Unknown setting", "Unknown Windows close behavior".
    void setSetting(const std::string& key, Json value);
    // The same on the vault's background publish: the frame is encoded, encrypted and written off
    // this thread, and memory changes when it has committed. Invalid keys and values fail at once.
    // Writes run in call order, each against the state of its turn; a write of a key still
    // waiting when a later one of the same key arrives gives up (false), so the last one wins.
    // true once committed; a failed write throws what the vault threw.
    QCoro::Task<bool> setSettingAsync(std::string key, Json value);
    // A read-modify-write of one preference on the background publish: `update` gets the value
    // committed when the write's turn comes (none when absent) and returns the new one. Never
    // given up for a later write.
    QCoro::Task<bool> updateSettingAsync(std::string key,
                                         std::function<Json(const std::optional<Json>&)> update);

    struct State;

private:
    struct PreparedCommit;
    // A change of the state and the secrets it removes.
    struct PreparedChange {
        std::shared_ptr<const State> next;
        std::set<std::string> removals;
    };
    // Publishes `change` of the committed state on the background publish; it runs again on the
    // new state whenever another change commits first.
    QCoro::Task<std::optional<ProfileSnapshot>> publishChangeAsync(
        std::function<PreparedChange(const State&)> change);
    PreparedCommit prepareCommit(const State& current, const std::vector<ProfileDraft>& drafts,
                                 bool partialConsent, int rejectedCount,
                                 const SecretWrites& secretWrites,
                                 const MetadataBuilder& buildMetadata);
    // Whether the committed document of the profile at `index` of the state's list is `text`.
    using SameDocument =
        std::function<bool(std::size_t index, const ProfileRecord& profile, std::string_view text)>;
    // The same without the vault: `sameDocument` answers the comparison, and `secretExists`
    // whether a reference is taken. Touches nothing but its arguments, so it may run on a worker.
    static PreparedCommit prepareCommitWith(
        const State& current, const std::vector<ProfileDraft>& drafts, bool partialConsent,
        int rejectedCount, const SecretWrites& secretWrites, const MetadataBuilder& buildMetadata,
        const SameDocument& sameDocument,
        const std::function<bool(const std::string&)>& secretExists);
    const State& state();
    void checkVersion(std::int64_t expectedVersion);
    // A rollback's draft: the old revision's document under the profile's current record.
    ProfileDraft rollbackDraft(std::int64_t expectedVersion, const std::string& profileId,
                               const std::string& revisionId);
    void publishState(std::shared_ptr<const State> next,
                      const std::map<std::string, std::string>& secretWrites,
                      const std::set<std::string>& secretRemovals, const StoredJson* metadataPatch);
    ProfileSnapshot removeProfiles(const std::function<bool(const ProfileRecord&)>& doomed,
                                   const std::set<std::string>& extraRemovals,
                                   const StoredJson* metadataPatch);
    ProfileSnapshot snapshotOf(const State& state) const;
    QCoro::Task<bool> publishSetting(std::string key,
                                     std::function<Json(const std::optional<Json>&)> update,
                                     std::function<bool()> stillWanted);

    EncryptedSecretStore& _store;
    std::shared_ptr<const State> _state;  // null until first read
    std::uint64_t _selectionCounter = 0;
    // Per preference key: raised by every setSettingAsync, so an earlier write still waiting can
    // tell it was superseded.
    std::map<std::string, std::uint64_t> _settingTickets;
    // Callbacks of asynchronous publishes check this before touching the repository.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace pyxol
