/*
 * Exercises the runtime host on a POSIX system: cutting a core's output into log lines, reading
 * traffic figures, probing ports and SOCKS readiness, writing private config files, validating and
 * starting cores, and the reachability check. Most tests build a HostFixture, fill its temporary
 * program directory with empty files, shell scripts or links to built cores, and drive the
 * asynchronous calls to completion through run(). Log lines travel through a sink into the
 * fixture, so a test can assert on what a core printed. Native services have to be registered on
 * the messenger, since without them a started core is killed again and start() throws.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "app/base/errors.h"
#include "app/platform/internet_reachability.h"
#include "app/platform/windows_runtime_host.h"
#include "host/posix/native_services.h"
#include "tests/app/platform/local_http_server.h"
#include "tests/support/test_support.h"

namespace pyxol {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Lets an asynchronous call sit inside an assertion as a plain value. The task is taken as an
// rvalue and moved on, so each one serves a single call, and an exception from the task comes out
// here, which the EXPECT_THROW checks below rely on.
template <typename T>
T run(QCoro::Task<T>&& task, std::chrono::milliseconds timeout = 20s) {
    return test::resultWithin(std::move(task), timeout);
}

// Opening a file does not create its parent directories, so they are made first. The file stays
// empty, which is enough for checks that ask for presence. ASSERT_TRUE returns from this helper
// alone; the calling test goes on with the failure recorded.
void touch(const QString& path) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
}

// One call of the log sink. The component is the host's label for a core and can differ from the
// name given to start(): "core" logs as "sing-box".
struct LogLine {
    QString component;
    QString text;
};

// A program directory with the given cores; the host's native services answer ownership.
struct HostFixture {
    // Declared ahead of the host, as is the messenger: members are destroyed in reverse order, so
    // the host goes before the directory and the messenger it was built on.
    QTemporaryDir dir;
    Messenger messenger;
    std::unique_ptr<SystemWindowsRuntimeHost> host;
    std::vector<LogLine> lines;

    // Registration comes first, so that the services are in place before the host can ask for
    // them. The sink captures this, which ties the host to the fixture's address.
    HostFixture() {
        host::registerNativeServices(messenger);
        host = std::make_unique<SystemWindowsRuntimeHost>(&messenger, dir.path());
        host->setLogSink([this](const QString& c, const QString& t) { lines.push_back({c, t}); });
    }
    // Links the built core and its data files to the names the host looks for. The assets
    // directory has to exist before the second link, because creating a link does not create its
    // parent.
    void useRealXray() {
        QFile::link(test::buildDir() + QStringLiteral("/pyxol-xray"), dir.filePath("pyxol-xray"));
        QDir().mkpath(dir.filePath("assets"));
        QFile::link(test::buildDir() + QStringLiteral("/assets/dat"), dir.filePath("assets/dat"));
    }
    // The component has to match exactly, the text only as a substring, so that variable parts
    // such as a pid can be left out.
    bool logged(const QString& component, const QString& text) const {
        for (const auto& l : lines)
            if (l.component == component && l.text.contains(text))
                return true;
        return false;
    }
};

// Each case feeds its chunks in order to a new splitter and compares the lines handed to the
// callback. Chunk borders are placed inside lines and inside a character, because output read from
// a pipe may be cut at any byte.
TEST(OutputLineSplitter, CutsLinesTheWayTheLogWantsThem) {
    struct Case {
        const char* what;
        std::vector<QByteArray> chunks;
        QStringList expected;
    };
    // Six letters of two bytes each: the cut after three bytes falls in the middle of the second
    // letter, so decoding chunk by chunk would damage it.
    const QByteArray cyrillic = QStringLiteral("привет").toUtf8();
    // Of these 5000 characters 4096 come out as one line and the other 904 are dropped. The
    // following chunk then starts a line of its own, which is why "tail" appears separately
    // although no line feed preceded it.
    const QByteArray longLine(5000, 'a');
    const Case cases[] = {
        {"carriage returns dropped", {"one\r\ntwo\n"}, {"one", "two"}},
        {"a line split over chunks", {"par", "tial\nrest"}, {"partial", "rest"}},
        {"a character split over chunks",
         {cyrillic.left(3), cyrillic.mid(3) + "\n"},
         {QStringLiteral("привет")}},
        {"malformed bytes replaced",
         {"a\xff"
          "b\n"},
         {QStringLiteral("a\uFFFDb")}},
        {"an endless line is cut once and the rest dropped",
         {longLine, "tail\nnext\n"},
         {QString(4096, 'a'), "tail", "next"}},
        {"empty lines kept", {"\n\n"}, {"", ""}},
    };
    for (const auto& c : cases) {
        QStringList got;
        OutputLineSplitter splitter([&](const QString& line) { got << line; });
        for (const auto& chunk : c.chunks)
            splitter.feed(chunk);
        // Hands out a pending remainder, which is how "rest" arrives without a line feed. Input
        // that ended in a line feed gains no extra empty line from it.
        splitter.finish();
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

// The figures are uplink first, then downlink: 10 + 1 = 11 and 20 + 2 = 22, while the 500 of
// "other" is left out because its tag was not asked for. An absent tag or counter adds zero, but a
// counter of the wrong kind voids the whole answer, so a partial sum is not mistaken for a real
// one.
TEST(WindowsRuntimeHost, ParsesProxyTrafficStrictly) {
    const std::set<std::string> tags{"socks", "http"};
    struct Case {
        const char* what;
        const char* json;
        std::optional<TrafficFigures> expected;
    };
    const Case cases[] = {
        {"sums the tags",
         R"({"stats":{"inbound":{"socks":{"uplink":10,"downlink":20},"http":{"uplink":1,"downlink":2},"other":{"uplink":500}}}})",
         TrafficFigures{11, 22}},
        {"a missing tag counts as zero", R"({"stats":{"inbound":{"socks":{"uplink":5}}}})",
         TrafficFigures{5, 0}},
        {"a negative counter spoils the whole answer",
         R"({"stats":{"inbound":{"socks":{"uplink":10},"http":{"uplink":-1}}}})", std::nullopt},
        {"a text counter", R"({"stats":{"inbound":{"socks":{"uplink":"10"}}}})", std::nullopt},
        {"a fractional counter", R"({"stats":{"inbound":{"socks":{"uplink":1.5}}}})", std::nullopt},
        {"an entry that is no object", R"({"stats":{"inbound":{"socks":[]}}})", std::nullopt},
        {"no inbound statistics", R"({"stats":{}})", std::nullopt},
        {"not an object", R"([1])", std::nullopt},
    };
    for (const auto& c : cases) {
        // The texts here must be well-formed JSON, since Json::parse throws before the function
        // under test is reached. Malformed text is tried over HTTP in the next test.
        EXPECT_EQ(SystemWindowsRuntimeHost::parseProxyTraffic(Json::parse(c.json), tags),
                  c.expected)
            << c.what;
    }
}

// Runs the same parsing behind a real HTTP request to /debug/vars. A bad status, an oversized
// body, malformed text and a refused connection all have to end as an empty result, not as an
// exception, which run() would let through.
TEST(WindowsRuntimeHost, ReadsProxyTrafficFromTheMetricsListener) {
    HostFixture f;
    test::LocalHttpServer metrics;
    const std::set<std::string> tags{"pyxol-windows-socks"};
    metrics.answers["/debug/vars"] = {
        200, R"({"stats":{"inbound":{"pyxol-windows-socks":{"uplink":7,"downlink":9}}}})", {}};
    EXPECT_EQ(run(f.host->proxyTraffic(metrics.port(), tags)), (TrafficFigures{7, 9}));

    // The body still has an inbound object, so the refusal is meant to hinge on the status 500 and
    // not on the content.
    metrics.answers["/debug/vars"] = {500, R"({"stats":{"inbound":{}}})", {}};
    EXPECT_EQ(run(f.host->proxyTraffic(metrics.port(), tags)), std::nullopt);

    // Larger than the 1 MiB the runtime reads: refused, not cut and parsed.
    QByteArray huge = R"({"stats":{"inbound":{}},"pad":")" + QByteArray(1048576, 'x') + R"("})";
    metrics.answers["/debug/vars"] = {200, huge, {}};
    EXPECT_EQ(run(f.host->proxyTraffic(metrics.port(), tags)), std::nullopt);

    metrics.answers["/debug/vars"] = {200, "not json", {}};
    EXPECT_EQ(run(f.host->proxyTraffic(metrics.port(), tags)), std::nullopt);

    // The number is taken while the listener is open; after close() a connection to it finds
    // nobody.
    const int closed = metrics.port();
    metrics.close();
    EXPECT_EQ(run(f.host->proxyTraffic(closed, tags)), std::nullopt);
}

// Readiness is decided by the SOCKS5 greeting: the host sends 05 01 00, offering the one method
// "no authentication", and accepts 05 00 as the answer. A port that merely accepts connections
// does not count as ready.
TEST(WindowsRuntimeHost, SocksReadinessNeedsTheNoAuthReply) {
    HostFixture f;
    struct Case {
        const char* what;
        // When empty, the server reads the greeting and says nothing, so the probe has to give up
        // by itself within the 20 s that run() allows.
        QByteArray reply;
        bool ready;
    };
    // Lengths are passed explicitly because a zero byte would end a plain C string: "\x05\x00"
    // would shrink to one byte.
    const Case cases[] = {
        {"05 00", QByteArray("\x05\x00", 2), true},
        {"no acceptable method", QByteArray("\x05\xff", 2), false},
        {"one byte", QByteArray("\x05", 1), false},
        {"silence", QByteArray(), false},
    };
    for (const auto& c : cases) {
        QTcpServer server;
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        QByteArray received;
        QObject::connect(&server, &QTcpServer::newConnection, [&] {
            QTcpSocket* s = server.nextPendingConnection();
            QObject::connect(s, &QTcpSocket::readyRead, s, [s, &received, &c] {
                received += s->readAll();
                if (!c.reply.isEmpty())
                    s->write(c.reply);
            });
        });
        EXPECT_EQ(run(f.host->socksReady(server.serverPort())), c.ready) << c.what;
        EXPECT_EQ(received, QByteArray("\x05\x01\x00", 3)) << c.what;
    }
    // Listening on port 0 and closing again yields a port number with no listener behind it.
    QTcpServer gone;
    ASSERT_TRUE(gone.listen(QHostAddress::LocalHost, 0));
    const int port = gone.serverPort();
    gone.close();
    EXPECT_FALSE(run(f.host->socksReady(port)));
}

// The availability check has to let go of the ports it tries. Repeating it with the same pair
// exposes a bind left over from the first call.
TEST(WindowsRuntimeHost, PortChecksReleaseWhatTheyBound) {
    HostFixture f;
    const int a = run(f.host->unusedPort());
    const int b = run(f.host->unusedPort());
    ASSERT_GT(a, 0);
    EXPECT_TRUE(run(f.host->portsAvailable({a, b})));
    EXPECT_TRUE(run(f.host->portsAvailable({a, b}))) << "the first check kept a port";

    // The occupied port is the second of the pair, so a check going through them in order already
    // holds the first when it fails. The last expectation shows that this early exit releases it
    // too.
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, b));
    EXPECT_FALSE(run(f.host->portsAvailable({a, b})));
    holder.close();
    EXPECT_TRUE(run(f.host->portsAvailable({a, b}))) << "a failed check kept the first port";
}

TEST(WindowsRuntimeHost, PortInTimeWaitIsAvailable) {
    HostFixture f;
    // The listening side closes first, which leaves its port in TIME_WAIT, as a stopped core
    // does with the local proxy's connections.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    const int port = server.serverPort();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(test::waitUntil([&] { return server.hasPendingConnections(); }, 5s));
    QTcpSocket* accepted = server.nextPendingConnection();
    // The client closes in response to the other side's close. The listening side thereby stays
    // the one that closed first, and that is the side TCP puts in TIME_WAIT.
    QObject::connect(&client, &QTcpSocket::disconnected, &client, [&] { client.close(); });
    accepted->disconnectFromHost();
    ASSERT_TRUE(
        test::waitUntil([&] { return client.state() == QAbstractSocket::UnconnectedState; }, 5s));
    server.close();
    // Gives the closing handshake time to finish before the port is probed.
    test::spinFor(50ms);

    // The fixture really holds the port: a bind without address reuse is refused.
    const int plain = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The plain socket lacks SO_REUSEADDR, an option QTcpServer turns on under Unix. With it the
    // bind could succeed and would say nothing about TIME_WAIT.
    EXPECT_NE(::bind(plain, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(plain);

    // The host must reach the opposite verdict from the plain bind above; otherwise a core
    // restarted shortly after a stop would be denied its port.
    EXPECT_TRUE(run(f.host->portsAvailable({port})));
}

// The first write creates a directory under XDG_RUNTIME_DIR, later writes share it, and
// removeConfigs() deletes it with its contents, after which the next write starts a new one.
TEST(WindowsRuntimeHost, ConfigFilesArePrivateAndRemovedWhole) {
    QTemporaryDir runtimeDir;
    qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toUtf8());
    HostFixture f;
    // An ordered object keeps "outbounds" ahead of "b", where a sorted one would swap them. The
    // comparison with config.dump() below therefore also checks that the member order reaches the
    // file.
    nlohmann::ordered_json config = {{"outbounds", {{{"protocol", "freedom"}}}}, {"b", 1}};
    const QString first = run(f.host->writeConfig("xray", config));
    const QString second = run(f.host->writeConfig("tun", {{"a", 1}}));
    // The environment belongs to the whole process, so the variable is cleared before later tests
    // could pick up this temporary path.
    qunsetenv("XDG_RUNTIME_DIR");

    const QString directory = QFileInfo(first).path();
    EXPECT_EQ(QFileInfo(second).path(), directory) << "one directory per connect";
    EXPECT_EQ(QFileInfo(directory).path(), runtimeDir.path());
    EXPECT_TRUE(QFileInfo(directory).fileName().startsWith("pyxol-runtime-"));
    EXPECT_EQ(QFileInfo(first).fileName(), "xray.json");
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(directory).constData(), &info), 0);
    // The mask keeps the permission bits and drops the file type. 0700 and, for the file, 0600
    // leave nothing to group and others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(first).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(test::readFile(first), config.dump());

    f.host->removeConfigs();
    EXPECT_FALSE(QFileInfo::exists(directory));
    const QString next = run(f.host->writeConfig("xray", config));
    EXPECT_NE(QFileInfo(next).path(), directory) << "a new connect gets a new directory";
    f.host->removeConfigs();

    // Text that is not UTF-8 cannot become a configuration file.
    EXPECT_THROW(run(f.host->writeConfig("xray", {{"bad", "\xff"}})), FormatError);
    // Cleans up after the refused write too, in case its directory was created before the text was
    // rejected.
    f.host->removeConfigs();
}

// The argument says whether the TUN core is needed besides xray and the two data files. Files are
// added one at a time, so each negative answer is down to the one still missing.
TEST(WindowsRuntimeHost, FilesAvailableNeedsEveryFile) {
    HostFixture f;
    EXPECT_FALSE(run(f.host->filesAvailable(false)));
    touch(f.dir.filePath("pyxol-xray"));
    touch(f.dir.filePath("assets/dat/geoip.dat"));
    EXPECT_FALSE(run(f.host->filesAvailable(false))) << "geosite.dat missing";
    touch(f.dir.filePath("assets/dat/geosite.dat"));
    EXPECT_TRUE(run(f.host->filesAvailable(false)));
    EXPECT_FALSE(run(f.host->filesAvailable(true))) << "pyxol-core missing";
    touch(f.dir.filePath("pyxol-core"));
    EXPECT_TRUE(run(f.host->filesAvailable(true)));

    // The Linux package's TUN core launcher stands for a core only when it finds one installed.
    const bool coreInstalled = QFileInfo::exists("/usr/local/bin/sing-box") ||
                               QFileInfo::exists("/usr/bin/sing-box") ||
                               QFileInfo::exists("/opt/sing-box/sing-box");
    if (!coreInstalled) {
        // The empty file has to go first, because QFile::copy does not overwrite an existing
        // target. The block is skipped where one of the three paths exists, as the launcher would
        // then find a core.
        QFile::remove(f.dir.filePath("pyxol-core"));
        ASSERT_TRUE(QFile::copy(test::buildDir() + "/pyxol-core", f.dir.filePath("pyxol-core")));
        EXPECT_FALSE(run(f.host->filesAvailable(true))) << "launcher without a TUN core";
        EXPECT_TRUE(run(f.host->filesAvailable(false)));
    }
}

// Validation runs the real core on the written file and turns its verdict into a bool. A refused
// configuration is an ordinary false, not an exception.
TEST(WindowsRuntimeHost, ValidatesWithTheRealCoreAndLeavesNoProcess) {
    HostFixture f;
    f.useRealXray();
    // The routing rules name geoip and geosite lists, so a positive result also shows that the
    // core found the linked data files.
    const auto good = nlohmann::ordered_json::parse(R"({
        "inbounds": [{"listen": "127.0.0.1", "port": 1, "protocol": "socks"}],
        "outbounds": [{"protocol": "freedom"}],
        "routing": {"rules": [{"type": "field", "ip": ["geoip:private"], "outboundTag": "x"},
                              {"type": "field", "domain": ["geosite:private"], "outboundTag": "x"}]}})");
    auto bad = good;
    bad["outbounds"][0]["protocol"] = "hysteria2";
    // The inner run() produces the path that the outer one validates. Both writes use the name
    // "xray", so the second configuration replaces the first in the same directory.
    EXPECT_TRUE(run(f.host->validate(run(f.host->writeConfig("xray", good)))));
    EXPECT_FALSE(run(f.host->validate(run(f.host->writeConfig("xray", bad)))));
    EXPECT_TRUE(f.logged("xray", "process started (pid "));
    EXPECT_TRUE(f.logged("xray", "Configuration OK"));
    for (const auto& pid : host::posix::ownedProcesses())
        EXPECT_TRUE(test::processGone(pid));
    f.host->removeConfigs();
}

TEST(WindowsRuntimeHost, StartedCoreIsOwnedAndLogsItsOutput) {
    HostFixture f;
    // The script writes to both output streams and leaves an unfinished line. Its exec replaces
    // the shell with sleep under the same pid, so kill() reaches the long-lived process and not
    // just its parent.
    test::writeExecutable(f.dir.filePath("pyxol-core"),
                          "echo \"args $*\"\necho 'to stderr' >&2\n"
                          "printf 'no line feed'\nexec sleep 30\n");
    auto process = run(f.host->start("core", "/tmp/tun.json"));
    ASSERT_TRUE(process);
    // Looked up while the core is still running, so that the pid is found as a live entry.
    auto owned = host::posix::ownedProcesses();
    EXPECT_NE(std::find(owned.begin(), owned.end(), process->pid()), owned.end());
    EXPECT_TRUE(test::waitUntil([&] { return f.logged("sing-box", "to stderr"); }, 5s));
    EXPECT_TRUE(f.logged("sing-box", "args run -c /tmp/tun.json"));
    process->kill();
    EXPECT_TRUE(run(process->waitForExit(5s)));
    // Text without a line feed becomes a log line once the output ends, hence the check after the
    // exit and not before.
    EXPECT_TRUE(f.logged("sing-box", "no line feed")) << "the remainder is logged at the end";
}

// start() launches the process first and asks for ownership afterwards. When that is not granted,
// it must kill the process and throw, or a core would keep running that nothing is responsible
// for.
TEST(WindowsRuntimeHost, CoreTheHostCannotOwnIsKilled) {
    QTemporaryDir dir;
    Messenger messenger;  // no native services: ownership cannot be granted
    SystemWindowsRuntimeHost host(&messenger, dir.path());
    qint64 pid = 0;
    // start() throws and returns no process object, so the pid is taken from the log. The prefix
    // is 21 characters long: "process started (pid 4242)" leaves "4242)", and chopping one
    // character gives 4242.
    host.setLogSink([&](const QString&, const QString& text) {
        if (text.startsWith("process started (pid "))
            pid = text.mid(21).chopped(1).toLongLong();
    });
    test::writeExecutable(dir.filePath("pyxol-xray"), "exec sleep 30\n");
    EXPECT_THROW(run(host.start("xray", "/dev/null")), RuntimeHostError);
    // Guards the next check, which would mean nothing for a pid of 0. The script sleeps for 30 s,
    // so a process that is gone by then was ended by the host.
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(test::processGone(pid));
}

TEST(WindowsRuntimeHost, AdapterFiguresCountWhatTheApplicationsSendAsRead) {
    // The row of pyxol2 stands ahead of pyxol, so a search by prefix would stop there and report 6
    // and 5 instead of 99 and 1234.
    const std::string netDev =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
        "drop fifo colls carrier compressed\n"
        "    lo:    3267      29    0    0    0     0          0         0     3267      29    0 "
        "   0    0     0       0          0\n"
        "pyxol2:     5       1    0    0    0     0          0         0        6       1    0 "
        "   0    0     0       0          0\n"
        " pyxol:    1234      10    0    0    0     0          0         0       99       2    0 "
        "   0    0     0       0          0\n";
    // Received by the kernel = written by the core towards the applications (downlink).
    EXPECT_EQ(SystemWindowsRuntimeHost::parseNetDev(netDev, "pyxol"), (TrafficFigures{99, 1234}));
    // The name has to match in full, and a row with too few columns gives no figures at all
    // instead of zeros.
    EXPECT_EQ(SystemWindowsRuntimeHost::parseNetDev(netDev, "pyxo"), std::nullopt);
    EXPECT_EQ(SystemWindowsRuntimeHost::parseNetDev("pyxol: 1 2 3\n", "pyxol"), std::nullopt);
}

// The 302 counts as reached because its status is below 400. Following it would lead to port 1 and
// turn the result false. The results keep the order of the addresses passed in.
TEST(InternetReachability, CountsAnswersBelow400WithoutFollowingRedirects) {
    test::LocalHttpServer server;
    server.answers["/ok"] = {200, "ok", {}};
    server.answers["/moved"] = {302, "", "Location: http://127.0.0.1:1/nowhere\r\n"};
    server.answers["/missing"] = {404, "", {}};
    QTcpServer gone;
    ASSERT_TRUE(gone.listen(QHostAddress::LocalHost, 0));
    // The address is built before close(), as serverPort() returns 0 once the server has stopped
    // listening.
    const QString closedUrl = QStringLiteral("http://127.0.0.1:%1/").arg(gone.serverPort());
    gone.close();
    std::vector<QString> urls{server.url("/ok"), server.url("/moved"), server.url("/missing"),
                              closedUrl};
    const auto results = run(InternetReachability::check(urls, std::nullopt));
    EXPECT_EQ(results, (std::vector<bool>{true, true, false, false}));
}

}  // namespace
}  // namespace pyxol
