// The home controller's connection side against the real vault and repositories in a temporary
// folder and a scripted runtime behind the real gateway: the races the counters settle, the
// operation wrapper, exit and close, mode and selection.

#include <QDir>

#include <gtest/gtest.h>

#include "app/importing/import_parser.h"
#include "app/services/applied_policy.h"
#include "app/services/header_geodata.h"
#include "app/services/runtime_logs.h"
#include "tests/app/ui/home_fixture.h"

namespace pyxol {
namespace {

using namespace test;

// The controller is declared after the environment, the presenter and the tray because it works
// with all three; members are destroyed in reverse, so it goes before them. The records in servers
// are copies taken at set-up and do not follow later changes in the vault.
struct Home {
    HomeEnvironment env;
    ScriptedPresenter presenter;
    RecordingTray tray;
    std::unique_ptr<HomeController> controller;
    std::vector<ProfileRecord> servers;

    // The mode and the servers are stored before the controller is created, so it starts from a
    // settled state. Names and ports differ by index (s0 on 20000, s1 on 20001), which gives each
    // server its own revision. A count of 0 leaves the list empty for a test that imports its own.
    explicit Home(int serverCount = 2, HomeControllerOptions options = quietOptions()) {
        env.profiles().setSetting("windowsConnectionMode", "proxy");
        std::vector<std::string> documents;
        for (int i = 0; i < serverCount; ++i)
            documents.push_back(serverDocument("s" + std::to_string(i), 20000 + i));
        if (serverCount > 0)
            servers = env.addServers(documents);
        controller = std::make_unique<HomeController>(*env.resources, presenter, options);
        // The tray is attached before start(), so the updates sent while starting are recorded as
        // well.
        controller->setTray(&tray);
        controller->start();
        waitUntil([&] { return controller->initialised(); });
    }
    ScriptedRuntime& runtime() { return *env.runtime; }
    HomeController& c() { return *controller; }

    // With false as the second argument the choice is stored without reconnecting. The stored
    // selection is checked here, because a connect works from it and a silent miss would make the
    // later expectations misleading.
    void select(const ProfileRecord& profile) {
        EXPECT_TRUE(finish(c()._selectServer(profile, false)));
        EXPECT_EQ(env.profiles().snapshot().selected, profile.id);
    }
};

TEST(HomeController, ConnectAndDisconnectRecordTheRevisionAndClearEveryFlag) {
    Home home;
    home.select(home.servers[0]);
    ASSERT_TRUE(finish(home.c()._connect()));
    ASSERT_TRUE(home.c().status());
    EXPECT_EQ(home.c().status()->state(), "connected");
    const QString revision = home.c().status()->revisionId();
    // The revision the runtime reports is a composite: the server's own revision, then "@rules:"
    // with a digest, then "@backend:" with a name. original() and backend() take it apart again,
    // so the first part must equal the stored server's revision.
    EXPECT_EQ(AppliedPolicy::original(revision).toStdString(), home.servers[0].revisionId());
    EXPECT_EQ(AppliedPolicy::backend(revision), QString("proxy"));
    EXPECT_FALSE(home.c().operationBusy());
    EXPECT_FALSE(home.c().connecting());
    EXPECT_FALSE(home.c().message());
    // The outline of what the connection ran with is kept under its revision.
    const Json history = home.env.resources->store().readMetadataField("userPolicyHistory");
    EXPECT_TRUE(history.contains(revision.toStdString()));
    // The tray is told through updates, and the last one is what the user sees. It has to agree
    // with the status after each operation.
    EXPECT_EQ(home.tray.updates.back().label, "Прокси запущен");
    EXPECT_TRUE(home.tray.updates.back().connected);

    ASSERT_TRUE(finish(home.c()._disconnect()));
    EXPECT_EQ(home.c().status()->state(), "idle");
    EXPECT_FALSE(home.c().disconnecting());
    EXPECT_FALSE(home.c().operationBusy());
    EXPECT_EQ(home.tray.updates.back().label, "Отключено");
    EXPECT_TRUE(home.tray.updates.back().canConnect);
}

TEST(HomeController, SecondConnectWhileTheFirstRunsIsIgnored) {
    Home home;
    home.select(home.servers[0]);
    // The gate is in place before the connect starts, so the runtime call is held open and the
    // second request certainly meets a running one.
    home.runtime().connectGate = std::make_shared<Gate>();
    auto first = home.c()._connect();
    waitUntil([&] { return home.c().connecting(); });
    auto second = home.c()._connect();
    home.runtime().connectGate->release();
    ASSERT_TRUE(finish(std::move(first)));
    ASSERT_TRUE(finish(std::move(second)));
    // The count is of calls that reached the runtime. The ignored request still has to finish,
    // which the line above checks, or its caller would wait forever.
    EXPECT_EQ(home.runtime().connects, 1);
}

TEST(HomeController, CancelledConnectFinishingLateLeavesTheNewerConnectAlone) {
    Home home;
    home.select(home.servers[0]);
    // The test keeps its own pointer to each gate because connectGate is replaced for the second
    // connect, and the two calls have to be let go separately and in a chosen order.
    auto firstGate = std::make_shared<Gate>();
    home.runtime().connectGate = firstGate;
    auto first = home.c()._connect();
    ASSERT_TRUE(waitUntil([&] { return home.c().connecting(); }));

    // The cancel returns although the runtime's connect call is still held at the first gate: the
    // screen is free at once and does not wait for the old call to end.
    ASSERT_TRUE(finish(home.c()._cancel()));
    // A connect call was outstanding, so the runtime was told.
    EXPECT_EQ(home.runtime().cancels, 1);
    EXPECT_FALSE(home.c().operationBusy());

    auto secondGate = std::make_shared<Gate>();
    home.runtime().connectGate = secondGate;
    auto second = home.c()._connect();
    // Waiting for the second runtime call, not just for the flag, puts both connects in the
    // runtime at the same time. Only then is the late end of the first one a real race.
    ASSERT_TRUE(waitUntil([&] { return home.runtime().connects == 2; }));
    EXPECT_TRUE(home.c().connecting());

    // The old connect ends now: it must neither clear the newer connect's flag nor apply its
    // status or a message.
    firstGate->release();
    ASSERT_TRUE(finish(std::move(first)));
    EXPECT_TRUE(home.c().connecting());
    EXPECT_TRUE(home.c().operationBusy());
    EXPECT_FALSE(home.c().message());

    // The newer connect now ends normally. Its status is accepted, which shows that the late end
    // of the first did not use up or advance what the second relies on.
    secondGate->release();
    ASSERT_TRUE(finish(std::move(second)));
    EXPECT_FALSE(home.c().connecting());
    EXPECT_EQ(home.c().status()->state(), "connected");
    EXPECT_FALSE(home.c().message());
}

TEST(HomeController, CancelWhilePreparingDropsTheConnectSilently) {
    Home home;
    home.select(home.servers[0]);
    // Validation comes before the runtime's connect call, so holding it stops the operation in its
    // preparation, with nothing yet started that would need undoing.
    home.runtime().validateGate = std::make_shared<Gate>();
    auto connecting = home.c()._connect();
    ASSERT_TRUE(waitUntil([&] { return home.runtime().validates == 1; }));
    ASSERT_TRUE(finish(home.c()._cancel()));
    // Neither a connect call nor a busy status was outstanding: the runtime is not bothered.
    EXPECT_EQ(home.runtime().cancels, 0);
    // The preparation resumes only after the cancel has finished. It has to notice that by itself
    // and stop before the connect call, and a cancel the user asked for is not reported as an
    // error.
    home.runtime().validateGate->release();
    ASSERT_TRUE(finish(std::move(connecting)));
    EXPECT_EQ(home.runtime().connects, 0);
    EXPECT_FALSE(home.c().message());
    EXPECT_FALSE(home.c().operationBusy());
}

TEST(HomeController, FailedOperationLeavesOneLogLineOneRecordAndOneMessage) {
    Home home;
    home.select(home.servers[0]);
    home.runtime().connectError = "windows_proxy_port_in_use";
    // Start-up may already have left records, so the test compares with this count and expects
    // exactly one more.
    const int recordsBefore = home.env.resources->diagnostics().recordFiles().size();
    ASSERT_TRUE(finish(home.c()._connect()));
    ASSERT_TRUE(home.c().message());
    EXPECT_TRUE(home.c().message()->contains("windows_proxy_port_in_use"));
    EXPECT_TRUE(home.c().message()->startsWith("Порты прокси 10808 или 10809 заняты"));
    EXPECT_FALSE(home.c().operationBusy());
    EXPECT_FALSE(home.c().connecting());
    EXPECT_EQ(home.env.resources->diagnostics().recordFiles().size(), recordsBefore + 1);
    // Log lines are written in the background; reading before the pending writes are done could
    // miss the line and give a false zero.
    ASSERT_TRUE(finish(home.env.resources->logs().pendingWrites()));
    int lines = 0;
    // Counting instead of searching catches a failure that is logged once where it happened and
    // again by the operation wrapper.
    for (const auto& record : home.env.resources->logs().records()) {
        if (record.value("safeCode").toString() == "Operation failed: windows_proxy_port_in_use")
            ++lines;
    }
    EXPECT_EQ(lines, 1);

    // A repository failure is not a native one: the generic text with "operation_failed".
    ASSERT_TRUE(finish(home.c()._selectServer(home.servers[1], false)));
    // The selected profile is deleted behind the controller, so the next connect fails while
    // reading the repository, before the runtime is involved. The version is read right here
    // because selecting the server has just changed the vault.
    home.env.profiles().deleteProfile(home.env.profiles().snapshot().version, home.servers[1].id);
    ASSERT_TRUE(finish(home.c()._connect()));
    ASSERT_TRUE(home.c().message());
    EXPECT_TRUE(home.c().message()->contains("operation_failed"));
}

TEST(HomeController, UnreachableRuntimeForgetsTheStatusAndOffersNoConnect) {
    Home home;
    home.select(home.servers[0]);
    ASSERT_TRUE(finish(home.c()._connect()));
    // The failure is in reading the status, not in the tunnel, which may well still be running.
    // Hence the status becomes empty and not idle, and the tray does not offer a connect that
    // could meet a live tunnel.
    home.runtime().failStatus = true;
    ASSERT_TRUE(finish(home.c()._refresh()));
    EXPECT_FALSE(home.c().status());
    ASSERT_TRUE(home.c().message());
    EXPECT_TRUE(home.c().message()->startsWith("Связь с контроллером потеряна"));
    EXPECT_EQ(home.tray.updates.back().label, "Состояние не подтверждено");
    EXPECT_FALSE(home.tray.updates.back().canConnect);

    home.runtime().failStatus = false;
    // One successful poll is enough to recover: it brings the status back and takes away the
    // message the lost contact had left.
    ASSERT_TRUE(finish(home.c()._refresh()));
    EXPECT_TRUE(home.c().status());
    EXPECT_FALSE(home.c().message());
}

TEST(HomeController, PollOvertakenByAConnectIsDropped) {
    Home home;
    home.select(home.servers[0]);
    // Holds the poll inside its status request, so the whole connect can take place between its
    // question and its answer.
    home.runtime().statusGate = std::make_shared<Gate>();
    auto poll = home.c()._refresh();
    ASSERT_TRUE(waitUntil([&] { return home.c().refreshing(); }));
    // The poll asked while idle; the connect accepts its own status meanwhile.
    auto gate = home.runtime().statusGate;
    // Without this the connect's own status requests would wait on the same gate and the test
    // would lock up. The local pointer keeps the gate for releasing the poll later.
    home.runtime().statusGate.reset();
    const std::string idleState = home.runtime().state;
    ASSERT_TRUE(finish(home.c()._connect()));
    ASSERT_EQ(home.c().status()->state(), "connected");
    home.runtime().state = idleState;  // what the slow poll will now read
    gate->release();
    // The late answer says idle, but it was asked for before the connect's status was accepted.
    // Order of asking decides, not order of arrival, so the connected status must survive.
    ASSERT_TRUE(finish(std::move(poll)));
    EXPECT_EQ(home.c().status()->state(), "connected");
}

TEST(HomeController, ConfirmedTunnelBecomesTheActiveRevisionDespiteThePollsOwnAcceptance) {
    Home home;
    // The revision is put together in the form a real connect would produce for the second server
    // with no user rules: digest() of an empty array stands in the rules part. The controller must
    // recover the bare server revision from it.
    home.runtime().setRunning(home.servers[1].revisionId() +
                                  "@rules:" + AppliedPolicy::digest(Json::array()).toStdString() +
                                  "@backend:proxy",
                              "device");
    home.runtime().pathConfirmed = true;
    home.runtime().protectionActive = true;
    ASSERT_TRUE(finish(home.c()._refresh()));
    // The active revision is written to the vault after the poll has accepted the status, and
    // _refresh() does not wait for that write, so the snapshot is polled.
    EXPECT_TRUE(waitUntil(
        [&] { return home.env.profiles().snapshot().active == home.servers[1].revisionId(); }));

    // A stopped runtime clears it again.
    home.runtime().state = "idle";
    // The revision is cleared together with the state, as a stopped runtime has none to report;
    // changing just one of the two would describe a tunnel that is neither up nor down.
    home.runtime().revisionId.clear();
    ASSERT_TRUE(finish(home.c()._refresh()));
    EXPECT_TRUE(waitUntil([&] { return !home.env.profiles().snapshot().active; }));
}

TEST(HomeController, SwitchingServersReconnectsOnlyWhenTheSelectionDiffers) {
    // Three servers: one to run, one to switch to, and a third for the switch during which the
    // tunnel stops.
    Home home(3);
    home.select(home.servers[0]);
    ASSERT_TRUE(finish(home.c()._connect()));
    ASSERT_EQ(home.runtime().connects, 1);

    // The running profile itself: nothing to do.
    ASSERT_TRUE(finish(home.c()._selectServer(home.servers[0], true)));
    // A reconnect would begin after the selection has been written, so the count is read only
    // after a pause in which an unwanted one would have shown itself.
    spinFor(100ms);
    EXPECT_EQ(home.runtime().connects, 1);

    // Another profile: reconnect to it.
    ASSERT_TRUE(finish(home.c()._selectServer(home.servers[1], true)));
    // The count rises when the runtime call begins, so the test also waits for the operation to
    // end before it compares the status.
    ASSERT_TRUE(
        waitUntil([&] { return home.runtime().connects == 2 && !home.c().operationBusy(); }));
    EXPECT_EQ(home.c().status()->profileRevisionId().toStdString(), home.servers[1].revisionId());

    // New user rules make even the same profile differ.
    home.env.profiles().setSetting(
        "userRules", Json::array({{{"action", "direct"}, {"domain", "example.com"}}}));
    EXPECT_TRUE(home.c().selectionDiffers());
    // Putting the empty list back makes the selection equal again. The comparison is by content,
    // so a change that was undone does not ask for a reconnect.
    home.env.profiles().setSetting("userRules", Json::array());
    EXPECT_FALSE(home.c().selectionDiffers());

    // The tunnel stops while the selection is written: decided again afterwards, no reconnect.
    auto switching = home.c()._selectServer(home.servers[2], true);
    // The switch is under way but unfinished. The stop is scripted and then read by _refresh(), so
    // the controller knows about it before the switch decides whether to reconnect.
    home.runtime().state = "idle";
    home.runtime().revisionId.clear();
    ASSERT_TRUE(finish(home.c()._refresh()));
    ASSERT_TRUE(finish(std::move(switching)));
    spinFor(100ms);
    EXPECT_EQ(home.runtime().connects, 2);
    // Dropping the reconnect does not drop the choice: the third server stays selected for the
    // next connect.
    EXPECT_EQ(home.env.profiles().snapshot().selected, home.servers[2].id);
}

TEST(HomeController, OutlineHistoryKeepsSixteenWithTheRunningAndTheNewRevision) {
    Home home(2);
    home.select(home.servers[0]);
    ASSERT_TRUE(finish(home.c()._connect()));
    const std::string running = home.c().status()->revisionId().toStdString();
    // Fill the history up to 16 with older entries, the running one among the oldest.
    Json history = Json::object();
    // The running revision plus 15 old ones fill the history to its limit of 16, so the next
    // connect has to push something out.
    history[running] = Json::array();
    for (int i = 0; i < 15; ++i)
        history["profile-old:" + std::to_string(i)] = Json::array();
    // The patch goes straight to the store, past the controller, and is awaited so the next
    // connect reads the full history. The outline is captured by value because the lambda runs
    // inside the asynchronous write.
    ASSERT_TRUE(finish(home.env.resources->store().publishMetadataPatchAsync(
        [history] {
            return Json{{"userPolicyHistory", history}};
        },
        [] { return true; })));

    ASSERT_TRUE(finish(home.c()._selectServer(home.servers[1], true)));
    ASSERT_TRUE(
        waitUntil([&] { return home.runtime().connects == 2 && !home.c().operationBusy(); }));
    const Json stored = home.env.resources->store().readMetadataField("userPolicyHistory");
    // 16 entries plus the new revision make 17, so one has to go. That is "profile-old:0"; the
    // running and the new revision are exempt, since both may still be needed to describe a live
    // connection.
    EXPECT_EQ(stored.size(), 16u);
    EXPECT_TRUE(stored.contains(running));
    EXPECT_TRUE(stored.contains(home.c().status()->revisionId().toStdString()));
    EXPECT_FALSE(stored.contains("profile-old:0"));
}

TEST(HomeController, FailedExitFromTheTrayLeavesTheScreenUsable) {
    Home home;
    home.select(home.servers[0]);
    // The exit begins while a connect is outstanding, the harder case: the flags of both
    // operations have to be cleared when the exit fails.
    home.runtime().connectGate = std::make_shared<Gate>();
    auto connecting = home.c()._connect();
    ASSERT_TRUE(waitUntil([&] { return home.c().connecting(); }));
    home.runtime().disconnectError = "controller_timeout";

    ASSERT_TRUE(finish(home.c()._exitFromTray()));
    // The application must not end while the tunnel could still be running. The failure is handled
    // inside the exit, so the task itself completes normally and leaves a message.
    EXPECT_EQ(home.tray.exits, 0);
    EXPECT_FALSE(home.c().exiting());
    EXPECT_FALSE(home.c().busy());
    EXPECT_FALSE(home.c().operationBusy());
    ASSERT_TRUE(home.c().message());
    EXPECT_TRUE(home.c().message()->startsWith("Не удалось остановить VPN перед выходом"));
    // The window may be hidden when the exit is chosen in the tray, so it has to be shown for the
    // message to be seen. How often it is shown does not matter here.
    EXPECT_GE(home.tray.shows, 1);

    // The connect from before the failed exit is let go first, so that the disconnect below is
    // tested on its own and not against a call still in progress.
    home.runtime().connectGate->release();
    ASSERT_TRUE(finish(std::move(connecting)));
    // The screen works again: a new operation runs.
    home.runtime().disconnectError.reset();
    ASSERT_TRUE(finish(home.c()._disconnect()));
    EXPECT_EQ(home.c().status()->state(), "idle");
}

TEST(HomeController, ExitStopsTheTunnelFlushesTheLogAndThenEnds) {
    Home home;
    home.select(home.servers[0]);
    ASSERT_TRUE(finish(home.c()._connect()));
    bool finished = false;
    // The signal is connected before the exit starts, as it is sent during the exit and would
    // otherwise be missed.
    QObject::connect(home.controller.get(), &HomeController::exitFinished,
                     [&] { finished = true; });
    ASSERT_TRUE(finish(home.c()._exitFromTray()));
    EXPECT_TRUE(finished);
    EXPECT_EQ(home.tray.exits, 1);
    EXPECT_EQ(home.runtime().state, "idle");
    // No bytes may be waiting when the exit is over: what is still in memory at that point would
    // be lost with the process.
    EXPECT_EQ(home.env.resources->logs().pendingBytes(), 0);
}

TEST(HomeController, StopThatIsNeverConfirmedGivesUp) {
    Home home;
    home.select(home.servers[0]);
    ASSERT_TRUE(finish(home.c()._connect()));
    // The disconnect call itself succeeds, but the runtime goes on reporting a running tunnel. The
    // wait must therefore judge by the status and give up after a while, not trust the call or
    // wait without end.
    home.runtime().disconnectKeepsRunning = true;
    std::string code;
    // The code stays empty if nothing is thrown, so a wait that wrongly succeeds fails the
    // comparison below as surely as one that ends with another code.
    try {
        finish(home.c()._disconnectAndWait(), 10s);
    } catch (const NativeFailure& failure) {
        code = failure.errorCode();
    }
    EXPECT_EQ(code, "stop_not_confirmed");
}

TEST(HomeController, CloseRequestFollowsTheStoredBehaviour) {
    Home home;
    // Ask, cancelled: nothing changes, and the next request asks again.
    home.presenter.closeChoices.push_back(std::nullopt);
    // The empty choice stands for a dialog the user dismissed. Neither hiding nor exiting may
    // follow, and nothing is stored, which is why the next request opens a second dialog.
    ASSERT_TRUE(finish(home.c()._closeWindow()));
    EXPECT_EQ(home.presenter.closeDialogs, 1);
    EXPECT_EQ(home.tray.minimizes, 0);
    // Ask, remembered "minimize": stored, and later requests minimise without asking.
    home.presenter.closeChoices.push_back(WindowsCloseChoice{WindowsCloseBehavior::minimize, true});
    ASSERT_TRUE(finish(home.c()._closeWindow()));
    EXPECT_EQ(home.presenter.closeDialogs, 2);
    EXPECT_EQ(home.tray.minimizes, 1);
    EXPECT_EQ(home.env.profiles().getSetting("windowsCloseBehavior"), Json("minimize"));
    // No answer is queued for this request. The dialog count staying at 2 while the minimise count
    // rises to 2 shows that the stored behaviour was used.
    ASSERT_TRUE(finish(home.c()._closeWindow()));
    EXPECT_EQ(home.presenter.closeDialogs, 2);
    EXPECT_EQ(home.tray.minimizes, 2);
    EXPECT_FALSE(home.c().closing());
}

TEST(HomeController, ModeIsLockedWhileRunningAndTunWithoutRightsAsksOnce) {
    Home home;
    home.select(home.servers[0]);
    ASSERT_TRUE(finish(home.c()._connect()));
    // The request ends without an error and without effect: the running connection was made in
    // proxy mode, and a changed setting would no longer describe it.
    ASSERT_TRUE(finish(home.c()._changeWindowsMode("tun")));
    EXPECT_EQ(home.c().windowsMode(), "proxy");
    ASSERT_TRUE(finish(home.c()._disconnect()));

    // The controller learns about its rights from the runtime's status, so the change has to be
    // followed by a refresh before the mode is chosen.
    home.runtime().elevated = false;
    ASSERT_TRUE(finish(home.c()._refresh()));
    // The gate keeps the dialog open, so the state behind it can be examined; the answer is queued
    // in advance and takes effect on release.
    home.presenter.administratorGate = std::make_shared<Gate>();
    home.presenter.administratorChoices.push_back(AdministratorChoice::useProxy);
    auto first = home.c()._changeWindowsMode("tun");
    ASSERT_TRUE(waitUntil([&] { return home.c().tunAlertOpen(); }));
    // The mode is already TUN while the question is open, and without the rights it cannot run, so
    // the tray must not offer a connect in the meantime.
    EXPECT_TRUE(home.c().windowsTunBlocked());
    EXPECT_FALSE(home.tray.updates.back().canConnect);
    // Chosen again while the dialog is open: still one dialog.
    ASSERT_TRUE(finish(home.c()._changeWindowsMode("tun")));
    EXPECT_EQ(home.presenter.administratorDialogs, 1);
    home.presenter.administratorGate->release();
    ASSERT_TRUE(finish(std::move(first)));
    // "Use proxy" switched back.
    EXPECT_EQ(home.c().windowsMode(), "proxy");
    EXPECT_FALSE(home.c().tunAlertOpen());

    // A connect in a blocked TUN mode fails with the elevation code.
    home.env.profiles().setSetting("windowsConnectionMode", "tun");
    // The setting was written directly, so no dialog appeared. The connect must make the check
    // itself instead of relying on the mode change to have caught it.
    ASSERT_TRUE(finish(home.c()._connect()));
    ASSERT_TRUE(home.c().message());
    EXPECT_TRUE(home.c().message()->contains("windows_elevation_required"));
}

// One record per download, so the test can end them in any order. The cancellation kept here is a
// copy that shares its state with the one handed to the download, which is how the test sees a
// cancel arrive.
struct GatedDownload {
    FetchCancellation cancellation;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

// A geodata download that waits for the test and then fails if it was cancelled meanwhile.
QCoro::Task<QByteArray> gatedDownload(
    std::shared_ptr<std::vector<std::shared_ptr<GatedDownload>>> downloads,
    FetchCancellation cancellation) {
    // The record is added before the first wait, so the length of the list tells the test that a
    // download has started. The parameters are taken by value because the coroutine goes on after
    // its caller's temporaries are gone.
    auto download = std::make_shared<GatedDownload>();
    download->cancellation = cancellation;
    downloads->push_back(download);
    co_await download->gate->wait();
    // Checked after the wait and not before: the cancel comes while the download is held, and the
    // failure must appear late, when the next connect is already running.
    if (cancellation.isCancelled())
        throw DownloadFailure("cancelled");
    co_return QByteArray();
}

// A provider's routing names a geodata file: each connect downloads it once, and a cancelled
// connect whose download ends late must not take the next connect's cancellation with it.
TEST(HomeController, CancelledGeodataDownloadNeverCollidesWithTheNextConnect) {
    auto downloads = std::make_shared<std::vector<std::shared_ptr<GatedDownload>>>();
    // A fresh folder holds no earlier copy of the file, so a connect has to download it. The
    // geodata object is declared before the home because the controller keeps a pointer to it
    // through the options.
    QTemporaryDir cache;
    HeaderGeodata geodata(cache.path(), [downloads](QString, FetchCancellation c) {
        return gatedDownload(downloads, std::move(c));
    });
    HomeControllerOptions options = quietOptions();
    options.geodata = &geodata;
    Home home(0, options);

    // The rule "geosite:cn" refers to the geodata file, so the connect cannot be prepared without
    // fetching it. The routing arrives as subscription metadata, the way a provider would send it.
    const Json routing = {
        {"enabled", true},
        {"profile",
         {{"Geositeurl", "https://provider.test/geosite.dat"}, {"DirectSites", {"geosite:cn"}}}}};
    const ImportPreview preview = ImportParser::parse(
        "vless://b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:20001?encryption=none#routed");
    ASSERT_EQ(preview.candidates().size(), 1u);
    const SubscriptionRecord record = home.env.resources->subscriptions().importSource(
        home.env.profiles().snapshot().version, SubscriptionMetadata(Json{{"routing", routing}}),
        false, preview, "https://provider.test/sub", "Provider");
    ASSERT_EQ(record.profileIds.size(), 1u);
    const ProfileRecord server = *home.env.profiles().snapshot().find(record.profileIds[0]);
    home.select(server);

    auto first = home.c()._connect();
    // From here the connect is waiting inside its download, which is part of the preparation; the
    // runtime has not been asked to connect.
    ASSERT_TRUE(waitUntil([&] { return downloads->size() == 1; }));
    ASSERT_TRUE(finish(home.c()._cancel()));
    EXPECT_TRUE((*downloads)[0]->cancellation.isCancelled());

    auto second = home.c()._connect();
    ASSERT_TRUE(waitUntil([&] { return downloads->size() == 2; }));
    // The second connect needs a cancellation of its own. Reusing the first one's would make its
    // download fail at once for a cancel that was not meant for it.
    EXPECT_FALSE((*downloads)[1]->cancellation.isCancelled());
    // The first download gives up only now, while the second runs.
    (*downloads)[0]->gate->release();
    ASSERT_TRUE(finish(std::move(first)));
    // The first connect cleans up as it ends. It must leave alone the busy flag and the stored
    // cancellation, which by now belong to the second.
    EXPECT_TRUE(home.c().operationBusy());
    // Cancel still reaches the download of the connect that is running.
    ASSERT_TRUE(finish(home.c()._cancel()));
    EXPECT_TRUE((*downloads)[1]->cancellation.isCancelled());
    (*downloads)[1]->gate->release();
    ASSERT_TRUE(finish(std::move(second)));
    // Two connects, two downloads: a cancelled one is not tried again. Both ended in the
    // preparation, so the runtime's connect count stays at 0, and neither cancel leaves a message.
    EXPECT_EQ(downloads->size(), 2u);
    EXPECT_EQ(home.runtime().connects, 0);
    EXPECT_FALSE(home.c().message());
    EXPECT_FALSE(home.c().operationBusy());
}

TEST(HomeController, DisposeClosesTheVaultAndLateResultsChangeNothing) {
    Home home;
    home.select(home.servers[0]);
    home.runtime().connectGate = std::make_shared<Gate>();
    auto connecting = home.c()._connect();
    ASSERT_TRUE(waitUntil([&] { return home.c().connecting(); }));
    // Disposing happens while the connect call is held in the runtime. It closes the vault
    // straight away and does not wait for the operation, as the next line checks.
    home.c().dispose();
    EXPECT_TRUE(home.env.resources->store().isClosed());
    // The connect now succeeds in the runtime, but its owner is disposed and the vault closed. It
    // has to end quietly: storing the result or reporting an error would both be wrong.
    home.runtime().connectGate->release();
    ASSERT_TRUE(finish(std::move(connecting)));
    EXPECT_FALSE(home.c().message());
    // The controller is destroyed only after the task has finished, since the task runs in its
    // methods. The spin afterwards delivers events that are still queued, so a callback that kept
    // pointing at the controller would come to light here.
    home.controller.reset();
    spinFor(50ms);
}

}  // namespace
}  // namespace pyxol
