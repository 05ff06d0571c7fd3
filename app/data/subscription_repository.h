#pragma once

namespace pyxol {

class EncryptedSecretStore;
class ProfileRepository;

// Subscription sources kept in the vault beside their profiles.
class SubscriptionRepository {
public:
    SubscriptionRepository(EncryptedSecretStore& store, ProfileRepository& profiles)
        : _store(store), _profiles(profiles) {}
    SubscriptionRepository(const SubscriptionRepository&) = delete;
    SubscriptionRepository& operator=(const SubscriptionRepository&) = delete;

private:
    [[maybe_unused]] EncryptedSecretStore& _store;
    [[maybe_unused]] ProfileRepository& _profiles;
};

}  // namespace pyxol
