#include "app/base/errors.h"
#include "app/data/encrypted_secret_store.h"
#include "app/data/vault_key_store.h"
#include "tests/support/test_support.h"

#include <QTemporaryDir>
#include <QUuid>

namespace pyxol {
namespace {

using namespace std::chrono_literals;

// The vault key in the real Secret Service (gnome-keyring under dbus-run-session in
// scripts/test). Each run uses its own service name and removes its entry afterwards, so runs
// never see each other's keys.
class VaultKeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
            GTEST_SKIP() << "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS unset); run under "
                            "dbus-run-session with an unlocked gnome-keyring, as scripts/test does";
        }
        keys = std::make_shared<KeychainVaultKeyStore>(
            "pyxol-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces));
    }
    void TearDown() override {
        if (keys)
            test::runWithin(keys->remove(EncryptedSecretStore::keyEntryName), 20s);
    }

    std::optional<QString> readEntry() {
        std::optional<QString> entry;
        test::runWithin(keys->read(EncryptedSecretStore::keyEntryName), 20s, &entry);
        return entry;
    }

    std::shared_ptr<KeychainVaultKeyStore> keys;
    QTemporaryDir temp;
};

TEST_F(VaultKeychainTest, KeyIsCreatedInTheSecretServiceAndOpensTheVaultAgain) {
    EXPECT_EQ(readEntry(), std::nullopt);  // "not found" is an answer, not a failure

    const QString dir = temp.path() + "/vault";
    std::unique_ptr<EncryptedSecretStore> store;
    ASSERT_TRUE(test::runWithin(EncryptedSecretStore::open(dir, keys), 20s, &store));
    store->publish({{"secret-1", "document"}}, {}, nlohmann::json{{"schema", 1}});
    store.reset();

    const auto entry = readEntry();
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(QByteArray::fromBase64(entry->toLatin1()).size(), 32);

    ASSERT_TRUE(test::runWithin(EncryptedSecretStore::open(dir, keys), 20s, &store));
    EXPECT_EQ(store->read("secret-1"), QString("document"));
    store.reset();

    // Without the key the frames cannot be read, and the vault says so instead of starting over.
    test::runWithin(keys->remove(EncryptedSecretStore::keyEntryName), 20s);
    try {
        test::runWithin(EncryptedSecretStore::open(dir, keys), 20s, &store);
        ADD_FAILURE() << "open succeeded without the key";
    } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "Vault key unavailable; recovery required");
    }
}

}  // namespace
}  // namespace pyxol
