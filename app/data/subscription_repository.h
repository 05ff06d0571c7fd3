#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "app/base/subscription_metadata.h"
#include "app/data/subscription_record.h"

namespace pyxol {

class EncryptedSecretStore;
class ProfileRepository;
class ImportPreview;
class SubscriptionMetadata;

// The subscription records as one immutable list, shared by every reader until the vault's list
// changes, with an index of which subscription lists each server.
class SubscriptionList {
public:
    explicit SubscriptionList(std::vector<SubscriptionRecord> records);
    SubscriptionList(const SubscriptionList&) = delete;
    SubscriptionList& operator=(const SubscriptionList&) = delete;

    const std::vector<SubscriptionRecord>& records() const { return _records; }
    // null when no record has this id.
    const SubscriptionRecord* find(std::string_view id) const;
    // The first subscription whose server list names `profileId`; null when none does.
    const SubscriptionRecord* listing(std::string_view profileId) const;

    // Lets go of `list`; when it was the last holder, the list is freed on a worker (tens of
    // thousands of strings take a while to free).
    static void release(std::shared_ptr<const SubscriptionList> list);

private:
    std::vector<SubscriptionRecord> _records;
    // Views into the records' own strings, which never move: the list is never changed.
    std::unordered_map<std::string_view, const SubscriptionRecord*> _listing;
};

// Subscription sources kept in the vault beside their profiles: the records live as the array
// "subscriptions" of the vault metadata, each URL as a vault secret of its own. Imports and
// refreshes commit through the profile repository so that the servers, the URL and the record
// are written in one vault frame. Each record's `sourceRevision` guards changes of its source
// (compare-and-swap), independent of the profile repository's version.
//
// All calls run on the UI thread and are synchronous except commitRefreshAsync, whose comparison
// and record build run on a worker. Failures are StateError / ArgumentError
// with fixed texts ("Unknown subscription", "Stale source revision", ...); profile-repository
// and vault errors pass through. A failed call changes nothing.
class SubscriptionRepository {
public:
    SubscriptionRepository(EncryptedSecretStore& store, ProfileRepository& profiles);
    SubscriptionRepository(const SubscriptionRepository&) = delete;
    SubscriptionRepository& operator=(const SubscriptionRepository&) = delete;

    // The records decoded once per change of the vault's list and shared: a caller that keeps
    // the pointer keeps the list as it was. Vault errors and a damaged record throw.
    std::shared_ptr<const SubscriptionList> list() const;
    // A copy of list()->records(), for callers that change it.
    std::vector<SubscriptionRecord> records() const;
    // The stored URL. "Unknown subscription", "Source unavailable".
    std::string readSource(const std::string& id) const;
    // The record whose stored URL text equals `url`.
    std::optional<SubscriptionRecord> existingForSource(const std::string& url) const;

    SubscriptionRecord importSource(std::int64_t expectedVersion,
                                    const SubscriptionMetadata& metadata, bool partialConsent,
                                    const ImportPreview& preview, const std::string& url,
                                    const std::string& title);
    SubscriptionRecord commitRefresh(std::int64_t expectedVersion,
                                     std::int64_t expectedSourceRevision, const std::string& id,
                                     const SubscriptionMetadata& metadata,
                                     const ImportPreview& preview,
                                     const std::optional<std::string>& expectedSecretRef = {},
                                     bool partialConsent = false);
    // The same on the vault's background publish (ProfileRepository::commitAsync), never partial.
    // The record is read again at every build, so an edit of another record or of this one's
    // options meanwhile is kept; a change of this source (its revision or URL) or its removal
    // fails with "Stale source revision" / "Unknown subscription". nullopt when `stillWanted`
    // turned false first.
    QCoro::Task<std::optional<SubscriptionRecord>> commitRefreshAsync(
        std::int64_t expectedVersion, std::int64_t expectedSourceRevision, std::string id,
        SubscriptionMetadata metadata, const ImportPreview& preview,
        std::optional<std::string> expectedSecretRef, std::function<bool()> stillWanted);
    void markVerified(const std::string& id, const std::string& revisionId);
    void changeSourceURL(const std::string& id, const std::string& url,
                         std::int64_t expectedSourceRevision, const std::string& expectedSecretRef);
    void setOptions(const std::string& id, bool autoUpdate, std::optional<int> intervalHours,
                    bool pingOnLaunch, std::optional<bool> routingEnabled);
    void renameSource(std::int64_t expectedSourceRevision, const std::string& id,
                      const std::string& title);
    void removeSource(std::int64_t expectedVersion, std::int64_t expectedSourceRevision,
                      const std::string& id);
    // Returns whether the subscription moved to the provider's origin.
    bool applyProviderSource(const std::string& id, const nlohmann::json& source,
                             std::int64_t expectedSourceRevision, bool allowMigration = false);
    void setProviderPreset(const std::string& id, const std::optional<nlohmann::json>& preset);

private:
    // "Unknown subscription".
    static const SubscriptionRecord& find(const SubscriptionList& all, const std::string& id);
    // Publishes the metadata with one record replaced (same position); secrets unchanged.
    void save(const SubscriptionRecord& record);

    EncryptedSecretStore& _store;
    ProfileRepository& _profiles;
    mutable std::shared_ptr<const SubscriptionList> _list;
    mutable std::int64_t _listRevision = -1;
};

}  // namespace pyxol
