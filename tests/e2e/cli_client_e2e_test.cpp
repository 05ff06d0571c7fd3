// pyxol-cli as a headless client from a fresh data folder: import a share link of a loopback
// v2ray server, list it, connect and carry real traffic through 127.0.0.1:10808, then stop on
// SIGTERM. The vault key lives in the session's Secret Service (the test wrapper's keyring).

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QFileInfo>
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
#include "tests/support/loopback_vless.h"
#include "tests/support/test_support.h"
#include "tools/https_fixture/https_fixture_process.h"

namespace pyxol {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

bool portAnswers(int port) {
    return test::loopbackPortAnswers(port);
}

// The loopback server; its link with another user id is refused.
struct Server : test::LoopbackVlessServer {
    std::string link(const std::string& id = uuid) const {
        return LoopbackVlessServer::link(0, id);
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

using test::fetchThroughSocks;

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

// A subscription from a real HTTPS host, with no test seam in the program: inside a network and
// mount namespace of its own, loopback also carries a public address, the name "sub.test" points
// at it through /etc/hosts, and the fixture's authority joins the system's trusted ones; the
// command line then subscribes, lists, refreshes and connects exactly as for a provider.
constexpr char publicAddress[] = "11.22.33.44";

bool runCommand(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// Lays `content` over `target` for this mount namespace only.
bool overlay(const QString& target, const QByteArray& content, const QString& folder) {
    const QString file = folder + "/" + QFileInfo(target).fileName();
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size())
        return false;
    out.close();
    return runCommand("mount", {"--bind", file, target});
}

TEST(CliClient, SubscribeFromAPublicHostThenConnect) {
    if (qEnvironmentVariableIsEmpty("PYXOL_PUBLIC_HOST_NAMESPACE")) {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for a network and mount namespace of its own";
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start("unshare", {"-n", "-m", "-p", "-f", "--mount-proc", "sh", "-c",
                                "ip link set lo up && ip addr add \"$1\"/32 dev lo || exit 77; "
                                "exec env PYXOL_PUBLIC_HOST_NAMESPACE=1 \"$0\" "
                                "--gtest_filter=CliClient.SubscribeFromAPublicHostThenConnect",
                                QCoreApplication::applicationFilePath(), publicAddress});
        ASSERT_TRUE(child.waitForFinished(540000));
        const QByteArray output = child.readAll();
        if (child.exitCode() == 77)
            GTEST_SKIP() << "namespaces are not permitted here: " << output.constData();
        EXPECT_EQ(child.exitCode(), 0) << output.constData();
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.constData();
        return;
    }

    Server server;
    test::LocalHttpServer files;
    files.answers["/hello"] = {200, "hello through the tunnel", {}};
    fixture::HttpsFixture provider(test::sourceDir(), {"--host", publicAddress, "--port", "443"});
    ASSERT_TRUE(provider.ready());
    QTemporaryDir scratch, data;
    QFile system("/etc/ssl/certs/ca-certificates.crt");
    QFile ours(provider.caFile());
    ASSERT_TRUE(system.open(QIODevice::ReadOnly) && ours.open(QIODevice::ReadOnly));
    ASSERT_TRUE(overlay("/etc/ssl/certs/ca-certificates.crt", system.readAll() + ours.readAll(),
                        scratch.path()));
    // A session bus's abstract socket stays behind in the outer network namespace: the vault key
    // goes to the key file the program offers for sessions without a Secret Service.
    const QString keyFile = scratch.path() + "/vault-key";
    {
        QFile key(keyFile);
        ASSERT_TRUE(key.open(QIODevice::WriteOnly));
        ASSERT_TRUE(key.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }
    qputenv("PYXOL_VAULT_KEY_FILE", keyFile.toUtf8());
    ASSERT_TRUE(overlay("/etc/hosts",
                        QByteArray("127.0.0.1 localhost\n") + publicAddress + " sub.test\n",
                        scratch.path()));

    // One server now; the provider adds a second before the refresh.
    const QString staticDir = provider.staticDirectory();
    auto publish = [&](const std::string& body) {
        QFile list(staticDir + "/list");
        ASSERT_TRUE(list.open(QIODevice::WriteOnly));
        list.write(QByteArray::fromStdString(body));
        QFile headers(staticDir + "/list.headers");
        ASSERT_TRUE(headers.open(QIODevice::WriteOnly));
        headers.write(R"([["profile-title", "Loopback provider"],
                          ["subscription-userinfo", "upload=1; download=2; total=1073741824"]])");
    };
    publish(server.link() + "\n");

    const CliOutput subscribed = cli(data.path(), {"subscribe", "https://sub.test/headered/list"});
    ASSERT_EQ(subscribed.exitCode, 0) << subscribed.output.constData();
    EXPECT_EQ(subscribed.last()["added"], 1) << subscribed.output.constData();

    std::string second = server.link();
    second.replace(second.find("#Loopback"), std::string::npos, "#Second");
    publish(server.link() + "\n" + second + "&sni=second\n");
    const CliOutput refreshed = cli(data.path(), {"refresh"});
    ASSERT_EQ(refreshed.exitCode, 0) << refreshed.output.constData();

    const CliOutput listed = cli(data.path(), {"servers", "--json"});
    ASSERT_EQ(listed.exitCode, 0) << listed.output.constData();
    const Json servers = listed.last();
    ASSERT_EQ(servers.size(), 2u) << listed.output.constData();
    const QString id = QString::fromStdString(servers[0]["id"].get<std::string>());

    QProcess tunnel;
    QByteArray output;
    QObject::connect(&tunnel, &QProcess::readyReadStandardOutput,
                     [&] { output += tunnel.readAllStandardOutput(); });
    tunnel.start(test::buildDir() + "/pyxol-cli",
                 {"connect", id, "--mode", "proxy", "--data-dir", data.path()});
    ASSERT_TRUE(test::waitUntil([&] { return output.contains("\"check\""); }, 60s))
        << output.constData();
    EXPECT_EQ(fetchThroughSocks(files.url("/hello")), QByteArray("hello through the tunnel"));
    ::kill(static_cast<pid_t>(tunnel.processId()), SIGTERM);
    ASSERT_TRUE(test::waitUntil([&] { return tunnel.state() == QProcess::NotRunning; }, 30s));
    EXPECT_EQ(tunnel.exitCode(), 0);

    // The provider was asked by name, through the public address, with the program's agent.
    const auto requests = provider.requests();
    ASSERT_GE(requests.size(), 2u);
    for (const auto& request : requests)
        EXPECT_EQ(request.value("path").toString(), "/headered/list");
    EXPECT_EQ(requests.front().value("host").toString(), "sub.test");
}

}  // namespace
}  // namespace pyxol
