// The provider service client and coordinator against the loopback HTTPS fixture acting as the
// provider service ("sub.test"), with subscriptions in a real vault.

#include <QDateTime>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <deque>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/errors.h"
#include "app/base/subscription_metadata.h"
#include "app/data/encrypted_secret_store.h"
#include "app/data/profile_repository.h"
#include "app/data/subscription_repository.h"
#include "app/importing/import_parser.h"
#include "app/services/diagnostics_upload_preview.h"
#include "app/services/provider_coordinator.h"
#include "tests/support/test_support.h"
#include "tests/support/vault_support.h"
#include "tools/https_fixture/https_fixture_process.h"

namespace pyxol {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Kind = ProviderHostConfirmation::Kind;

// The path and the query carry the user's access, so a move may replace the origin and nothing
// else.
const std::string kUrl = "https://other.test/sub/abc?token=secret-1";

// The origins list stays the same for every caller and contains the origin of kUrl. Tests vary
// just the current origin and the revision, which is how the service announces a move.
Json source(const char* origin, const char* revision) {
    return {{"providerId", "prov-1"},
            {"sourceId", "src-1"},
            {"origin", origin},
            {"origins", {"https://other.test", "https://new.test", "https://reserve.test"}},
            {"revision", revision}};
}

// A negative offset gives a time in the past. The text is in UTC with whole seconds.
QString iso(qint64 secondsFromNow) {
    return QDateTime::currentDateTimeUtc().addSecs(secondsFromNow).toString(Qt::ISODate);
}

// Shares one HTTPS server between the tests, while each test gets its own vault and key store. A
// reply is a file in the server's static directory, named after the request path with underscores
// for slashes; a sibling ending in .status or .headers changes the status code or adds headers.
// These files outlive a test, so SetUp writes the default replies again. Tests drive the
// coordinator through refresh and then look at its state, the stored record and the requests the
// server saw.
class ProviderFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new fixture::HttpsFixture(test::sourceDir()); }
    static void TearDownTestSuite() { delete server; }

    void SetUp() override {
        ASSERT_TRUE(server->ready());
        open();
        ImportPreview preview = ImportParser::parse(
            R"([{"outbounds":[{"protocol":"vless","tag":"proxy","settings":{"vnext":[{"address":"198.51.100.1","port":443}]}}]}])");
        // The metadata comes from empty input, so the new subscription is not bound to any
        // provider. The binding test starts from that state.
        id = subscriptions
                 ->importSource(profiles->snapshot().version,
                                SubscriptionMetadata::extract("", {}).metadata, false, preview,
                                kUrl, "Fixture")
                 .id;
        // The first reply is the list in which the coordinator finds a match by origin, the second
        // is the status of one source. Both agree on origin and revision, so by default nothing
        // asks for a move.
        serve("api_v1_public_provider-sources",
              Json{{"sources", {source("https://other.test", "5")}}});
        serve("api_v1_public_provider-sources_src-1", status(source("https://other.test", "5")));
        // An error status left by an earlier test that stopped halfway would otherwise turn the
        // default reply into a failure.
        unlink("api_v1_public_provider-sources_src-1.status");
    }

    // Also used in the middle of a test to start again from what was stored. The objects go in
    // reverse order of dependency, because the coordinator is built on the repositories and these
    // on the store. On the first call all pointers are null and the resets do nothing. The
    // directory and the keys stay, so the same vault can be opened again.
    void open() {
        coordinator.reset();
        subscriptions.reset();
        profiles.reset();
        // The old store is disposed of before the same directory is opened again below.
        if (store)
            store->dispose();
        store.reset();
        ASSERT_TRUE(
            test::runWithin(EncryptedSecretStore::open(temp.path() + "/vault", keys), 20s, &store));
        profiles = std::make_unique<ProfileRepository>(*store);
        subscriptions = std::make_unique<SubscriptionRepository>(*store, *profiles);
        coordinator = std::make_unique<ProviderCoordinator>(
            *store, *subscriptions,
            std::make_unique<ProviderApiClient>("https://sub.test", server->policy()));
    }

    // A complete status document with branding, experience and announcements. Callers vary the
    // source part and the announcements; the rest is what the tests compare with, such as the
    // display name and the outage in the first location.
    static Json status(Json src, Json announcements = Json::array()) {
        return {
            {"source", std::move(src)},
            {"branding", {{"displayName", "Fixture VPN"}, {"logoUrl", "https://sub.test/l.png"}}},
            {"experience",
             {{"tagline", "Fast"},
              {"status",
               {{"state", "degraded"},
                {"locations", {{{"name", "Amsterdam"}, {"state", "outage"}}}}}},
              {"plans", {{{"name", "Month"}, {"price", "5"}, {"url", "https://sub.test/buy"}}}},
              {"presets", {{{"id", "fast"}, {"name", "Fast"}, {"profile", {{"Name", "Fast"}}}}}}}},
            {"announcements", std::move(announcements)}};
    }

    static void serve(const QString& name, const Json& document) {
        serveText(name, QByteArray::fromStdString(document.dump()));
    }
    // Closing the file on return flushes it, so the next request sees the new bytes. Truncating
    // matters when a shorter document replaces a longer one.
    static void serveText(const QString& name, const QByteArray& bytes) {
        QFile f(server->staticDirectory() + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    // The result is ignored on purpose of the callers: removing a file that does not exist is
    // fine, which lets SetUp call this every time.
    static void unlink(const QString& name) {
        QFile::remove(server->staticDirectory() + "/" + name);
    }

    // Reads the repository on each call, so a check after a refresh sees the new values. An
    // unknown id gives a default-constructed record instead of an error.
    SubscriptionRecord record() {
        for (auto& r : subscriptions->records()) {
            if (r.id == id)
                return r;
        }
        return {};
    }

    // Without a confirm callback this stands for a timer pass, which has nobody to ask. Once a
    // subscription is bound, such a pass still fetches its status.
    ProviderState refresh(bool announcements, ProviderConfirm confirm = {}) {
        return test::resultWithin(coordinator->refresh(id, announcements, std::move(confirm)), 30s);
    }

    // Confirms from a queue of answers (no when empty) and records every question.
    ProviderConfirm scripted(std::deque<bool> answers) {
        // The lambda is mutable because it uses up its own copy of the answers, one per question.
        // It writes to the fixture's asked list through this, so it must not outlive the fixture.
        return [this, answers](ProviderHostConfirmation request) mutable -> QCoro::Task<bool> {
            asked.push_back(request);
            // An exhausted queue means no, so an unexpected extra question can never be accepted
            // by accident; it still shows up in asked.
            bool yes = !answers.empty() && answers.front();
            if (!answers.empty())
                answers.pop_front();
            co_return yes;
        };
    }

    // Matches the whole path, so requests for the source list or for diagnostics do not count. The
    // server is shared and its log keeps growing, so compare two readings rather than expect an
    // absolute number.
    std::size_t statusRequests() {
        std::size_t n = 0;
        for (const auto& r : server->requests())
            n += r.value("path").toString() == "/v1/public/provider-sources/src-1";
        return n;
    }

    static inline fixture::HttpsFixture* server = nullptr;
    // Declared before the store so that it is destroyed after it; the vault's directory must exist
    // as long as the store does.
    QTemporaryDir temp;
    // Held outside the store so that open can hand the same keys to the next one. With new keys
    // the vault written before could not be read.
    std::shared_ptr<InMemoryVaultKeyStore> keys = std::make_shared<InMemoryVaultKeyStore>();
    std::unique_ptr<EncryptedSecretStore> store;
    std::unique_ptr<ProfileRepository> profiles;
    std::unique_ptr<SubscriptionRepository> subscriptions;
    std::unique_ptr<ProviderCoordinator> coordinator;
    std::string id;
    // Collects questions over all refreshes of a test, so clear it before counting those of a
    // single call.
    std::vector<ProviderHostConfirmation> asked;
};

TEST_F(ProviderFixture, BindingAndMovesWaitForTheUsersYes) {
    // Timers never ask: the match is only offered.
    const auto before = statusRequests();
    ProviderState offered = refresh(false);
    // The match is reported as a choice, but the record stays unbound and the status of the source
    // is not requested until the user agrees.
    ASSERT_EQ(offered.bindingChoices.size(), 1u);
    EXPECT_FALSE(record().providerId);
    EXPECT_EQ(statusRequests(), before);

    // Declined: nothing changes.
    ProviderState declined = refresh(false, scripted({false}));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, Kind::bind);
    EXPECT_EQ(asked[0].hosts, QStringList{"https://other.test"});
    EXPECT_EQ(declined.bindingChoices.size(), 1u);
    EXPECT_FALSE(record().providerId);
    EXPECT_EQ(statusRequests(), before);

    // Accepted: bound and refreshed in the same call; the provider now moves the subscription.
    serve("api_v1_public_provider-sources_src-1", status(source("https://new.test", "6")));
    asked.clear();
    ProviderState bound = refresh(false, scripted({true, false, false}));
    // One refresh asks three things in turn: bind, migrate, reserves. The first answer is yes, so
    // the binding holds although both later answers are no.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[1].kind, Kind::migrate);
    EXPECT_EQ(asked[1].hosts, QStringList{"https://new.test"});
    EXPECT_EQ(asked[2].kind, Kind::reserves);
    // Reserves are the listed origins without the one in use. The move was just declined, so the
    // subscription is still at other.test, which leaves new.test and reserve.test.
    EXPECT_EQ(asked[2].hosts, (QStringList{"https://new.test", "https://reserve.test"}));
    EXPECT_EQ(bound.displayName, "Fixture VPN");
    EXPECT_FALSE(bound.migrated);
    EXPECT_EQ(record().providerId, "prov-1");
    EXPECT_EQ(record().origin, "https://other.test");
    EXPECT_EQ(subscriptions->readSource(id), kUrl);
    EXPECT_EQ(coordinator->reserveData(id), Json::object());

    // A timer pass after that keeps the URL where it is.
    asked.clear();
    EXPECT_FALSE(refresh(false).migrated);
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(subscriptions->readSource(id), kUrl);

    // Yes to both: the URL moves and the reserve origins open; the vault read back agrees.
    ProviderState moved = refresh(false, scripted({true, true}));
    // The subscription is bound by now, so no bind question comes and the two answers go to
    // migrate and reserves.
    EXPECT_TRUE(moved.migrated);
    // Reopening drops the repositories and the coordinator, so what follows is read from the vault
    // and not from memory.
    open();
    EXPECT_EQ(subscriptions->readSource(id), "https://new.test/sub/abc?token=secret-1");
    EXPECT_EQ(record().origin, "https://new.test");
    // The same rule as above after the move: new.test is now in use and drops out, while the
    // former origin other.test becomes a reserve.
    EXPECT_EQ(
        coordinator->reserveData(id),
        (Json{{"reserveOrigins", {{"src-1", {"https://other.test", "https://reserve.test"}}}}}));
    // The coordinator is new and has sent no request yet, so this state comes from the store.
    EXPECT_EQ(coordinator->cachedState(id, false).displayName, "Fixture VPN");
}

TEST_F(ProviderFixture, StatusAnnouncementsAndOutages) {
    // The times are relative to now. The first entry ended a minute ago and the second starts in
    // an hour, so both must be left out; the other three run from a minute ago until an hour from
    // now.
    const Json announcements = {
        {{"announcementId", "old"},
         {"text", "Over"},
         {"startsAt", iso(-7200).toStdString()},
         {"endsAt", iso(-60).toStdString()},
         {"priority", "critical"}},
        {{"announcementId", "later"},
         {"text", "Soon"},
         {"startsAt", iso(3600).toStdString()},
         {"endsAt", iso(7200).toStdString()}},
        {{"announcementId", "imp"},
         {"text", "Important"},
         {"startsAt", iso(-60).toStdString()},
         {"endsAt", iso(3600).toStdString()},
         {"priority", "important"}},
        {{"announcementId", "crit"},
         {"text", "Critical"},
         {"startsAt", iso(-60).toStdString()},
         {"endsAt", iso(3600).toStdString()},
         {"priority", "critical"}},
        {{"announcementId", "pin"},
         {"text", "Pinned"},
         {"startsAt", iso(-60).toStdString()},
         {"endsAt", iso(3600).toStdString()},
         {"pinned", true}},
    };
    serve("api_v1_public_provider-sources_src-1",
          status(source("https://other.test", "5"), announcements));
    ProviderState state = refresh(true, scripted({true}));
    std::vector<std::string> order;
    for (const auto& a : state.announcements)
        order.push_back(a["announcementId"].get<std::string>());
    // The service sent imp, crit, pin, so the order is the coordinator's own: pinned first even
    // without a priority, then critical before important.
    EXPECT_EQ(order, (std::vector<std::string>{"pin", "crit", "imp"}));
    EXPECT_EQ(state.experience["status"]["locations"][0]["state"], "outage");
    EXPECT_EQ(state.experience["presets"][0]["id"], "fast");
    // The flag decides whether the caller gets the announcements; the source has them either way.
    EXPECT_TRUE(refresh(false).announcements.empty());
    EXPECT_FALSE(state.offline);

    // Outages keep the last good state, marked offline.
    serveText("api_v1_public_provider-sources_src-1.status", "503");
    ProviderState offline = refresh(true);
    EXPECT_TRUE(offline.offline);
    EXPECT_EQ(offline.displayName, "Fixture VPN");
    // The last good refresh was the one without announcements, and it must not have dropped them
    // from the cache.
    EXPECT_EQ(offline.announcements.size(), 3u);

    // A document for another provider is refused and the cache keeps the last good one.
    unlink("api_v1_public_provider-sources_src-1.status");
    // Only the provider id makes this document foreign; the source id and the origin still match.
    // The other display name would reveal it if any part were taken over.
    Json foreign = status(source("https://other.test", "5"));
    foreign["source"]["providerId"] = "prov-2";
    foreign["branding"]["displayName"] = "Someone else";
    serve("api_v1_public_provider-sources_src-1", foreign);
    ProviderState mismatch = refresh(false);
    EXPECT_TRUE(mismatch.offline);
    EXPECT_EQ(mismatch.displayName, "Fixture VPN");

    // Rate limited: nothing is sent until the retry time.
    serveText("api_v1_public_provider-sources_src-1.status", "429");
    serveText("api_v1_public_provider-sources_src-1.headers", R"([["retry-after", "30"]])");
    EXPECT_TRUE(refresh(false).offline);
    // Counted after the refresh that received the 429. That one had to reach the server, the next
    // one must not.
    const auto sent = statusRequests();
    EXPECT_TRUE(refresh(false).offline);
    EXPECT_EQ(statusRequests(), sent);
    ASSERT_TRUE(coordinator->client()->retryAt());
    const auto wait = QDateTime::currentDateTimeUtc().secsTo(*coordinator->client()->retryAt());
    // The header says 30 seconds and some time has passed since, so the rest can be less but not
    // more. The lower bound of 20 leaves room for a slow machine.
    EXPECT_GT(wait, 20);
    EXPECT_LE(wait, 30);
    unlink("api_v1_public_provider-sources_src-1.headers");

    // Gone from the service: the cache goes too.
    open();
    serveText("api_v1_public_provider-sources_src-1.status", "404");
    EXPECT_TRUE(refresh(false).empty());
    EXPECT_TRUE(coordinator->cachedState(id, false).empty());
    unlink("api_v1_public_provider-sources_src-1.status");
}

TEST_F(ProviderFixture, DiagnosticsUploadCarriesOnlyThePreview) {
    serve("api_v1_public_provider-sources_src-1_diagnostics", Json{{"reportId", "rep-1"}});
    ProviderApiClient& client = *coordinator->client();
    const DiagnosticsUploadPreview preview("1.2.3", true, false, "error");
    // The client talks to sub.test, and a report meant for another origin is refused with an
    // exception instead of being sent to either.
    EXPECT_THROW(
        test::resultWithin(
            client.uploadDiagnostics("https://other.test", preview.json(), "prov-1", "src-1"), 10s),
        StateError);
    // The source id becomes part of the request path, so an id that would change the path is
    // rejected.
    EXPECT_THROW(
        test::resultWithin(
            client.uploadDiagnostics("https://sub.test", preview.json(), "prov-1", "../x"), 10s),
        ArgumentError);
    EXPECT_EQ(
        test::resultWithin(
            client.uploadDiagnostics("https://sub.test", preview.json(), "prov-1", "src-1"), 10s),
        "rep-1");
    // The newest entry in the server's log belongs to the upload that succeeded.
    const auto last = server->requests().back();
    EXPECT_EQ(last.value("method").toString(), "POST");
    EXPECT_EQ(last.value("path").toString(), "/v1/public/provider-sources/src-1/diagnostics");
    EXPECT_TRUE(last.value("hwid").isNull());
    const Json body = Json::parse(last.value("body").toString().toStdString());
    // The whole body is compared, so any field beyond the provider id and the previewed report
    // fails here. Dumping and parsing the preview gives a plain value to compare with.
    EXPECT_EQ(body,
              (Json{{"providerId", "prov-1"}, {"report", Json::parse(preview.json().dump())}}));
}

// An origin is a scheme and a host in their normal form. Each entry breaks that in one way: a
// path, plain http, user info, upper-case letters, an empty string. They are refused, not
// corrected.
TEST(ProviderApiClient, RefusesOriginsWithPaths) {
    for (const char* origin : {"https://api.example.com/v1", "http://api.example.com",
                               "https://u@api.example.com", "https://API.example.com", ""}) {
        EXPECT_THROW(ProviderApiClient{origin}, ArgumentError) << origin;
    }
    EXPECT_NO_THROW(ProviderApiClient{"https://api.example.com"});
}

}  // namespace
}  // namespace pyxol
