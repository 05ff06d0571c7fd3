/*
 * Opens the encrypted vault with its key in a file inside a temporary directory, and checks when
 * that file is created, accepted or refused. Tests prepare the file with writeKeyFile, then call
 * openVault, which points the environment variable at it and returns a refusal as a code and
 * message. The file's mode, owner and bytes are then read back directly, to show what an open did
 * to it. The variable belongs to the whole process, so TearDown clears it after each test.
 */
#include "app/base/errors.h"
#include "app/data/encrypted_secret_store.h"
#include "app/data/vault_key_store.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace pyxol {
namespace {

using namespace std::chrono_literals;

// The vault key in a file the user named (PYXOL_VAULT_KEY_FILE / pyxol-cli --key-file).
class VaultKeyFileTest : public ::testing::Test {
public:
    void TearDown() override { qunsetenv(VaultKeyStore::keyFileVariable); }

    QString keyFile() const { return temp.path() + "/pyxol.key"; }
    QString vaultDir() const { return temp.path() + "/vault"; }

    // The explicit chmod sets the exact mode whatever the umask is; a usual umask of 022 would
    // turn 0602 into 0600 at creation. A failed ASSERT here leaves only this helper, not the test
    // that called it.
    void writeKeyFile(const QByteArray& bytes, mode_t mode) {
        QFile f(keyFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();
        ASSERT_EQ(::chmod(QFile::encodeName(keyFile()).constData(), mode), 0);
    }

    // Opens the vault through the store that PYXOL_VAULT_KEY_FILE selects, as the application
    // does. Returns the failure's code and message, or nullopt when it opened.
    std::optional<std::pair<QString, QString>> openVault(
        std::unique_ptr<EncryptedSecretStore>* out = nullptr) {
        qputenv(VaultKeyStore::keyFileVariable, QFile::encodeName(keyFile()));
        std::unique_ptr<EncryptedSecretStore> store;
        // Only VaultKeyStoreError becomes a return value. Other exceptions pass through, and the
        // first test relies on that when it expects StateError.
        try {
            test::runWithin(EncryptedSecretStore::open(vaultDir()), 10s, &store);
        } catch (const VaultKeyStoreError& error) {
            return std::make_pair(error.code(), QString::fromUtf8(error.what()));
        }
        // Without out, the opened store is destroyed on return, so the vault is closed again.
        if (out)
            *out = std::move(store);
        return std::nullopt;
    }

    QTemporaryDir temp;
};

TEST_F(VaultKeyFileTest, KeyIsKeptInTheNamedFileAndOpensTheVaultAgain) {
    std::unique_ptr<EncryptedSecretStore> store;
    ASSERT_EQ(openVault(&store), std::nullopt);
    EXPECT_EQ(store->keyStoreDescription(), "key file " + keyFile());
    store->publish({{"secret-1", "document"}}, {}, nlohmann::json{{"schema", 1}});
    // Dropping the store makes the later open start from what is on disk: the vault files and the
    // key file.
    store.reset();

    // Created by the store itself: this user's, 0600, and the key never lands in the vault.
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(keyFile()).constData(), &info), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a regular
    // file's 0100600 becomes 0600 and a stray special bit would still fail.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    const auto entries = FileVaultKeyStore(keyFile()).load();
    ASSERT_TRUE(entries.contains(EncryptedSecretStore::keyEntryName));
    // The entry holds base64 text: 32 key bytes become 44 characters. The loop below searches the
    // vault files for that text, not for the raw bytes.
    const QByteArray key = entries.value(EncryptedSecretStore::keyEntryName).toLatin1();
    EXPECT_EQ(QByteArray::fromBase64(key).size(), 32);
    for (const auto& name : QDir(vaultDir()).entryList(QDir::Files)) {
        EXPECT_FALSE(
            QByteArray::fromStdString(test::readFile(vaultDir() + "/" + name)).contains(key))
            << name.toStdString();
    }

    ASSERT_EQ(openVault(&store), std::nullopt);
    EXPECT_EQ(store->read("secret-1"), QString("document"));
    store.reset();

    // A key file without the key: the vault says so instead of starting an empty one.
    writeKeyFile({}, 0600);
    // The vault still holds secret-1 here, so a missing key is an error. With no vault yet, the
    // same empty file is accepted, as the next test shows.
    EXPECT_THROW(openVault(), StateError);
}

TEST_F(VaultKeyFileTest, AnEmptyFileOfTheUserIsAnOptInWithoutEntries) {
    writeKeyFile({}, 0600);
    ASSERT_EQ(openVault(), std::nullopt);
    EXPECT_TRUE(FileVaultKeyStore(keyFile()).load().contains(EncryptedSecretStore::keyEntryName));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(keyFile()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(VaultKeyFileTest, RefusesFilesOthersCanReachAndNeverTouchesThem) {
    struct Case {
        const char* name;
        std::function<void(VaultKeyFileTest&)> make;
        const char* messagePart;
    };
    // Each case breaks one rule. 0640 adds only group read and 0602 only write for others, so a
    // single extra bit is enough for refusal.
    const Case cases[] = {
        {"0644", [](VaultKeyFileTest& t) { t.writeKeyFile("{}", 0644); }, "must be 0600"},
        {"0640", [](VaultKeyFileTest& t) { t.writeKeyFile("{}", 0640); }, "mode 0640"},
        {"0602", [](VaultKeyFileTest& t) { t.writeKeyFile("{}", 0602); }, "mode 0602"},
        {"symlink",
         [](VaultKeyFileTest& t) {
             // The target is itself a 0600 file, which leaves the link as the only ground for
             // refusal.
             t.writeKeyFile("{}", 0600);
             QFile::rename(t.keyFile(), t.temp.path() + "/real.key");
             QFile::link(t.temp.path() + "/real.key", t.keyFile());
         },
         "symbolic link"},
        {"directory", [](VaultKeyFileTest& t) { QDir(t.temp.path()).mkdir("pyxol.key"); },
         "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // QFile::remove deletes a link rather than its target but cannot delete a directory, so
        // removeRecursively follows for that case.
        QFile::remove(keyFile());
        QDir(keyFile()).removeRecursively();
        c.make(*this);
        const QByteArray before = QByteArray::fromStdString(test::readFile(keyFile()));
        const auto failure = openVault();
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->first, "key_file_refused");
        EXPECT_TRUE(failure->second.contains(c.messagePart)) << failure->second.toStdString();
        EXPECT_TRUE(failure->second.contains(keyFile())) << failure->second.toStdString();
        EXPECT_EQ(QByteArray::fromStdString(test::readFile(keyFile())), before);
        // The refusal must come before anything is written to the vault.
        EXPECT_FALSE(QFileInfo::exists(vaultDir() + "/vault-1.vault"));
    }
}

TEST_F(VaultKeyFileTest, RefusesAFileOfAnotherUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    writeKeyFile("{}", 0600);
    // The mode stays 0600, so only the owner differs. Root could read the file anyway, so the
    // refusal has to come from an ownership check and not from a failed read.
    ASSERT_EQ(::chown(QFile::encodeName(keyFile()).constData(), 65534, 65534), 0);
    const auto failure = openVault();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->first, "key_file_refused");
    EXPECT_TRUE(failure->second.contains("belongs to another user (uid 65534)"))
        << failure->second.toStdString();
}

TEST_F(VaultKeyFileTest, AFileItDidNotWriteIsAnErrorNotAFreshStart) {
    // Mode and owner are acceptable here, so the failure comes from the content, and the code
    // differs from key_file_refused.
    writeKeyFile("pyxol.vault.key.v1=abc\n", 0600);
    const auto failure = openVault();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->first, "key_file_invalid");
    EXPECT_EQ(test::readFile(keyFile()), "pyxol.vault.key.v1=abc\n");
}

TEST_F(VaultKeyFileTest, WithoutTheVariableTheSecretServiceIsUsed) {
    qunsetenv(VaultKeyStore::keyFileVariable);
    EXPECT_EQ(VaultKeyStore::system()->describe(), "Secret Service");
    // An empty value counts as unset. The changing answers also show that system() looks at the
    // variable on every call.
    qputenv(VaultKeyStore::keyFileVariable, "");
    EXPECT_EQ(VaultKeyStore::system()->describe(), "Secret Service");
    qputenv(VaultKeyStore::keyFileVariable, QFile::encodeName(keyFile()));
    EXPECT_EQ(VaultKeyStore::system()->describe(), "key file " + keyFile());
}

}  // namespace
}  // namespace pyxol
