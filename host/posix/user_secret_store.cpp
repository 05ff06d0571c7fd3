/*
 * Seals each secret with AES-256-GCM into a file of its own, while the AES key itself stays in the
 * desktop key store. A write fetches or creates that key, seals the value, then takes the secret's
 * lock and replaces the file through a temporary one. A read takes no lock, since the rename swaps
 * the whole file at once, and asks for the AES key after it has found a file. Once fetched, the
 * AES key is cached for the whole process. Failures leave the store's methods as SecretFailure.
 */
#include "host/posix/user_secret_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <regex>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <qt6keychain/keychain.h>

#include "engine/native_contract.h"
#include "host/posix/unique_fd.h"

namespace pyxol::host {

namespace {

namespace code = native::code;

constexpr char fileSuffix[] = ".secret";
constexpr char magic[] = "PXS1";
// A sealed file is magic, nonce, ciphertext, tag: a 5-byte secret takes 4 + 12 + 5 + 16 = 37
// bytes. Changing a size or the magic makes files already stored unreadable.
constexpr std::size_t magicSize = 4;
constexpr std::size_t nonceSize = 12;
constexpr std::size_t tagSize = 16;
constexpr std::size_t keySize = 32;
constexpr char associatedPrefix[] = "pyxol/user-secret/v1/";
constexpr char keychainService[] = "pyxol";
constexpr char keychainEntry[] = "pyxol.user-secrets.key.v1";
constexpr std::chrono::seconds keychainWait{15};

[[noreturn]] void fail(const std::string& code) {
    throw SecretFailure(code);
}

// Holds an exclusive lock on `path` (created 0600) for its lifetime.
class FileLock {
public:
    // O_NOFOLLOW refuses a link in place of the lock file. The file stays on disk afterwards:
    // deleting it would let another process lock a new file of the same name while the old one is
    // still held.
    explicit FileLock(const std::string& path)
        : _fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
        if (_fd.get() < 0)
            fail(code::storageWriteFailed);
        // Blocks without a time limit until the holder lets go; a signal that interrupts the wait
        // just starts it again. flock belongs to the opened file, so two threads that each open
        // the path exclude one another as well.
        while (::flock(_fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                fail(code::storageWriteFailed);
        }
    }

private:
    UniqueFd _fd;
};

// For the key "token" this is "pyxol/user-secret/v1/token". The text is authenticated but not
// stored, so a file renamed to another key fails its tag check, and so would every existing file
// if the prefix changed.
std::string associatedData(const std::string& key) {
    return associatedPrefix + key;
}

std::string encrypt(const std::string& aesKey, const std::string& key, const std::string& plain) {
    std::string out(magicSize + nonceSize + plain.size() + tagSize, '\0');
    std::memcpy(out.data(), magic, magicSize);
    // The nonce must be fresh for each call: GCM loses its protection when one key seals two texts
    // with the same nonce.
    auto* nonce = reinterpret_cast<unsigned char*>(out.data() + magicSize);
    if (RAND_bytes(nonce, nonceSize) != 1)
        fail(code::secureStorageFailed);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    const std::string aad = associatedData(key);
    int len = 0;
    auto* cipher = reinterpret_cast<unsigned char*>(out.data() + magicSize + nonceSize);
    // The order is fixed by GCM: associated data first (the call with a null output), then the
    // text, then the tag after the final step. The ciphertext is as long as the plain text, so the
    // tag starts at cipher + plain.size().
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(aesKey.data()), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                          reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cipher, &len,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagSize, cipher + plain.size()) != 1)
        fail(code::secureStorageFailed);
    return out;
}

std::string decrypt(const std::string& aesKey, const std::string& key, std::string& sealed) {
    // The smallest valid file is 32 bytes, an empty secret. Checking this first also keeps the
    // subtraction below from wrapping around.
    if (sealed.size() < magicSize + nonceSize + tagSize ||
        std::memcmp(sealed.data(), magic, magicSize) != 0)
        fail(code::secureStorageFailed);
    const std::size_t plainSize = sealed.size() - magicSize - nonceSize - tagSize;
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + magicSize);
    const auto* cipher = nonce + nonceSize;
    std::string plain(plainSize, '\0');
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    const std::string aad = associatedData(key);
    int len = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    std::string tag(sealed.end() - tagSize, sealed.end());
    // The expected tag has to be set before the final step, which returns 1 when the tag matches.
    // Until then `plain` holds text that nothing has authenticated.
    const bool ok =
        ctx &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(aesKey.data()), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                          reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), out, &len, cipher, static_cast<int>(plainSize)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagSize, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
    if (!ok) {
        // The text may already be decrypted here although its tag did not match, so it is wiped
        // before the exception leaves.
        OPENSSL_cleanse(plain.data(), plain.size());
        fail(code::secureStorageFailed);
    }
    return plain;
}

// Reads errno, so it must be called straight after the failing call, before anything else can
// change it.
std::string errnoText() {
    return std::strerror(errno);
}

// Makes `path` and its parents; the last two levels are private to the user.
void makeFolder(const QString& folder) {
    if (!QDir().mkpath(folder))
        fail(errnoText());
    // For ".../Pyxol/Secrets" the levels are ".../Pyxol" and ".../Pyxol/Secrets". The mode is set
    // on each call, so a folder that was opened up is closed again; the parent of a folder given
    // by the caller is changed too.
    for (const QString& level : {QDir::cleanPath(folder + "/.."), folder}) {
        if (::chmod(QFile::encodeName(level).constData(), 0700) != 0)
            fail(errnoText());
    }
}

// Makes a rename or removal in the folder survive a power loss. A failure is not reported, as the
// change itself has already been made.
void syncFolder(const std::string& folder) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
}

// Two digits per byte, high half first: 0xA7 becomes "a7". The 8 bytes asked for by write() give
// the 16 digits that removeStaleTemporaries() looks for.
std::string randomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
        fail(code::storageWriteFailed);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : raw) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

// Temporary files of `key` left by writers that died: only called under the key's lock, when no
// other writer of this key can be running.
void removeStaleTemporaries(const std::string& folder, const std::string& key) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    const std::string prefix = key + fileSuffix + ".tmp-";
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Length and digits are both needed because keys may contain dots and dashes. The key
        // "a.secret.tmp-123456789" has a file that matches the prefix and length for key "a", and
        // is spared because ".secret" is not hexadecimal.
        if (name.size() == prefix.size() + 16 && name.compare(0, prefix.size(), prefix) == 0 &&
            name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos) {
            ::unlink((folder + "/" + name).c_str());
        }
    }
    ::closedir(dir);
}

// Runs one key-store job on the application's thread and waits for its outcome.
struct KeychainAnswer {
    // With both flags false the store failed, timed out or could not be asked; `missing` means
    // that it answered and has no such entry. Creating a key depends on this difference.
    bool ok = false;
    bool missing = false;
    QByteArray data;
};

// Call it from a worker: on the application's thread the wait would block the event loop that has
// to run the job, and end in the timeout.
KeychainAnswer runKeychainJob(bool write, const QByteArray& data) {
    auto* app = QCoreApplication::instance();
    if (!app)
        return {};
    // Shared with the job, because the wait below may give up first; a late answer then still has
    // a promise to go to.
    auto promise = std::make_shared<std::promise<KeychainAnswer>>();
    auto future = promise->get_future();
    QMetaObject::invokeMethod(
        app,
        [write, data, promise] {
            QKeychain::Job* job = nullptr;
            if (write) {
                auto* w = new QKeychain::WritePasswordJob(QString::fromLatin1(keychainService));
                w->setKey(QString::fromLatin1(keychainEntry));
                w->setBinaryData(data);
                job = w;
            } else {
                auto* r = new QKeychain::ReadPasswordJob(QString::fromLatin1(keychainService));
                r->setKey(QString::fromLatin1(keychainEntry));
                job = r;
            }
            job->setAutoDelete(true);
            QObject::connect(job, &QKeychain::Job::finished, [promise, write](QKeychain::Job* j) {
                KeychainAnswer answer;
                answer.ok = j->error() == QKeychain::NoError;
                answer.missing = j->error() == QKeychain::EntryNotFound;
                if (answer.ok && !write)
                    answer.data = static_cast<QKeychain::ReadPasswordJob*>(j)->binaryData();
                promise->set_value(answer);
            });
            job->start();
        },
        Qt::QueuedConnection);
    // A write that times out may still reach the store later; the next request then finds that key
    // by reading.
    if (future.wait_for(keychainWait) != std::future_status::ready)
        return {};
    return future.get();
}

}  // namespace

// The cache is static, so sources made for different folders share one key. Its mutex is held
// during the key-store calls, which lets one thread ask while the others wait for the result.
// Failures are not cached, so the next call tries again.
SecretKeySource keychainSecretKeySource(QString folder) {
    struct Cache {
        std::mutex lock;
        std::optional<std::string> key;
    };
    static Cache* cache = new Cache;  // workers may still ask while the program ends
    return [folder](bool create) -> std::optional<std::string> {
        std::lock_guard<std::mutex> guard(cache->lock);
        if (cache->key)
            return cache->key;
        auto fetch = [&]() -> std::optional<std::string> {
            const auto answer = runKeychainJob(false, {});
            if (answer.ok && answer.data.size() == static_cast<qsizetype>(keySize))
                return answer.data.toStdString();
            return std::nullopt;
        };
        if (auto key = fetch())
            return cache->key = key;
        // A read stops here: a new key could not open a file sealed earlier.
        if (!create)
            return std::nullopt;
        // Another process may be creating the key right now: decide under one lock.
        makeFolder(folder);
        FileLock creating(QFile::encodeName(folder + "/.key.lock").toStdString());
        const auto again = runKeychainJob(false, {});
        // An entry of the wrong size is not used, and as it is not `missing` either, the next test
        // keeps it from being overwritten.
        if (again.ok && again.data.size() == static_cast<qsizetype>(keySize))
            return cache->key = again.data.toStdString();
        if (!again.missing)
            return std::nullopt;  // the store failed: never replace a key we could not read
        std::string fresh(keySize, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), keySize) != 1)
            return std::nullopt;
        // The key is handed out after the store has accepted it; otherwise secrets sealed with it
        // could not be opened in the next run.
        if (!runKeychainJob(true, QByteArray::fromStdString(fresh)).ok)
            return std::nullopt;
        return cache->key = fresh;
    };
}

UserSecretStore::UserSecretStore(QString folder, SecretKeySource keys)
    : _folder(std::move(folder)), _keys(std::move(keys)) {}

QString UserSecretStore::defaultFolder() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty())
        return {};
    return data + QStringLiteral("/Pyxol/Secrets");
}

// Without "/" a key stays a single name inside the folder. The longest name made from a
// 100-character key is its temporary file, 100 + 7 + 5 + 16 = 128 characters, below the usual
// limit of 255.
bool UserSecretStore::validKey(const std::string& key) {
    if (key.empty() || key.size() > secretKeyLimit || key == "." || key == "..")
        return false;
    return key.find_first_not_of(
               "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.") ==
           std::string::npos;
}

QString UserSecretStore::filePath(const std::string& key) const {
    return _folder + "/" + QString::fromStdString(key) + fileSuffix;
}

// Every read, write and removal passes through here, so the key is checked before it becomes part
// of a path. The folder is created even for a read.
std::string UserSecretStore::resolve(const std::string& key) const {
    if (!validKey(key))
        fail(code::invalidKey);
    if (_folder.isEmpty())
        fail(code::storageUnavailable);
    makeFolder(_folder);
    return QFile::encodeName(filePath(key)).toStdString();
}

std::optional<std::string> UserSecretStore::read(const std::string& key) const {
    const std::string path = resolve(key);
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        fail(code::secureStorageFailed);
    }
    // Checked on the opened descriptor, so the answer concerns the very file that is read below.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        fail(code::secureStorageFailed);
    // Tested before the buffer is allocated. The largest secret seals to 1,048,608 bytes, well
    // inside this limit.
    if (static_cast<std::size_t>(info.st_size) > secretFileLimit)
        fail(code::secretTooLarge);
    std::string sealed(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t got = 0;
    while (got < sealed.size()) {
        const ssize_t n = ::read(file.get(), sealed.data() + got, sealed.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means that the file ended before the size reported by fstat; a shortened secret is
        // refused.
        if (n <= 0)
            fail(code::secureStorageFailed);
        got += static_cast<std::size_t>(n);
    }
    // An empty key source counts as having no key.
    auto aesKey = _keys ? _keys(false) : std::nullopt;
    if (!aesKey || aesKey->size() != keySize)
        fail(code::secureStorageFailed);
    std::string plain = decrypt(*aesKey, key, sealed);
    // Wipes this call's copy; the source keeps its own for later calls.
    OPENSSL_cleanse(aesKey->data(), aesKey->size());
    return plain;
}

void UserSecretStore::write(const std::string& key, const std::string& value) const {
    const std::string path = resolve(key);
    if (value.size() > secretValueLimit)
        fail(code::secretTooLarge);
    // Fetching the key and sealing come before the file lock, so a slow key store does not hold up
    // other writers of this secret.
    auto aesKey = _keys ? _keys(true) : std::nullopt;
    if (!aesKey || aesKey->size() != keySize)
        fail(code::secureStorageFailed);
    const std::string sealed = encrypt(*aesKey, key, value);
    OPENSSL_cleanse(aesKey->data(), aesKey->size());

    const std::string folder = QFile::encodeName(_folder).toStdString();
    FileLock lock(folder + "/" + key + ".lock");
    removeStaleTemporaries(folder, key);
    // In the same folder as the target, because rename cannot cross file systems. O_EXCL below
    // refuses a name that already exists.
    const std::string temporary = path + ".tmp-" + randomHex(8);
    {
        UniqueFd out(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (out.get() < 0)
            fail(code::storageWriteFailed);
        // write() may take part of the data, so the loop goes on from `done`.
        std::size_t done = 0;
        while (done < sealed.size()) {
            const ssize_t n = ::write(out.get(), sealed.data() + done, sealed.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ::unlink(temporary.c_str());
                fail(code::storageWriteFailed);
            }
            done += static_cast<std::size_t>(n);
        }
        // The data must be on disk before the rename, or a crash could leave the real name
        // pointing at an incomplete file.
        if (::fsync(out.get()) != 0) {
            ::unlink(temporary.c_str());
            fail(code::storageWriteFailed);
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        fail(code::storageCommitFailed);
    }
    syncFolder(folder);
}

// Takes the same lock as write(), so the two do not interleave. A secret that does not exist
// counts as removed.
void UserSecretStore::remove(const std::string& key) const {
    const std::string path = resolve(key);
    const std::string folder = QFile::encodeName(_folder).toStdString();
    FileLock lock(folder + "/" + key + ".lock");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        fail(errnoText());
    syncFolder(folder);
}

}  // namespace pyxol::host
