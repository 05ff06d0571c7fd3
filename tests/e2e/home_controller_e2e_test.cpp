// The home controller over the real runtime: the real gateway and in-app runtime run the real
// Xray-compatible core against a v2ray server on loopback, and real traffic goes through
// 127.0.0.1:10808. Vault and repositories live in a temporary folder.

#include <signal.h>
#include <sys/prctl.h>

#include <QCryptographicHash>
#include <QFutureWatcher>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/platform/loopback_http_get.h"
#include "app/platform/windows_process_runtime.h"
#include "app/platform/windows_runtime_host.h"
#include "host/posix/native_services.h"
#include "tests/app/platform/local_http_server.h"
#include "tests/app/ui/home_fixture.h"
#include "tests/support/loopback_vless.h"

namespace pyxol {
namespace {

using namespace test;

bool portAnswers(int port) {
    return loopbackPortAnswers(port);
}

// The loopback server with two inbounds.
struct VlessServer : LoopbackVlessServer {
    VlessServer() : LoopbackVlessServer(2) {}
};

QString runtimeDirectory() {
    static QTemporaryDir* dir = [] {
        auto* d = new QTemporaryDir;
        qputenv("XDG_RUNTIME_DIR", d->path().toUtf8());
        return d;
    }();
    return dir->path();
}

struct RealHome {
    Messenger messenger;
    WindowsProcessRuntime* runtime = nullptr;
    std::unique_ptr<HomeEnvironment> env;
    ScriptedPresenter presenter;
    std::unique_ptr<HomeController> controller;
    std::vector<ProfileRecord> servers;

    explicit RealHome(const std::vector<std::string>& documents) {
        runtimeDirectory();
        host::registerNativeServices(messenger);
        auto host = std::make_shared<SystemWindowsRuntimeHost>(&messenger, buildDir());
        auto owned = std::make_unique<WindowsProcessRuntime>(host);
        runtime = owned.get();
        env = std::make_unique<HomeEnvironment>(std::move(owned));
        env->profiles().setSetting("windowsConnectionMode", "proxy");
        // The automatic check after connecting asks these instead of the public endpoints.
        env->profiles().setSetting(
            "probeEndpoints",
            Json::array({{{"dnsName", "localhost"}, {"httpsUrl", "https://localhost:1/"}},
                         {{"dnsName", "127.0.0.1"}, {"httpsUrl", "https://127.0.0.1:1/"}}}));
        servers = env->addServers(documents);
        controller = std::make_unique<HomeController>(*env->resources, presenter, quietOptions());
        controller->start();
        waitUntil([&] { return controller->initialised(); });
    }
    ~RealHome() {
        // A check still on its way would answer into a runtime that is gone.
        if (controller)
            waitUntil([&] { return !controller->reachabilityRunning(); }, 20s);
        if (controller && controller->status() && controller->status()->running())
            finish(controller->_disconnect(), 30s);
        controller.reset();
        env.reset();
        // The host's services stay up for the next test (they end at exit): once shut down,
        // they start no core again.
    }
    HomeController& c() { return *controller; }
};

TEST(HomeControllerEndToEnd, ConnectSwitchDeleteAndACoreKilledMidSession) {
    VlessServer server;
    test::LocalHttpServer files;
    files.answers["/hello"] = {200, "hello through the tunnel", {}};
    RealHome home({server.document(0), server.document(1),
                   server.document(0, "00000000-0000-4000-8000-000000000000")});

    ASSERT_TRUE(finish(home.c()._selectServer(home.servers[0], false)));
    ASSERT_TRUE(finish(home.c()._connect(), 60s));
    ASSERT_TRUE(home.c().status()) << home.c().message().value_or("").toStdString();
    ASSERT_EQ(home.c().status()->state(), "connected")
        << home.c().message().value_or("").toStdString();
    EXPECT_EQ(home.c().status()->profileRevisionId().toStdString(), home.servers[0].revisionId());
    EXPECT_EQ(fetchThroughSocks(files.url("/hello")), QByteArray("hello through the tunnel"));
    const auto firstCore = home.runtime->corePids();
    ASSERT_EQ(firstCore.size(), 1u);

    // Selecting the running server again changes nothing; another one reconnects to it.
    ASSERT_TRUE(finish(home.c()._selectServer(home.servers[0], true)));
    spinFor(300ms);
    EXPECT_EQ(home.runtime->corePids(), firstCore);
    ASSERT_TRUE(finish(home.c()._selectServer(home.servers[1], true)));
    ASSERT_TRUE(waitUntil(
        [&] {
            return !home.c().operationBusy() && home.c().status() &&
                   home.c().status()->profileRevisionId().toStdString() ==
                       home.servers[1].revisionId();
        },
        60s));
    EXPECT_NE(home.runtime->corePids(), firstCore);
    EXPECT_EQ(fetchThroughSocks(files.url("/hello")), QByteArray("hello through the tunnel"));

    // Deleting the running server stops the tunnel first.
    home.presenter.confirmations.push_back(true);
    ASSERT_TRUE(finish(home.c()._delete(home.servers[1]), 60s));
    EXPECT_FALSE(home.env->profiles().snapshot().find(home.servers[1].id));
    EXPECT_EQ(home.c().status()->state(), "idle");
    EXPECT_FALSE(portAnswers(10808));

    // A core killed from outside: the next poll shows the error and its text.
    ASSERT_TRUE(finish(home.c()._selectServer(home.servers[0], false)));
    ASSERT_TRUE(finish(home.c()._connect(), 60s));
    ASSERT_EQ(home.c().status()->state(), "connected");
    const auto pids = home.runtime->corePids();
    ASSERT_EQ(pids.size(), 1u);
    ::kill(static_cast<pid_t>(pids[0]), SIGKILL);
    ASSERT_TRUE(waitUntil(
        [&] {
            finish(home.c()._refresh());
            return home.c().status() && home.c().status()->state() == "error";
        },
        20s));
    const auto code = home.c().status()->safeErrorCode();
    ASSERT_TRUE(code);
    EXPECT_FALSE(HomeController::_nativeIssue(*code).isEmpty());
    EXPECT_NE(home.c().trayState().label, "Прокси запущен");
}

TEST(HomeControllerEndToEnd, WrongCredentialsDoNotLookLikeAWorkingTunnel) {
    VlessServer server;
    test::LocalHttpServer files;
    files.answers["/hello"] = {200, "hello", {}};
    RealHome home({server.document(0, "00000000-0000-4000-8000-000000000000")});
    ASSERT_TRUE(finish(home.c()._selectServer(home.servers[0], false)));
    ASSERT_TRUE(finish(home.c()._connect(), 60s));
    ASSERT_EQ(home.c().status()->state(), "connected")
        << home.c().status()->safeErrorCode().value_or("").toStdString() << " "
        << home.c().message().value_or("").toStdString();
    // The core runs, but nothing passes: the check after connecting says so.
    EXPECT_FALSE(fetchThroughSocks(files.url("/hello")));
    home.env->profiles().setSetting(
        "probeEndpoints",
        Json::array({{{"dnsName", "localhost"},
                      {"httpsUrl", files.url("/hello").replace("http:", "https:").toStdString()}},
                     {{"dnsName", "127.0.0.1"}, {"httpsUrl", "https://127.0.0.1:1/"}}}));
    // The automatic check after connecting must be over, or this one would not run.
    ASSERT_TRUE(waitUntil([&] { return !home.c().reachabilityRunning(); }, 20s));
    const bool reachable = [&] {
        bool out = true;
        runWithin(home.c()._checkInternet(), 30s, &out);
        return out;
    }();
    EXPECT_FALSE(reachable);
    EXPECT_NE(home.c().connectionCheckLabel(), "Интернет доступен");
}

}  // namespace
}  // namespace pyxol
