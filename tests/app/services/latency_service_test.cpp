// TCP latency against listeners on loopback: one that accepts, a closed port, and one whose
// backlog is full so that connects hang until the deadline.

#include "app/services/latency_service.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <QElapsedTimer>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace pyxol {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Runs target extraction and TCP connect timing against real loopback sockets, so each outcome
// comes from the kernel and not from a mock. Small builders turn ports into JSON profiles, and the
// measure helpers spin the event loop until a task finishes and hand back its result. Later tests
// drive a run: jobs go in through add() or a feed, results come back by callback while the loop
// spins, and close() or cancel() has to come before waiting on done(). Deadlines are chosen per
// test so that a hung connect is clearly told from a fast one.
int closedPort() {
    QTcpServer probe;
    // Port 0 lets the kernel pick a free port. The probe is destroyed on return, which closes the
    // listener, so a connect to that number is refused at once.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A loopback listener that never accepts, with its accept queue already full: the kernel drops
// further connection attempts, which then hang like a blackholed address.
class FullBacklog {
public:
    // The order matters: bind to port 0, listen, read back the port the kernel chose, and only
    // then aim the fillers at it.
    FullBacklog() {
        _listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(_listener, 0);
        socklen_t length = sizeof address;
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(address.sin_port);
        // Linux still queues one finished connection with a backlog of 0, so a single filler would
        // only just fill it. Three make sure the queue is full before a test connects.
        for (int i = 0; i < 3; ++i) {
            // Non-blocking, because a filler that finds the queue full would otherwise hang the
            // constructor itself.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            _fillers.push_back(fd);
        }
        // Gives the loopback handshakes time to settle, so the queue is full by the time the
        // constructor returns.
        test::spinFor(100ms);
    }
    // The fillers stay open for the object's whole life, as they are what occupies the queue. It
    // therefore has to outlive each measurement that expects a timeout.
    ~FullBacklog() {
        for (int fd : _fillers)
            ::close(fd);
        ::close(_listener);
    }
    int port() const { return _port; }

private:
    int _listener = -1;
    int _port = 0;
    std::vector<int> _fillers;
};

// Blocks the test while the event loop runs. EXPECT is used because ASSERT needs a void function,
// so after a failure the caller goes on with a default measurement.
TcpMeasurement measure(LatencyService& service, TcpTarget target) {
    TcpMeasurement out;
    EXPECT_TRUE(test::runWithin(service.measure(std::move(target)), 20s, &out));
    return out;
}

TcpMeasurement measureProfile(LatencyService& service, const std::string& document) {
    TcpMeasurement out;
    EXPECT_TRUE(test::runWithin(service.measureProfile(document), 30s, &out));
    return out;
}

// The server list sits under "servers" unless the caller passes "vnext", as the vless and vmess
// cases do. It is not checked here, so a case can pass a malformed value on purpose.
Json outbound(const std::string& protocol, Json servers, const char* key = "servers") {
    return {{"protocol", protocol}, {"settings", {{key, std::move(servers)}}}};
}

std::string document(Json outbounds) {
    return Json{{"outbounds", std::move(outbounds)}}.dump();
}

TEST(LatencyTargets, OnlyProxyServersWithPlainAddressesAndValidPorts) {
    // The two names straddle the length limit for a host: 254 characters are refused and 253
    // accepted.
    const std::string longName(254, 'a');
    const std::string longestName(253, 'a');
    struct Case {
        const char* name;
        Json outbounds;
        std::vector<TcpTarget> expected;
    };
    // Expected lists are compared in order. In the duplicate case three servers give two targets:
    // the second a.example:1080 is dropped, while port 1081 makes a new one. In the refused case
    // only the last entry survives, which also shows 65535 as the highest port; 0, 65536 and the
    // string "443" are turned down.
    const std::vector<Case> cases = {
        {"freedom only", Json::array({{{"protocol", "freedom"}}}), {}},
        {"vnext and servers",
         Json::array({outbound("vless", {{{"address", "a.example"}, {"port", 443}}}, "vnext"),
                      outbound("trojan", {{{"address", "b.example"}, {"port", 8443}}})}),
         {{"a.example", 443}, {"b.example", 8443}}},
        {"same pair twice",
         Json::array({outbound("socks", {{{"address", "a.example"}, {"port", 1080}}}),
                      outbound("http", {{{"address", "a.example"}, {"port", 1080}},
                                        {{"address", "a.example"}, {"port", 1081}}})}),
         {{"a.example", 1080}, {"a.example", 1081}}},
        {"refused addresses and ports",
         Json::array({outbound("shadowsocks", {{{"address", longName}, {"port", 1}},
                                               {{"address", "user@a.example"}, {"port", 1}},
                                               {{"address", "a example"}, {"port", 1}},
                                               {{"address", "a/b"}, {"port", 1}},
                                               {{"address", "ok.example"}, {"port", 0}},
                                               {{"address", "ok.example"}, {"port", 65536}},
                                               {{"address", "ok.example"}, {"port", "443"}},
                                               {{"address", longestName}, {"port", 65535}}})}),
         {{QString::fromStdString(longestName), 65535}}},
        {"unknown protocol and bad settings",
         Json::array({outbound("hysteria2", {{{"address", "a.example"}, {"port", 1}}}),
                      {{"protocol", "vmess"}, {"settings", "x"}},
                      outbound("vmess", {{"address", "a.example"}}, "vnext")}),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LatencyService::targets(document(c.outbounds)), c.expected);
    }
    // Text that does not parse throws here, while measureProfile() reports such a document as
    // unsupported.
    EXPECT_THROW(LatencyService::targets("not json"), std::exception);
    // A provider's group heading has no address of its own.
    EXPECT_TRUE(LatencyService::targets(
                    document(Json::array(
                        {outbound("vless", {{{"address", "group"}, {"port", 1}}}, "vnext")})))
                    .empty());
}

TEST(LatencyService, OpenClosedAndFullListenersGiveTheirOutcomes) {
    LatencyService service(800ms);
    // Nothing calls accept() on this server. The kernel completes the handshake from the listen
    // queue, which is all a connect time needs.
    QTcpServer open;
    ASSERT_TRUE(open.listen(QHostAddress::LocalHost, 0));
    FullBacklog full;

    const TcpMeasurement measured = measure(service, {"127.0.0.1", open.serverPort()});
    EXPECT_EQ(measured.outcome, TcpOutcome::measured);
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(measured.milliseconds);
    // Zero is allowed, as a loopback connect can take less than a millisecond.
    EXPECT_GE(*measured.milliseconds, 0);
    EXPECT_TRUE(measured.at.isValid());

    EXPECT_EQ(measure(service, {"127.0.0.1", closedPort()}).outcome, TcpOutcome::unavailable);
    const TcpMeasurement hung = measure(service, {"127.0.0.1", full.port()});
    EXPECT_EQ(hung.outcome, TcpOutcome::timeout);
    // A timeout carries no figure, so the deadline can't be mistaken for a measured time.
    EXPECT_FALSE(hung.milliseconds);
    // Names are resolved too; a name that does not resolve is unavailable.
    EXPECT_EQ(measure(service, {"localhost", open.serverPort()}).outcome, TcpOutcome::measured);
    // The .invalid domain is reserved and never resolves, so this doesn't depend on what the
    // network's DNS knows.
    EXPECT_EQ(measure(service, {"no-such-host.invalid", 443}).outcome, TcpOutcome::unavailable);
}

TEST(LatencyService, ProfileGivesItsBestTargetAndFallsBackInOrder) {
    LatencyService service(600ms);
    QTcpServer open;
    ASSERT_TRUE(open.listen(QHostAddress::LocalHost, 0));
    FullBacklog full;
    const int closed = closedPort();
    // Builds one socks outbound with a server per port, keeping the given order.
    auto servers = [](std::vector<int> ports) {
        Json list = Json::array();
        for (int port : ports)
            list.push_back({{"address", "127.0.0.1"}, {"port", port}});
        return document(Json::array({outbound("socks", list)}));
    };
    // The only open server is listed last, behind a hung and a refused one, so a result taken from
    // the first entry would fail here.
    EXPECT_EQ(measureProfile(service, servers({full.port(), closed, open.serverPort()})).outcome,
              TcpOutcome::measured);
    // The refused server comes first and answers first, yet the timeout is what the profile
    // reports: it ranks above unavailable.
    EXPECT_EQ(measureProfile(service, servers({closed, full.port()})).outcome, TcpOutcome::timeout);
    EXPECT_EQ(measureProfile(service, servers({closed})).outcome, TcpOutcome::unavailable);
    EXPECT_EQ(measureProfile(service, document(Json::array({{{"protocol", "freedom"}}}))).outcome,
              TcpOutcome::unsupported);
    EXPECT_EQ(measureProfile(service, "[not an object]").outcome, TcpOutcome::unsupported);
}

// A run hands each result over on the caller's thread as soon as it is measured: the open and
// closed listeners' results arrive long before the hung one's deadline, though the hung one was
// queued first, and cancelling drops whatever is still queued.
TEST(LatencyService, RunResultsArriveOneByOneAndAHungServerHoldsNoOneBack) {
    // The deadline leaves a wide gap between the two groups: quick results must arrive before 1000
    // ms, the hung one not before 1400 ms.
    LatencyService service(1500ms);
    QTcpServer open;
    ASSERT_TRUE(open.listen(QHostAddress::LocalHost, 0));
    FullBacklog full;
    const int closed = closedPort();
    const auto job = [](std::string key, int port) {
        const std::string text = document(
            Json::array({outbound("socks", {{{"address", "127.0.0.1"}, {"port", port}}})}));
        return LatencyJob{std::move(key), QByteArray::fromStdString(text)};
    };
    struct Arrival {
        std::string key;
        TcpOutcome outcome;
        qint64 afterMs;
        bool onCallerThread;
    };
    std::vector<Arrival> arrivals;
    QElapsedTimer clock;
    // Started before any job is added, so afterMs also includes the pauses between the adds below.
    clock.start();
    auto run = service.start([&](const std::string& key, const TcpMeasurement& result) {
        arrivals.push_back(
            {key, result.outcome, clock.elapsed(), QThread::currentThread() == qApp->thread()});
    });
    // The hung job is taken first and its worker blocks; the others arrive one at a time after
    // it, each finding every worker busy or none at all.
    run->add(job("hung", full.port()));
    test::spinFor(100ms);
    for (int i = 0; i < 6; ++i) {
        run->add(job("open-" + std::to_string(i), open.serverPort()));
        test::spinFor(10ms);
    }
    run->add(job("closed", closed));
    // A job without targets still produces a result, so a caller waiting on each key gets an
    // answer.
    run->add(LatencyJob{"no target", QByteArray("{}")});
    // Tells the run that no more jobs will come; done() then ends once the queued ones have been
    // handed over.
    run->close();
    ASSERT_TRUE(test::runWithin(run->done(), 20s));

    // One hung, six open, one closed and one without a target make nine.
    ASSERT_EQ(arrivals.size(), 9u);
    EXPECT_EQ(arrivals.back().key, "hung");
    EXPECT_EQ(arrivals.back().outcome, TcpOutcome::timeout);
    // A little under the 1500 ms deadline, to leave room for timer rounding.
    EXPECT_GE(arrivals.back().afterMs, 1400);
    for (std::size_t i = 0; i + 1 < arrivals.size(); ++i) {
        SCOPED_TRACE(arrivals[i].key);
        EXPECT_LT(arrivals[i].afterMs, 1000);
        const TcpOutcome expected = arrivals[i].key == "closed"      ? TcpOutcome::unavailable
                                    : arrivals[i].key == "no target" ? TcpOutcome::unsupported
                                                                     : TcpOutcome::measured;
        EXPECT_EQ(arrivals[i].outcome, expected);
    }
    for (const auto& arrival : arrivals)
        EXPECT_TRUE(arrival.onCallerThread);

    // Cancelled with hung servers in flight and more queued: done() ends at once and nothing
    // more is handed over, not even the results of the connects still waiting out the deadline.
    arrivals.clear();
    auto cancelled = service.start([&](const std::string& key, const TcpMeasurement& result) {
        arrivals.push_back({key, result.outcome, clock.elapsed(), true});
    });
    for (int i = 0; i < 8; ++i)
        cancelled->add(job("hung-" + std::to_string(i), full.port()));
    test::spinFor(100ms);
    const qint64 cancelledAt = clock.elapsed();
    cancelled->cancel();
    ASSERT_TRUE(test::runWithin(cancelled->done(), 1s));
    // Far below the 1500 ms deadline, so done() can't have waited for the connects in flight.
    EXPECT_LT(clock.elapsed() - cancelledAt, 500);
    // Spins past the deadline of the connects that were in flight, so a late result would have had
    // its chance to reach the callback.
    test::spinFor(2000ms);
    EXPECT_TRUE(arrivals.empty());
}

TEST(LatencyService, ABurstOfResultsIsHandedOverWholeWithoutHoldingTheThread) {
    LatencyService service(1500ms);
    const int closed = closedPort();
    constexpr int kJobs = 200;
    std::vector<std::string> keys;
    int ticks = 0;
    int ticksAtFirst = -1;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    // A zero interval fires on each pass of the event loop, so ticks counts the turns other events
    // get.
    ticker.start(0);
    auto run = service.start([&](const std::string& key, const TcpMeasurement& result) {
        EXPECT_EQ(result.outcome, TcpOutcome::unavailable);
        if (keys.empty())
            ticksAtFirst = ticks;
        keys.push_back(key);
        // Work of the caller's own for each result.
        std::this_thread::sleep_for(100us);
    });
    // Fed from another thread; the refused connects all come back while this one is busy.
    LatencyRun::Feed feed = run->feed();
    std::thread feeder([&] {
        for (int i = 0; i < kJobs; ++i) {
            const std::string text = document(
                Json::array({outbound("socks", {{{"address", "127.0.0.1"}, {"port", closed}}})}));
            std::vector<LatencyJob> one;
            one.push_back(LatencyJob{std::to_string(i), QByteArray::fromStdString(text)});
            EXPECT_TRUE(feed(std::move(one)));
        }
    });
    // join() and the sleep block this thread without running its event loop. The results pile up
    // meanwhile and are all waiting when runWithin() starts to spin; spinFor() here would deliver
    // them piecemeal and there would be no burst.
    feeder.join();
    std::this_thread::sleep_for(300ms);
    run->close();
    std::vector<LatencyJob> late;
    late.push_back(LatencyJob{"late", QByteArray("{}")});
    EXPECT_FALSE(feed(late));
    ASSERT_TRUE(test::runWithin(run->done(), 10s));

    // Every result once, none lost; other events had turns between them.
    ASSERT_EQ(keys.size(), std::size_t(kJobs));
    // With the size already known to be 200, a set of the same size means no key came twice.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), std::size_t(kJobs));
    // At least two timer turns must follow the first result: if that came at tick 5, the count has
    // to reach 7.
    EXPECT_GT(ticks, ticksAtFirst + 1);

    // Cancelled, a run takes no more jobs.
    auto cancelled = service.start(nullptr);
    LatencyRun::Feed feedCancelled = cancelled->feed();
    cancelled->cancel();
    EXPECT_FALSE(feedCancelled(late));
}

}  // namespace
}  // namespace pyxol
