// pyxol-cli as a headless client from a fresh data folder: import a share link of a loopback
// v2ray server, list it, connect and carry real traffic through 127.0.0.1:10808, then stop on
// SIGTERM. The vault key lives in the session's Secret Service (the test wrapper's keyring).

#include <signal.h>
#include <sys/prctl.h>

#include <QFutureWatcher>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/platform/loopback_http_get.h"
#include "tests/app/platform/local_http_server.h"
#include "tests/support/test_support.h"

namespace pyxol {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

int freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool portAnswers(int port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(200);
}

constexpr char uuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

struct Server {
    QTemporaryDir dir;
    QProcess process;
    int port = freePort();
    Server() {
        const Json config = {
            {"inbounds",
             {{{"listen", "127.0.0.1"},
               {"port", port},
               {"protocol", "vless"},
               {"settings", {{"clients", {{{"id", uuid}}}}, {"decryption", "none"}}}}}},
            // Only loopback destinations go out: the check after connecting asks the public
            // endpoints, which end in the blackhole without a name lookup.
            {"outbounds",
             {{{"protocol", "blackhole"}, {"tag", "block"}},
              {{"protocol", "freedom"}, {"tag", "direct"}}}},
            {"routing",
             {{"domainStrategy", "AsIs"},
              {"rules",
               {{{"type", "field"}, {"ip", {"127.0.0.0/8"}}, {"outboundTag", "direct"}}}}}}};
        QFile file(dir.filePath("server.json"));
        file.open(QIODevice::WriteOnly);
        file.write(QByteArray::fromStdString(config.dump()));
        file.close();
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        process.start("v2ray", {"-config", file.fileName()});
        process.waitForStarted();
        test::waitUntil([&] { return portAnswers(port); }, 10s);
    }
    ~Server() {
        process.kill();
        process.waitForFinished();
    }
    std::string link(const std::string& id = uuid) const {
        return "vless://" + id + "@127.0.0.1:" + std::to_string(port) +
               "?encryption=none&type=tcp&security=none#Loopback";
    }
};

struct CliOutput {
    int exitCode = -1;
    QByteArray output;
    Json last() const {
        const auto lines = output.trimmed().split('\n');
        return Json::parse(lines.back().toStdString(), nullptr, false);
    }
};

CliOutput cli(const QString& dataDir, QStringList arguments, const QByteArray& input = {}) {
    QProcess process;
    arguments << "--data-dir" << dataDir;
    process.start(test::buildDir() + "/pyxol-cli", arguments);
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(60000));
    return {process.exitCode(), process.readAllStandardOutput()};
}

std::optional<QByteArray> fetchThroughSocks(const QString& url) {
    HttpGetRequest request;
    request.url = url.toStdString();
    request.proxy = "socks5h://127.0.0.1:10808";
    request.connectTimeout = 5000ms;
    request.totalTimeout = 15000ms;
    request.maxBody = 1 << 20;
    QFutureWatcher<std::optional<HttpGetResult>> watcher;
    watcher.setFuture(QtConcurrent::run([request] { return httpGet(request); }));
    test::waitUntil([&] { return watcher.isFinished(); }, 20s);
    const auto result = watcher.result();
    if (!result || result->status != 200)
        return std::nullopt;
    return QByteArray::fromStdString(result->body);
}

TEST(CliClient, ImportListConnectCarryTrafficAndStop) {
    Server server;
    test::LocalHttpServer files;
    files.answers["/hello"] = {200, "hello through the tunnel", {}};
    QTemporaryDir data;

    const CliOutput imported =
        cli(data.path(), {"import", "-"}, QByteArray::fromStdString(server.link()));
    ASSERT_EQ(imported.exitCode, 0) << imported.output.constData();
    EXPECT_EQ(imported.last()["added"], 1);

    const CliOutput listed = cli(data.path(), {"servers", "--json"});
    ASSERT_EQ(listed.exitCode, 0);
    const Json servers = listed.last();
    ASSERT_EQ(servers.size(), 1u);
    const QString id = QString::fromStdString(servers[0]["id"].get<std::string>());

    // Nothing readable: a failure with its code and a non-zero exit, nothing written.
    const CliOutput empty = cli(data.path(), {"import", "-"}, "not a server\n");
    EXPECT_EQ(empty.exitCode, 1);
    EXPECT_FALSE(empty.last()["error"].get<std::string>().empty());
    EXPECT_EQ(cli(data.path(), {"servers", "--json"}).last().size(), 1u);

    QProcess tunnel;
    QByteArray output;
    QObject::connect(&tunnel, &QProcess::readyReadStandardOutput,
                     [&] { output += tunnel.readAllStandardOutput(); });
    tunnel.start(test::buildDir() + "/pyxol-cli",
                 {"connect", id, "--mode", "proxy", "--data-dir", data.path()});
    ASSERT_TRUE(test::waitUntil([&] { return output.contains("\"check\""); }, 60s))
        << output.constData();
    EXPECT_TRUE(output.contains("\"socks\":\"127.0.0.1:10808\""));
    EXPECT_EQ(fetchThroughSocks(files.url("/hello")), QByteArray("hello through the tunnel"));

    // The application's vault is held meanwhile: other commands fail at once.
    const CliOutput locked = cli(data.path(), {"servers"});
    EXPECT_EQ(locked.exitCode, 1);
    EXPECT_EQ(locked.last()["error"], "vault_locked");

    ::kill(static_cast<pid_t>(tunnel.processId()), SIGTERM);
    ASSERT_TRUE(test::waitUntil([&] { return tunnel.state() == QProcess::NotRunning; }, 30s));
    EXPECT_EQ(tunnel.exitCode(), 0);
    EXPECT_TRUE(output.trimmed().endsWith("}"));
    EXPECT_TRUE(output.contains("\"state\":\"idle\""));
    EXPECT_FALSE(portAnswers(10808));
}

TEST(CliClient, WrongCredentialsAreReportedNotConnected) {
    Server server;
    QTemporaryDir data;
    QProcess tunnel;
    QByteArray output;
    QObject::connect(&tunnel, &QProcess::readyReadStandardOutput,
                     [&] { output += tunnel.readAllStandardOutput(); });
    tunnel.start(
        test::buildDir() + "/pyxol-cli",
        {"connect", QString::fromStdString(server.link("00000000-0000-4000-8000-000000000000")),
         "--data-dir", data.path()});
    ASSERT_TRUE(test::waitUntil([&] { return output.contains("\"check\""); }, 60s))
        << output.constData();
    EXPECT_TRUE(output.contains("\"reachable\":false"));
    EXPECT_TRUE(output.contains("\"warning\""));
    ::kill(static_cast<pid_t>(tunnel.processId()), SIGTERM);
    ASSERT_TRUE(test::waitUntil([&] { return tunnel.state() == QProcess::NotRunning; }, 30s));
}

}  // namespace
}  // namespace pyxol
