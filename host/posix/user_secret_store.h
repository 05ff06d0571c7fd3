#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace pyxol::host {

// A failure of the secret store; what() is its code ("invalid_key", "storage_unavailable",
// "secret_too_large", "secure_storage_failed", "storage_write_failed", "storage_commit_failed",
// or a file-system description).
class SecretFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t secretKeyLimit = 100;
inline constexpr std::size_t secretValueLimit = 1048576;
inline constexpr std::size_t secretFileLimit = 2097152;

// The 32-byte AES key that protects the secret files. `create` asks for a new key when none is
// stored yet. None when the key cannot be had (no key store, no key, a refusal).
using SecretKeySource = std::function<std::optional<std::string>(bool create)>;

// The key kept in the Secret Service (entry "pyxol.user-secrets.key.v1"), read once per run.
// The key store is asked from the UI thread; callers on workers wait for it, at most 15 s.
// Creating the key is serialised between processes through a lock file in `folder`.
SecretKeySource keychainSecretKeySource(QString folder);

// The user's secrets: one 0600 file per key under `folder`, AES-256-GCM with the key from
// `keys` and the secret's own key name as associated data, so files neither open elsewhere nor
// open under another name. Writes go to a temporary file of their own and replace the real file
// by rename under a per-key lock: a reader sees the old or the new secret, never part of one,
// and two writers never mix their bytes. Safe to use from several threads and processes.
class UserSecretStore {
public:
    UserSecretStore(QString folder, SecretKeySource keys);

    // The default folder: the user's data folder, then "Pyxol", then "Secrets"; empty when the
    // system names no data folder.
    static QString defaultFolder();

    // The secret, or none when nothing is stored under `key`.
    std::optional<std::string> read(const std::string& key) const;
    void write(const std::string& key, const std::string& value) const;
    void remove(const std::string& key) const;

    static bool validKey(const std::string& key);
    // The file of `key` (for tests).
    QString filePath(const std::string& key) const;

private:
    std::string resolve(const std::string& key) const;
    QString _folder;
    SecretKeySource _keys;
};

}  // namespace pyxol::host
