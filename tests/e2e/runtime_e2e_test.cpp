// The connection runtime end to end: the real gateway and runtime drive the real Xray-compatible
// core (Debian's v2ray behind the pyxol-xray launcher) against a v2ray server on loopback, and
// real traffic goes through the local proxies 127.0.0.1:10808 (SOCKS5) and 10809 (HTTP).

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QUdpSocket>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorotimer.h>
#include <nlohmann/json.hpp>

#include "app/importing/server_link_parser.h"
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

// Takes over the task and returns its value once it has finished. The default limit is the same 70
// seconds that failureOf() uses, so connects get equal time whether they should succeed or fail.
template <typename T>
T run(QCoro::Task<T>&& task, std::chrono::milliseconds timeout = 70s) {
    return test::resultWithin(std::move(task), timeout);
}

// Turns the expected exception into its code, so that a test can compare it directly. A task that
// succeeds gives "no failure", which equals none of the expected codes and so fails the
// comparison.
std::string failureOf(QCoro::Task<NativeStatus>&& task) {
    try {
        NativeStatus status;
        test::runWithin(std::move(task), 70s, &status);
    } catch (const NativeFailure& f) {
        return f.errorCode();
    }
    return "no failure";
}

// Port 0 lets the system choose an unused port. The listener closes on return, which frees the
// number for the server that is going to bind it.
int freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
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
        // A process can end between the listing and this open; it is then simply passed over.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // The program name stands in parentheses and may itself hold spaces or parentheses, so the
        // split starts after the last ')'. "12 (a (b) c) S 77 1" gives "S" as field 0, the state,
        // and "77" as field 1, the parent.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        // A zombie has already ended and only waits to be reaped, so it does not count as a child.
        if (fields.size() > 1 && fields[1].toLongLong() == pid && fields[0] != "Z")
            children.push_back(candidate);
    }
    return children;
}

// Tries a real TCP connection and blocks this thread for up to 200 ms. A refused connection and
// one that is not made in time both give false.
bool portAnswers(int port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(200);
}

// Where the runtime's private configuration directories go during these tests.
QString runtimeDirectory() {
    // Made on the first call, which also points XDG_RUNTIME_DIR at it for this process and for
    // children started later with its environment. Whatever creates a configuration directory must
    // therefore call this function first. The object is not deleted, so the path stays valid to
    // the end of the program.
    static QTemporaryDir* dir = [] {
        auto* d = new QTemporaryDir;
        qputenv("XDG_RUNTIME_DIR", d->path().toUtf8());
        return d;
    }();
    return dir->path();
}

// Runtimes inside the test program and the pyxol-cli processes of CliTunnel share this folder. A
// directory left by one test would therefore show up in the next test's check for an empty list.
QStringList leftoverConfigDirectories() {
    return QDir(runtimeDirectory()).entryList({"pyxol-runtime-*"}, QDir::Dirs);
}

// A v2ray server on loopback with one inbound per protocol, all going out directly.
class ProxyServer {
public:
    // Used on both sides: the inbounds below accept this id, and document() and the share links
    // present it.
    static constexpr char uuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
    static constexpr char password[] = "e2e-password";

    // The order matters: the certificate and the ports must exist before the configuration that
    // names them is written, and the file must be complete before the server starts and reads it.
    ProxyServer() {
        const QString cert = _dir.filePath("cert.pem");
        const QString key = _dir.filePath("key.pem");
        QProcess openssl;
        // The key is written without a passphrase, so the server can load it unattended. The name
        // "localhost" is also given as a subject alternative name, because Go's TLS checks that
        // field and not the common name.
        openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                  "-out", cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
                                  "subjectAltName=DNS:localhost"});
        openssl.waitForFinished(30000);
        _certificate = cert;
        // These names are the keys for document() and port() too. Both look them up with at(),
        // which throws for a name that is not listed here.
        for (const char* name : {"vmess", "vless", "trojan", "ss-aes", "ss-chacha", "socks", "http",
                                 "https", "vless-tls", "vless-ws", "vmess-ws", "trojan-ws"})
            _ports[name] = freePort();
        // In these brace lists, a list made only of pairs that begin with a string becomes a JSON
        // object. The extra braces around the certificate entry make it an array with one object
        // in it.
        const Json tls = {
            {"security", "tls"},
            {"tlsSettings",
             {{"certificates",
               {{{"certificateFile", cert.toStdString()}, {"keyFile", key.toStdString()}}}}}}};
        auto withStream = [](Json inbound, Json stream) {
            inbound["streamSettings"] = std::move(stream);
            return inbound;
        };
        const Json vlessClients = {{"clients", {{{"id", uuid}}}}, {"decryption", "none"}};
        // TLS and WebSocket together, for the "trojan-ws" inbound. The path must be the one its
        // share link asks for, "/tws".
        Json tlsWs = tls;
        tlsWs["network"] = "ws";
        tlsWs["wsSettings"] = {{"path", "/tws"}};
        // Adds the loopback address and the port stored under `name`, so the ports must have been
        // chosen before this is called.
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
              inbound("http", {{"protocol", "http"}, {"settings", Json::object()}}),
              inbound("https",
                      withStream({{"protocol", "http"}, {"settings", Json::object()}}, tls)),
              inbound("vless-tls",
                      withStream({{"protocol", "vless"}, {"settings", vlessClients}}, tls)),
              inbound("vless-ws",
                      withStream({{"protocol", "vless"}, {"settings", vlessClients}},
                                 {{"network", "ws"}, {"wsSettings", {{"path", "/ws"}}}})),
              inbound("vmess-ws",
                      withStream({{"protocol", "vmess"},
                                  {"settings", {{"clients", {{{"id", uuid}, {"alterId", 0}}}}}}},
                                 {{"network", "ws"}, {"wsSettings", {{"path", "/vws"}}}})),
              inbound("trojan-ws",
                      withStream({{"protocol", "trojan"},
                                  {"settings", {{"clients", {{{"password", password}}}}}}},
                                 tlsWs))}},
            {"outbounds", {{{"protocol", "freedom"}}}},
        };
        QFile file(_dir.filePath("server.json"));
        file.open(QIODevice::WriteOnly);
        file.write(QByteArray::fromStdString(server.dump()));
        file.close();
        // Nobody reads the server's output. The null device keeps it out of the test log and means
        // no pipe can fill up and block the server.
        _process.setStandardInputFile(QProcess::nullDevice());
        _process.setStandardOutputFile(QProcess::nullDevice());
        _process.setStandardErrorFile(QProcess::nullDevice());
        // The server lives as long as this test program, however that ends.
        _process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        _process.start("v2ray", {"-config", file.fileName()});
        _process.waitForStarted();
        // An answer on the vmess port is taken as the sign that the server has read its
        // configuration and is listening.
        test::waitUntil([&] { return portAnswers(_ports["vmess"]); }, 10s);
    }
    ~ProxyServer() {
        _process.kill();
        _process.waitForFinished();
    }

    // The client document for one protocol, as a provider would hand it out.
    std::string document(const std::string& name) const {
        // Handles the seven plain names, "vmess" to "http". The names with a "-tls" or "-ws"
        // ending and "https" are reached through share links instead; here they would end in the
        // last branch, which uses the name itself as the protocol.
        const int port = _ports.at(name);
        Json outbound;
        Json server = {{"address", "127.0.0.1"}, {"port", port}};
        // VMess and VLESS keep their servers under "vnext" with a list of users, while the other
        // protocols use "servers" with the credentials beside the address.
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
            // The certificate is self-signed, so the client is told not to verify it. The share
            // link test goes the other way and makes the core trust the certificate.
            outbound["streamSettings"]["tlsSettings"]["allowInsecure"] = true;
        } else if (name == "ss-aes" || name == "ss-chacha") {
            server["method"] = name == "ss-aes" ? "aes-128-gcm" : "chacha20-ietf-poly1305";
            server["password"] = password;
            outbound["protocol"] = "shadowsocks";
            outbound["settings"]["servers"] = Json::array({server});
        } else {
            // "socks" and "http" are protocol names of the core already, and their inbounds ask
            // for no login, so address and port are enough.
            outbound["protocol"] = name;
            outbound["settings"]["servers"] = Json::array({server});
        }
        outbound["tag"] = "proxy";
        Json direct = {{"protocol", "freedom"}, {"tag", "direct"}};
        Json doc;
        // The proxy comes first because the core sends traffic that no routing rule claims to the
        // first outbound.
        doc["outbounds"] = Json::array({outbound, direct});
        return doc.dump();
    }

    int port(const std::string& name) const { return _ports.at(name); }
    // The self-signed certificate of the TLS inbounds (for "localhost").
    QString certificate() const { return _certificate; }

private:
    // Declared before the process and so destroyed after it: the certificate, the key and the
    // configuration stay in place while the server runs.
    QTemporaryDir _dir;
    QString _certificate;
    QProcess _process;
    std::map<std::string, int> _ports;
};

// Started on first use and shared by the tests after that. It is not deleted, so its destructor
// does not run; the parent-death signal set in the constructor ends the server with the test
// program.
ProxyServer& proxyServer() {
    static ProxyServer* server = new ProxyServer;
    return *server;
}

// The application side: a messenger with the host's native services, the runtime host over a
// program directory, the runtime and the gateway in front of it.
struct Client {
    // Members are destroyed in reverse order: the gateway goes first and takes the runtime with
    // it, then this reference to the host, and last the messenger that the gateway was given a
    // pointer to.
    Messenger messenger;
    std::shared_ptr<SystemWindowsRuntimeHost> host;
    // Points into the object that the gateway owns, for reading the core's process ids. It is
    // valid only as long as the gateway.
    WindowsProcessRuntime* runtime = nullptr;
    std::unique_ptr<NativeGateway> gateway;

    // A test that overrides part of the host passes it as `custom`; `programDirectory` is then not
    // used here, and the host brings its own program directory and messenger.
    explicit Client(QString programDirectory = test::buildDir(),
                    std::shared_ptr<SystemWindowsRuntimeHost> custom = nullptr) {
        // Called for its side effect: the variable for the private runtime folder must be set
        // before a connect creates a configuration directory.
        runtimeDirectory();
        host::registerNativeServices(messenger);
        host = custom ? custom
                      : std::make_shared<SystemWindowsRuntimeHost>(&messenger, programDirectory);
        auto owned = std::make_unique<WindowsProcessRuntime>(host);
        // The plain pointer is taken before the move, since `owned` is empty afterwards.
        runtime = owned.get();
        gateway = std::make_unique<NativeGateway>(std::move(owned), &messenger);
    }
};

// Fetches a URL through a proxy off the UI thread, so that the loopback file server (on this
// thread's event loop) can answer.
std::optional<QByteArray> fetch(const QString& url, const std::string& proxy) {
    // Gives the body only for status 200. A transport failure and any other status both become an
    // empty result, so a caller needs just one check.
    HttpGetRequest request;
    request.url = url.toStdString();
    request.proxy = proxy;
    request.connectTimeout = 5000ms;
    request.totalTimeout = 15000ms;
    // 4 MiB, well above the 300 KiB that FileServer sends.
    request.maxBody = 4 << 20;
    QFutureWatcher<std::optional<HttpGetResult>> watcher;
    watcher.setFuture(QtConcurrent::run([request] { return httpGet(request); }));
    // Five seconds more than the request's own total limit, so the request gives up by itself
    // before this wait does.
    test::waitUntil([&] { return watcher.isFinished(); }, 20s);
    const auto result = watcher.result();
    if (!result || result->status != 200)
        return std::nullopt;
    return QByteArray::fromStdString(result->body);
}

class FileServer {
public:
    FileServer() {
        // 307200 bytes, filled as 76800 random 32-bit numbers. With random content, a matching
        // hash shows that the whole file came through unchanged and in order.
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

// One client goes through the protocols in turn, so each round also shows that the disconnect
// before it freed the ports and cleared the state for the next connect.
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
        // Kept from before the disconnect, because the check that the process is gone needs its id
        // afterwards. In proxy mode the list has one entry, the guard that has the core below it.
        const auto pids = client.runtime->corePids();
        ASSERT_EQ(pids.size(), 1u);

        // Both local proxies belong to the same core, and each must deliver the complete file.
        // With "socks5h" the host name would be resolved by the proxy and not by the client.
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
        EXPECT_TRUE(test::processGone(pids[0]));
        // The configuration directory holds the server's credentials, so it has to be gone when
        // the disconnect returns, without any further wait.
        EXPECT_TRUE(leftoverConfigDirectories().isEmpty());
    }
}

// Only the HTTP port is taken, yet the whole connect must fail: no core process, no answer on the
// free SOCKS port 10808, and no configuration directory. The failure then stays readable through
// status().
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

// Kills first the core and then, in a second tunnel, the guard above it. Both must lead to the
// error state, from which a disconnect returns to idle and a new connect is possible.
TEST(RuntimeEndToEnd, CoreKilledFromOutsideLeavesAnError) {
    auto& server = proxyServer();
    Client client;
    run(client.gateway->connect("proxy", QString::fromStdString(server.document("vless")), {},
                                "profile-1:1"));
    const auto pids = client.runtime->corePids();
    ASSERT_EQ(pids.size(), 1u);
    // The core below its guard; then, on the next tunnel, the guard itself.
    const auto cores = childrenOf(pids[0]);
    ASSERT_EQ(cores.size(), 1u);
    ::kill(static_cast<pid_t>(cores[0]), SIGKILL);
    NativeStatus status;
    // Asks up to 100 times at intervals of 100 ms, so the change may take about 10 seconds. The
    // loop ends early once the error shows.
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
    const auto guard = client.runtime->corePids().at(0);
    // Read while the guard still lives. After its death the core has another parent and could no
    // longer be found from the guard's id.
    const auto core = childrenOf(guard).at(0);
    ::kill(static_cast<pid_t>(guard), SIGKILL);
    EXPECT_TRUE(
        test::waitUntil([&] { return run(client.gateway->status()).state() == "error"; }, 10s));
    EXPECT_TRUE(test::waitUntil([&] { return test::processGone(core); }, 5s))
        << "the core outlived its guard";
    EXPECT_EQ(run(client.gateway->disconnect()).state(), "idle");
    EXPECT_TRUE(test::waitUntil([&] { return !portAnswers(10808); }, 5s));
}

TEST(RuntimeEndToEnd, ConfigTheCoreRejectsFailsValidation) {
    Client client;
    // Well-formed JSON with an outbound in the usual shape, but with a protocol that the core used
    // here does not know. Only the core's own check can find that out.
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
    // Keeps the real reading and parsing of the figures and changes only where they come from: the
    // port the runtime passes is ignored in favour of the fixture's.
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
    // The host in this test uses a messenger of its own. It is declared before the client, so it
    // is still there when the client is destroyed.
    Messenger hostMessenger;
    host::registerNativeServices(hostMessenger);
    Client client(test::buildDir(),
                  std::make_shared<FixtureMetricsHost>(&hostMessenger, metrics.port()));
    run(client.gateway->connect("proxy", QString::fromStdString(server.document("socks")), {},
                                "p:1"));

    // The figures of the two local inbounds are added up: 100 + 1 = 101 bytes of uplink are
    // reported as read, and 2000 + 2 = 2002 bytes of downlink as written.
    metrics.answers["/debug/vars"] = {
        200,
        R"({"stats":{"inbound":{"pyxol-windows-socks":{"uplink":100,"downlink":2000},"pyxol-windows-http":{"uplink":1,"downlink":2}}}})",
        {}};
    NativeStatus status = run(client.gateway->status());
    EXPECT_EQ(status.tunBytesRead(), 101);
    EXPECT_EQ(status.tunBytesWritten(), 2002);

    // A server error makes the read fail while the tunnel itself is fine, so the state must stay
    // "connected".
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
        // The program is called once to check the configuration, with "-test" as its second
        // argument, and that call succeeds at once. Only the call that really starts the core gets
        // to `runBody`.
        test::writeExecutable(dir.filePath("pyxol-xray"),
                              "[ \"$2\" = -test ] && exit 0\n" + runBody);
    }
};

TEST(RuntimeEndToEnd, DisconnectDuringReadinessWaitCancelsTheConnect) {
    // Passes the check and then stays alive without opening a port, so the connect keeps waiting
    // for readiness until something else ends it.
    ScriptedCores cores("exec sleep 60\n");
    Client client(cores.dir.path());
    // Shared between the test and the coroutine, whose frame holds a reference of its own. The
    // result has a valid place even if the test returns early while the connect is still pending.
    auto connecting = std::make_shared<std::optional<std::string>>();
    // The lambda captures nothing and takes what it needs as parameters. Parameters are copied
    // into the coroutine frame, while captures would live in the lambda object, which is gone at
    // the end of this statement although the coroutine runs on.
    auto connectTask = [](NativeGateway* g,
                          std::shared_ptr<std::optional<std::string>> out) -> QCoro::Task<void> {
        try {
            co_await g->connect("proxy", R"({"outbounds":[{"protocol":"freedom"}]})", {}, "p:1");
            *out = "connected";
        } catch (const NativeFailure& f) {
            *out = f.errorCode();
        }
    }(client.gateway.get(), connecting);
    // A process id means that the check of the configuration is over and the core has been
    // started.
    ASSERT_TRUE(test::waitUntil([&] { return !client.runtime->corePids().empty(); }, 10s));
    const auto pid = client.runtime->corePids()[0];
    test::spinFor(300ms);  // inside the readiness wait
    const NativeStatus idle = run(client.gateway->disconnect());
    EXPECT_EQ(idle.state(), "idle");
    EXPECT_EQ(idle.revisionId(), "");
    EXPECT_EQ(idle.sessionId(), "");
    ASSERT_TRUE(test::waitUntil([&] { return connecting->has_value(); }, 10s));
    // The core ends here as well, but because the user asked for it, so the pending connect must
    // report "cancelled" and not a failed core.
    EXPECT_EQ(**connecting, "cancelled");
    EXPECT_TRUE(test::processGone(pid));
    EXPECT_TRUE(leftoverConfigDirectories().isEmpty());
}

// The counterpart of the test above: nobody asks for a stop and the core ends by itself, so both
// the connect and the later status must name the early exit.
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

// pyxol-cli connect as a headless user runs it: a JSON line per state, until interrupted.
struct CliTunnel {
    QTemporaryFile document;
    QProcess process;
    QByteArray output;

    explicit CliTunnel(const std::string& doc) {
        // Must come before the environment is copied below, so that the CLI gets the private
        // runtime folder and its directories show up in leftoverConfigDirectories().
        runtimeDirectory();
        document.open();
        document.write(QByteArray::fromStdString(doc));
        // The file stays open here, so its content has to be flushed for the other process to read
        // all of it.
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
    // Searches everything printed so far. It stays true once a state has been reported, even when
    // the tunnel has left that state since.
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
    // The CLI's direct child is the guard; the core runs one level further down.
    const auto cores = childrenOf(cli.process.processId());
    ASSERT_EQ(cores.size(), 1u);
    const auto body = fetch(files.url(), "socks5h://127.0.0.1:10808");
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(QCryptographicHash::hash(*body, QCryptographicHash::Sha256), files.hash());

    ::kill(static_cast<pid_t>(cli.process.processId()), SIGTERM);
    ASSERT_TRUE(test::waitUntil([&] { return cli.process.state() == QProcess::NotRunning; }, 15s));
    EXPECT_EQ(cli.process.exitCode(), 0);
    // The output ends with a newline, so the last piece of the split is empty and the last real
    // line is the one before it.
    const auto last = nlohmann::json::parse(cli.lines()[cli.lines().size() - 2].toStdString());
    EXPECT_EQ(last["state"], "idle");
    EXPECT_TRUE(test::processGone(cores[0]));
    EXPECT_TRUE(leftoverConfigDirectories().isEmpty());

    // A document with no outbounds is refused before any tunnel exists. The CLI must then end by
    // itself with 1 and print the failure as a JSON line on standard output.
    CliTunnel failing(R"({"outbounds":[]})");
    ASSERT_TRUE(failing.process.waitForFinished(30000));
    EXPECT_EQ(failing.process.exitCode(), 1);
    EXPECT_TRUE(failing.output.contains(R"({"error":"invalid_xray_config","message":)"));
}

// Every process below `pid` (its children, theirs, ...), from /proc.
std::vector<qint64> descendantsOf(qint64 pid) {
    // Walks the tree with a list of processes still to be looked at; `pid` itself is not in the
    // result. It has to be called while the tree is intact, since the children of a dead process
    // get another parent and drop out of the search.
    std::vector<qint64> all;
    std::vector<qint64> open{pid};
    while (!open.empty()) {
        const qint64 next = open.back();
        open.pop_back();
        for (qint64 child : childrenOf(next)) {
            all.push_back(child);
            open.push_back(child);
        }
    }
    return all;
}

// SIGKILL leaves the program no chance to clean up, so what remains must be ended and removed by
// the guard, which outlives it for a moment.
TEST(RuntimeEndToEnd, KilledHostLeavesNoCoreNoPortAndNoCredentials) {
    auto& server = proxyServer();
    CliTunnel cli(server.document("ss-chacha"));
    ASSERT_TRUE(test::waitUntil([&] { return cli.saw("connected"); }, 30s))
        << cli.output.constData();
    // The guard and, below it, the core (v2ray with its file capability).
    const auto processes = descendantsOf(cli.process.processId());
    // At least two, because the launcher between the guard and v2ray may add processes of its own.
    ASSERT_GE(processes.size(), 2u);
    ASSERT_EQ(leftoverConfigDirectories().size(), 1);
    ::kill(static_cast<pid_t>(cli.process.processId()), SIGKILL);
    ASSERT_TRUE(test::waitUntil([&] { return cli.process.state() == QProcess::NotRunning; }, 10s));
    // The limit applies to each process separately, and the ids were read before the kill, while
    // the tree could still be walked.
    for (auto pid : processes) {
        EXPECT_TRUE(test::waitUntil([&] { return test::processGone(pid); }, 8s))
            << "process " << pid << " outlived the program that started it";
    }
    EXPECT_TRUE(test::waitUntil([&] { return !portAnswers(10808); }, 5s));
    EXPECT_TRUE(test::waitUntil([&] { return leftoverConfigDirectories().isEmpty(); }, 5s))
        << "the server's credentials stayed on disk";
}

// The guard killed together with the program (a whole session ended at once, say): the core and
// its folder outlive both, and the next start ends and removes them before it connects.
TEST(RuntimeEndToEnd, NextStartSweepsWhatAKilledRunLeft) {
    auto& server = proxyServer();
    // Lives outside the block below, because the core's id is needed again after the first CLI
    // object is gone.
    std::vector<qint64> left;
    {
        CliTunnel cli(server.document("vmess"));
        ASSERT_TRUE(test::waitUntil([&] { return cli.saw("connected"); }, 30s))
            << cli.output.constData();
        const auto guards = childrenOf(cli.process.processId());
        ASSERT_EQ(guards.size(), 1u);
        left = childrenOf(guards[0]);
        ASSERT_EQ(left.size(), 1u);
        // Stopped first, the program cannot see its guard go and clean up before its own end.
        ::kill(static_cast<pid_t>(cli.process.processId()), SIGSTOP);
        ::kill(static_cast<pid_t>(guards[0]), SIGKILL);
        ::kill(static_cast<pid_t>(cli.process.processId()), SIGKILL);
        ASSERT_TRUE(
            test::waitUntil([&] { return cli.process.state() == QProcess::NotRunning; }, 10s));
    }
    test::spinFor(300ms);
    // The core may also have ended by itself, writing to the dead program's pipe; its folder,
    // with the credentials, stays either way.
    ASSERT_EQ(leftoverConfigDirectories().size(), 1);
    // Remembered by name: while the second tunnel is up it has a directory of its own, so the
    // check must ask for this one and not for an empty list.
    const QString leftFolder = leftoverConfigDirectories()[0];

    CliTunnel next(server.document("vmess"));
    ASSERT_TRUE(test::waitUntil([&] { return next.saw("connected"); }, 30s))
        << next.output.constData();
    // No wait here: sweeping comes before connecting, so the old core has to be gone by the time
    // "connected" is printed.
    EXPECT_TRUE(test::processGone(left[0]));
    EXPECT_FALSE(leftoverConfigDirectories().contains(leftFolder));
    ::kill(static_cast<pid_t>(next.process.processId()), SIGTERM);
    ASSERT_TRUE(test::waitUntil([&] { return next.process.state() == QProcess::NotRunning; }, 15s));
    EXPECT_TRUE(leftoverConfigDirectories().isEmpty());
}

// SOCKS5 also carries UDP, so the runtime needs port 10808 for both protocols. TCP is free here
// and only UDP is taken, and the connect must still give the same error as for a held TCP port.
TEST(RuntimeEndToEnd, UdpHalfOfTheSocksPortHeldStartsNoCore) {
    auto& server = proxyServer();
    Client client;
    QUdpSocket holder;
    ASSERT_TRUE(holder.bind(QHostAddress::LocalHost, 10808));
    EXPECT_EQ(failureOf(client.gateway->connect(
                  "proxy", QString::fromStdString(server.document("vmess")), {}, "profile-1:1")),
              "windows_proxy_port_in_use");
    EXPECT_TRUE(client.runtime->corePids().empty());
    EXPECT_TRUE(leftoverConfigDirectories().isEmpty());
}

// A core that ends while the connect waits for it: the connect fails through its own path, and
// until it has, the state stays "connecting" and a second connect is refused as busy.
TEST(RuntimeEndToEnd, CoreEndingMidConnectKeepsConnectingUntilTheConnectFails) {
    // Stretches the readiness wait to 1.5 seconds and then answers no. The scripted core ends
    // after about 0.4 seconds, which leaves roughly one second in which the core is gone and the
    // connect is still pending.
    class SlowReadinessHost : public SystemWindowsRuntimeHost {
    public:
        using SystemWindowsRuntimeHost::SystemWindowsRuntimeHost;
        QCoro::Task<bool> socksReady(int) override {
            co_await QCoro::sleepFor(1500ms);
            co_return false;
        }
    };
    // Lives long enough to be seen running on a loaded machine, and ends well before the
    // readiness wait does.
    ScriptedCores cores("sleep 0.4\nexit 1\n");
    Messenger hostMessenger;
    host::registerNativeServices(hostMessenger);
    Client client(cores.dir.path(),
                  std::make_shared<SlowReadinessHost>(&hostMessenger, cores.dir.path()));
    auto first = std::make_shared<std::optional<std::string>>();
    auto connectTask = [](NativeGateway* g,
                          std::shared_ptr<std::optional<std::string>> out) -> QCoro::Task<void> {
        try {
            co_await g->connect("proxy", R"({"outbounds":[{"protocol":"freedom"}]})", {}, "p:1");
            *out = "connected";
        } catch (const NativeFailure& f) {
            *out = f.errorCode();
        }
    }(client.gateway.get(), first);
    ASSERT_TRUE(test::waitUntil([&] { return !client.runtime->corePids().empty(); }, 10s));
    const auto pid = client.runtime->corePids()[0];
    // Also stops when the connect has already finished, so that the assertion below reports that
    // case at once and not after the full 10 seconds.
    ASSERT_TRUE(test::waitUntil([&] { return test::processGone(pid) || first->has_value(); }, 10s));
    test::spinFor(200ms);  // the exit has been handled; the connect still waits for readiness
    ASSERT_FALSE(first->has_value());
    EXPECT_EQ(run(client.gateway->status()).state(), "connecting");
    // The refused connect must not disturb the first one, which still ends with its own error
    // below.
    EXPECT_EQ(failureOf(client.gateway->connect(
                  "proxy", R"({"outbounds":[{"protocol":"freedom"}]})", {}, "p:2")),
              "controller_busy");
    ASSERT_TRUE(test::waitUntil([&] { return first->has_value(); }, 15s));
    EXPECT_EQ(**first, "runtime_exited_before_ready");
    const NativeStatus status = run(client.gateway->status());
    EXPECT_EQ(status.state(), "error");
    EXPECT_EQ(status.errorCode(), QString("runtime_exited_before_ready"));
}

// A core that starts a process of its own in a new session, out of its process group: a stop
// ends that one too (the guard adopts it), with SIGTERM first.
TEST(RuntimeEndToEnd, StopEndsWhatTheCoreStartedOutsideItsGroup) {
    QTemporaryDir scratch;
    const QString pidFile = scratch.filePath("escaped.pid");
    // The main shell reports SIGTERM and exits. It sleeps in short steps because a shell runs a
    // trap only after the current foreground command has ended. The other process moves to a new
    // session and writes its id, which exec then keeps for the long sleep.
    ScriptedCores cores(
        "trap 'echo stopped-by-term >&2; exit 0' TERM\n"
        "setsid sh -c 'echo $$ > " +
        pidFile.toUtf8() +
        "; exec sleep 60' &\n"
        "while :; do sleep 0.1; done\n");
    Client client(cores.dir.path());
    std::vector<QString> logged;
    client.host->setLogSink(
        [&](const QString& c, const QString& t) { logged.push_back(c + ": " + t); });
    // The outcome of this connect does not matter here: the core never becomes ready and the
    // disconnect below ends the attempt, so the failure is swallowed.
    auto connectTask = [](NativeGateway* g) -> QCoro::Task<void> {
        try {
            co_await g->connect("proxy", R"({"outbounds":[{"protocol":"freedom"}]})", {}, "p:1");
        } catch (const NativeFailure&) {
        }
    }(client.gateway.get());
    // Waits for content and not just for the file, because the shell's redirection creates it
    // empty before the id is written.
    ASSERT_TRUE(test::waitUntil([&] { return QFileInfo(pidFile).size() > 0; }, 10s));
    const qint64 escaped = std::stoll(test::readFile(pidFile));
    ASSERT_FALSE(test::processGone(escaped));
    EXPECT_EQ(run(client.gateway->disconnect()).state(), "idle");
    EXPECT_TRUE(test::waitUntil([&] { return test::processGone(escaped); }, 5s));
    // The message comes from the trap, which SIGKILL would not have run.
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const QString& l) {
        return l.contains("stopped-by-term");
    })) << "the core was asked to stop before it was killed";
}

std::string base64(const std::string& text) {
    return QByteArray::fromStdString(text).toBase64().toStdString();
}

// Every shape of share link the link parser produces goes through the real core: it carries
// real traffic, or (what Debian's v2ray cannot run) it is refused with a message before a core
// runs.
TEST(RuntimeEndToEnd, EveryLinkShapeCarriesTrafficOrIsRefusedBeforeAnyCoreRuns) {
    if (!QStandardPaths::findExecutable("xray").isEmpty())
        GTEST_SKIP() << "a real Xray is installed: the v2ray fallback does not run";
    auto& server = proxyServer();
    // The core (Go) trusts the test certificate through this variable; cores inherit it.
    qputenv("SSL_CERT_FILE", server.certificate().toUtf8());
    FileServer files;
    Client client;
    std::vector<QString> logged;
    client.host->setLogSink(
        [&](const QString& c, const QString& t) { logged.push_back(c + ": " + t); });
    const std::string id = ProxyServer::uuid;
    const std::string pw = ProxyServer::password;
    auto at = [&](const char* name) { return "127.0.0.1:" + std::to_string(server.port(name)); };
    // This link form is a JSON object in base64. `path` is null for plain TCP and is then left out
    // of the object.
    auto vmess = [&](const char* name, const char* net, const char* path) {
        Json body = {{"v", "2"}, {"add", "127.0.0.1"}, {"port", std::to_string(server.port(name))},
                     {"id", id}, {"aid", "0"},         {"net", net}};
        if (path)
            body["path"] = path;
        return "vmess://" + base64(body.dump());
    };
    // `carries` decides the branch in the loop: true needs a working tunnel with traffic, false
    // needs a failed validation with a logged reason and no core process.
    struct Case {
        std::string link;
        bool carries;
    };
    // The WebSocket paths are percent-encoded here and must decode to what the server expects:
    // "%2Fws" is "/ws". The refused links may point at the port of another protocol, since no
    // connection to it is made.
    const std::vector<Case> cases{
        {"socks://" + at("socks"), true},
        {"http://" + at("http"), true},
        {"https://" + at("https") + "?sni=localhost", false},
        {"vless://" + id + "@" + at("vless"), true},
        {"vless://" + id + "@" + at("vless") + "?type=tcp&encryption=none", true},
        {"vless://" + id + "@" + at("vless-tls") + "?security=tls&sni=localhost", true},
        {"vless://" + id + "@" + at("vless-ws") + "?type=ws&path=%2Fws", true},
        {vmess("vmess", "tcp", nullptr), true},
        {vmess("vmess-ws", "ws", "/vws"), true},
        {"trojan://" + pw + "@" + at("trojan") + "?sni=localhost", true},
        {"trojan://" + pw + "@" + at("trojan-ws") + "?type=ws&path=%2Ftws&sni=localhost", true},
        {"ss://" + base64("aes-128-gcm:" + pw) + "@" + at("ss-aes"), true},
        {"ss://" + base64("chacha20-ietf-poly1305:" + pw) + "@" + at("ss-chacha"), true},
        {"vless://" + id + "@" + at("vless") + "?type=grpc&serviceName=x", false},
        {"vless://" + id + "@" + at("vless") + "?type=httpupgrade", false},
        {"vless://" + id + "@" + at("vless") + "?type=xhttp", false},
        {"vless://" + id + "@" + at("vless") + "?security=reality&sni=localhost&pbk=SGVsbG8",
         false},
        {"vless://" + id + "@" + at("vless-tls") +
             "?security=tls&sni=localhost&flow=xtls-rprx-vision",
         false},
        {"hysteria2://secret@" + at("vless") + "?sni=localhost", false},
        {"ss://" + base64("2022-blake3-aes-128-gcm:a2tra2tra2tra2tra2tra2g==") + "@" + at("ss-aes"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        const auto parsed = ServerLinkParser::parseLine(c.link);
        // The refused shapes have to parse too: turning them down is the job of the connect, not
        // of the parser.
        ASSERT_TRUE(parsed.ok()) << parsed.code;
        const QString document = QString::fromStdString(parsed.document->dump());
        // Cleared for each link, so that a message about an earlier one cannot satisfy the check
        // below.
        logged.clear();
        if (c.carries) {
            const NativeStatus connected =
                run(client.gateway->connect("proxy", document, {}, "profile-1:1"));
            EXPECT_EQ(connected.state(), "connected");
            const auto body = fetch(files.url(), "socks5h://127.0.0.1:10808");
            EXPECT_TRUE(body.has_value());
            // The check above lets the test go on after a failure, so an empty result must not be
            // dereferenced. The disconnect further down is then still reached.
            if (body) {
                EXPECT_EQ(QCryptographicHash::hash(*body, QCryptographicHash::Sha256),
                          files.hash());
            }
            EXPECT_EQ(run(client.gateway->disconnect()).state(), "idle");
        } else {
            EXPECT_EQ(failureOf(client.gateway->connect("proxy", document, {}, "profile-1:1")),
                      "config_validation_failed");
            EXPECT_TRUE(client.runtime->corePids().empty());
            EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const QString& l) {
                return l.contains("v2ray cannot run");
            })) << "no message says why";
        }
    }
    // Removed again so that cores started by later tests do not inherit this certificate setting.
    qunsetenv("SSL_CERT_FILE");
}

// The same suite as an ordinary user, inside a network namespace of its own (its own loopback
// and ports): the program runs as its user, and root hides capability and permission faults.
TEST(RuntimeEndToEnd, AsAnOrdinaryUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "already an ordinary user";
    // A temporary folder the user may use, whatever the machine's own allows others.
    QTemporaryDir temporary(test::buildDir() + "/user-tmp-XXXXXX");
    ::chmod(QFile::encodeName(temporary.path()).constData(), 01777);
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Passed as $0, so the shell starts this same test program again. The filter leaves out this
    // test itself, so the run does not nest, and also the tests whose names begin with TunMode or
    // TunCore.
    const QString self = QCoreApplication::applicationFilePath();
    // A pid namespace of its own too: whatever the run leaves behind (its test server) ends with
    // it.
    child.start("unshare",
                {"-n", "-p", "-f", "--mount-proc", "sh", "-c",
                 "ip link set lo up || exit 77; exec setpriv --reuid=nobody --regid=nogroup "
                 "--clear-groups env HOME=/nonexistent TMPDIR=\"$1\" \"$0\" "
                 "--gtest_filter='RuntimeEndToEnd.*:-RuntimeEndToEnd.AsAnOrdinaryUser:"
                 "RuntimeEndToEnd.TunMode*:RuntimeEndToEnd.TunCore*'",
                 self, temporary.path()});
    ASSERT_TRUE(child.waitForFinished(540000));
    const QByteArray output = child.readAll();
    // The script returns 77 when it cannot bring up the loopback interface. That tells a machine
    // without the needed rights apart from a real test failure.
    if (child.exitCode() == 77)
        GTEST_SKIP() << "network namespaces are not permitted here: " << output.constData();
    EXPECT_EQ(child.exitCode(), 0) << output.constData();
    EXPECT_TRUE(output.contains("[  PASSED  ]")) << output.constData();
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
        // A fixed "no" makes the result the same for root and for an ordinary user.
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
    // The log gives the order: the Xray check left its message, so it ran before the connect was
    // refused, and the lack of lines from sing-box shows that its core did not run.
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
    // Tells the inner run that it is inside the namespace; without it the TunInNamespace test
    // skips itself.
    environment.insert("PYXOL_TUN_NAMESPACE", "1");
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    const QString self = QCoreApplication::applicationFilePath();
    // sysfs shows the network of the namespace it was mounted in, so it is mounted again for
    // /sys/class/net to list the new adapters. The separate mount namespace keeps this from the
    // rest of the machine.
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
    // The exit code alone would not do, since a skipped test also ends with 0. The OK line proves
    // that the inner test really ran.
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
    // Two entries, against one in proxy mode: TUN mode runs the Xray core and the TUN core side by
    // side.
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_TRUE(QFileInfo::exists("/sys/class/net/pyxol"));

    const NativeStatus status = run(client.gateway->status());
    EXPECT_TRUE(status.tunBytesRead().has_value()) << "figures come from the adapter";
    // Read while connected, because the disconnect removes the whole configuration directory.
    const auto tunConfig =
        nlohmann::json::parse(test::readFile(client.host->configDirectory() + "/tun.json"));
    EXPECT_EQ(tunConfig["inbounds"][0]["interface_name"], "pyxol");

    EXPECT_EQ(run(client.gateway->disconnect()).state(), "idle");
    for (auto pid : pids)
        EXPECT_TRUE(test::processGone(pid));
    EXPECT_FALSE(QFileInfo::exists("/sys/class/net/pyxol"));
    EXPECT_TRUE(leftoverConfigDirectories().isEmpty());
}

// pyxol-cli installed in a folder of its own beside the test stand-in of the TUN core, run as an
// ordinary user in a network namespace of its own, with a file capability on the program or on
// the TUN core (as a package grants it) or on neither.
struct TunCliRun {
    // In the build folder: whatever the machine's temporary folder allows others.
    QTemporaryDir dir{test::buildDir() + "/tun-cli-XXXXXX"};
    QString runtime;
    QProcess process;
    QByteArray output;

    enum class Capability { none, onProgram, onTunCore };

    // Needs root for the change of owner, the file capability and the namespaces, so tests check
    // for that before they create one. The program itself then runs as the user nobody.
    explicit TunCliRun(Capability capability) {
        // QTemporaryDir opens its folder to the owner only. The other user must be able to enter
        // it and read the programs inside.
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                              QFile::ReadOther | QFile::ExeOther);
        const QString cli = dir.filePath("pyxol-cli");
        const QString core = dir.filePath("pyxol-core");
        // Copied and not linked, because a capability belongs to the file itself: set through a
        // link, it would stay on the build's own program.
        EXPECT_TRUE(QFile::copy(test::buildDir() + "/pyxol-cli", cli));
        EXPECT_TRUE(QFile::copy(test::buildDir() + "/tools/fake-pyxol-core", core));
        for (const QString& program : {cli, core}) {
            QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                               QFile::ReadOther | QFile::ExeOther);
        }
        for (const char* name : {"pyxol-xray", "pyxol-core-guard"})
            QFile::link(test::buildDir() + "/" + name, dir.filePath(name));
        QDir().mkpath(dir.filePath("assets"));
        QFile::link(test::buildDir() + "/assets/dat", dir.filePath("assets/dat"));
        if (capability != Capability::none) {
            const QString target = capability == Capability::onProgram ? cli : core;
            // "ep" makes the capability permitted and effective, so the program holds it from its
            // start without having to raise it.
            EXPECT_EQ(QProcess::execute("setcap", {"cap_net_admin+ep", target}), 0);
        }
        runtime = dir.filePath("run");
        QDir().mkpath(runtime);
        // The CLI creates its configuration directory in here as nobody, so that user must own the
        // folder, while mode 0700 keeps others out.
        EXPECT_EQ(::chown(QFile::encodeName(runtime).constData(), 65534, 65534), 0);
        ::chmod(QFile::encodeName(runtime).constData(), 0700);
        QFile document(dir.filePath("client.json"));
        document.open(QIODevice::WriteOnly);
        document.write(R"({"outbounds":[{"protocol":"freedom"}]})");
        document.close();
        // Written by root but read by the CLI as nobody, hence the read right for others.
        document.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);

        process.setProcessChannelMode(QProcess::MergedChannels);
        // Both output channels are merged, so the tests search the state lines and the log
        // messages in one buffer.
        QObject::connect(&process, &QProcess::readyRead, [this] { output += process.readAll(); });
        // Many systems give everyone /dev/net/tun (the right to create an adapter is the
        // capability); where this one does not, the namespace gets a node of its own that does.
        process.start("unshare", {"-n", "-m", "sh", "-c",
                                  "ip link set lo up || exit 77; "
                                  "mount -t tmpfs tmpfs /dev/net && "
                                  "mknod -m 666 /dev/net/tun c 10 200 || exit 77; "
                                  "exec setpriv --reuid=nobody "
                                  "--regid=nogroup --clear-groups env HOME=/nonexistent "
                                  "XDG_RUNTIME_DIR=\"$1\" \"$0\" connect \"$2\" --mode tun",
                                  cli, runtime, dir.filePath("client.json")});
    }
    ~TunCliRun() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    // This run has a runtime folder of its own, so leftoverConfigDirectories() would not see what
    // it leaves.
    QStringList leftovers() const {
        return QDir(runtime).entryList({"pyxol-runtime-*"}, QDir::Dirs);
    }
};

TEST(RuntimeEndToEnd, TunCoreGetsTheCapabilityTheProgramHasAndDiesWithIt) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to set file capabilities and make namespaces";
    TunCliRun run(TunCliRun::Capability::onProgram);
    // A process id of 0 means that the program has already ended. The wait then stops at once, and
    // the assertion below fails with the output.
    ASSERT_TRUE(test::waitUntil(
        [&] { return run.output.contains("\"state\":\"connected\"") || !run.process.processId(); },
        40s))
        << run.output.constData();
    ASSERT_TRUE(run.output.contains("\"scope\":\"device\"")) << run.output.constData();
    // unshare, the shell, setpriv and env each replace themselves with the next program, so this
    // id is by now the CLI's own and the guards are its children.
    const auto processes = descendantsOf(run.process.processId());
    ASSERT_GE(processes.size(), 4u) << "two guards and two cores";
    EXPECT_EQ(run.leftovers().size(), 1);
    ::kill(static_cast<pid_t>(run.process.processId()), SIGKILL);
    ASSERT_TRUE(run.process.waitForFinished(10000));
    // The TUN core was given its capability by the program, and it must still end with it, like
    // the Xray core and both guards.
    for (auto pid : processes)
        EXPECT_TRUE(test::waitUntil([&] { return test::processGone(pid); }, 8s)) << pid;
    EXPECT_TRUE(test::waitUntil([&] { return run.leftovers().isEmpty(); }, 5s));
}

TEST(RuntimeEndToEnd, TunCoreWithItsOwnCapabilityOrNoneAtAll) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to set file capabilities and make namespaces";
    {
        // Here the program has no special right and the TUN core brings its own. This must be
        // enough to connect, and SIGTERM must still lead to "idle" and a removed directory.
        TunCliRun run(TunCliRun::Capability::onTunCore);
        ASSERT_TRUE(
            test::waitUntil([&] { return run.output.contains("\"state\":\"connected\""); }, 40s))
            << run.output.constData();
        ::kill(static_cast<pid_t>(run.process.processId()), SIGTERM);
        ASSERT_TRUE(run.process.waitForFinished(15000));
        EXPECT_TRUE(run.output.contains("\"state\":\"idle\"")) << run.output.constData();
        EXPECT_TRUE(run.leftovers().isEmpty());
    }
    TunCliRun run(TunCliRun::Capability::none);
    // With no capability anywhere the CLI has to give up by itself, so the test waits for its end
    // and sends no signal.
    ASSERT_TRUE(run.process.waitForFinished(40000)) << run.output.constData();
    EXPECT_EQ(run.process.exitCode(), 1);
    EXPECT_TRUE(run.output.contains(R"({"error":"windows_elevation_required",)"))
        << run.output.constData();
    EXPECT_FALSE(run.output.contains("sing-box:")) << "no TUN core may run";
    EXPECT_TRUE(run.leftovers().isEmpty());
}

}  // namespace
}  // namespace pyxol
