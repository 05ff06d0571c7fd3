// The home controller's source side against the real fetcher and the loopback HTTPS fixture:
// imports, scheduled and manual refreshes with their retry pause, deep links, edits of
// subscriptions and servers, and a damaged profile state at opening.

#include <QFile>

#include <gtest/gtest.h>

#include "app/base/errors.h"
#include "app/importing/subscription_fetcher.h"
#include "app/ui/app_opening.h"
#include "app/ui/import_flow.h"
#include "tests/app/ui/home_fixture.h"
#include "tools/https_fixture/https_fixture_process.h"

namespace pyxol {
namespace {

using namespace test;

// The links share one user id and host, so the port and the name after the # are all that tells
// two entries apart: vlessLink(30001, "s30001") ends in ":30001?encryption=none#s30001".
std::string vlessLink(int port, const std::string& name) {
    return "vless://b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:" + std::to_string(port) +
           "?encryption=none#" + name;
}

std::string links(std::vector<int> ports) {
    std::string text;
    for (int port : ports)
        text += vlessLink(port, "s" + std::to_string(port)) + "\n";
    return text;
}

// Started by the first call and shared by the whole test program; the pointer is not deleted.
// Requests of earlier tests may therefore be in its log, so tests compare a count taken before a
// step with one taken after it.
fixture::HttpsFixture& server() {
    static auto* fixture = new fixture::HttpsFixture(test::sourceDir());
    return *fixture;
}

// Truncate replaces the earlier body, so serving the same name again changes what the next
// download gets. The file is closed when this function returns. A failed ASSERT here leaves only
// this function, not the test that called it.
void serve(const char* name, const std::string& body) {
    QFile file(server().staticDirectory() + "/" + name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray::fromStdString(body));
}

// A started controller over a test environment, with a scripted presenter instead of dialogs and a
// clock the test moves by hand. The controller is declared last so that it is destroyed first,
// while the environment, presenter, fetcher and clock it was given still exist.
struct SourcesHome {
    HomeEnvironment env;
    ScriptedPresenter presenter;
    SubscriptionFetcher fetcher{FetcherSettings::subscriptions(), nullptr, server().policy()};
    // Read once at construction and then changed only by the tests. Time stands still between
    // steps, which is why pauses can be compared as exact seconds.
    QDateTime now = QDateTime::currentDateTimeUtc();
    std::unique_ptr<HomeController> controller;

    SourcesHome() {
        env.profiles().setSetting("windowsConnectionMode", "proxy");
        // Takes the place of the dialog: the requested text goes straight through ImportFlow, a
        // missing text becomes an empty one, and the answer is whether something was saved. It
        // uses `controller`, which is assigned only further down, so it must not be called before
        // that.
        presenter.importHandler = [this](ImportDialogRequest request) -> QCoro::Task<bool> {
            ImportFlow flow(env.profiles(), controller->imports());
            // The request is taken by value and the flow is a local, so both live in the coroutine
            // frame until the awaited run has ended.
            auto running =
                flow.run(request.text.value_or(QString()).toStdString(), request.kind, nullptr);
            const ImportOutcome outcome = co_await std::move(running);
            co_return outcome.saved;
        };
        HomeControllerOptions options = quietOptions();
        // The controller gets the address of a member, and the clock and import handler capture
        // `this`. A SourcesHome must therefore stay where it was built and not be moved.
        options.fetcher = &fetcher;
        options.logoPolicy = server().policy();
        options.clock = [this] { return now; };
        controller = std::make_unique<HomeController>(*env.resources, presenter, options);
        controller->start();
        // Waiting here keeps a test body from beginning halfway through the controller's start-up.
        waitUntil([&] { return controller->initialised(); });
    }
    HomeController& c() { return *controller; }
    SubscriptionRepository& subscriptions() { return env.resources->subscriptions(); }
    // Needs at least one subscription, so call subscribe() first. The result is a copy: after an
    // edit or refresh, call this again to see the new revision and secret reference.
    SubscriptionRecord record() { return subscriptions().records().front(); }
    int serverCount() { return c().serverCount(record()); }

    // Imports one address and checks that exactly one subscription exists, which is what makes
    // record() unambiguous in the tests that follow it.
    void subscribe(const QString& url) {
        ASSERT_TRUE(finish(c()._import(url), 30s));
        ASSERT_EQ(subscriptions().records().size(), 1u);
    }
};

// Matches by prefix, so whatever follows the given path does not matter. The log is shared, so a
// test that counts downloads serves a file name no other test uses.
std::size_t requestsFor(const QString& path) {
    std::size_t count = 0;
    for (const auto& request : server().requests())
        if (request.value("path").toString().startsWith(path))
            ++count;
    return count;
}

TEST(HomeSources, ImportThenScheduledRefreshWhenDue) {
    ASSERT_TRUE(server().ready());
    SourcesHome home;
    serve("due.txt", links({30001, 30002}));
    home.subscribe("https://sub.test/static/due.txt?meta=1");
    EXPECT_EQ(home.record().displayTitle(), "Fixture VPN");
    EXPECT_EQ(home.serverCount(), 2);

    // Not due yet (the provider asks for 12 hours): nothing is downloaded.
    const std::size_t before = requestsFor("/static/due.txt");
    ASSERT_TRUE(finish(home.c()._refreshDueSources(), 30s));
    EXPECT_EQ(requestsFor("/static/due.txt"), before);

    serve("due.txt", links({30001, 30002, 30003}));
    // 13 hours are 46,800 seconds, past the provider's 12 hours (43,200), so the source is now
    // due.
    home.now = home.now.addSecs(13 * 3600);
    ASSERT_TRUE(finish(home.c()._refreshDueSources(), 30s));
    EXPECT_EQ(requestsFor("/static/due.txt"), before + 1);
    EXPECT_EQ(home.serverCount(), 3);
    EXPECT_FALSE(home.c().refreshError(home.record().id));

    // With automatic updates off only the manual refresh downloads.
    home.subscriptions().setOptions(home.record().id, false, std::nullopt, true, std::nullopt);
    // Moved on by another 13 hours so that the source would be due again. The unchanged count then
    // comes from the switched-off option and not from the interval.
    home.now = home.now.addSecs(13 * 3600);
    ASSERT_TRUE(finish(home.c()._refreshDueSources(), 30s));
    EXPECT_EQ(requestsFor("/static/due.txt"), before + 1);
    ASSERT_TRUE(finish(home.c()._refreshSubscription(home.record()), 30s));
    EXPECT_EQ(requestsFor("/static/due.txt"), before + 2);
}

TEST(HomeSources, FailedRefreshWaitsForItsPauseButTheButtonTriesAtOnce) {
    ASSERT_TRUE(server().ready());
    SourcesHome home;
    serve("failing.txt", links({30011}));
    home.subscribe("https://sub.test/static/failing.txt");
    const SubscriptionRecord record = home.record();
    // The provider starts refusing and asks for ten minutes.
    home.subscriptions().changeSourceURL(record.id, "https://sub.test/status/503?retry-after=600",
                                         record.sourceRevision, record.secretRef);
    // The clock has not moved since the import, yet this refresh runs: changing the URL makes the
    // source due at once.
    ASSERT_TRUE(finish(home.c()._refreshDueSources(), 30s));
    const std::string id = record.id;
    ASSERT_TRUE(home.c().refreshError(id));
    EXPECT_EQ(*home.c().refreshError(id), "Не удалось обновить. Сохранённые серверы доступны.");
    ASSERT_TRUE(home.c().retryAfter(id));
    // The pause is the server's own retry-after value, counted from the controller's clock. As
    // that clock stands still, the difference is exactly 600.
    EXPECT_EQ(home.now.secsTo(*home.c().retryAfter(id)), 600);
    EXPECT_EQ(home.serverCount(), 1);

    const std::size_t before = requestsFor("/status/503");
    // 300 of the 600 seconds have passed, so the scheduled refresh must still leave the source
    // alone.
    home.now = home.now.addSecs(300);
    ASSERT_TRUE(finish(home.c()._refreshDueSources(), 30s));
    EXPECT_EQ(requestsFor("/status/503"), before);

    // The pause has 300 seconds left, but the manual refresh does not wait for it. The request
    // fails again and its error code reaches the message.
    ASSERT_TRUE(finish(home.c()._refreshSubscription(home.record()), 30s));
    EXPECT_EQ(requestsFor("/status/503"), before + 1);
    ASSERT_TRUE(home.c().message());
    EXPECT_TRUE(home.c().message()->contains("http_failure"));

    // A plain failure pauses for the standard 300 seconds.
    home.subscriptions().changeSourceURL(id, "https://sub.test/status/500",
                                         home.record().sourceRevision, home.record().secretRef);
    // The manual attempt failed at 300 seconds, so a pause counted from there would end at 900.
    // 300 + 601 = 901 lies past it, and the schedule may try the new URL.
    home.now = home.now.addSecs(601);
    ASSERT_TRUE(finish(home.c()._refreshDueSources(), 30s));
    EXPECT_EQ(home.now.secsTo(*home.c().retryAfter(id)), 300);
}

TEST(HomeSources, UnreadableEntryFailsTheRefreshAndKeepsTheServers) {
    ASSERT_TRUE(server().ready());
    SourcesHome home;
    serve("partial.txt", links({30021, 30022}));
    home.subscribe("https://sub.test/static/partial.txt");
    // Three good links and one broken one. If the good ones were taken over, the count would
    // become 3; staying at 2 shows that the whole answer was refused.
    serve("partial.txt", links({30021, 30022, 30023}) + "vless://garbage\n");
    ASSERT_TRUE(finish(home.c()._refreshSubscription(home.record()), 30s));
    EXPECT_EQ(home.serverCount(), 2);
    ASSERT_TRUE(home.c().message());
    EXPECT_TRUE(home.c().message()->contains("operation_failed"));
    EXPECT_TRUE(home.c().refreshError(home.record().id));
}

TEST(HomeSources, RefreshSurvivesAPreferenceWriteButNotAnEditOfItsSource) {
    ASSERT_TRUE(server().ready());
    SourcesHome home;
    serve("slow.txt", links({30031}));
    home.subscribe("https://sub.test/static/slow.txt");
    const SubscriptionRecord record = home.record();
    // The delay keeps the download open for about a second and a half, long enough for the test to
    // write something while it runs.
    home.subscriptions().changeSourceURL(record.id, "https://sub.test/static/slow.txt?delay=1.5",
                                         record.sourceRevision, record.secretRef);
    serve("slow.txt", links({30031, 30032}));

    // Collapsing a group in the list writes a preference while the download runs.
    auto refreshing = home.c()._refreshDueSources();
    // The write below has to fall inside the refresh. Waiting until the source is listed as
    // refreshing makes sure of that.
    ASSERT_TRUE(waitUntil([&] { return !home.c().refreshingSources().empty(); }));
    home.env.profiles().setSetting("subscriptionList", Json{{"collapsed", Json::array()}});
    ASSERT_TRUE(finish(std::move(refreshing), 30s));
    EXPECT_FALSE(home.c().refreshError(record.id));
    EXPECT_EQ(home.serverCount(), 2);

    // Changing the subscription's URL meanwhile is a real conflict: the refresh fails, the new
    // URL stays, and the refresh is tried again later.
    serve("slow.txt", links({30031, 30032, 30033}));
    // The source was refreshed a moment ago and the clock has not moved, so the schedule would
    // skip it. The manual call starts a second download, again with the delay.
    auto manual = home.c()._refreshSubscription(home.record());
    ASSERT_TRUE(waitUntil([&] { return !home.c().refreshingSources().empty(); }));
    // Read again while the refresh runs, so the edit is based on the current revision and goes
    // through. It is then the refresh that holds the outdated state.
    const SubscriptionRecord edited = home.record();
    home.subscriptions().changeSourceURL(record.id, "https://sub.test/static/slow.txt?meta=1",
                                         edited.sourceRevision, edited.secretRef);
    ASSERT_TRUE(finish(std::move(manual), 30s));
    EXPECT_TRUE(home.c().refreshError(record.id));
    EXPECT_TRUE(home.c().retryAfter(record.id));
    // The answer had three servers; still having two shows that nothing of the outdated download
    // was saved.
    EXPECT_EQ(home.serverCount(), 2);
    EXPECT_EQ(home.subscriptions().readSource(record.id),
              "https://sub.test/static/slow.txt?meta=1");
}

TEST(HomeSources, DeepLinksDropDuplicatesAndWaitForARunningOperation) {
    ASSERT_TRUE(server().ready());
    SourcesHome home;
    serve("link.txt", links({30041}));
    const QString link = "pyxol://import?url=https%3A%2F%2Fsub.test%2Fstatic%2Flink.txt";
    ASSERT_TRUE(finish(home.c()._handleLink(link)));
    // The same link at the same instant of the test clock is a duplicate, so only one import
    // request is recorded.
    ASSERT_TRUE(finish(home.c()._handleLink(link)));
    ASSERT_TRUE(waitUntil([&] { return !home.c().importOpen(); }, 30s));
    EXPECT_EQ(home.presenter.importRequests.size(), 1u);
    EXPECT_EQ(home.presenter.importRequests[0].text, "https://sub.test/static/link.txt");
    EXPECT_EQ(home.presenter.importRequests[0].kind, InputKind::deepLink);

    ASSERT_TRUE(finish(home.c()._handleLink("pyxol://unknown-thing")));
    ASSERT_TRUE(home.c().message());
    EXPECT_EQ(*home.c().message(), "Ссылка Pyxol не распознана. Проверьте формат ссылки.");

    // During an operation the link waits; the poll after it delivers it.
    const auto servers = home.env.addServers({serverDocument("a", 30042)});
    ASSERT_TRUE(finish(home.c()._selectServer(servers[0], false)));
    // The gate holds the connect attempt until release(), so the controller stays in its
    // connecting state for as long as the test needs.
    home.env.runtime->connectGate = std::make_shared<Gate>();
    auto connecting = home.c()._connect();
    ASSERT_TRUE(waitUntil([&] { return home.c().connecting(); }));
    // Five seconds later the link no longer counts as a duplicate. What holds it back now is the
    // running connection alone.
    home.now = home.now.addSecs(5);
    ASSERT_TRUE(finish(home.c()._handleLink(link)));
    EXPECT_EQ(home.presenter.importRequests.size(), 1u);
    EXPECT_TRUE(home.c().hasPendingDeepLink());
    home.env.runtime->connectGate->release();
    ASSERT_TRUE(finish(std::move(connecting)));
    ASSERT_TRUE(waitUntil([&] { return home.presenter.importRequests.size() == 2; }, 30s));
    // The import handler uses `home`, so the second import has to end before the test returns and
    // destroys it.
    ASSERT_TRUE(waitUntil([&] { return !home.c().importOpen(); }, 30s));
}

TEST(HomeSources, ServerRenameRollbackAndDelete) {
    SourcesHome home;
    auto& profiles = home.env.profiles();
    // Each call commits under the same identity "id-one" with another port, so it adds a revision
    // to one server instead of a second server. The version is read afresh because each commit is
    // made against the current state.
    auto commitOne = [&](int port) {
        ProfileDraft draft{"one", serverDocument("one", port), "id-one", true, std::nullopt};
        profiles.commit({draft}, profiles.snapshot().version);
    };
    commitOne(30051);
    const std::string id = profiles.snapshot().profiles().back().id;
    // Returns a copy of the server as it is now. It dereferences the lookup, so it may be called
    // only while the server exists; after the deletion the test asks find() itself.
    auto current = [&] { return *profiles.snapshot().find(id); };

    // Rollback at revision 1 asks nothing and does nothing.
    ASSERT_TRUE(finish(home.c()._rollback(current())));
    EXPECT_TRUE(home.presenter.confirmRequests.empty());

    // Revisions 2 and 3; rolling back 3 makes 4 from 2.
    commitOne(30053);
    commitOne(30054);
    ASSERT_EQ(current().revision, 3);
    home.presenter.confirmations.push_back(true);
    ASSERT_TRUE(finish(home.c()._rollback(current())));
    EXPECT_EQ(current().revision, 4);
    // Rolling back adds a revision instead of removing one: revision 4 has the content of revision
    // 2, the document with port 30053, and revision 3 is not rewritten.
    EXPECT_EQ(profiles.readRevision(id + ":4"), profiles.readRevision(id + ":2"));

    // Rename through the dialog.
    home.presenter.texts.push_back(QStringLiteral("Renamed"));
    ASSERT_TRUE(finish(home.c()._rename(current())));
    EXPECT_EQ(current().title, "Renamed");
    EXPECT_EQ(home.presenter.textRequests.back().title, "Название сервера");

    // Deleting a server that does not run leaves the tunnel alone; deleting the running one
    // stops it first.
    const auto others = home.env.addServers({serverDocument("two", 30055)});
    // The running key begins with this server's id and its revision 4, so current() is the running
    // server and others[0] is not.
    home.env.runtime->setRunning(id + ":4@rules:x@backend:proxy");
    home.presenter.confirmations.push_back(true);
    ASSERT_TRUE(finish(home.c()._delete(others[0])));
    EXPECT_EQ(home.env.runtime->disconnects, 0);
    EXPECT_FALSE(profiles.snapshot().find(others[0].id));
    home.presenter.confirmations.push_back(true);
    ASSERT_TRUE(finish(home.c()._delete(current())));
    EXPECT_EQ(home.env.runtime->disconnects, 1);
    EXPECT_EQ(home.env.runtime->state, "idle");
    EXPECT_FALSE(profiles.snapshot().find(id));
    EXPECT_FALSE(home.c().message());
}

TEST(HomeSources, OptionsKeepTheUrlSecretUnlessTheUrlChanges) {
    ASSERT_TRUE(server().ready());
    SourcesHome home;
    serve("options.txt", links({30061}));
    home.subscribe("https://sub.test/static/options.txt?meta=1");
    const SubscriptionRecord before = home.record();

    // The form comes back with the stored URL and a local interval of 6 hours, so only the
    // schedule differs.
    SubscriptionOptionsResult interval;
    interval.url = QStringLiteral("https://sub.test/static/options.txt?meta=1");
    interval.useProviderInterval = false;
    interval.intervalHours = 6;
    home.presenter.options.push_back(interval);
    ASSERT_TRUE(finish(home.c()._subscriptionOptions(before)));
    const SubscriptionRecord kept = home.record();
    EXPECT_EQ(kept.secretRef, before.secretRef);
    EXPECT_EQ(kept.metadata.value("localUpdateIntervalHours", 0), 6);
    // The form was filled before the edit, so it shows the 12 hours asked for by the provider and
    // not the 6 just chosen.
    EXPECT_EQ(home.presenter.optionForms.back().providerIntervalHours, 12);
    EXPECT_EQ(home.presenter.optionForms.back().url, interval.url);

    // A copy, so the interval stays at 6 hours and the URL is the only difference. The new secret
    // reference below therefore comes from the URL alone.
    SubscriptionOptionsResult moved = interval;
    moved.url = QStringLiteral("https://sub.test/static/options.txt");
    home.presenter.options.push_back(moved);
    ASSERT_TRUE(finish(home.c()._subscriptionOptions(kept)));
    const SubscriptionRecord changed = home.record();
    EXPECT_NE(changed.secretRef, before.secretRef);
    EXPECT_FALSE(changed.metadata.contains("title"));
    EXPECT_EQ(home.subscriptions().readSource(changed.id), moved.url.toStdString());
    // Downloaded values are gone, so the schedule refreshes it at once.
    const std::size_t requests = requestsFor("/static/options.txt");
    // The clock has not moved since the import and the interval is 6 hours, so this download
    // happens only because the URL change cleared the earlier state.
    ASSERT_TRUE(finish(home.c()._refreshDueSources(), 30s));
    EXPECT_EQ(requestsFor("/static/options.txt"), requests + 1);
}

TEST(HomeSources, DamagedProfileStateEndsTheOpening) {
    QTemporaryDir dir;
    // The same key store serves all three openings below; with other keys the vault written first
    // could not be read again.
    auto keys = std::make_shared<InMemoryVaultKeyStore>();
    {
        // The inner scope ends this store before the application opens the same directory.
        std::unique_ptr<EncryptedSecretStore> store;
        ASSERT_TRUE(
            runWithin(EncryptedSecretStore::open(dir.path() + "/vault", keys), 20s, &store));
        store->publish({}, {}, Json{{"schema", 99}, {"profiles", Json::array()}});
    }
    std::unique_ptr<AppResources> resources;
    std::string error;
    // The error is caught by hand because its text is checked too, along with the fact that
    // `resources` was left empty.
    try {
        runWithin(openAppResources(dir.path(), nullptr, keys), 20s, &resources);
    } catch (const StateError& failure) {
        error = failure.what();
    }
    EXPECT_EQ(error, "Unsupported repository schema");
    EXPECT_FALSE(resources);
    // The vault was released: it opens again (and nothing was changed on disk).
    std::unique_ptr<EncryptedSecretStore> again;
    ASSERT_TRUE(runWithin(EncryptedSecretStore::open(dir.path() + "/vault", keys), 20s, &again));
    EXPECT_EQ(again->readMetadataField("schema"), Json(99));
}

}  // namespace
}  // namespace pyxol
