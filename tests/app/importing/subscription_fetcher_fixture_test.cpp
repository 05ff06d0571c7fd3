// The fetcher against a real HTTPS server on loopback (tools/https_fixture). Only the address
// policy is swapped: "sub.test" resolves for real to 127.0.0.1 and the fixture's port, and the
// certificate is checked against the name "sub.test" with the fixture's CA.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "app/base/app_identity.h"
#include "app/importing/device_identity.h"
#include "app/importing/subscription_fetcher.h"
#include "engine/method_channel.h"
#include "tests/support/test_support.h"
#include "tools/https_fixture/https_fixture_process.h"

using namespace pyxol;
using namespace std::chrono_literals;

namespace {

struct Outcome {
    std::string code;  // "ok" or the failure code
    SubscriptionDownload download;
    int status = 0;
    std::optional<std::string> requestId;
    std::optional<std::chrono::seconds> retryAfter;
};

Outcome run(QCoro::Task<SubscriptionDownload> task, std::chrono::milliseconds limit = 60s) {
    Outcome out;
    try {
        out.code = test::runWithin(std::move(task), limit, &out.download) ? "ok" : "timeout";
    } catch (const HttpDownloadFailure& failure) {
        out.code = failure.code();
        out.status = failure.status();
        out.requestId = failure.requestId();
        out.retryAfter = failure.retryAfter();
    } catch (const DownloadFailure& failure) {
        out.code = failure.code();
    }
    return out;
}

int socketCount() {
    // readlink gives "socket:[inode]" for sockets.
    int count = 0;
    QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& name :
         fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        char target[256] = {};
        const QByteArray path = fds.filePath(name).toLocal8Bit();
        ssize_t n = ::readlink(path.constData(), target, sizeof target - 1);
        if (n > 0 && std::string(target, n).rfind("socket:", 0) == 0)
            ++count;
    }
    return count;
}

class FetcherFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(test::runWithin(initializeAppIdentity(), 5s));
        server = new fixture::HttpsFixture(test::sourceDir());
        messenger = new Messenger;
        channel = new MethodChannel(messenger, "pyxol/native");
        channel->setMethodCallHandler([](const MethodCall&, std::shared_ptr<MethodReply> reply) {
            reply->success(EncodableValue(machineIdentity));
        });
        identity = new DeviceIdentity(messenger);
    }
    static void TearDownTestSuite() {
        delete identity;
        delete channel;
        delete messenger;
        delete server;
    }
    void SetUp() override { ASSERT_TRUE(server->ready()) << "fixture server did not start"; }

    static SubscriptionFetcher make(FetcherSettings settings = FetcherSettings::subscriptions(),
                                    DeviceIdentity* id = nullptr) {
        return SubscriptionFetcher(std::move(settings), id ? id : identity, server->policy());
    }

    // Requests the server received since `from`.
    static std::vector<QJsonObject> requestsSince(std::size_t from) {
        auto all = server->requests();
        return {all.begin() + std::min(from, all.size()), all.end()};
    }

    static inline fixture::HttpsFixture* server = nullptr;
    static inline Messenger* messenger = nullptr;
    static inline MethodChannel* channel = nullptr;
    static inline DeviceIdentity* identity = nullptr;
    static inline std::string machineIdentity = "machine-1";
};

TEST_F(FetcherFixture, DownloadsASubscriptionWithItsHeadersAndIdentity) {
    auto fetcher = make();
    const auto before = server->requests().size();
    Outcome out = run(fetcher.fetchSubscription("https://sub.test/sub"));
    ASSERT_EQ(out.code, "ok");
    auto parsed = QJsonDocument::fromJson(QByteArray::fromStdString(out.download.text));
    ASSERT_TRUE(parsed.isArray());
    EXPECT_EQ(parsed.array().size(), 2);
    EXPECT_TRUE(out.download.bytes.isEmpty());
    const auto& metadata = out.download.metadata;
    EXPECT_EQ(metadata.title(), "Fixture VPN");
    EXPECT_EQ(metadata.updateIntervalHours(), 12);
    EXPECT_EQ(metadata.upload(), 10);
    EXPECT_EQ(metadata.download(), 20);
    EXPECT_EQ(metadata.total(), 100);
    EXPECT_EQ(metadata.expire(), 1700000000);
    EXPECT_EQ(metadata.support(), "https://support.example/help");

    auto seen = requestsSince(before);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].value("ua").toString(), QStringLiteral("pyxol/0.1.0 linux"));
    EXPECT_EQ(seen[0].value("acceptEncoding").toString(), QStringLiteral("gzip"));
    EXPECT_EQ(seen[0].value("host").toString(), QStringLiteral("sub.test"));
    EXPECT_EQ(seen[0].value("hwid").toString().toStdString(),
              *DeviceIdentity::derive(machineIdentity));

    // A header sent twice is left out; the others stay.
    out = run(fetcher.fetch("https://sub.test/duplicate-header"));
    ASSERT_EQ(out.code, "ok");
    EXPECT_EQ(out.download.metadata.title(), std::nullopt);
    EXPECT_TRUE(out.download.metadata.support().has_value());
}

TEST_F(FetcherFixture, ABodyMetadataLineBehindAByteOrderMarkIsRead) {
    {
        QFile file(server->staticDirectory() + QStringLiteral("/bom.txt"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(
            "\xEF\xBB\xBF#profile-title: My VPN\n"
            "vless://b831381d-6324-4d53-ad4f-8cda48b30811@nl.example:443?type=ws&security=tls\n");
    }
    auto fetcher = make();
    Outcome out = run(fetcher.fetchSubscription("https://sub.test/static/bom.txt"));
    ASSERT_EQ(out.code, "ok");
    EXPECT_EQ(out.download.metadata.title(), "My VPN");
}

TEST_F(FetcherFixture, HeadersComeFromTheHeadOnlyNeverFromTrailers) {
    auto fetcher = make();
    Outcome out = run(fetcher.fetch("https://sub.test/trailers"));
    ASSERT_EQ(out.code, "ok");
    EXPECT_EQ(out.download.metadata.title(), std::nullopt);
    EXPECT_EQ(out.download.metadata.support(), "https://support.example/help");
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(out.download.text)).array().size(),
              1);
}

TEST_F(FetcherFixture, ANameThatDoesNotExistHasNoPublicAddress) {
    // ".invalid" never resolves: the resolver answers "no such name", which is a verdict about
    // the host, not a network problem.
    auto policy = std::make_shared<AddressPolicy>(*server->policy());
    policy->connectTo["gone.test"] = {"no-such-host.invalid", server->port()};
    SubscriptionFetcher fetcher(FetcherSettings::subscriptions(), identity, policy);
    EXPECT_EQ(run(fetcher.fetch("https://gone.test/sub")).code, "non_public_address");
}

TEST_F(FetcherFixture, EveryAddressOfANameMustBeAllowed) {
    // One name with several addresses: a single one outside the rule refuses the host wherever
    // it stands in the answer, before any connection is made. The fixture's 127.0.0.1 stands in
    // for a public address, so that nothing here could ever leave the machine.
    struct Case {
        const char* name;
        std::vector<std::string> addresses;
        const char* code;
    };
    const Case cases[] = {
        {"allowed only", {"127.0.0.1"}, "ok"},
        {"allowed, then private", {"127.0.0.1", "10.0.0.7"}, "non_public_address"},
        {"private, then allowed", {"192.168.1.9", "127.0.0.1"}, "non_public_address"},
        {"allowed, then unique local", {"127.0.0.1", "fd00::1"}, "non_public_address"},
        {"allowed, then other loopback", {"127.0.0.1", "::1"}, "non_public_address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto policy = std::make_shared<AddressPolicy>(*server->policy());
        policy->connectTo["sub.test"] = {"mixed.test", server->port()};
        policy->knownAddresses["mixed.test"] = c.addresses;
        SubscriptionFetcher fetcher(FetcherSettings::subscriptions(), identity, policy);
        const auto before = server->requests().size();
        EXPECT_EQ(run(fetcher.fetch("https://sub.test/sub")).code, c.code);
        EXPECT_EQ(requestsSince(before).empty(), std::string(c.code) != "ok");
    }
}

TEST_F(FetcherFixture, BinaryDownloadsAndPosts) {
    auto fetcher = make();
    const auto before = server->requests().size();
    Outcome out = run(fetcher.fetchAsset("https://sub.test/asset"));
    ASSERT_EQ(out.code, "ok");
    EXPECT_EQ(out.download.bytes.size(), 1024);
    EXPECT_EQ(static_cast<unsigned char>(out.download.bytes[255]), 255);
    EXPECT_EQ(out.download.mimeType, QStringLiteral("image/png"));
    EXPECT_TRUE(out.download.text.empty());
    EXPECT_EQ(out.download.metadata.json().size(), 0u);

    out = run(fetcher.postJson("https://sub.test/post", {{"providerId", "p1"}, {"n", 2}}));
    ASSERT_EQ(out.code, "ok");
    auto answer = QJsonDocument::fromJson(QByteArray::fromStdString(out.download.text)).object();
    EXPECT_EQ(answer.value("received").toObject().value("providerId").toString(),
              QStringLiteral("p1"));
    EXPECT_EQ(answer.value("contentType").toString(),
              QStringLiteral("application/json; charset=utf-8"));

    // Neither binary downloads nor posts carry the hardware id.
    for (const auto& request : requestsSince(before)) {
        EXPECT_TRUE(request.value("hwid").isNull())
            << request.value("path").toString().toStdString();
    }
}

TEST_F(FetcherFixture, RedirectsAreCheckedHopByHop) {
    struct Case {
        const char* name;
        FetcherSettings settings;
        bool asset;
        const char* url;
        const char* code;
    };
    const Case cases[] = {
        {"three hops", FetcherSettings::subscriptions(), false, "https://sub.test/chain/3", "ok"},
        {"four hops", FetcherSettings::subscriptions(), false, "https://sub.test/chain/4",
         "redirect_limit"},
        {"no redirects allowed", FetcherSettings::providerService(), false,
         "https://sub.test/chain/1", "redirect_limit"},
        {"other host", FetcherSettings::subscriptions(), false, "https://sub.test/cross",
         "cross_origin_redirect"},
        {"other host, asset", FetcherSettings::subscriptions(), true,
         "https://sub.test/asset-cross", "cross_origin_redirect"},
        {"other host, geodata", FetcherSettings::geodata(), true, "https://sub.test/asset-cross",
         "ok"},
        {"geodata text stays on its origin", FetcherSettings::geodata(), false,
         "https://sub.test/cross", "cross_origin_redirect"},
        {"to plain http", FetcherSettings::subscriptions(), false, "https://sub.test/to-http",
         "invalid_https_source"},
        {"no location", FetcherSettings::subscriptions(), false, "https://sub.test/no-location",
         "missing_redirect"},
        {"empty location", FetcherSettings::subscriptions(), false,
         "https://sub.test/empty-location", "missing_redirect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fetcher = make(c.settings);
        Outcome out = run(c.asset ? fetcher.fetchAsset(c.url) : fetcher.fetch(c.url));
        EXPECT_EQ(out.code, c.code);
    }
    auto fetcher = make();
    const auto before = server->requests().size();
    EXPECT_EQ(run(fetcher.postJson("https://sub.test/post-redirect", {{"a", 1}})).code,
              "post_redirect_forbidden");
    EXPECT_EQ(requestsSince(before).size(), 1u);  // the POST was not repeated elsewhere
}

TEST_F(FetcherFixture, BodyLimitsAndEncodings) {
    // A 300 KB file for the provider-service limit of 262,144 bytes.
    {
        QFile file(server->staticDirectory() + QStringLiteral("/big.txt"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(300'000, 'a'));
    }
    struct Case {
        const char* name;
        FetcherSettings settings;
        const char* url;
        const char* code;
    };
    const Case cases[] = {
        {"gzip body", FetcherSettings::subscriptions(), "https://sub.test/gzip", "ok"},
        {"gzip bomb", FetcherSettings::subscriptions(), "https://sub.test/bomb", "decoded_limit"},
        {"endless body", FetcherSettings::subscriptions(), "https://sub.test/endless",
         "response_limit"},
        {"announced too large", FetcherSettings::subscriptions(),
         "https://sub.test/announced-large", "response_limit"},
        {"over a small limit", FetcherSettings::providerService(),
         "https://sub.test/static/big.txt", "response_limit"},
        {"brotli", FetcherSettings::subscriptions(), "https://sub.test/brotli",
         "unsupported_encoding"},
        {"invalid UTF-8", FetcherSettings::subscriptions(), "https://sub.test/bad-utf8",
         "malformed_response"},
        {"corrupt gzip", FetcherSettings::subscriptions(), "https://sub.test/gzip-corrupt",
         "malformed_response"},
        {"body shorter than announced", FetcherSettings::subscriptions(),
         "https://sub.test/wrong-length", "network_failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fetcher = make(c.settings);
        Outcome out = run(fetcher.fetch(c.url));
        EXPECT_EQ(out.code, c.code);
        if (out.code == "ok") {
            auto parsed = QJsonDocument::fromJson(QByteArray::fromStdString(out.download.text));
            EXPECT_EQ(parsed.array().size(), 3);
            EXPECT_EQ(out.download.metadata.title(), "Fixture VPN");
        }
    }
}

TEST_F(FetcherFixture, HttpFailuresCarryStatusRequestIdAndClampedRetryAfter) {
    struct Case {
        const char* url;
        int status;
        std::optional<std::string> requestId;
        std::optional<int> retryAfter;
    };
    const Case cases[] = {
        {"https://sub.test/status/429?retry-after=0&request-id=abc_DEF-1", 429, "abc_DEF-1", 1},
        {"https://sub.test/status/429?retry-after=7200", 429, std::nullopt, 3600},
        {"https://sub.test/status/429?retry-after=120", 429, std::nullopt, 120},
        {"https://sub.test/status/503?retry-after=soon&request-id=bad%20id", 503, std::nullopt,
         std::nullopt},
        {"https://sub.test/status/404?request-id=r1", 404, "r1", std::nullopt},
        {"https://sub.test/status/204", 204, std::nullopt, std::nullopt},
        // The status answers before anything of the body is decoded.
        {"https://sub.test/status-gzip/403", 403, "gz", std::nullopt},
        {"https://sub.test/status-gzip/404", 404, "gz", std::nullopt},
    };
    auto fetcher = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Outcome out = run(fetcher.fetch(c.url));
        EXPECT_EQ(out.code, "http_failure");
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.requestId, c.requestId);
        if (c.retryAfter) {
            EXPECT_EQ(out.retryAfter, std::chrono::seconds(*c.retryAfter));
        } else {
            EXPECT_EQ(out.retryAfter, std::nullopt);
        }
    }
}

TEST_F(FetcherFixture, SubscriptionsRetryOnceWithTheCompatibleAgent) {
    struct Case {
        const char* url;
        const char* code;
        int requests;
    };
    const Case cases[] = {
        {"https://sub.test/compat", "ok", 2},          // 403, then served
        {"https://sub.test/compat-content", "ok", 2},  // nothing usable, then served
        {"https://sub.test/empty", "unsupported_subscription", 2},
        {"https://sub.test/status/404", "http_failure", 1},  // not retried
        {"https://sub.test/status/403", "unsupported_subscription", 2},
        {"https://sub.test/status-gzip/403", "unsupported_subscription", 2},
        {"https://sub.test/sub", "ok", 1},
    };
    auto fetcher = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto before = server->requests().size();
        EXPECT_EQ(run(fetcher.fetchSubscription(c.url)).code, c.code);
        auto seen = requestsSince(before);
        ASSERT_EQ(static_cast<int>(seen.size()), c.requests);
        EXPECT_EQ(seen[0].value("ua").toString(), QStringLiteral("pyxol/0.1.0 linux"));
        if (c.requests == 2) {
            EXPECT_EQ(seen[1].value("ua").toString(), QStringLiteral("Happ/Pyxol 0.1.0"));
            EXPECT_FALSE(seen[1].value("hwid").isNull());
        }
    }
}

TEST_F(FetcherFixture, OverlongMachineIdentitySendsNoHardwareId) {
    Messenger localMessenger;
    MethodChannel host(&localMessenger, "pyxol/native");
    host.setMethodCallHandler([](const MethodCall&, std::shared_ptr<MethodReply> reply) {
        reply->success(EncodableValue(std::string(1025, 'x')));
    });
    DeviceIdentity overlong(&localMessenger);
    auto fetcher = make(FetcherSettings::subscriptions(), &overlong);
    Outcome out = run(fetcher.fetch("https://sub.test/echo"));
    ASSERT_EQ(out.code, "ok");
    auto echo = QJsonDocument::fromJson(QByteArray::fromStdString(out.download.text)).object();
    EXPECT_TRUE(echo.value("hwid").isNull());
    EXPECT_EQ(echo.value("ua").toString(), QStringLiteral("pyxol/0.1.0 linux"));
}

TEST_F(FetcherFixture, CancelDuringTheHandshakeClosesTheSocketAtOnce) {
    auto fetcher = make();
    const int socketsBefore = socketCount();
    FetchCancellation cancellation;
    std::string code;
    // The stall port accepts the connection and never answers the TLS hello.
    auto wrapper = [&]() -> QCoro::Task<void> {
        try {
            auto task = fetcher.fetch(QStringLiteral("https://stall.test/sub"), cancellation);
            co_await std::move(task);
            code = "ok";
        } catch (const DownloadFailure& failure) {
            code = failure.code();
        }
    };
    auto started = wrapper();
    ASSERT_TRUE(test::waitUntil([&] { return socketCount() > socketsBefore; }, 5s));
    test::spinFor(200ms);
    EXPECT_TRUE(code.empty());
    QElapsedTimer timer;
    timer.start();
    cancellation.cancel();
    ASSERT_TRUE(test::waitUntil([&] { return !code.empty(); }, 5s));
    EXPECT_EQ(code, "cancelled");
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_EQ(socketCount(), socketsBefore);
}

TEST_F(FetcherFixture, OneDeadlineCoversTheWholeExchange) {
    FetcherSettings quick;
    quick.deadline = 700ms;
    auto fetcher = make(quick);
    const int socketsBefore = socketCount();
    for (const char* url : {"https://stall.test/sub", "https://sub.test/slow"}) {
        SCOPED_TRACE(url);
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(run(fetcher.fetch(url)).code, "deadline");
        EXPECT_LT(timer.elapsed(), 5000);
    }
    EXPECT_EQ(socketCount(), socketsBefore);
}

TEST_F(FetcherFixture, TheDeadlineIsSpentAcrossRedirectHops) {
    // Three hops of 0.6 s each: every one fits in 1.5 s, the chain does not.
    FetcherSettings quick;
    quick.deadline = 1500ms;
    auto fetcher = make(quick);
    EXPECT_EQ(run(fetcher.fetch("https://sub.test/slow-chain/2")).code, "deadline");
    EXPECT_EQ(run(fetcher.fetch("https://sub.test/slow-chain/0")).code, "ok");
}

TEST_F(FetcherFixture, ACrossOriginGeodataRedirectIsCheckedAtItsNewHost) {
    // The one place a redirect may change host: the new host's addresses are checked again, and
    // one that resolves to a private address ends the download before a connection is made.
    auto policy = std::make_shared<AddressPolicy>(*server->policy());
    policy->connectTo["other.test"] = {"10.0.0.5", server->port()};
    SubscriptionFetcher fetcher(FetcherSettings::geodata(), identity, policy);
    EXPECT_EQ(run(fetcher.fetchAsset("https://sub.test/asset-cross")).code, "non_public_address");
    SubscriptionFetcher allowed(FetcherSettings::geodata(), identity, server->policy());
    EXPECT_EQ(run(allowed.fetchAsset("https://sub.test/asset-cross")).code, "ok");
}

TEST_F(FetcherFixture, ProviderReservesTakeOverWithThePathAndQuery) {
    auto policy = std::make_shared<AddressPolicy>(*server->policy());
    // Nothing listens on port 1: the primary origin refuses connections.
    policy->connectTo["down.test"] = {"127.0.0.1", 1};
    SubscriptionFetcher fetcher(FetcherSettings::subscriptions(), identity, policy);
    nlohmann::json provider = {{"reserveOrigins",
                                {{"src-1",
                                  {42, "not a url", "https://sub.test/path", "https://down.test",
                                   "https://sub.test", "https://other.test"}},
                                 {"src-2", {"https://down.test"}}}}};
    const auto before = server->requests().size();
    Outcome out = run(fetchWithProviderReserves(fetcher, "https://down.test/sub?n=1", provider,
                                                QStringLiteral("src-1")));
    ASSERT_EQ(out.code, "ok");
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(out.download.text)).array().size(),
              1);
    auto seen = requestsSince(before);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].value("path").toString(), QStringLiteral("/sub?n=1"));

    // All reserves failing passes the first failure on; no reserves for the source likewise.
    EXPECT_EQ(run(fetchWithProviderReserves(fetcher, "https://down.test/sub", provider,
                                            QStringLiteral("src-2")))
                  .code,
              "network_failure");
    EXPECT_EQ(run(fetchWithProviderReserves(fetcher, "https://sub.test/status/404", provider,
                                            std::nullopt))
                  .status,
              404);
}

}  // namespace
