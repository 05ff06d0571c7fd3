// The server list with 20,000 servers in 4 subscriptions, each figure against a baseline
// measured in the same run:
//
//   BuildModel        rows prepared from the snapshot and the model built, against copying the
//                     same profile records (ratio_to_copy).
//   Refresh1Percent   a refresh that changes 200 of 20,000 records: rows the model reports as
//                     changed per row that really changed (touched_per_changed, goal ≤ 2) and
//                     whether it reset (resets, goal 0).
//   LatencyDelivery   20,000 latency results delivered one event at a time to the painted list;
//   Scroll            the list scrolled from top to bottom, each page painted offscreen.
//                     Both report the longest gap of a 1 ms timer on the UI thread
//                     (max_stall_ms, goal < 16) beside the same timer's longest gap with nothing
//                     else running (idle_stall_ms).
//   WarmStart         vault open, repositories, home screen and its first painted frame with
//                     20,000 servers, against the same for an empty data folder (ratio_to_empty,
//                     goal < 500 ms), and the resident memory afterwards (rss_mb, goal < 120).

#include <time.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <set>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include "app/data/vault_key_store.h"
#include "app/l10n/app_language_controller.h"
#include "app/ui/app_resources.h"
#include "app/ui/application_home.h"
#include "app/ui/brand/home_page.h"
#include "app/ui/brand/pyxol_shell.h"
#include "app/ui/brand/subscription_server_list.h"
#include "app/ui/brand/subscription_server_list_model.h"
#include "app/ui/home_screen_model.h"

namespace {

using namespace pyxol;
using Clock = std::chrono::steady_clock;
constexpr int kServers = 20'000;
constexpr int kSubscriptions = 4;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of the whole process (every thread), which a loaded machine does not inflate.
double processCpuMs() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

double residentMb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

const char* const kFlags[] = {"🇩🇪", "🇳🇱", "🇫🇮", "🇺🇸", "🇯🇵", "🇸🇬", "🇬🇧", "🇫🇷"};

struct Data {
    std::shared_ptr<const std::vector<ProfileRecord>> profiles;
    std::vector<SubscriptionRecord> subscriptions;
};

Data makeData(const std::set<int>& retitled = {}) {
    auto profiles = std::make_shared<std::vector<ProfileRecord>>();
    profiles->reserve(kServers);
    std::vector<SubscriptionRecord> subscriptions(kSubscriptions);
    for (int s = 0; s < kSubscriptions; ++s) {
        subscriptions[std::size_t(s)].id = "subscription-" + std::to_string(s);
        subscriptions[std::size_t(s)].title = "Provider " + std::to_string(s);
    }
    for (int i = 0; i < kServers; ++i) {
        ProfileRecord p;
        p.id = "profile-" + std::to_string(i + 1);
        p.title = std::string(kFlags[i % 8]) + " Node " + std::to_string(i + 1);
        if (retitled.count(i))
            p.title += " (updated)";
        p.protocol = "vless";
        p.network = "ws";
        p.security = "tls";
        p.isFullJson = false;
        p.source = subscriptions[std::size_t(i % kSubscriptions)].id;
        subscriptions[std::size_t(i % kSubscriptions)].profileIds.push_back(p.id);
        profiles->push_back(std::move(p));
    }
    return {std::move(profiles), std::move(subscriptions)};
}

double threadCpuMs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// Largest gap between ticks of a 1 ms timer while `work` runs (or for `ms` when it is null).
// `longestCpu` receives the most CPU time the UI thread spent between two ticks: the stall a
// user sees on an idle machine, which other programs' load on a shared one does not inflate.
double longestStall(const std::function<bool()>& step, int idleMs = 0,
                    double* longestCpu = nullptr) {
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(1);
    auto last = Clock::now();
    double longest = 0, lastCpu = threadCpuMs(), longestBusy = 0;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
        const double cpu = threadCpuMs();
        longestBusy = std::max(longestBusy, cpu - lastCpu);
        lastCpu = cpu;
    });
    probe.start();
    last = Clock::now();
    lastCpu = threadCpuMs();
    const auto start = Clock::now();
    bool more = true;
    while (more) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (step)
            more = step();
        else
            more = msSince(start) < idleMs;
    }
    probe.stop();
    if (longestCpu)
        *longestCpu = longestBusy;
    return longest;
}

struct ListRig {
    ListRig() {
        AppLanguageScope::attach(&root, &language);
        const Data data = makeData();
        home = new HomeScreenModel(&root);
        home->setSources(data.profiles, data.subscriptions);
        model = new SubscriptionServerListModel(home, &root);
        list = new SubscriptionServerList(model, &root);
        list->resize(620, 760);
        root.resize(620, 760);
        root.show();
        QCoreApplication::processEvents();
    }
    QWidget root;
    AppLanguageController language;
    HomeScreenModel* home;
    SubscriptionServerListModel* model;
    SubscriptionServerList* list;
};

// Built once for the benchmarks that share it, and left to the end of the process: its widgets
// must not outlive the application object in a static destructor.
ListRig& rig() {
    static ListRig* r = new ListRig;
    return *r;
}

void BuildModel(benchmark::State& state) {
    const Data data = makeData();
    double subject = 0, copy = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        {
            HomeScreenModel home;
            home.setSources(data.profiles, data.subscriptions);
            SubscriptionServerListModel model(&home);
            benchmark::DoNotOptimize(model.rowCount());
        }
        subject += msSince(start);
        start = Clock::now();
        {
            std::vector<ProfileRecord> copied = *data.profiles;
            benchmark::DoNotOptimize(copied.data());
        }
        copy += msSince(start);
    }
    state.counters["model_ms"] = subject / double(state.iterations());
    state.counters["copy_ms"] = copy / double(state.iterations());
    state.counters["ratio_to_copy"] = subject / copy;
}
BENCHMARK(BuildModel)->Unit(benchmark::kMillisecond)->Iterations(5);

void Refresh1Percent(benchmark::State& state) {
    ListRig& r = rig();
    std::set<int> changed;
    for (int i = 0; i < kServers; i += 100)
        changed.insert(i);
    int resets = 0;
    QObject::connect(r.model, &QAbstractItemModel::modelReset, [&] { ++resets; });
    double touched = 0;
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        const Data data = makeData(flip ? changed : std::set<int>{});
        r.home->setSources(data.profiles, data.subscriptions);
        QCoreApplication::processEvents();
        touched = r.model->lastUpdate().changedRows + r.model->lastUpdate().insertedRows +
                  r.model->lastUpdate().removedRows;
    }
    state.counters["changed_rows"] = double(changed.size());
    state.counters["touched_rows"] = touched;
    state.counters["touched_per_changed"] = touched / double(changed.size());
    state.counters["resets"] = resets;
}
BENCHMARK(Refresh1Percent)->Unit(benchmark::kMillisecond)->Iterations(4);

void LatencyDelivery(benchmark::State& state) {
    ListRig& r = rig();
    double stall = 0, idle = 0, stallCpu = 0, idleCpu = 0;
    for (auto _ : state) {
        idle = longestStall(nullptr, 500, &idleCpu);
        const auto& profiles = r.home->profiles();
        std::size_t next = 0;
        r.home->clearLatency();
        const auto start = Clock::now();
        stall = longestStall(
            [&] {
                // One result per turn of the event loop, as they arrive from the measurements.
                if (next >= profiles.size())
                    return false;
                r.home->setLatency(
                    QString::fromStdString(profiles[next].revisionId()),
                    LatencyView{LatencyView::Outcome::measured, int(next % 500), {}});
                ++next;
                return true;
            },
            0, &stallCpu);
        state.counters["delivery_ms"] = msSince(start);
    }
    state.counters["max_stall_ms"] = stall;
    state.counters["idle_stall_ms"] = idle;
    state.counters["max_stall_cpu_ms"] = stallCpu;
    state.counters["idle_stall_cpu_ms"] = idleCpu;
}
BENCHMARK(LatencyDelivery)->Unit(benchmark::kMillisecond)->Iterations(1);

void Scroll(benchmark::State& state) {
    ListRig& r = rig();
    double stall = 0, idle = 0, stallCpu = 0, idleCpu = 0, pages = 0;
    QImage canvas(r.list->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        idle = longestStall(nullptr, 500, &idleCpu);
        QScrollBar* bar = r.list->verticalScrollBar();
        bar->setValue(0);
        QCoreApplication::processEvents();
        pages = 0;
        stall = longestStall(
            [&] {
                r.list->viewport()->render(&canvas);
                ++pages;
                if (bar->value() >= bar->maximum())
                    return false;
                bar->setValue(bar->value() + bar->pageStep());
                return true;
            },
            0, &stallCpu);
    }
    state.counters["pages"] = pages;
    state.counters["max_stall_ms"] = stall;
    state.counters["idle_stall_ms"] = idle;
    state.counters["max_stall_cpu_ms"] = stallCpu;
    state.counters["idle_stall_cpu_ms"] = idleCpu;
}
BENCHMARK(Scroll)->Unit(benchmark::kMillisecond)->Iterations(1);

// Opens a data folder with the in-memory key and shows the home screen until its first frame is
// painted; returns the time that took, and in `cpuMs` the CPU time every thread spent on it.
double startHome(const QString& folder, const std::shared_ptr<InMemoryVaultKeyStore>& keys,
                 double* cpuMs = nullptr) {
    const auto start = Clock::now();
    const double cpuStart = processCpuMs();
    std::unique_ptr<EncryptedSecretStore> store;
    bool opened = false;
    auto opening = [&]() -> QCoro::Task<void> {
        const QString vaultDirectory = folder + "/vault";
        store = co_await EncryptedSecretStore::open(vaultDirectory, keys);
        opened = true;
    };
    auto task = opening();
    while (!opened)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    auto profiles = std::make_unique<ProfileRepository>(*store);
    auto subscriptions = std::make_unique<SubscriptionRepository>(*store, *profiles);
    AppResources resources(std::move(store), std::move(profiles), std::move(subscriptions),
                           std::make_unique<DiagnosticsService>(folder + "/diagnostics"),
                           std::make_unique<NativeGateway>());
    QWidget root;
    AppLanguageController language;
    AppLanguageScope::attach(&root, &language);
    root.resize(1280, 800);
    auto* home = new ApplicationHome(resources, &root);
    home->resize(1280, 800);
    QImage frame(root.size(), QImage::Format_ARGB32_Premultiplied);
    root.render(&frame);
    const double ms = msSince(start);
    if (cpuMs)
        *cpuMs = processCpuMs() - cpuStart;
    benchmark::DoNotOptimize(frame.bits());
    delete home;
    return ms;
}

void WarmStart(benchmark::State& state) {
    QTemporaryDir full, empty;
    auto keys = std::make_shared<InMemoryVaultKeyStore>();
    auto emptyKeys = std::make_shared<InMemoryVaultKeyStore>();
    {
        // 20,000 servers committed once through the repository.
        std::unique_ptr<EncryptedSecretStore> store;
        bool opened = false;
        auto opening = [&]() -> QCoro::Task<void> {
            const QString vaultDirectory = full.path() + "/vault";
            store = co_await EncryptedSecretStore::open(vaultDirectory, keys);
            opened = true;
        };
        auto task = opening();
        while (!opened)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        ProfileRepository profiles(*store);
        std::vector<ProfileDraft> drafts;
        for (int i = 0; i < kServers; ++i) {
            const std::string n = std::to_string(i);
            drafts.push_back(
                {std::string(kFlags[i % 8]) + " Node " + n,
                 R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"n)" + n +
                     R"(.example.net","port":443,"users":[{"id":"6f1c2a9e-8d1b-4c3e-9a7f-000000000000"}]}]},"streamSettings":{"network":"ws","security":"tls"}}]})",
                 "identity-" + n, true, std::nullopt});
        }
        profiles.commit(drafts, profiles.snapshot().version);
        store->dispose();
    }
    startHome(full.path(), keys);  // warm the caches once
    double withServers = 0, withoutServers = 0, withServersCpu = 0, withoutServersCpu = 0;
    for (auto _ : state) {
        withServers = startHome(full.path(), keys, &withServersCpu);
        withoutServers = startHome(empty.path(), emptyKeys, &withoutServersCpu);
    }
    state.counters["start_cpu_ms"] = withServersCpu;
    state.counters["empty_start_cpu_ms"] = withoutServersCpu;
    state.counters["start_ms"] = withServers;
    state.counters["empty_start_ms"] = withoutServers;
    state.counters["ratio_to_empty"] = withServers / std::max(withoutServers, 0.001);
    state.counters["rss_mb"] = residentMb();
}
BENCHMARK(WarmStart)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
