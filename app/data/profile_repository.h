#pragma once

namespace pyxol {

class EncryptedSecretStore;

// Server profiles, selection and preferences kept in the vault. Reads lazily from the store.
class ProfileRepository {
public:
    explicit ProfileRepository(EncryptedSecretStore& store) : _store(store) {}
    ProfileRepository(const ProfileRepository&) = delete;
    ProfileRepository& operator=(const ProfileRepository&) = delete;

private:
    [[maybe_unused]] EncryptedSecretStore& _store;
};

}  // namespace pyxol
