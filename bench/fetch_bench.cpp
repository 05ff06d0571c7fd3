// Subscription download against the loopback HTTPS fixture: a 10 MB subscription of 20,000
// share links. The baseline is the curl command-line tool fetching the same URL from the same
// server in the same run (pinned to the same address, same CA, output discarded).
//
//   FetchVsCurl       each iteration times curl and the fetcher back to back; the counter
//                     "ratio" is fetcher time / curl time (goal: at most 1.2)
//   FetchAndParse     fetchSubscription (with its usable-configuration check) + the import parse:
//                     /20000 the same 20,000 links as two subscriptions of 10,000 (the most one
//                     payload may list), /10000 10,000 links of twice the length (10 MB)
//   FullImport        the same + the commit of servers, URL and record into a fresh vault
//
// The fixture is tools/https_fixture (python3 and openssl are needed, as for the tests).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>

#include <QTemporaryDir>

#include "app/base/app_identity.h"
#include "app/data/encrypted_secret_store.h"
#include "app/data/profile_repository.h"
#include "app/data/subscription_repository.h"
#include "app/importing/device_identity.h"
#include "app/importing/import_parser.h"
#include "app/importing/subscription_fetcher.h"
#include "bench/bench_support.h"
#include "tools/https_fixture/https_fixture_process.h"

namespace {

constexpr int kLinks = 20'000;
const QString kUrl = QStringLiteral("https://sub.test/static/subscription.txt");
const QString kSmallUrl = QStringLiteral("https://sub.test/static/subscription-10k.txt");

pyxol::fixture::HttpsFixture* server = nullptr;
std::size_t payloadBytes = 0;
std::string payload;

bool prepare() {
    server = new pyxol::fixture::HttpsFixture(pyxol::bench::sourceDirectory());
    if (!server->ready())
        return false;
    std::string body = "#profile-title: Bench\n";
    body.reserve(kLinks * 520);
    for (int i = 0; i < kLinks; ++i)
        body += pyxol::bench::paddedVlessLink(i, 300) + "\n";
    payloadBytes = body.size();
    payload = body;
    QFile file(server->staticDirectory() + QStringLiteral("/subscription.txt"));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(body.data(), qint64(body.size()));
    // The same 20,000 links as two subscriptions of 10,000, the most one payload may list.
    for (int part = 0; part < 2; ++part) {
        std::string half = "#profile-title: Bench\n";
        for (int i = part * kLinks / 2; i < (part + 1) * kLinks / 2; ++i)
            half += pyxol::bench::paddedVlessLink(i, 300) + "\n";
        QFile halfFile(server->staticDirectory() +
                       QStringLiteral("/subscription-part-%1.txt").arg(part));
        if (!halfFile.open(QIODevice::WriteOnly))
            return false;
        halfFile.write(half.data(), qint64(half.size()));
    }
    std::string small = "#profile-title: Bench\n";
    for (int i = 0; i < kLinks / 2; ++i)
        small += pyxol::bench::paddedVlessLink(i, 780) + "\n";
    QFile smallFile(server->staticDirectory() + QStringLiteral("/subscription-10k.txt"));
    if (!smallFile.open(QIODevice::WriteOnly))
        return false;
    smallFile.write(small.data(), qint64(small.size()));
    return true;
}

double curlSeconds() {
    QProcess curl;
    const QStringList args = {QStringLiteral("-sS"),
                              QStringLiteral("--fail"),
                              QStringLiteral("--cacert"),
                              server->caFile(),
                              QStringLiteral("--connect-to"),
                              QStringLiteral("sub.test:443:127.0.0.1:%1").arg(server->port()),
                              QStringLiteral("-o"),
                              QStringLiteral("/dev/null"),
                              kUrl};
    QElapsedTimer timer;
    timer.start();
    curl.start(QStringLiteral("curl"), args);
    curl.waitForFinished(60000);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    return curl.exitCode() == 0 ? seconds : -1;
}

std::string lastError;

QCoro::Task<void> collect(QCoro::Task<pyxol::SubscriptionDownload> task,
                          std::optional<pyxol::SubscriptionDownload>* out, bool* done) {
    try {
        out->emplace(co_await std::move(task));
    } catch (const std::exception& e) {
        lastError = e.what();
    }
    *done = true;
}

// Drives the event loop until the download ends (QCoro::waitFor's private loop does not wake
// for a task that awaits several futures in a row).
std::optional<pyxol::SubscriptionDownload> fetchOnce(pyxol::SubscriptionFetcher& fetcher,
                                                     bool subscription, const QString& url = kUrl) {
    std::optional<pyxol::SubscriptionDownload> out;
    bool done = false;
    auto task = subscription ? fetcher.fetchSubscription(url) : fetcher.fetch(url);
    auto running = collect(std::move(task), &out, &done);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return out;
}

void FetchVsCurl(benchmark::State& state) {
    pyxol::DeviceIdentity identity(nullptr);
    pyxol::SubscriptionFetcher fetcher(pyxol::FetcherSettings::subscriptions(), &identity,
                                       server->policy());
    double fetcherTotal = 0;
    double curlTotal = 0;
    for (auto _ : state) {
        const double curl = curlSeconds();
        QElapsedTimer timer;
        timer.start();
        auto download = fetchOnce(fetcher, false);
        const double ours = double(timer.nsecsElapsed()) / 1e9;
        if (curl < 0 || !download || download->text.size() != payloadBytes) {
            state.SkipWithError("download failed");
            return;
        }
        curlTotal += curl;
        fetcherTotal += ours;
        state.SetIterationTime(ours);
    }
    state.counters["curl_ms"] = 1000 * curlTotal / double(state.iterations());
    state.counters["fetcher_ms"] = 1000 * fetcherTotal / double(state.iterations());
    state.counters["ratio"] = fetcherTotal / curlTotal;
    state.SetBytesProcessed(std::int64_t(payloadBytes) * state.iterations());
}
BENCHMARK(FetchVsCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void FetchAndParse(benchmark::State& state) {
    // 20,000 links arrive as two subscriptions of 10,000 (a payload may list at most 10,000);
    // 10,000 links of twice the length make the same 10 MB in one payload.
    const QStringList urls =
        state.range(0) == kLinks
            ? QStringList{QStringLiteral("https://sub.test/static/subscription-part-0.txt"),
                          QStringLiteral("https://sub.test/static/subscription-part-1.txt")}
            : QStringList{kSmallUrl};
    pyxol::DeviceIdentity identity(nullptr);
    pyxol::SubscriptionFetcher fetcher(pyxol::FetcherSettings::subscriptions(), &identity,
                                       server->policy());
    std::size_t candidates = 0;
    for (auto _ : state) {
        candidates = 0;
        for (const QString& url : urls) {
            auto download = fetchOnce(fetcher, true, url);
            if (!download) {
                state.SkipWithError(lastError.c_str());
                return;
            }
            candidates += pyxol::ImportParser::parse(download->text).candidates().size();
        }
    }
    if (candidates != std::size_t(state.range(0)))
        state.SkipWithError("the parse did not find every link");
    state.counters["candidates"] = double(candidates);
}
BENCHMARK(FetchAndParse)
    ->Arg(kLinks)
    ->Arg(kLinks / 2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The whole import as the import dialog does it: download, parse, and commit the servers, the
// URL and the record in one vault frame (a fresh vault each time, opened outside the timing).
void FullImport(benchmark::State& state) {
    pyxol::DeviceIdentity identity(nullptr);
    pyxol::SubscriptionFetcher fetcher(pyxol::FetcherSettings::subscriptions(), &identity,
                                       server->policy());
    std::size_t servers = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        std::unique_ptr<pyxol::EncryptedSecretStore> store;
        {
            bool done = false;
            auto open = [&]() -> QCoro::Task<void> {
                auto task = pyxol::EncryptedSecretStore::open(
                    dir.path() + QStringLiteral("/vault"),
                    std::make_shared<pyxol::InMemoryVaultKeyStore>());
                store = co_await std::move(task);
                done = true;
            };
            auto running = open();
            while (!done)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        pyxol::ProfileRepository profiles(*store);
        pyxol::SubscriptionRepository subscriptions(*store, profiles);
        const auto version = profiles.snapshot().version;
        state.ResumeTiming();

        auto download = fetchOnce(fetcher, true, kSmallUrl);
        if (!download) {
            state.SkipWithError(lastError.c_str());
            return;
        }
        const auto preview = pyxol::ImportParser::parse(download->text);
        const auto record = subscriptions.importSource(version, download->metadata, false, preview,
                                                       kSmallUrl.toStdString(), "Bench");
        servers = record.profileIds.size();
    }
    state.counters["servers"] = double(servers);
}
BENCHMARK(FullImport)->Unit(benchmark::kMillisecond)->Iterations(3);

// What the metadata extraction alone costs on the same body (part of every text download).
void ExtractMetadata(benchmark::State& state) {
    pyxol::ResponseHeaders headers = {{"profile-title", "Bench"}};
    for (auto _ : state) {
        auto extraction = pyxol::SubscriptionMetadata::extract(payload, headers);
        benchmark::DoNotOptimize(extraction);
    }
}
BENCHMARK(ExtractMetadata)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QCoro::waitFor(pyxol::initializeAppIdentity());
    benchmark::Initialize(&argc, argv);
    if (!prepare()) {
        std::fprintf(stderr, "fetch_bench: the HTTPS fixture did not start\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete server;
    return 0;
}
