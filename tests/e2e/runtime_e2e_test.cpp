// The connection runtime end to end: the real gateway and runtime drive the real Xray-compatible
// core (Debian's v2ray behind the pyxol-xray launcher) against a v2ray server on loopback, and
// real traffic goes through the local proxies 127.0.0.1:10808 (SOCKS5) and 10809 (HTTP).

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtConcurrent/QtConcurrentRun>

#include <nlohmann/json.hpp>

#include "app/platform/loopback_http_get.h"
#include "app/platform/native_failure.h"
#include "app/platform/native_gateway.h"
#include "app/platform/windows_process_runtime.h"
#include "app/platform/windows_runtime_host.h"
#include "host/posix/native_services.h"
#include "tests/app/platform/local_http_server.h"
#include "tests/support/test_support.h"

namespace pyxol {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

template <typename T>
T run(QCoro::Task<T>&& task, std::chrono::milliseconds timeout = 70s) {
    T out{};
    EXPECT_TRUE(test::runWithin(std::move(task), timeout, &out));
    return out;
}

std::string failureOf(QCoro::Task<NativeStatus>&& task) {
    try {
        NativeStatus status;
        test::runWithin(std::move(task), 70s, &status);
    } catch (const NativeFailure& f) {
        return f.errorCode();
    }
    return "no failure";
}

int freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool processGone(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
}

bool portAnswers(int port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(200);
}

void writeExecutable(const QString& path, const QByteArray& script) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n" + script);
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Where the runtime's private configuration directories go during these tests.
QString runtimeDirectory() {
    static QTemporaryDir* dir = [] {
        auto* d = new QTemporaryDir;
        qputenv("XDG_RUNTIME_DIR", d->path().toUtf8());
        return d;
    }();
    return dir->path();
}

QStringList leftoverConfigDirectories() {
    return QDir(runtimeDirectory()).entryList({"pyxol-runtime-*"}, QDir::Dirs);
}

// A v2ray server on loopback with one inbound per protocol, all going out directly.
class ProxyServer {
public:
    static constexpr char uuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
    static constexpr char password[] = "e2e-password";

    ProxyServer() {
        const QString cert = _dir.filePath("cert.pem");
        const QString key = _dir.filePath("key.pem");
        QProcess openssl;
        openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                  "-out", cert, "-days", "2", "-subj", "/CN=localhost"});
        openssl.waitForFinished(30000);
        for (const char* name :
             {"vmess", "vless", "trojan", "ss-aes", "ss-chacha", "socks", "http"})
            _ports[name] = freePort();
        auto inbound = [&](const char* name, Json protocolPart) {
            protocolPart["listen"] = "127.0.0.1";
            protocolPart["port"] = _ports[name];
            return protocolPart;
        };
        Json server = {
            {"log", {{"loglevel", "warning"}}},
            {"inbounds",
             {inbound("vmess", {{"protocol", "vmess"},
                                {"settings", {{"clients", {{{"id", uuid}, {"alterId", 0}}}}}}}),
              inbound("vless",
                      {{"protocol", "vless"},
                       {"settings", {{"clients", {{{"id", uuid}}}}, {"decryption", "none"}}}}),
              inbound("trojan", {{"protocol", "trojan"},
                                 {"settings", {{"clients", {{{"password", password}}}}}},
                                 {"streamSettings",
                                  {{"security", "tls"},
                                   {"tlsSettings",
                                    {{"certificates",
                                      {{{"certificateFile", cert.toStdString()},
                                        {"keyFile", key.toStdString()}}}}}}}}}),
              inbound("ss-aes",
                      {{"protocol", "shadowsocks"},
                       {"settings", {{"method", "aes-128-gcm"}, {"password", password}}}}),
              inbound(
                  "ss-chacha",
                  {{"protocol", "shadowsocks"},
                   {"settings", {{"method", "chacha20-ietf-poly1305"}, {"password", password}}}}),
              inbound("socks", {{"protocol", "socks"}, {"settings", {{"auth", "noauth"}}}}),
              inbound("http", {{"protocol", "http"}, {"settings", Json::object()}})}},
            {"outbounds", {{{"protocol", "freedom"}}}},
        };
        QFile file(_dir.filePath("server.json"));
        file.open(QIODevice::WriteOnly);
        file.write(QByteArray::fromStdString(server.dump()));
        file.close();
        _process.setStandardInputFile(QProcess::nullDevice());
        _process.setStandardOutputFile(QProcess::nullDevice());
        _process.setStandardErrorFile(QProcess::nullDevice());
        // The server lives as long as this test program, however that ends.
        _process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        _process.start("v2ray", {"-config", file.fileName()});
        _process.waitForStarted();
        test::waitUntil([&] { return portAnswers(_ports["vmess"]); }, 10s);
    }
    ~ProxyServer() {
        _process.kill();
        _process.waitForFinished();
    }

    // The client document for one protocol, as a provider would hand it out.
    std::string document(const std::string& name) const {
        const int port = _ports.at(name);
        Json outbound;
        Json server = {{"address", "127.0.0.1"}, {"port", port}};
        if (name == "vmess" || name == "vless") {
            Json user = {{"id", uuid}};
            if (name == "vmess") {
                user["alterId"] = 0;
                user["security"] = "auto";
            } else {
                user["encryption"] = "none";
            }
            server["users"] = Json::array({user});
            outbound["protocol"] = name;
            outbound["settings"]["vnext"] = Json::array({server});
        } else if (name == "trojan") {
            server["password"] = password;
            outbound["protocol"] = "trojan";
            outbound["settings"]["servers"] = Json::array({server});
            outbound["streamSettings"]["security"] = "tls";
            outbound["streamSettings"]["tlsSettings"]["serverName"] = "localhost";
            outbound["streamSettings"]["tlsSettings"]["allowInsecure"] = true;
        } else if (name == "ss-aes" || name == "ss-chacha") {
            server["method"] = name == "ss-aes" ? "aes-128-gcm" : "chacha20-ietf-poly1305";
            server["password"] = password;
            outbound["protocol"] = "shadowsocks";
            outbound["settings"]["servers"] = Json::array({server});
        } else {
            outbound["protocol"] = name;
            outbound["settings"]["servers"] = Json::array({server});
        }
        outbound["tag"] = "proxy";
        Json direct = {{"protocol", "freedom"}, {"tag", "direct"}};
        Json doc;
        doc["outbounds"] = Json::array({outbound, direct});
        return doc.dump();
    }

    int port(const std::string& name) const { return _ports.at(name); }

private:
    QTemporaryDir _dir;
    QProcess _process;
    std::map<std::string, int> _ports;
};

ProxyServer& proxyServer() {
    static ProxyServer* server = new ProxyServer;
    return *server;
}

// The application side: a messenger with the host's native services, the runtime host over a
// program directory, the runtime and the gateway in front of it.
struct Client {
    Messenger messenger;
    std::shared_ptr<SystemWindowsRuntimeHost> host;
    WindowsProcessRuntime* runtime = nullptr;
    std::unique_ptr<NativeGateway> gateway;

    explicit Client(QString programDirectory = test::buildDir(),
                    std::shared_ptr<SystemWindowsRuntimeHost> custom = nullptr) {
        runtimeDirectory();
        host::registerNativeServices(messenger);
        host = custom ? custom
                      : std::make_shared<SystemWindowsRuntimeHost>(&messenger, programDirectory);
        auto owned = std::make_unique<WindowsProcessRuntime>(host);
        runtime = owned.get();
        gateway = std::make_unique<NativeGateway>(std::move(owned), &messenger);
    }
};

// Fetches a URL through a proxy off the UI thread, so that the loopback file server (on this
// thread's event loop) can answer.
std::optional<QByteArray> fetch(const QString& url, const std::string& proxy) {
    HttpGetRequest request;
    request.url = url.toStdString();
    request.proxy = proxy;
    request.connectTimeout = 5000ms;
    request.totalTimeout = 15000ms;
    request.maxBody = 4 << 20;
    QFutureWatcher<std::optional<HttpGetResult>> watcher;
    watcher.setFuture(QtConcurrent::run([request] { return httpGet(request); }));
    test::waitUntil([&] { return watcher.isFinished(); }, 20s);
    const auto result = watcher.result();
    if (!result || result->status != 200)
        return std::nullopt;
    return QByteArray::fromStdString(result->body);
}

class FileServer {
public:
    FileServer() {
        _body.resize(300 * 1024);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(_body.data()),
                                              _body.size() / 4);
        server.answers["/file.bin"] = {200, _body, {}};
    }
    QString url() const { return server.url("/file.bin"); }
    QByteArray hash() const { return QCryptographicHash::hash(_body, QCryptographicHash::Sha256); }
    test::LocalHttpServer server;

private:
    QByteArray _body;
};

TEST(RuntimeEndToEnd, ProxyModeCarriesTrafficForEveryProtocol) {
    auto& server = proxyServer();
    FileServer files;
    Client client;
    for (const char* protocol :
         {"vmess", "vless", "trojan", "ss-aes", "ss-chacha", "socks", "http"}) {
        SCOPED_TRACE(protocol);
        const NativeStatus connected = run(client.gateway->connect(
            "proxy", QString::fromStdString(server.document(protocol)), {}, "profile-1:1"));
        ASSERT_EQ(connected.state(), "connected");
        EXPECT_EQ(connected.scope(), "proxy");
        EXPECT_EQ(connected.revisionId(), "profile-1:1");
        EXPECT_TRUE(connected.sessionId().startsWith("windows-"));
        const auto pids = client.runtime->corePids();
        ASSERT_EQ(pids.size(), 1u);

        for (const std::string proxy : {"socks5h://127.0.0.1:10808", "http://127.0.0.1:10809"}) {
            const auto body = fetch(files.url(), proxy);
            ASSERT_TRUE(body.has_value()) << proxy;
            EXPECT_EQ(QCryptographicHash::hash(*body, QCryptographicHash::Sha256), files.hash())
                << proxy;
        }

        const NativeStatus idle = run(client.gateway->disconnect());
        EXPECT_EQ(idle.state(), "idle");
        EXPECT_EQ(idle.revisionId(), "");
        EXPECT_EQ(idle.sessionId(), "");
        EXPECT_TRUE(processGone(pids[0]));
        EXPECT_TRUE(leftoverConfigDirectories().isEmpty());
    }
}

TEST(RuntimeEndToEnd, PortHeldByAnotherProgramStartsNoCore) {
    auto& server = proxyServer();
    Client client;
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 10809));
    EXPECT_EQ(failureOf(client.gateway->connect(
                  "proxy", QString::fromStdString(server.document("vmess")), {}, "profile-1:1")),
              "windows_proxy_port_in_use");
    EXPECT_TRUE(client.runtime->corePids().empty());
    EXPECT_FALSE(portAnswers(10808));
    EXPECT_TRUE(leftoverConfigDirectories().isEmpty());
    const NativeStatus status = run(client.gateway->status());
    EXPECT_EQ(status.state(), "error");
    EXPECT_EQ(status.errorCode(), QString("windows_proxy_port_in_use"));
}

TEST(RuntimeEndToEnd, CoreKilledFromOutsideLeavesAnError) {
    auto& server = proxyServer();
    Client client;
    run(client.gateway->connect("proxy", QString::fromStdString(server.document("vless")), {},
                                "profile-1:1"));
    const auto pids = client.runtime->corePids();
    ASSERT_EQ(pids.size(), 1u);
    ::kill(static_cast<pid_t>(pids[0]), SIGKILL);
    NativeStatus status;
    for (int i = 0; i < 100 && status.state() != "error"; ++i) {
        test::spinFor(100ms);
        status = run(client.gateway->status());
    }
    ASSERT_EQ(status.state(), "error");
    EXPECT_EQ(status.errorCode(), QString("runtime_exited_before_ready"));
    EXPECT_TRUE(test::waitUntil([&] { return leftoverConfigDirectories().isEmpty(); }, 5s));
    EXPECT_EQ(run(client.gateway->disconnect()).state(), "idle");
    // The next connect works as if nothing happened.
    EXPECT_EQ(run(client.gateway->connect("proxy", QString::fromStdString(server.document("vless")),
                                          {}, "profile-1:2"))
                  .state(),
              "connected");
    EXPECT_EQ(run(client.gateway->disconnect()).state(), "idle");
}

TEST(RuntimeEndToEnd, ConfigTheCoreRejectsFailsValidation) {
    Client client;
    const std::string rejected =
        R"({"outbounds":[{"protocol":"hysteria2","settings":{"servers":[{"address":"127.0.0.1","port":1}]}}]})";
    EXPECT_EQ(
        failureOf(client.gateway->connect("proxy", QString::fromStdString(rejected), {}, "p:1")),
        "config_validation_failed");
    EXPECT_TRUE(client.runtime->corePids().empty());
    EXPECT_TRUE(leftoverConfigDirectories().isEmpty());
    // The runtime's own check looks at the structure only; the core is not asked.
    EXPECT_NO_THROW(
        test::runWithin(client.gateway->validate(QString::fromStdString(rejected)), 10s));
}

TEST(RuntimeEndToEnd, FailedTrafficReadKeepsTheLastFiguresUntilStop) {
    // v2ray has no metrics listener: a fixture answers "/debug/vars" in its place.
    test::LocalHttpServer metrics;
    class FixtureMetricsHost : public SystemWindowsRuntimeHost {
    public:
        FixtureMetricsHost(Messenger* m, int port)
            : SystemWindowsRuntimeHost(m, test::buildDir()), _port(port) {}
        QCoro::Task<std::optional<TrafficFigures>> proxyTraffic(
            int, std::set<std::string> tags) override {
            co_return co_await SystemWindowsRuntimeHost::proxyTraffic(_port, std::move(tags));
        }
        int _port;
    };
    auto& server = proxyServer();
    Messenger hostMessenger;
    host::registerNativeServices(hostMessenger);
    Client client(test::buildDir(),
                  std::make_shared<FixtureMetricsHost>(&hostMessenger, metrics.port()));
    run(client.gateway->connect("proxy", QString::fromStdString(server.document("socks")), {},
                                "p:1"));

    metrics.answers["/debug/vars"] = {
        200,
        R"({"stats":{"inbound":{"pyxol-windows-socks":{"uplink":100,"downlink":2000},"pyxol-windows-http":{"uplink":1,"downlink":2}}}})",
        {}};
    NativeStatus status = run(client.gateway->status());
    EXPECT_EQ(status.tunBytesRead(), 101);
    EXPECT_EQ(status.tunBytesWritten(), 2002);

    metrics.answers["/debug/vars"] = {500, "", {}};
    status = run(client.gateway->status());
    EXPECT_EQ(status.state(), "connected");
    EXPECT_EQ(status.tunBytesRead(), 101) << "a failed read keeps the last figures";

    run(client.gateway->disconnect());
    status = run(client.gateway->status());
    EXPECT_EQ(status.tunBytesRead(), std::nullopt) << "no figures after a stop";
}

// A core that never becomes ready, and one that ends by itself right after its start.
struct ScriptedCores {
    QTemporaryDir dir;
    explicit ScriptedCores(const QByteArray& runBody) {
        QDir().mkpath(dir.filePath("assets"));
        QFile::link(test::buildDir() + "/assets/dat", dir.filePath("assets/dat"));
        writeExecutable(dir.filePath("pyxol-xray"), "[ \"$2\" = -test ] && exit 0\n" + runBody);
    }
};

TEST(RuntimeEndToEnd, DisconnectDuringReadinessWaitCancelsTheConnect) {
    ScriptedCores cores("exec sleep 60\n");
    Client client(cores.dir.path());
    auto connecting = std::make_shared<std::optional<std::string>>();
    auto connectTask = [](NativeGateway* g,
                          std::shared_ptr<std::optional<std::string>> out) -> QCoro::Task<void> {
        try {
            co_await g->connect("proxy", R"({"outbounds":[{"protocol":"freedom"}]})", {}, "p:1");
            *out = "connected";
        } catch (const NativeFailure& f) {
            *out = f.errorCode();
        }
    }(client.gateway.get(), connecting);
    ASSERT_TRUE(test::waitUntil([&] { return !client.runtime->corePids().empty(); }, 10s));
    const auto pid = client.runtime->corePids()[0];
    test::spinFor(300ms);  // inside the readiness wait
    const NativeStatus idle = run(client.gateway->disconnect());
    EXPECT_EQ(idle.state(), "idle");
    EXPECT_EQ(idle.revisionId(), "");
    EXPECT_EQ(idle.sessionId(), "");
    ASSERT_TRUE(test::waitUntil([&] { return connecting->has_value(); }, 10s));
    EXPECT_EQ(**connecting, "cancelled");
    EXPECT_TRUE(processGone(pid));
    EXPECT_TRUE(leftoverConfigDirectories().isEmpty());
}

TEST(RuntimeEndToEnd, CoreEndingDuringConnectIsAFailureNotACancel) {
    ScriptedCores cores("echo 'failed to listen' >&2\nexit 1\n");
    Client client(cores.dir.path());
    EXPECT_EQ(failureOf(client.gateway->connect(
                  "proxy", R"({"outbounds":[{"protocol":"freedom"}]})", {}, "p:1")),
              "runtime_exited_before_ready");
    const NativeStatus status = run(client.gateway->status());
    EXPECT_EQ(status.state(), "error");
    EXPECT_EQ(status.errorCode(), QString("runtime_exited_before_ready"));
    EXPECT_TRUE(leftoverConfigDirectories().isEmpty());
}

// Children of `pid`, from /proc.
std::vector<qint64> childrenOf(qint64 pid) {
    std::vector<qint64> children;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool numeric = false;
        const qint64 candidate = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile stat("/proc/" + entry + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toLongLong() == pid && fields[0] != "Z")
            children.push_back(candidate);
    }
    return children;
}

// pyxol-cli connect as a headless user runs it: a JSON line per state, until interrupted.
struct CliTunnel {
    QTemporaryFile document;
    QProcess process;
    QByteArray output;

    explicit CliTunnel(const std::string& doc) {
        document.open();
        document.write(QByteArray::fromStdString(doc));
        document.flush();
        process.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        process.setStandardErrorFile(QProcess::nullDevice());
        QObject::connect(&process, &QProcess::readyReadStandardOutput,
                         [this] { output += process.readAllStandardOutput(); });
        process.start(test::buildDir() + "/pyxol-cli", {"connect", document.fileName()});
    }
    ~CliTunnel() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    QList<QByteArray> lines() const { return output.split('\n'); }
    bool saw(const QByteArray& state) const {
        return output.contains("\"state\":\"" + state + "\"");
    }
};

TEST(RuntimeEndToEnd, CliConnectRunsUntilInterruptedAndStopsCleanly) {
    auto& server = proxyServer();
    FileServer files;
    CliTunnel cli(server.document("trojan"));
    ASSERT_TRUE(test::waitUntil([&] { return cli.saw("connected"); }, 30s))
        << cli.output.constData();
    const auto cores = childrenOf(cli.process.processId());
    ASSERT_EQ(cores.size(), 1u);
    const auto body = fetch(files.url(), "socks5h://127.0.0.1:10808");
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(QCryptographicHash::hash(*body, QCryptographicHash::Sha256), files.hash());

    ::kill(static_cast<pid_t>(cli.process.processId()), SIGTERM);
    ASSERT_TRUE(test::waitUntil([&] { return cli.process.state() == QProcess::NotRunning; }, 15s));
    EXPECT_EQ(cli.process.exitCode(), 0);
    const auto last = nlohmann::json::parse(cli.lines()[cli.lines().size() - 2].toStdString());
    EXPECT_EQ(last["state"], "idle");
    EXPECT_TRUE(processGone(cores[0]));
    EXPECT_TRUE(leftoverConfigDirectories().isEmpty());

    CliTunnel failing(R"({"outbounds":[]})");
    ASSERT_TRUE(failing.process.waitForFinished(30000));
    EXPECT_EQ(failing.process.exitCode(), 1);
    EXPECT_TRUE(failing.output.contains(R"({"error":"invalid_xray_config"})"));
}

TEST(RuntimeEndToEnd, CoreDiesWithAKilledHost) {
    auto& server = proxyServer();
    CliTunnel cli(server.document("ss-chacha"));
    ASSERT_TRUE(test::waitUntil([&] { return cli.saw("connected"); }, 30s))
        << cli.output.constData();
    const auto cores = childrenOf(cli.process.processId());
    ASSERT_EQ(cores.size(), 1u);
    ::kill(static_cast<pid_t>(cli.process.processId()), SIGKILL);
    ASSERT_TRUE(test::waitUntil([&] { return cli.process.state() == QProcess::NotRunning; }, 10s));
    EXPECT_TRUE(test::waitUntil([&] { return processGone(cores[0]); }, 5s))
        << "the core outlived the program that started it";
    EXPECT_TRUE(test::waitUntil([&] { return !portAnswers(10808); }, 5s));
}

// A program directory whose sing-box is the test stand-in.
struct TunCores {
    QTemporaryDir dir;
    TunCores() {
        QFile::link(test::buildDir() + "/pyxol-xray", dir.filePath("pyxol-xray"));
        QFile::link(test::buildDir() + "/tools/fake-pyxol-core", dir.filePath("pyxol-core"));
        QDir().mkpath(dir.filePath("assets"));
        QFile::link(test::buildDir() + "/assets/dat", dir.filePath("assets/dat"));
    }
};

TEST(RuntimeEndToEnd, TunModeNeedsItsCoreAndRights) {
    // The build has no sing-box: TUN mode reports the files missing, proxy mode stays offered.
    Client plain;
    const NativeCapabilities capabilities = run(plain.gateway->capabilities());
    EXPECT_TRUE(capabilities.runtimeAvailable());
    EXPECT_EQ(failureOf(plain.gateway->connect(
                  "singbox", R"({"outbounds":[{"protocol":"freedom"}]})", {}, "p:1")),
              "windows_runtime_files_missing");

    // Without the rights the adapter needs, the connect stops after validating and starts nothing.
    class UnelevatedHost : public SystemWindowsRuntimeHost {
    public:
        using SystemWindowsRuntimeHost::SystemWindowsRuntimeHost;
        QCoro::Task<bool> elevated() override { co_return false; }
    };
    TunCores cores;
    Messenger hostMessenger;
    host::registerNativeServices(hostMessenger);
    auto unelevated = std::make_shared<UnelevatedHost>(&hostMessenger, cores.dir.path());
    std::vector<QString> logged;
    unelevated->setLogSink(
        [&](const QString& c, const QString& t) { logged.push_back(c + ": " + t); });
    Client client(cores.dir.path(), unelevated);
    EXPECT_EQ(failureOf(client.gateway->connect(
                  "singbox", R"({"outbounds":[{"protocol":"freedom"}]})", {}, "p:1")),
              "windows_elevation_required");
    EXPECT_TRUE(client.runtime->corePids().empty());
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const QString& l) {
        return l.contains("Configuration OK");
    })) << "the Xray configuration is validated first";
    EXPECT_FALSE(std::any_of(logged.begin(), logged.end(),
                             [](const QString& l) { return l.startsWith("sing-box"); }));
}

// TUN mode creates a real adapter, so it runs in a network namespace of its own: this program
// runs itself again inside a fresh network and mount namespace (with its own /sys).
TEST(RuntimeEndToEnd, TunModeInANetworkNamespace) {
    QProcess child;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PYXOL_TUN_NAMESPACE", "1");
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    const QString self = QCoreApplication::applicationFilePath();
    child.start("unshare", {"-n", "-m", "sh", "-c",
                            "mount -t sysfs sysfs /sys || exit 77; ip link set lo up || exit 77; "
                            "exec \"$0\" --gtest_filter='TunInNamespace.*'",
                            self});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QByteArray output = child.readAll();
    if (child.exitCode() == 77 || output.contains("unshare failed")) {
        GTEST_SKIP() << "network namespaces are not permitted here, TUN mode not tested: "
                     << output.constData();
    }
    EXPECT_EQ(child.exitCode(), 0) << output.constData();
    EXPECT_TRUE(
        output.contains("[       OK ] TunInNamespace.ConnectsThroughTheAdapterAndRemovesIt"))
        << output.constData();
}

TEST(TunInNamespace, ConnectsThroughTheAdapterAndRemovesIt) {
    if (!qEnvironmentVariableIsSet("PYXOL_TUN_NAMESPACE"))
        GTEST_SKIP()
            << "runs inside the namespace RuntimeEndToEnd.TunModeInANetworkNamespace makes";
    TunCores cores;
    Client client(cores.dir.path());
    std::vector<WindowsProcessRule> rules{WindowsProcessRule("firefox", "direct")};
    const NativeStatus connected = run(client.gateway->connect(
        "singbox", R"({"outbounds":[{"protocol":"freedom"}]})", rules, "profile-3:1"));
    ASSERT_EQ(connected.state(), "connected");
    EXPECT_EQ(connected.scope(), "device");
    const auto pids = client.runtime->corePids();
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_TRUE(QFileInfo::exists("/sys/class/net/pyxol"));

    const NativeStatus status = run(client.gateway->status());
    EXPECT_TRUE(status.tunBytesRead().has_value()) << "figures come from the adapter";
    const auto tunConfig =
        nlohmann::json::parse(test::readFile(client.host->configDirectory() + "/tun.json"));
    EXPECT_EQ(tunConfig["inbounds"][0]["interface_name"], "pyxol");

    EXPECT_EQ(run(client.gateway->disconnect()).state(), "idle");
    for (auto pid : pids)
        EXPECT_TRUE(processGone(pid));
    EXPECT_FALSE(QFileInfo::exists("/sys/class/net/pyxol"));
    EXPECT_TRUE(leftoverConfigDirectories().isEmpty());
}

}  // namespace
}  // namespace pyxol
