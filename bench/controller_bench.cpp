// The home controller with 20,000 servers in 4 subscriptions from the loopback HTTPS fixture: a
// scheduled refresh of all four, the latency of every server against loopback listeners and the
// status poll, all at once on the controller's thread. Each figure beside a baseline measured in
// the same run:
//   max_gap_ms / idle_gap_ms      longest wait of a 1 ms timer on the controller's thread, under
//                                 the load vs. with nothing running
//   max_gap_cpu_ms / idle_gap_cpu_ms  the most CPU time the controller's thread spent between two
//                                 turns of that timer: the wait a user would see on a free machine
//   max_gap_queued_ms / idle_gap_queued_ms  of the longest wait, the time the thread was ready to
//                                 run but waited for a core (the machine's load, not its own work)
//   first_result_ms / one_ms      time to the first latency result vs. one measurement alone,
//                                 from the start of the load (the refresh is started first)
//   first_after_ping_ms           the same from the call of _pingAll; refresh_start_ms: how long
//                                 the refresh held the thread before it first waited
//   ping_all_ms / ideal_ms        latency of all 20,000 vs. 20,000 / 4 workers x one measurement
//   load_cpu_ms, thread_cpu_ms    CPU time of the whole process and of the controller's thread
//                                 during the load, beside its wall time (load_wall_ms)
//   rss_mb / rss_idle_mb          resident memory of this process holding the controller after
//                                 the load vs. right after the import; heap_mb: the allocator's
//                                 bytes in use at the end

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/data/encrypted_secret_store.h"
#include "app/data/profile_repository.h"
#include "app/data/subscription_repository.h"
#include "app/importing/subscription_fetcher.h"
#include "app/platform/in_app_runtime.h"
#include "app/platform/native_gateway.h"
#include "app/services/diagnostics_service.h"
#include "app/services/latency_service.h"
#include "app/services/subscription_import_service.h"
#include "app/ui/app_resources.h"
#include "app/ui/home_controller.h"
#include "bench/bench_support.h"
#include "tools/https_fixture/https_fixture_process.h"

namespace pyxol {
namespace {

using bench::Clock;
using bench::secondsSince;

constexpr int kSubscriptions = 4;
constexpr int kServers = 20000;
constexpr int kListeners = 8;

// A runtime that is idle and answers at once: the polls cost what the controller does with them.
class IdleRuntime : public InAppRuntime {
public:
    QCoro::Task<EncodableMap> call(std::string operation, EncodableMap) override {
        if (operation == "capabilities") {
            co_return EncodableMap{{"runtimeAvailable", EncodableValue(true)},
                                   {"elevated", EncodableValue(true)}};
        }
        if (operation == "status") {
            co_return EncodableMap{{"state", EncodableValue(std::string("idle"))},
                                   {"sessionId", EncodableValue(std::string())},
                                   {"revisionId", EncodableValue(std::string())},
                                   {"scope", EncodableValue(std::string("unknown"))},
                                   {"generation", EncodableValue(std::int64_t(0))},
                                   {"networkEpoch", EncodableValue(std::int64_t(1))},
                                   {"pathConfirmed", EncodableValue(false)},
                                   {"protectionActive", EncodableValue(false)}};
        }
        co_return EncodableMap{{"ok", EncodableValue(false)},
                               {"errorCode", EncodableValue(std::string("unsupported_operation"))}};
    }
    void attachLogs(LogSink) override {}
};

// Dialogs nobody answers: the benchmark opens none.
class SilentPresenter : public HomePresenter {
public:
    QCoro::Task<bool> confirm(ConfirmRequest) override { co_return false; }
    QCoro::Task<std::optional<QString>> textInput(TextInputRequest) override {
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<SubscriptionOptionsResult>> subscriptionOptions(
        SubscriptionOptionsForm) override {
        co_return std::nullopt;
    }
    QCoro::Task<AdministratorChoice> administratorDialog(AdministratorDialogRequest) override {
        co_return AdministratorChoice::gotIt;
    }
    QCoro::Task<bool> partialConsent(PartialConsentRequest) override { co_return false; }
    QCoro::Task<bool> importDialog(ImportDialogRequest) override { co_return false; }
    QCoro::Task<std::optional<WindowsCloseChoice>> closeDialog() override {
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<WindowsCloseBehavior>> closeBehaviorDialog(
        WindowsCloseBehavior) override {
        co_return std::nullopt;
    }
    QCoro::Task<void> connectionHealthDialog() override { co_return; }
};

// Loopback listeners that accept and drop every connection on a thread of their own, with a
// deep backlog, as a real server would: the measurements never wait for the controller's thread
// to accept, and the backlog never fills.
class Listeners {
public:
    Listeners() {
        for (int i = 0; i < kListeners; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            ::listen(fd, SOMAXCONN);
            socklen_t length = sizeof address;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
            _fds.push_back(fd);
            _ports.push_back(ntohs(address.sin_port));
        }
        _thread = std::thread([this] {
            std::vector<pollfd> polled;
            for (int fd : _fds)
                polled.push_back(pollfd{fd, POLLIN, 0});
            while (!_stop.load()) {
                if (::poll(polled.data(), polled.size(), 50) <= 0)
                    continue;
                for (const pollfd& p : polled) {
                    if (p.revents & POLLIN) {
                        const int client = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
                        if (client >= 0)
                            ::close(client);
                    }
                }
            }
        });
    }
    ~Listeners() {
        _stop.store(true);
        _thread.join();
        for (int fd : _fds)
            ::close(fd);
    }
    int port(int i) const { return _ports[std::size_t(i % kListeners)]; }

private:
    std::vector<int> _fds;
    std::vector<int> _ports;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

double threadCpuMs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

double processCpuMs() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// The kernel's count of how long this thread waited, runnable, for a core (ms); opened once on the
// thread it measures.
class QueueWait {
public:
    QueueWait() : _fd(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
    ~QueueWait() {
        if (_fd >= 0)
            ::close(_fd);
    }
    double ms() const {
        char text[128] = {};
        if (_fd < 0 || ::pread(_fd, text, sizeof text - 1, 0) <= 0)
            return 0;
        unsigned long long running = 0;
        unsigned long long waiting = 0;
        if (std::sscanf(text, "%llu %llu", &running, &waiting) != 2)
            return 0;
        return double(waiting) / 1e6;
    }

private:
    int _fd;
};

// The longest wait between two turns of a 1 ms timer while it runs, in wall time and in CPU time
// of this thread (what the wait would be on a machine with a free core), and how much of the
// longest one the thread spent waiting for a core while it could have run.
class GapMeter {
public:
    GapMeter() {
        _timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            const double cpu = threadCpuMs();
            const double queued = _queue.ms();
            const double gap = std::chrono::duration<double, std::milli>(now - _last).count();
            if (gap > _max) {
                _max = gap;
                _maxQueued = queued - _lastQueued;
            }
            _maxCpu = std::max(_maxCpu, cpu - _lastCpu);
            _last = now;
            _lastCpu = cpu;
            _lastQueued = queued;
        });
    }
    void start() {
        _max = 0;
        _maxCpu = 0;
        _maxQueued = 0;
        _last = Clock::now();
        _lastCpu = threadCpuMs();
        _lastQueued = _queue.ms();
        _timer.start(1);
    }
    double stop() {
        _timer.stop();
        return _max;
    }
    double maxCpu() const { return _maxCpu; }
    double maxQueued() const { return _maxQueued; }

private:
    QTimer _timer;
    QueueWait _queue;
    Clock::time_point _last;
    double _lastCpu = 0;
    double _lastQueued = 0;
    double _max = 0;
    double _maxCpu = 0;
    double _maxQueued = 0;
};

double heapInUseMegabytes() {
    const struct mallinfo2 info = ::mallinfo2();
    return double(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

// bench::await for a task without a result.
void awaitVoid(QCoro::Task<void>&& task) {
    auto wrapped = [](QCoro::Task<void> t) -> QCoro::Task<bool> {
        co_await std::move(t);
        co_return true;
    };
    bench::await(wrapped(std::move(task)));
}

void spin(std::chrono::milliseconds duration) {
    const auto end = Clock::now() + duration;
    while (Clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

double residentMegabytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').front().toDouble() / 1024.0;
    }
    return 0;
}

std::string links(const Listeners& listeners, int subscription) {
    std::string text;
    for (int i = subscription; i < kServers; i += kSubscriptions) {
        text += "vless://" + bench::uuidFor(i) + "@127.0.0.1:" + std::to_string(listeners.port(i)) +
                "?encryption=none&type=tcp#server-" + std::to_string(i) + "\n";
    }
    return text;
}

void ControllerUnderLoad(benchmark::State& state) {
    fixture::HttpsFixture server;
    if (!server.ready()) {
        state.SkipWithError("the HTTPS fixture did not start");
        return;
    }
    Listeners listeners;
    for (int s = 0; s < kSubscriptions; ++s) {
        QFile file(server.staticDirectory() + QStringLiteral("/sub%1.txt").arg(s));
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(QByteArray::fromStdString(links(listeners, s)));
    }

    QTemporaryDir dir;
    std::unique_ptr<EncryptedSecretStore> store = bench::await(EncryptedSecretStore::open(
        dir.path() + "/vault", std::make_shared<InMemoryVaultKeyStore>()));
    auto profiles = std::make_unique<ProfileRepository>(*store);
    auto subscriptions = std::make_unique<SubscriptionRepository>(*store, *profiles);
    auto diagnostics = std::make_unique<DiagnosticsService>(dir.path() + "/diagnostics");
    auto gateway = std::make_unique<NativeGateway>(std::make_unique<IdleRuntime>(), nullptr);
    AppResources resources(std::move(store), std::move(profiles), std::move(subscriptions),
                           std::move(diagnostics), std::move(gateway));
    resources.profiles().setSetting("windowsConnectionMode", "proxy");

    SubscriptionFetcher fetcher(FetcherSettings::subscriptions(), nullptr, server.policy());
    SilentPresenter presenter;
    QDateTime now = QDateTime::currentDateTimeUtc();
    HomeControllerOptions options;
    options.fetcher = &fetcher;
    options.logoPolicy = server.policy();
    options.clock = [&now] { return now; };
    options.timings.statusPoll = std::chrono::milliseconds(2000);
    options.timings.dueSources = std::chrono::hours(1);
    HomeController controller(resources, presenter, options);
    controller.startHeadless();
    // The first status poll, as the window's start makes it: results carry its network epoch.
    awaitVoid(controller._refresh());
    for (int s = 0; s < kSubscriptions; ++s) {
        bench::await(controller.imports().importSubscription(
            QStringLiteral("https://sub.test/static/sub%1.txt").arg(s), false));
    }

    // The window lists the servers right after an import, which reads the new subscription list
    // once; the load below starts from that state.
    resources.subscriptions().list();
    const double rssIdle = residentMegabytes();
    LatencyService& latency = resources.latency();
    GapMeter gaps;
    QTimer poll;
    // The status poll as the window runs it; the task runs on by itself.
    QObject::connect(&poll, &QTimer::timeout, [&] { auto polling = controller._refresh(); });

    for (auto _ : state) {
        // Baselines: an idle loop, and one measurement at a time against the same listeners.
        gaps.start();
        spin(std::chrono::milliseconds(1000));
        const double idleGap = gaps.stop();
        const double idleGapCpu = gaps.maxCpu();
        const double idleGapQueued = gaps.maxQueued();
        constexpr int kSingles = 200;
        const auto singles = Clock::now();
        for (int i = 0; i < kSingles; ++i)
            bench::await(
                latency.measure(TcpTarget{QStringLiteral("127.0.0.1"), listeners.port(i)}));
        const double one = secondsSince(singles) * 1000.0 / kSingles;

        // The load: every subscription due, all servers measured, the status polled.
        controller.invalidateLatency();
        now = now.addDays(2);
        std::optional<double> firstResult;
        const auto started = Clock::now();
        Clock::time_point pingStarted = started;
        const auto connection =
            QObject::connect(&controller, &HomeController::latencyChanged, [&](const QString& id) {
                if (!firstResult && !id.isEmpty() &&
                    controller.latencyResults().contains(id.toStdString())) {
                    firstResult = secondsSince(started) * 1000.0;
                }
            });
        const double cpuStart = processCpuMs();
        const double threadCpuStart = threadCpuMs();
        gaps.start();
        poll.start(std::chrono::milliseconds(2000));
        bool refreshed = false;
        auto refresh = [](HomeController& c, bool& done) -> QCoro::Task<void> {
            co_await c._refreshDueSources();
            done = true;
        }(controller, refreshed);
        const double refreshStart = secondsSince(started) * 1000.0;
        pingStarted = Clock::now();
        awaitVoid(controller._pingAll(true));
        const double pingAll = secondsSince(started) * 1000.0;
        while (!refreshed)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        poll.stop();
        const double maxGap = gaps.stop();
        const double loadWall = secondsSince(started) * 1000.0;
        const double loadCpu = processCpuMs() - cpuStart;
        const double threadCpu = threadCpuMs() - threadCpuStart;
        QObject::disconnect(connection);
        // Refreshes queue their own measurements; let them end before the next round.
        while (controller.pingRunning())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

        const double ideal = double(kServers) / LatencyService::maxWorkers * one;
        state.SetIterationTime(pingAll / 1000.0);
        state.counters["idle_gap_ms"] = idleGap;
        state.counters["max_gap_ms"] = maxGap;
        state.counters["idle_gap_cpu_ms"] = idleGapCpu;
        state.counters["max_gap_cpu_ms"] = gaps.maxCpu();
        state.counters["idle_gap_queued_ms"] = idleGapQueued;
        state.counters["max_gap_queued_ms"] = gaps.maxQueued();
        state.counters["load_wall_ms"] = loadWall;
        state.counters["load_cpu_ms"] = loadCpu;
        state.counters["thread_cpu_ms"] = threadCpu;
        state.counters["one_ms"] = one;
        state.counters["first_result_ms"] = firstResult.value_or(-1);
        state.counters["first_vs_one"] = firstResult.value_or(-1) / one;
        state.counters["first_after_ping_ms"] =
            firstResult
                ? *firstResult -
                      std::chrono::duration<double, std::milli>(pingStarted - started).count()
                : -1;
        state.counters["refresh_start_ms"] = refreshStart;
        state.counters["ping_all_ms"] = pingAll;
        state.counters["ideal_ms"] = ideal;
        state.counters["ping_all_vs_ideal"] = pingAll / ideal;
        state.counters["servers"] = double(controller.latencyResults().size());
        state.counters["rss_mb"] = residentMegabytes();
        state.counters["rss_idle_mb"] = rssIdle;
        state.counters["heap_mb"] = heapInUseMegabytes();
    }
    controller.dispose();
}

BENCHMARK(ControllerUnderLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace pyxol

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
