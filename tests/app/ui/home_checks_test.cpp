// Connection checks and latency in the home controller: the probe service's verdicts, the
// automatic-check budget, reachability answers that arrive late, and _pingAll's streaming,
// worker limit, queue and generation.

#include <map>

#include <netinet/in.h>
#include <sys/socket.h>

#include <QElapsedTimer>
#include <QTcpServer>

#include <gtest/gtest.h>

#include "app/base/errors.h"
#include "app/base/subscription_metadata.h"
#include "app/importing/import_parser.h"
#include "app/services/applied_policy.h"
#include "app/services/probe_service.h"
#include "tests/app/ui/home_fixture.h"

namespace pyxol {
namespace {

using namespace test;

// The text is taken as Latin-1 and the URL is parsed as given, with no checks here, so the table
// below can build pairs that checkIndependent() has to refuse.
ProbeEndpoint endpoint(const char* id, const char* dns, const char* url) {
    return {QString::fromLatin1(id), QString::fromLatin1(dns), QUrl(QString::fromLatin1(url))};
}

// checkIndependent() reports a bad pair by throwing ArgumentError and returns quietly for a good
// one. The refused pairs depart from the "distinct" row in one respect, so a failing row points at
// a single rule: scheme, user info, fragment, id, name or host.
TEST(ProbeService, EndpointsMustBeTwoIndependentHttpsAddresses) {
    struct Case {
        const char* name;
        std::vector<ProbeEndpoint> endpoints;
        bool ok;
    };
    // Two rows also vary the letter case: the hosts same.example and SAME.example, and the names
    // Dns.example and dns.example, must count as equal. A case-sensitive comparison of the DNS
    // names would let the second of these pairs through as independent.
    const std::vector<Case> cases = {
        {"defaults", ProbeService::defaultEndpoints(), true},
        {"distinct",
         {endpoint("a", "one.example", "https://one.example/x"),
          endpoint("b", "two.example", "https://two.example/y")},
         true},
        {"same host, different names",
         {endpoint("a", "one.example", "https://same.example/x"),
          endpoint("b", "two.example", "https://SAME.example/y")},
         false},
        {"same name",
         {endpoint("a", "Dns.example", "https://one.example/x"),
          endpoint("b", "dns.example", "https://two.example/y")},
         false},
        {"same id",
         {endpoint("a", "one.example", "https://one.example/x"),
          endpoint("a", "two.example", "https://two.example/y")},
         false},
        {"plain http",
         {endpoint("a", "one.example", "http://one.example/x"),
          endpoint("b", "two.example", "https://two.example/y")},
         false},
        {"user info",
         {endpoint("a", "one.example", "https://u:p@one.example/x"),
          endpoint("b", "two.example", "https://two.example/y")},
         false},
        {"fragment",
         {endpoint("a", "one.example", "https://one.example/x#f"),
          endpoint("b", "two.example", "https://two.example/y")},
         false},
        {"one endpoint", {endpoint("a", "one.example", "https://one.example/x")}, false},
    };
    for (const auto& c : cases) {
        // The expectations below are shared by all rows, so without the trace a failure would not
        // say which row it came from.
        SCOPED_TRACE(c.name);
        if (c.ok) {
            EXPECT_NO_THROW(ProbeService::checkIndependent(c.endpoints));
        } else {
            EXPECT_THROW(ProbeService::checkIndependent(c.endpoints), ArgumentError);
        }
    }
    // The user's pair from the preference; another shape is no pair.
    const Json pair =
        Json::array({{{"dnsName", "one.example"}, {"httpsUrl", "https://one.example/"}},
                     {{"dnsName", "two.example"}, {"httpsUrl", "https://two.example/"}}});
    // The stored pair carries no ids; userEndpoints() makes them from the position, so the entry
    // at index 1 becomes "owned-1".
    const auto user = ProbeService::userEndpoints(pair);
    ASSERT_TRUE(user);
    EXPECT_EQ((*user)[1].endpointId, "owned-1");
    // A malformed preference gives an empty optional, not an exception: first an array of one,
    // then a second entry whose dnsName is a number and whose httpsUrl is absent.
    EXPECT_FALSE(ProbeService::userEndpoints(Json::array({pair[0]})));
    EXPECT_FALSE(ProbeService::userEndpoints(Json::array({pair[0], {{"dnsName", 3}}})));
}

// The environment is declared before the service because the service is built from env.resources.
// Swapping the two would use env before it is constructed, and would also destroy it while the
// service still exists.
struct ProbeRig {
    HomeEnvironment env;
    ProbeService service{env.resources->native(), ProbeService::defaultEndpoints(), 2s};
    // This is the state in which a run can end as verified: a device-wide tunnel, a confirmed path
    // and active protection. The tests below start from it and disturb one thing, so the changed
    // verdict can be traced to that thing.
    ProbeRig() {
        env.runtime->setRunning("profile-1:1@rules:x@backend:singbox", "device");
        env.runtime->pathConfirmed = true;
        env.runtime->protectionActive = true;
    }
    // Drives the task to its end on the event loop. The check is an EXPECT because ASSERT needs a
    // function returning void; after a timeout the caller therefore gets a default-constructed
    // report and its own expectations fail as well.
    ProbeReport run() {
        ProbeReport report;
        EXPECT_TRUE(runWithin(service.run(), 20s, &report));
        return report;
    }
};

// Each block builds its own rig, so a scripted answer or hook cannot leak into the next verdict.
// The hooks capture the rig or a local by reference and must not outlive their block.
TEST(ProbeService, VerdictsFollowTheEndpointsAndThePath) {
    {
        ProbeRig rig;
        const ProbeReport report = rig.run();
        EXPECT_EQ(report.verdict, ProbeVerdict::verified);
        EXPECT_FALSE(report.reason);
        ASSERT_EQ(report.probes.size(), 2u);
        EXPECT_TRUE(report.probes[0].bothOk() && report.probes[1].bothOk());
    }
    {
        ProbeRig rig;
        // Of the four steps, DNS and HTTPS for two endpoints, just the HTTPS step of "google"
        // fails. The other endpoint is still complete, so the verdict is inconclusive and not
        // failed, and the report keeps the good DNS step apart from the bad HTTPS one.
        rig.env.runtime->probeAnswer = [](const std::string& id, const std::string& step) {
            return !(id == "google" && step == "https");
        };
        const ProbeReport report = rig.run();
        EXPECT_EQ(report.verdict, ProbeVerdict::inconclusive);
        EXPECT_EQ(report.reason, QString("one_endpoint_unavailable"));
        EXPECT_EQ(report.probes[1].dns, ProbeStep::ok);
        EXPECT_EQ(report.probes[1].https, ProbeStep::failed);
    }
    {
        ProbeRig rig;
        // Now no endpoint has a working step. That is what separates failed from the inconclusive
        // verdict above, where one endpoint was still complete.
        rig.env.runtime->probeAnswer = [](const std::string&, const std::string&) { return false; };
        const ProbeReport report = rig.run();
        EXPECT_EQ(report.verdict, ProbeVerdict::failed);
        EXPECT_EQ(report.reason, QString("all_endpoints_unavailable"));
    }
    {
        // Both endpoints answer, but the network epoch moved during the probes.
        ProbeRig rig;
        // The hook runs during the probes, after the run has begun, and repeating the assignment
        // changes nothing more. Successful answers alone do not give verified: the route must also
        // be the same at the end as at the start.
        rig.env.runtime->onProbe = [&rig] { rig.env.runtime->networkEpoch = 7; };
        const ProbeReport report = rig.run();
        EXPECT_EQ(report.verdict, ProbeVerdict::inconclusive);
        EXPECT_EQ(report.reason, QString("route_unconfirmed_or_changed"));
    }
    {
        // Stopped while probing: the steps after it are not run and the report says so.
        ProbeRig rig;
        // stop() is called from inside a probe, which puts the cancellation between two steps of
        // the run. The HTTPS step must then read notRun, since failed would claim that the address
        // was tried.
        rig.env.runtime->onProbe = [&rig] { rig.service.stop(); };
        const ProbeReport report = rig.run();
        EXPECT_EQ(report.verdict, ProbeVerdict::inconclusive);
        EXPECT_EQ(report.reason, QString("cancelled"));
        EXPECT_EQ(report.probes[0].https, ProbeStep::notRun);
    }
    {
        // Callers of one generation share one run.
        ProbeRig rig;
        int probes = 0;
        rig.env.runtime->onProbe = [&probes] { ++probes; };
        // The gate holds the status request of the first run, so the second call surely arrives
        // while the first is unfinished. Without it the first run might be over, and a second run
        // would be legitimate.
        auto gate = std::make_shared<Gate>();
        rig.env.runtime->statusGate = gate;
        auto a = rig.service.run();
        auto b = rig.service.run();
        // The rig lets go of the gate before it is released, so status requests made later in the
        // run do not wait on it. The local pointer keeps the gate alive for the release.
        rig.env.runtime->statusGate.reset();
        gate->release();
        ASSERT_TRUE(runWithin(std::move(a), 20s));
        ASSERT_TRUE(runWithin(std::move(b), 20s));
        // Two endpoints with two steps make 4 probes for one shared run; two separate runs would
        // make 8. Both callers were still given an end to wait for.
        EXPECT_EQ(probes, 4);
    }
}

// The key stands for one tunnel. claim() asks whether a check may start now, and complete()
// reports how it ended; the pause, the limit of three and the stop after a success are counted for
// the key last claimed.
TEST(StartupCheckBudget, ThreeAttemptsApartNoneAfterSuccessNewKeyStartsAgain) {
    StartupCheckBudget budget(nullptr, 50ms);
    EXPECT_TRUE(budget.claim("s1"));
    budget.complete("s1", false);
    EXPECT_FALSE(budget.claim("s1"));  // cooling down
    // Polling coolingDown() instead of sleeping for 50 ms keeps the test independent of timer
    // precision on a busy machine.
    ASSERT_TRUE(waitUntil([&] { return !budget.coolingDown(); }, 2s));
    EXPECT_TRUE(budget.claim("s1"));
    budget.complete("s1", false);
    ASSERT_TRUE(waitUntil([&] { return !budget.coolingDown(); }, 2s));
    EXPECT_TRUE(budget.claim("s1"));
    budget.complete("s1", false);
    // 150 ms is three times the pause, so the refusal that follows can only come from the three
    // attempts already used, not from cooling down.
    spinFor(150ms);
    EXPECT_FALSE(budget.claim("s1"));  // three were made
    EXPECT_TRUE(budget.claim("s2"));   // a new tunnel
    budget.complete("s2", true);
    // Twice the pause has passed and only one of three attempts is used up, so the next refusal is
    // due to the success alone.
    spinFor(100ms);
    EXPECT_FALSE(budget.claim("s2"));  // succeeded
    budget.complete("other", false);   // ignored
    // A late completion for a key that is not the current one must not turn the success of "s2"
    // into a failure, or checks would start again for a tunnel that already passed.
    EXPECT_TRUE(budget.succeeded());
}

// The controller is declared last and so destroyed first, while the environment and the presenter
// it refers to still exist. Keep that order when adding members.
struct CheckHome {
    HomeEnvironment env;
    ScriptedPresenter presenter;
    std::unique_ptr<HomeController> controller;
    // The options are taken by value so the short times can be set without touching the caller's
    // object. The mode is stored before the controller is built, so it starts in proxy mode
    // instead of changing to it later.
    explicit CheckHome(HomeControllerOptions options = quietOptions()) {
        options.checkCoolDown = 50ms;
        options.probeBudget = 2s;
        env.profiles().setSetting("windowsConnectionMode", "proxy");
        controller = std::make_unique<HomeController>(*env.resources, presenter, options);
        controller->start();
        waitUntil([&] { return controller->initialised(); });
    }
    HomeController& c() { return *controller; }
};

TEST(HomeChecks, AutomaticChecksStopAfterThreeFailuresPerTunnel) {
    CheckHome home;
    auto& runtime = *home.env.runtime;
    runtime.reachabilityCapability = true;
    runtime.reachable = false;
    runtime.setRunning("profile-1:1@rules:x@backend:proxy");
    int checks = 0;
    // Eight rounds are well over the limit of three. Each round ends with an 80 ms pause, longer
    // than the 50 ms cool-down set in CheckHome, so rounds four to eight are refused for the count
    // and not for the pause.
    for (int i = 0; i < 8; ++i) {
        // Remembering the length of the call log lets the round count just the calls it added;
        // other calls to the runtime land in the same log and are filtered out by name.
        const std::size_t before = runtime.calls.size();
        ASSERT_TRUE(finish(home.c()._refresh()));
        // The check goes on after _refresh() has returned, so it is waited for before the log is
        // read. Otherwise its call could be missed in this round and skipped by the next one's
        // starting index.
        waitUntil([&] { return !home.c().reachabilityRunning(); }, 2s);
        for (std::size_t k = before; k < runtime.calls.size(); ++k)
            if (runtime.calls[k] == "internetReachability")
                ++checks;
        spinFor(80ms);
    }
    EXPECT_EQ(checks, 3);
    EXPECT_EQ(home.c().connectionCheckLabel(), "Контрольные адреса недоступны");
    // A new session starts again.
    runtime.setRunning("profile-1:1@rules:x@backend:proxy");
    runtime.reachable = true;
    // The revision text is the same as before, so it is the new session, not a new profile, that
    // gives the budget a fresh start.
    ASSERT_TRUE(finish(home.c()._refresh()));
    ASSERT_TRUE(waitUntil([&] { return home.c().internetAvailable(); }, 5s));
    EXPECT_EQ(home.c().connectionCheckLabel(), "Интернет доступен");
    EXPECT_EQ(home.c().connectionHealth().indicator, ConnectionHealth::Indicator::success);
}

// The last expectation accepts two outcomes: no answer at all, or the earlier one that said
// unreachable. What must not appear is the new positive answer, because it would credit a tunnel
// the controller does not yet know about.
TEST(HomeChecks, ReachabilityAnswerForAnOldTunnelIsIgnored) {
    CheckHome home;
    auto& runtime = *home.env.runtime;
    runtime.reachabilityCapability = true;
    runtime.reachable = false;
    runtime.setRunning("profile-1:1@rules:x@backend:proxy");
    ASSERT_TRUE(finish(home.c()._refresh()));
    // Waiting for the automatic check's answer first leaves no older request in flight that could
    // be confused with the one made below.
    ASSERT_TRUE(waitUntil([&] { return home.c().reachability().has_value(); }, 5s));
    // The answer comes for the tunnel that is up now, not the one the controller asked about.
    runtime.setRunning("profile-1:1@rules:x@backend:proxy");
    runtime.reachable = true;
    // The check is called directly, with no _refresh() after setRunning(). That gap is the point
    // of the test: the runtime is already on the new session while the controller still holds the
    // status of the old one.
    auto check = home.c()._checkInternet();
    ASSERT_TRUE(finish(std::move(check)));
    // The controller still knows the old status: the answer does not match it and is dropped.
    EXPECT_FALSE(home.c().reachability() && home.c().reachability()->value("reachable", false));
}

TEST(HomeChecks, ProbeReportIsKeptOnlyForTheTunnelItMeasured) {
    CheckHome home;
    auto& runtime = *home.env.runtime;
    runtime.setRunning("profile-1:1@rules:x@backend:singbox", "device");
    runtime.pathConfirmed = true;
    runtime.protectionActive = true;
    ASSERT_TRUE(finish(home.c()._refresh()));
    // _refresh() starts the automatic check but does not wait for it, so the report has to be
    // awaited separately.
    ASSERT_TRUE(waitUntil([&] { return home.c().probeReport().has_value(); }, 10s));
    EXPECT_EQ(home.c().probeReport()->verdict, ProbeVerdict::verified);
    EXPECT_EQ(home.c().connectionCheckLabel(), "Интернет доступен");
    // A new tunnel forgets it.
    runtime.setRunning("profile-1:1@rules:x@backend:singbox", "device");
    // The step is ignored, so "google" fails both DNS and HTTPS. The script is changed before the
    // next _refresh(), which means the new tunnel's check can only see the new answers.
    runtime.probeAnswer = [](const std::string& id, const std::string&) { return id != "google"; };
    ASSERT_TRUE(finish(home.c()._refresh()));
    // Waiting for any report would not do, since the previous tunnel's could still be there.
    // Comparing the session in the evidence makes sure the expectations below read the report of
    // the new tunnel.
    ASSERT_TRUE(waitUntil(
        [&] {
            return home.c().probeReport() && home.c().probeReport()->evidence.sessionId ==
                                                 QString::fromStdString(runtime.sessionId);
        },
        10s));
    EXPECT_EQ(home.c().probeReport()->reason, QString("one_endpoint_unavailable"));
    // One complete endpoint is enough for the label to say the internet is available, with the
    // reservation added. The details count per step: one of two endpoints passed DNS and one of
    // two passed HTTPS, hence 1/2 twice.
    EXPECT_EQ(home.c().connectionCheckLabel(), "Интернет доступен · проверен один адрес");
    EXPECT_TRUE(home.c().probeDetailsText().startsWith("DNS: 1/2 · HTTPS: 1/2."));
}

// ---- Latency -----------------------------------------------------------------------------

struct LatencyHome {
    HomeEnvironment env;
    ScriptedPresenter presenter;
    // The 400 ms deadline is the unit of time for these tests: a hung server takes that long, and
    // the limits in the tests below are chosen around it. The controller gets a plain pointer to
    // this object, so it is declared before the controller and outlives it.
    LatencyService latency{400ms};
    std::unique_ptr<HomeController> controller;
    QTcpServer open;
    // Port 0 lets the system choose a free port, so parallel test runs do not collide. Nobody
    // accepts the connections; the system completes the handshake for a listening socket, which is
    // all a TCP measurement needs.
    LatencyHome() { open.listen(QHostAddress::LocalHost, 0); }
    // Kept apart from the constructor because tests add their servers first, and those need the
    // port of the listener that the constructor opens.
    void start() {
        HomeControllerOptions options = quietOptions();
        options.latency = &latency;
        controller = std::make_unique<HomeController>(*env.resources, presenter, options);
        controller->start();
        // Starting may itself set off an automatic run, so the helper also waits for that to end.
        // The wait is not asserted here; tests with hung servers repeat it with a longer limit.
        waitUntil([&] { return controller->initialised() && !controller->pingRunning(); });
    }
    HomeController& c() { return *controller; }
};

// A documentation address that nothing answers on loopback-only machines is not usable here;
// an address in the test's own full-backlog listener hangs the same way.
int hungPort() {
    // The static is initialised once per process, so all hung servers share a port. The listener
    // and its fillers stay open afterwards: closing them would free the queue and the port would
    // stop hanging.
    static int port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 0);
        // The zeroed address asked bind for any free port, so the number the system chose has to
        // be read back before the fillers can connect to it.
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        // With a backlog of 0 Linux queues a single finished connection, and nobody accepts it, so
        // three fillers are more than fit. They are non-blocking because the ones that do not fit
        // would otherwise hang this function too.
        for (int i = 0; i < 3; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        return static_cast<int>(ntohs(address.sin_port));
    }();
    return port;
}

// A loopback port nothing listens on: connects are refused at once.
int closedPort() {
    // Listening briefly makes the system pick a free port. The number is read before close(),
    // since QTcpServer reports 0 once it no longer listens.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const int port = server.serverPort();
    server.close();
    return port;
}

TEST(HomeLatency, ResultsStreamAndAHungServerHoldsNoOneBack) {
    LatencyHome home;
    spinFor(100ms);
    std::vector<std::string> documents = {serverDocument("hung", hungPort()),
                                          serverDocument("closed", closedPort())};
    for (int i = 0; i < 5; ++i)
        documents.push_back(serverDocument("ok", home.open.serverPort()));
    const auto servers = home.env.addServers(documents);
    home.start();
    // Drops what the run at start-up stored, so the results recorded below come from the runs this
    // test begins. The short spin delivers leftover events before the listener is attached.
    home.c().invalidateLatency();
    spinFor(50ms);

    std::vector<std::string> order;
    // The signal also comes without a revision and for servers that have no result yet. A revision
    // is therefore noted the first time its result can be read, which makes the list the order of
    // arrival.
    QObject::connect(home.controller.get(), &HomeController::latencyChanged,
                     [&](const QString& revision) {
                         const std::string id = revision.toStdString();
                         if (!id.empty() && home.c().latencyResults().contains(id) &&
                             std::find(order.begin(), order.end(), id) == order.end())
                             order.push_back(id);
                     });
    auto ping = home.c()._pingAll(false, std::nullopt);
    // A manual run for no subscription takes the hand-added servers.
    ASSERT_TRUE(finish(home.c()._pingAll(true)));
    ASSERT_TRUE(finish(std::move(ping)));
    ASSERT_TRUE(waitUntil([&] { return !home.c().pingRunning(); }));
    // One hung, one closed and five open servers make seven. While the hung one keeps a worker for
    // 400 ms, the other six pass through the remaining workers; a run that waited for each server
    // in turn would report the hung one first.
    ASSERT_EQ(order.size(), 7u);
    // The hung server was taken first, yet its result came last.
    EXPECT_EQ(order.back(), servers[0].revisionId());
    // The three outcomes differ by what the network did: silence until the deadline is a timeout,
    // a refusal is unavailable, and a completed handshake is measured.
    EXPECT_EQ(home.c().latencyResults().at(servers[0].revisionId()).outcome, TcpOutcome::timeout);
    EXPECT_EQ(home.c().latencyResults().at(servers[1].revisionId()).outcome,
              TcpOutcome::unavailable);
    EXPECT_EQ(home.c().latencyResults().at(servers[2].revisionId()).outcome, TcpOutcome::measured);
    EXPECT_TRUE(home.c()._latencyLabel(servers[1]).contains("недоступно"));
    EXPECT_TRUE(home.c()._latencyLabel(servers[2]).startsWith("TCP: "));
    EXPECT_TRUE(home.c()._latencyLabel(servers[2]).contains(" мс · "));
}

TEST(HomeLatency, AtMostFourMeasureAtOnceAndLaterRequestsQueue) {
    LatencyHome home;
    std::vector<std::string> documents;
    for (int i = 0; i < 8; ++i)
        documents.push_back(serverDocument("hung", hungPort()));
    const auto servers = home.env.addServers(documents);
    home.start();
    ASSERT_TRUE(waitUntil([&] { return !home.c().pingRunning(); }, 10s));
    home.c().invalidateLatency();

    // The tasks are started without being awaited, so the second and third requests arrive while
    // the first runs. All three are then driven to the end: a caller whose request was merged into
    // the queued one must be resumed too.
    auto first = home.c()._pingAll(true);
    auto queued = home.c()._pingAll(true);  // the same request is queued once
    auto again = home.c()._pingAll(true);
    ASSERT_TRUE(finish(std::move(first)));
    ASSERT_TRUE(finish(std::move(queued)));
    ASSERT_TRUE(finish(std::move(again)));
    // The eight servers share a name and a port, yet the results are keyed by revision, so eight
    // entries are expected.
    ASSERT_TRUE(waitUntil([&] { return home.c().latencyResults().size() == 8; }, 10s));
    // Results come in waves of four, each a full deadline after the one before.
    std::vector<QDateTime> times;
    for (const auto& server : servers)
        times.push_back(home.c().latencyResults().at(server.revisionId()).at);
    std::sort(times.begin(), times.end());
    // Sorted, times[0] to times[3] are the first wave and times[4] opens the second, about 400 ms
    // later; 300 leaves room for jitter. With a fifth worker times[4] would belong to the first
    // wave and the difference would be close to 0.
    EXPECT_GE(times[0].msecsTo(times[4]), 300);
    // The queued run follows the first.
    ASSERT_TRUE(waitUntil([&] { return !home.c().pingRunning(); }, 10s));
}

// A new network epoch clears the results and starts an automatic run of every server.
void changeNetwork(LatencyHome& home) {
    // The controller learns of the new epoch from the status, so raising the number has no effect
    // until _refresh() reads it. An ASSERT in this helper leaves just the helper; the calling test
    // goes on.
    home.env.runtime->networkEpoch += 1;
    ASSERT_TRUE(finish(home.c()._refresh()));
}

TEST(HomeLatency, ListedServersShowAsMeasuredUntilTheirResultAndEachResultIsAnnouncedOnce) {
    LatencyHome home;
    // More servers than workers: the first few are handed over at once, the rest listed on a
    // worker while results already come back.
    std::vector<std::string> documents = {serverDocument("hung", hungPort())};
    // 41 servers in all. The hung one in front stays unfinished for 400 ms, which gives the test
    // time to look at the state of a run in progress.
    for (int i = 0; i < 40; ++i)
        documents.push_back(serverDocument("ok", home.open.serverPort()));
    const auto servers = home.env.addServers(documents);
    home.start();
    ASSERT_TRUE(waitUntil([&] { return !home.c().pingRunning(); }, 10s));

    std::map<std::string, int> announced;
    bool announcedBeforeStored = false;
    QObject::connect(home.controller.get(), &HomeController::latencyChanged,
                     [&](const QString& revision) {
                         const std::string id = revision.toStdString();
                         if (id.empty())
                             return;
                         // Three cases: a stored result counts as an announcement, a server still
                         // being measured is merely announcing that it began, and neither means
                         // the signal came before its result could be read.
                         if (home.c().latencyResults().contains(id))
                             ++announced[id];
                         else if (!home.c().measuring(id))
                             announcedBeforeStored = true;
                     });
    changeNetwork(home);
    ASSERT_TRUE(home.c().pingRunning());
    // The last server was listed by the worker: it shows as being measured until its result.
    ASSERT_TRUE(waitUntil(
        [&] {
            return home.c().measuring(servers.back().revisionId()) ||
                   home.c().latencyResults().contains(servers.back().revisionId());
        },
        5s));
    // The last server may already be done here, which is why the wait above accepts both states.
    // The first one cannot be: it hangs until its deadline, so its "measuring" label can be
    // checked reliably.
    EXPECT_TRUE(home.c().measuring(servers[0].revisionId()));
    EXPECT_EQ(home.c()._latencyLabel(servers[0]), "TCP: измерение…");
    ASSERT_TRUE(waitUntil([&] { return !home.c().pingRunning(); }, 10s));

    EXPECT_FALSE(announcedBeforeStored);
    // The size is compared before the loop because announced[...] inserts a zero for a missing
    // revision, after which the map would have the expected size whatever had happened.
    ASSERT_EQ(announced.size(), servers.size());
    for (const auto& server : servers) {
        SCOPED_TRACE(server.revisionId());
        EXPECT_EQ(announced[server.revisionId()], 1);
        EXPECT_FALSE(home.c().measuring(server.revisionId()));
    }
    EXPECT_EQ(home.c().latencyResults().at(servers[0].revisionId()).outcome, TcpOutcome::timeout);
    EXPECT_EQ(home.c().latencyResults().at(servers.back().revisionId()).outcome,
              TcpOutcome::measured);
}

TEST(HomeLatency, AnInvalidatedRunStoresNothingAndDropsWhatIsStillQueued) {
    LatencyHome home;
    std::vector<std::string> documents;
    // Twelve hung servers at four workers take three waves of 400 ms, about 1200 ms if nothing is
    // dropped. The limit of 1000 ms below lies between that and the single wave expected.
    for (int i = 0; i < 12; ++i)
        documents.push_back(serverDocument("hung", hungPort()));
    const auto servers = home.env.addServers(documents);
    home.start();
    ASSERT_TRUE(waitUntil([&] { return !home.c().pingRunning(); }, 10s));

    QElapsedTimer clock;
    clock.start();
    changeNetwork(home);
    ASSERT_TRUE(home.c().pingRunning());
    // Once the last server shows as measuring, the whole list has been handed to the run.
    // Invalidating earlier would also pass if the rest had simply not been listed yet.
    ASSERT_TRUE(waitUntil([&] { return home.c().measuring(servers.back().revisionId()); }, 5s));
    // Invalidated while it runs, as the end of the screen does.
    home.c().invalidateLatency();
    ASSERT_TRUE(waitUntil([&] { return !home.c().pingRunning(); }, 10s));
    // The four in flight waited out their deadline (400 ms); the eight queued behind them, two
    // more waves, never started.
    EXPECT_LT(clock.elapsed(), 1000);
    // The four measurements in flight do finish, but under a generation that is over, so their
    // timeouts are not stored. The marks of all twelve must go as well, or the eight that never
    // started would show as measuring for good.
    EXPECT_TRUE(home.c().latencyResults().empty());
    for (const auto& server : servers)
        EXPECT_FALSE(home.c().measuring(server.revisionId()));
}

TEST(HomeLatency, ResultsFromBeforeANetworkChangeAreDropped) {
    LatencyHome home;
    // A subscription whose servers are not measured automatically, so that only the row's own
    // measurement touches this server.
    const ImportPreview preview = ImportParser::parse(serverDocument("hung", hungPort()));
    const SubscriptionRecord record = home.env.resources->subscriptions().importSource(
        home.env.profiles().snapshot().version, SubscriptionMetadata(), false, preview,
        "https://sub.test/list", "List");
    home.env.resources->subscriptions().setOptions(record.id, true, std::nullopt, false,
                                                   std::nullopt);
    home.start();
    const ProfileRecord server = home.env.profiles().snapshot().profiles().front();
    auto& runtime = *home.env.runtime;
    // The task runs up to its first wait as soon as it is called, so the mark is visible on the
    // next line without turning the event loop.
    auto measuring = home.c()._measure(server);
    EXPECT_TRUE(home.c().measuring(server.revisionId()));
    EXPECT_EQ(home.c()._latencyLabel(server), "TCP: измерение…");
    // The connect attempt hangs for 400 ms, which leaves time for the network to change under it.
    // Its result then arrives after the controller has accepted the new epoch.
    runtime.networkEpoch += 1;
    ASSERT_TRUE(finish(home.c()._refresh()));
    ASSERT_TRUE(finish(std::move(measuring)));
    // A timeout is a result like any other and would normally be stored. Its absence shows that it
    // was dropped for belonging to the old network.
    EXPECT_FALSE(home.c().latencyResults().contains(server.revisionId()));
    EXPECT_EQ(home.c()._latencyLabel(server), "TCP: не измерено");
    // Measured again on the new network, it is kept.
    ASSERT_TRUE(finish(home.c()._measure(server)));
    // The same server times out again and this time the outcome is kept, so the earlier drop was
    // caused by the epoch and not by the kind of result.
    EXPECT_EQ(home.c().latencyResults().at(server.revisionId()).outcome, TcpOutcome::timeout);
}

}  // namespace
}  // namespace pyxol
