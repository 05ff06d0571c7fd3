// The subscription flows that reach outside, end to end: the real fetcher against the loopback
// HTTPS fixture, the background parse, and the real repositories on a vault in a temporary
// directory.

#include <QFile>
#include <QTemporaryDir>

#include <memory>

#include "app/base/download_failure.h"
#include "app/base/errors.h"
#include "app/data/encrypted_secret_store.h"
#include "app/data/profile_repository.h"
#include "app/data/subscription_repository.h"
#include "app/data/vault_key_store.h"
#include "app/importing/device_identity.h"
#include "app/importing/subscription_fetcher.h"
#include "app/services/subscription_import_service.h"
#include "tests/support/test_support.h"
#include "tools/https_fixture/https_fixture_process.h"

namespace pyxol {
namespace {

using namespace std::chrono_literals;

// Runs import and refresh through a service wired to a real fetcher, a real vault and real
// repositories, then checks what the repositories hold afterwards. A test writes a payload into
// the fixture's static directory, points a subscription at it, runs the service's task to its end
// and reads the result from the snapshot. The HTTPS fixture is shared by the whole suite, while
// the vault, repositories and service are built anew for each test, so saved servers never carry
// over.
class SubscriptionImportServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new fixture::HttpsFixture(test::sourceDir()); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    // The order matters: both repositories take the opened store, the subscription repository also
    // takes the profile repository, and the service takes all but the store by reference. The
    // members are declared in the same order, so destruction runs backwards and nothing outlives
    // what it refers to.
    void SetUp() override {
        ASSERT_TRUE(server->ready());
        ASSERT_TRUE(
            test::runWithin(EncryptedSecretStore::open(temp.path() + "/vault",
                                                       std::make_shared<InMemoryVaultKeyStore>()),
                            10s, &store));
        profiles = std::make_unique<ProfileRepository>(*store);
        subscriptions = std::make_unique<SubscriptionRepository>(*store, *profiles);
        fetcher = std::make_unique<SubscriptionFetcher>(FetcherSettings::subscriptions(), &identity,
                                                        server->policy());
        service = std::make_unique<SubscriptionImportService>(*fetcher, *profiles, *subscriptions);
    }

    void serve(const char* name, const std::string& body) {
        QFile file(server->staticDirectory() + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(body.data(), static_cast<qint64>(body.size()));
    }

    // An exception thrown inside the task comes out of this call, which is what lets the tests
    // catch StateError and DownloadFailure around it.
    template <typename T>
    T run(QCoro::Task<T> task) {
        return test::resultWithin(std::move(task), 60s);
    }

    static inline fixture::HttpsFixture* server = nullptr;
    DeviceIdentity identity{nullptr};
    QTemporaryDir temp;
    std::unique_ptr<EncryptedSecretStore> store;
    std::unique_ptr<ProfileRepository> profiles;
    std::unique_ptr<SubscriptionRepository> subscriptions;
    std::unique_ptr<SubscriptionFetcher> fetcher;
    std::unique_ptr<SubscriptionImportService> service;
};

const std::string kLink =
    "vless://0b7e4c1a-9a5b-4a8e-8c4b-5b3c2d1e0f00@198.51.100.7:443"
    "?security=tls&type=tcp#Static";

TEST_F(SubscriptionImportServiceTest, ImportsRefreshesAndRefusesPartialRefresh) {
    const auto record =
        run(service->importSubscription(QStringLiteral("https://sub.test/sub?n=3"), false));
    EXPECT_EQ(record.title, "Fixture VPN");  // the provider's title header
    // The origin is scheme and host without path or query; the full address, with its n=3, is read
    // back separately through readSource.
    EXPECT_EQ(record.origin, "https://sub.test");
    EXPECT_EQ(record.profileIds.size(), 3u);
    EXPECT_EQ(subscriptions->readSource(record.id), "https://sub.test/sub?n=3");
    EXPECT_EQ(profiles->snapshot().profiles().size(), 3u);

    // The same servers again: identities match, nothing is added.
    const auto refreshed = run(service->refresh(record.id));
    EXPECT_EQ(refreshed.profileIds, record.profileIds);

    // A new address whose payload holds a broken line: a refresh never commits a partial
    // payload, so the saved servers stay.
    serve("partial.txt", kLink + "\nvless://broken\n");
    service->changeSourceUrl(record.id, "https://sub.test/static/partial.txt");
    try {
        run(service->refresh(record.id));
        ADD_FAILURE() << "partial refresh committed";
    } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "Invalid update");
    }
    EXPECT_EQ(profiles->snapshot().profiles().size(), 3u);

    serve("whole.txt", kLink + "\n");
    service->changeSourceUrl(record.id, "https://sub.test/static/whole.txt");
    const auto replaced = run(service->refresh(record.id));
    // A payload that parses completely replaces the old list instead of adding to it, so three
    // servers become one.
    EXPECT_EQ(replaced.profileIds.size(), 1u);
}

TEST_F(SubscriptionImportServiceTest, FailuresCommitNothing) {
    struct Case {
        const char* url;
        const char* code;
    } cases[] = {
        {"http://sub.test/sub", "invalid_https_source"},
        {"https://sub.test/status/503", "http_failure"},
        {"https://sub.test/empty", "unsupported_subscription"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        try {
            run(service->importSubscription(QString::fromUtf8(c.url), true));
            ADD_FAILURE() << "imported";
        } catch (const DownloadFailure& e) {
            EXPECT_EQ(e.code(), c.code);
        }
    }
    EXPECT_TRUE(subscriptions->records().empty());
    EXPECT_TRUE(profiles->snapshot().profiles().empty());
    EXPECT_THROW(service->changeSourceUrl("subscription-none", "https://sub.test/sub"), StateError);
}

}  // namespace
}  // namespace pyxol
