// Connect and disconnect of the real core through the gateway and in-app runtime, against the
// bare core: the same configuration started by hand until its SOCKS5 proxy answers 05 00.
// The ratios printed at the end compare figures measured in the same run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <thread>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include "app/platform/native_gateway.h"
#include "app/platform/windows_process_runtime.h"
#include "app/platform/windows_runtime_config.h"

namespace {

using namespace pyxol;
using Clock = std::chrono::steady_clock;

// The only outbound connects directly, so starting and connecting involve no remote server and the
// times are those of the local machine.
const char* const document = R"({"outbounds":[{"protocol":"freedom","tag":"direct"}]})";

// Sums the timed part of each iteration in seconds. The mean is 0 while nothing has run.
struct Totals {
    double seconds = 0;
    long runs = 0;
    double mean() const { return runs ? seconds / runs : 0; }
};
// Filled by the three benchmarks and read by main after they have all ended, because the ratios
// need figures from more than one of them.
Totals bare, connectTotals, disconnectTotals;

// The parent of the directory that holds this executable; the core and its assets are looked up
// there. It needs the application object, which main creates first.
QString programDirectory() {
    return QCoreApplication::applicationDirPath() + "/..";
}

// One readiness probe on a fresh connection. While nothing listens on the port the connection is
// refused and the answer is false at once, so the caller can simply try again.
bool socksAnswers(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ready = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // A SOCKS5 greeting: version 5, one method offered, method 0 (no authentication). The
        // reply 5, 0 means the proxy accepted it, which shows more than an open port would.
        const unsigned char greeting[] = {5, 1, 0};
        unsigned char reply[2] = {0, 0};
        pollfd p{fd, POLLIN, 0};
        // MSG_NOSIGNAL turns a peer that has already closed into a failed send instead of a
        // SIGPIPE that ends the program. The poll limits the wait for a reply to 500 ms.
        ready = ::send(fd, greeting, 3, MSG_NOSIGNAL) == 3 && ::poll(&p, 1, 500) == 1 &&
                ::recv(fd, reply, 2, 0) == 2 && reply[0] == 5 && reply[1] == 0;
    }
    ::close(fd);
    return ready;
}

template <typename T>
T await(QCoro::Task<T>&& task) {
    // Runs an event loop until the task is done, so the benchmark bodies can stay ordinary
    // functions.
    return QCoro::waitFor(std::move(task));
}

// The host's ownership and status services, answered in place: the bench has no host program.
void serveHostMethods(Messenger& messenger) {
    // Both gateway benchmarks install this before they build the gateway, so the handler is in
    // place for its first call. Methods other than these two are answered as not implemented.
    messenger.setHandler(native::channelName,
                         [](const MethodCall& call, std::shared_ptr<MethodReply> reply) {
                             if (call.method == native::method::windowsOwnProcess)
                                 reply->success();
                             else if (call.method == native::method::windowsHostStatus)
                                 reply->success(native::hostStatus(true));
                             else
                                 reply->notImplemented();
                         });
}

void BM_BareCoreStartToReady(benchmark::State& state) {
    QTemporaryDir dir;
    auto config = WindowsRuntimeConfig::proxy(document);
    // The configuration is written once, outside the loop, so its generation is not part of the
    // baseline.
    WindowsRuntimeConfig::enableRuntimeLogging(config);
    const QString path = dir.filePath("xray.json");
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(QByteArray::fromStdString(config.dump()));
    // Closing flushes the file; the core reads it from another process.
    file.close();
    for (auto _ : state) {
        QProcess core;
        core.setStandardInputFile(QProcess::nullDevice());
        auto env = QProcessEnvironment::systemEnvironment();
        // Tells the core where to find its geo data files.
        env.insert("XRAY_LOCATION_ASSET", programDirectory() + "/assets/dat");
        core.setProcessEnvironment(env);
        // The clock starts after the environment is prepared and covers the process launch up to
        // the first valid proxy answer.
        const auto started = Clock::now();
        core.start(programDirectory() + "/pyxol-xray", {"run", "-c", path});
        // Pausing 1 ms between probes keeps the error of the baseline small without a busy loop
        // competing with the core for the processor.
        while (!socksAnswers(10808))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        state.SetIterationTime(seconds);
        bare.seconds += seconds;
        ++bare.runs;
        core.kill();
        // Waiting for the exit, outside the timed part, frees the port and keeps the next
        // iteration from getting its answer from the old core.
        core.waitForFinished();
    }
}

void BM_GatewayConnectToConnected(benchmark::State& state) {
    // Declared first and so destroyed last: the host and the gateway both keep using this
    // messenger.
    Messenger messenger;
    serveHostMethods(messenger);
    auto host = std::make_shared<SystemWindowsRuntimeHost>(&messenger, programDirectory());
    NativeGateway gateway(std::make_unique<WindowsProcessRuntime>(host), &messenger);
    for (auto _ : state) {
        const auto started = Clock::now();
        const NativeStatus status = await(gateway.connect("proxy", document, {}, "bench:1"));
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        // The call returning is not enough; a time counts as a connect time only if the reported
        // state confirms it.
        if (status.state() != "connected")
            state.SkipWithError("not connected");
        state.SetIterationTime(seconds);
        connectTotals.seconds += seconds;
        ++connectTotals.runs;
        // Left out of the timing; it brings the gateway back to idle so that each iteration
        // measures a full connect.
        await(gateway.disconnect());
    }
}

void BM_GatewayDisconnectToIdle(benchmark::State& state) {
    Messenger messenger;
    serveHostMethods(messenger);
    auto host = std::make_shared<SystemWindowsRuntimeHost>(&messenger, programDirectory());
    NativeGateway gateway(std::make_unique<WindowsProcessRuntime>(host), &messenger);
    for (auto _ : state) {
        // The untimed counterpart: each iteration needs a connection of its own to take down.
        await(gateway.connect("proxy", document, {}, "bench:1"));
        const auto started = Clock::now();
        const NativeStatus status = await(gateway.disconnect());
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        if (status.state() != "idle")
            state.SkipWithError("not idle");
        state.SetIterationTime(seconds);
        disconnectTotals.seconds += seconds;
        ++disconnectTotals.runs;
    }
}

// Manual time reports just the part each body passes to SetIterationTime, leaving out setup and
// teardown. The fixed count gives each mean the same 20 runs.
BENCHMARK(BM_BareCoreStartToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_GatewayConnectToConnected)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(BM_GatewayDisconnectToIdle)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A benchmark filter on the command line can leave either total empty; the check avoids
    // dividing by a zero mean.
    if (bare.runs && connectTotals.runs) {
        // Readiness is checked in ticks, so the goal grants one on top of the factor. With a bare
        // mean of 100 ms the limit is 150 ms plus one tick.
        const double tick = WindowsProcessRuntime::readinessTickMs / 1000.0;
        std::printf(
            "connect / bare core start-to-ready: %.2fx (bare %.1f ms, connect %.1f ms; "
            "goal: connect <= 1.5 x bare + one %d ms tick = %.1f ms)\n",
            connectTotals.mean() / bare.mean(), bare.mean() * 1000, connectTotals.mean() * 1000,
            WindowsProcessRuntime::readinessTickMs, (1.5 * bare.mean() + tick) * 1000);
    }
    if (bare.runs && disconnectTotals.runs) {
        std::printf(
            "disconnect / bare core start-to-ready: %.2fx (disconnect %.1f ms; goal < 200 ms)\n",
            disconnectTotals.mean() / bare.mean(), disconnectTotals.mean() * 1000);
    }
    // The goals are only printed; missing one does not change the exit code.
    return 0;
}
