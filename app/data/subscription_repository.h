#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/data/subscription_record.h"

namespace pyxol {

class EncryptedSecretStore;
class ProfileRepository;
class ImportPreview;
class SubscriptionMetadata;

// Subscription sources kept in the vault beside their profiles: the records live as the array
// "subscriptions" of the vault metadata, each URL as a vault secret of its own. Imports and
// refreshes commit through the profile repository so that the servers, the URL and the record
// are written in one vault frame. Each record's `sourceRevision` guards changes of its source
// (compare-and-swap), independent of the profile repository's version.
//
// All calls run on the UI thread and are synchronous. Failures are StateError / ArgumentError
// with fixed texts ("Unknown subscription", "Stale source revision", ...); profile-repository
// and vault errors pass through. A failed call changes nothing.
class SubscriptionRepository {
public:
    SubscriptionRepository(EncryptedSecretStore& store, ProfileRepository& profiles);
    SubscriptionRepository(const SubscriptionRepository&) = delete;
    SubscriptionRepository& operator=(const SubscriptionRepository&) = delete;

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
    SubscriptionRecord find(const std::vector<SubscriptionRecord>& all,
                            const std::string& id) const;
    // Publishes the metadata with one record replaced (same position); secrets unchanged.
    void save(const SubscriptionRecord& record);

    EncryptedSecretStore& _store;
    ProfileRepository& _profiles;
};

}  // namespace pyxol
