// URL and address rules, the device identity, and refusals that happen before any connection.
// Nothing here sends a packet: every request in this file is refused before connecting.

#include <QString>
#include <QTimer>

#include <memory>
#include <optional>
#include <string>

#include "app/base/app_identity.h"
#include "app/importing/address_policy.h"
#include "app/importing/device_identity.h"
#include "app/base/https_url.h"
#include "app/importing/subscription_fetcher.h"
#include "engine/method_channel.h"
#include "tests/support/test_support.h"

using namespace pyxol;
using namespace std::chrono_literals;

namespace {

std::string outcome(QCoro::Task<SubscriptionDownload> task) {
    try {
        SubscriptionDownload download;
        if (!test::runWithin(std::move(task), 20s, &download))
            return "timeout";
        return "ok";
    } catch (const DownloadFailure& failure) {
        return failure.code();
    }
}

TEST(SubscriptionFetcherRules, AcceptsOnlyHttpsSourcesOnPort443) {
    struct Case {
        const char* url;
        const char* origin;  // null: refused with "invalid_https_source"
    };
    const Case cases[] = {
        {"https://sub.example.com/api/v1/sub?token=abc", "https://sub.example.com"},
        {"https://Sub.Example.COM:443/x", "https://sub.example.com"},
        {"HTTPS://sub.example.com", "https://sub.example.com"},
        {"https://203.0.113.9/s", "https://203.0.113.9"},
        {"https://[2001:4860::1]/s", "https://[2001:4860::1]"},
        {"http://sub.example.com/", nullptr},
        {"ftp://sub.example.com/", nullptr},
        {"https://user@sub.example.com/", nullptr},
        {"https://user:pass@sub.example.com/", nullptr},
        {"https://@sub.example.com/", nullptr},
        {"https://sub.example.com/#fragment", nullptr},
        {"https://sub.example.com/#", nullptr},
        {"https://sub.example.com:8443/", nullptr},
        {"https://sub.example.com:80/", nullptr},
        {"https:///path", nullptr},
        {"https://sub_domain.example.com/", nullptr},
        {"https://пример.рф/", nullptr},
        {"https://ex%61mple.com/", nullptr},
        {"https://exa mple.com/", nullptr},
        {" https://sub.example.com/", nullptr},
        {"sub.example.com/path", nullptr},
        {"", nullptr},
        // One slash: the host must not be taken from a later "://" in the query.
        {"https:/ex%61mple.com/x?n=https://ok.com", nullptr},
        {"https:/sub.example.com/", nullptr},
        {"https:sub.example.com/", nullptr},
        {"https:\\\\sub.example.com/", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const QString url = QString::fromUtf8(c.url);
        if (c.origin) {
            EXPECT_NO_THROW(SubscriptionFetcher::validateUri(url));
            EXPECT_EQ(SubscriptionFetcher::canonicalOrigin(url), QString::fromUtf8(c.origin));
        } else {
            try {
                SubscriptionFetcher::validateUri(url);
                ADD_FAILURE() << "accepted";
            } catch (const DownloadFailure& failure) {
                EXPECT_EQ(failure.code(), "invalid_https_source");
                EXPECT_STREQ(failure.what(), "DownloadFailure(invalid_https_source)");
            }
            EXPECT_THROW(SubscriptionFetcher::canonicalOrigin(url), DownloadFailure);
        }
    }
}

TEST(SubscriptionFetcherRules, AUrlThatIsNotUtf8IsRefused) {
    // Such a URL would be stored as a vault secret that the next start cannot read.
    EXPECT_FALSE(parseHttpsUrl("https://example.com/\xff"));
    EXPECT_FALSE(parseHttpsUrl("https://example.com/?t=\xc0\x80"));
    EXPECT_TRUE(parseHttpsUrl("https://example.com/\xd0\xb6"));
}

TEST(SubscriptionFetcherRules, PublicAddresses) {
    struct Case {
        const char* address;
        bool isPublic;
    };
    const Case cases[] = {
        {"8.8.8.8", true},
        {"100.128.0.1", true},
        {"100.63.255.255", true},
        {"172.32.0.1", true},
        {"198.20.0.1", true},
        {"223.255.255.255", true},
        {"0.1.2.3", false},
        {"10.0.0.5", false},
        {"100.64.0.1", false},
        {"100.100.1.1", false},
        {"100.127.255.255", false},
        {"127.0.0.1", false},
        {"169.254.10.1", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"192.0.0.8", false},
        {"192.0.2.1", false},
        {"192.88.99.1", false},
        {"192.168.1.1", false},
        {"198.18.0.1", false},
        {"198.19.255.255", false},
        {"198.51.100.7", false},
        {"203.0.113.9", false},
        {"224.0.0.1", false},
        {"240.0.0.1", false},
        {"255.255.255.255", false},
        {"2606:4700::1111", true},
        {"2001:4860:4860::8888", true},
        {"3fff:1000::1", true},
        {"2a00:1450::1", true},
        {"::1", false},
        {"::", false},
        {"fe80::1", false},
        {"fc00::1", false},
        {"ff02::1", false},
        {"::ffff:8.8.8.8", false},
        {"2001:db8::1", false},
        {"2001:0:abcd::1", false},
        {"2001:ff::1", false},
        {"2001:2::1", false},
        {"2002:c000:204::1", false},
        {"3fff::1", false},
        {"3fff:fff::1", false},
        {"4000::1", false},
        {"[2606:4700::1111]", true},
        {"not an address", false},
        {"", false},
        {"10.1", false},
        {"8.8.8.8.8", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SubscriptionFetcher::isPublic(QString::fromUtf8(c.address)), c.isPublic)
            << c.address;
    }
}

TEST(SubscriptionFetcherRules, RefusesNonPublicAddressesBeforeConnecting) {
    // The host is redirected to the address under test, but the public-address rule is the
    // production one: the request must stop before a socket is opened.
    for (const char* address : {"10.0.0.5", "100.100.1.1", "::1", "127.0.0.1", "192.168.0.1"}) {
        SCOPED_TRACE(address);
        auto policy = std::make_shared<AddressPolicy>();
        policy->connectTo["sub.test"] = {address, 443};
        SubscriptionFetcher fetcher(FetcherSettings::subscriptions(), nullptr, policy);
        EXPECT_EQ(outcome(fetcher.fetch("https://sub.test/sub", {}, false)), "non_public_address");
    }
    // Real resolution of a name that only has loopback addresses, and an address literal.
    SubscriptionFetcher fetcher;
    EXPECT_EQ(outcome(fetcher.fetch("https://localhost/sub", {}, false)), "non_public_address");
    EXPECT_EQ(outcome(fetcher.fetchAsset("https://[::1]/x")), "non_public_address");
    EXPECT_EQ(outcome(fetcher.fetch("http://localhost/sub")), "invalid_https_source");
}

TEST(SubscriptionFetcherRules, RequestLimitAndCancellationBeforeStart) {
    SubscriptionFetcher fetcher(FetcherSettings::providerService());
    nlohmann::json big = {{"report", std::string(262'144, 'x')}};
    EXPECT_EQ(outcome(fetcher.postJson("https://provider.example/v1/public/x", big)),
              "request_limit");
    FetchCancellation cancellation;
    cancellation.cancel();
    EXPECT_EQ(outcome(fetcher.fetch("https://provider.example/", cancellation)), "cancelled");
    EXPECT_EQ(outcome(fetcher.fetchSubscription("https://provider.example/", cancellation)),
              "cancelled");
}

TEST(SubscriptionFetcherRules, EveryFailureOfAPostIsADownloadFailure) {
    SubscriptionFetcher fetcher(FetcherSettings::providerService());
    nlohmann::json notText = {{"report", "\xff\xfe"}};
    EXPECT_EQ(outcome(fetcher.postJson("https://provider.example/v1/public/x", notText)),
              "malformed_response");
}

TEST(SubscriptionFetcherRules, InstancesOfTheApplication) {
    struct Case {
        FetcherSettings settings;
        std::size_t raw, decoded;
        int redirects;
        std::chrono::milliseconds deadline;
        bool crossOrigin;
    };
    const Case cases[] = {
        {FetcherSettings::subscriptions(), 10'000'000, 50'000'000, 3, 30s, false},
        {SubscriptionFetcher().settings(), 10'000'000, 50'000'000, 3, 30s, false},
        {FetcherSettings::providerService(), 262'144, 262'144, 0, 30s, false},
        {FetcherSettings::updateService(), 65'536, 65'536, 0, 30s, false},
        {FetcherSettings::subscriptionLogos(), 24'576, 24'576, 3, 10s, false},
        {FetcherSettings::geodata(), 33'554'432, 33'554'432, 3, 120s, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.settings.maxResponseBytes, c.raw);
        EXPECT_EQ(c.settings.maxDecodedBytes, c.decoded);
        EXPECT_EQ(c.settings.maxRedirects, c.redirects);
        EXPECT_EQ(c.settings.deadline, c.deadline);
        EXPECT_EQ(c.settings.allowCrossOriginAssetRedirects, c.crossOrigin);
    }
}

// ---------------------------------------------------------------------------------------------
// Device identity

struct Host {
    Messenger messenger;
    MethodChannel channel{&messenger, "pyxol/native"};
    int calls = 0;
    std::function<void(std::shared_ptr<MethodReply>)> answer;

    Host() {
        channel.setMethodCallHandler(
            [this](const MethodCall& call, std::shared_ptr<MethodReply> reply) {
                if (call.method != "deviceIdentity")
                    return;
                ++calls;
                answer(std::move(reply));
            });
    }
};

std::optional<std::string> hwidOf(DeviceIdentity& identity) {
    std::optional<std::string> id;
    EXPECT_TRUE(test::runWithin(identity.hwid(), 10s, &id));
    return id;
}

TEST(DeviceIdentity, DerivesAFixedDigestOfTheTrimmedMachineIdentity) {
    ASSERT_TRUE(test::runWithin(initializeAppIdentity(), 5s));
    Host host;
    host.answer = [](auto reply) {
        reply->success(EncodableValue("  4c4c4544-0042-3510-8052-b4c04f4e4b32\n"));
    };
    DeviceIdentity identity(&host.messenger);
    // Providers see this value; it must never change for the same machine.
    EXPECT_EQ(hwidOf(identity), "4694d23db5408287c0c16c7f846947df4e044f323b89ef4dcc0d656292dfd9dd");
    // Cached: the host is not asked again, even when it would answer differently.
    host.answer = [](auto reply) { reply->success(EncodableValue("other")); };
    EXPECT_EQ(hwidOf(identity), "4694d23db5408287c0c16c7f846947df4e044f323b89ef4dcc0d656292dfd9dd");
    EXPECT_EQ(host.calls, 1);
}

TEST(DeviceIdentity, UnusableAnswersGiveNoneAndAreAskedAgain) {
    struct Case {
        const char* name;
        std::function<void(std::shared_ptr<MethodReply>)> answer;
    };
    std::shared_ptr<MethodReply> held;
    const Case cases[] = {
        {"blank", [](auto r) { r->success(EncodableValue("  \t ")); }},
        {"too long", [](auto r) { r->success(EncodableValue(std::string(1025, 'a'))); }},
        {"not text", [](auto r) { r->success(EncodableValue(42)); }},
        {"error", [](auto r) { r->error("device_identity_unavailable", "unavailable"); }},
        {"never answers", [&](auto r) { held = r; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        host.answer = c.answer;
        DeviceIdentity identity(&host.messenger, 200ms);
        EXPECT_EQ(hwidOf(identity), std::nullopt);
        // A failure is not remembered: the next request asks again and gets the id.
        host.answer = [](auto reply) { reply->success(EncodableValue(std::string(1024, 'b'))); };
        EXPECT_TRUE(hwidOf(identity).has_value());
        EXPECT_EQ(host.calls, 2);
        held.reset();
    }
    DeviceIdentity noHost(nullptr);
    EXPECT_EQ(hwidOf(noHost), std::nullopt);
    Messenger empty;  // a messenger without a "pyxol/native" handler
    DeviceIdentity unanswered(&empty);
    EXPECT_EQ(hwidOf(unanswered), std::nullopt);
}

TEST(DeviceIdentity, ACancelEndsTheWaitForTheHostAtOnce) {
    Host host;
    std::shared_ptr<MethodReply> held;
    host.answer = [&](auto reply) { held = reply; };  // the host never answers
    // Far longer than the test waits: only the cancel can end this request in time.
    DeviceIdentity identity(&host.messenger, 600s);
    SubscriptionFetcher fetcher(FetcherSettings::subscriptions(), &identity);
    FetchCancellation cancellation;
    QTimer::singleShot(100ms, [cancellation]() mutable { cancellation.cancel(); });
    EXPECT_EQ(outcome(fetcher.fetch("https://provider.example/sub", cancellation)), "cancelled");
    EXPECT_EQ(host.calls, 1);
}

}  // namespace
