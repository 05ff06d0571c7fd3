// Vault publish and recovery against the raw cost of the same bytes, measured in the same run:
// JSON encode + AES-256-GCM + base64 + durable write (write and fsync; the vault has to flush
// too, so the baseline does the same). Every iteration measures the baseline right beside the
// operation, so a busy machine moves both figures together.
//
// Counters: ratio_to_raw (operation time / raw time), raw_ms, and for the asynchronous publish
// max_ui_stall_ms, the longest gap between ticks of a 1 ms UI-thread timer while it ran, beside
// idle_stall_ms, the longest gap of the same timer over as long a time with no publish running.
// The synchronous publish also reports peak_rss_growth_mb, the most the process's resident memory
// rose above its level before the publish (the frame's transient buffers), beside
// raw_peak_rss_growth_mb for the raw publish.

#include "app/data/encrypted_secret_store.h"
#include "app/data/vault_key_store.h"
#include "bench/bench_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <fstream>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

namespace {

// The vault's own metadata type, so that publishes measure no conversion.
using Json = pyxol::EncryptedSecretStore::Json;
using pyxol::bench::await;
using pyxol::bench::Clock;
using pyxol::bench::reportAgainstRaw;
using pyxol::bench::secondsSince;
constexpr int kDocuments = 10'000;

Json bigMetadata() {
    Json documents = Json::array();
    for (int i = 0; i < kDocuments; ++i)
        documents.push_back(Json(pyxol::bench::serverDocument(i)));
    return Json{{"schema", 1}, {"version", 0}, {"selected", nullptr}, {"documents", documents}};
}

const Json& metadata() {
    static const Json value = bigMetadata();
    return value;
}

std::string base64(const unsigned char* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.pop_back();
    return out;
}

// The raw cost: what any encrypted JSON file of these bytes costs at the least.
double rawPublishSeconds(const Json& value, const std::string& path) {
    const auto start = Clock::now();
    const std::string text = value.dump();
    unsigned char key[32], nonce[12], tag[16];
    RAND_bytes(key, sizeof key);
    RAND_bytes(nonce, sizeof nonce);
    std::string sealed(text.size() + 16, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce);
    EVP_EncryptUpdate(ctx, out, &length, reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
    EVP_EncryptFinal_ex(ctx, out + length, &length);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(ctx);
    std::memcpy(out + text.size(), tag, 16);
    const std::string encoded = base64(out, sealed.size());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::size_t done = 0;
    while (done < encoded.size()) {
        const ssize_t n = ::write(fd, encoded.data() + done, encoded.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    return secondsSince(start);
}

// The raw cost of reading it back: read, base64 decode, AES-256-GCM, JSON decode.
double rawRecoverSeconds(const std::string& path) {
    unsigned char key[32], nonce[12];
    RAND_bytes(key, sizeof key);
    RAND_bytes(nonce, sizeof nonce);
    const auto start = Clock::now();
    std::ifstream in(path, std::ios::binary);
    std::string encoded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string sealed(encoded.size() / 4 * 3 + 3, '\0');
    const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(sealed.data()),
                                        reinterpret_cast<const unsigned char*>(encoded.data()),
                                        static_cast<int>(encoded.size()));
    std::string text(static_cast<std::size_t>(decoded), '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(text.data()), &length,
                      reinterpret_cast<const unsigned char*>(sealed.data()), decoded - 16);
    EVP_CIPHER_CTX_free(ctx);
    // The key is made up, so the plaintext is noise: decode the real JSON of the same size to
    // price the JSON step.
    static const std::string json = metadata().dump();
    benchmark::DoNotOptimize(nlohmann::json::parse(json));
    return secondsSince(start);
}

// Resident memory in kB ("VmRSS") or its peak since the last reset ("VmHWM").
long statusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    }
    return 0;
}

// Runs `work` and returns how far above the resident memory before it the peak went, in MB.
template <typename Work>
double peakGrowthMb(Work work) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current level
    const long before = statusKb("VmRSS");
    work();
    return static_cast<double>(statusKb("VmHWM") - before) / 1024.0;
}

struct Fixture {
    QTemporaryDir temp;
    std::shared_ptr<pyxol::InMemoryVaultKeyStore> keys =
        std::make_shared<pyxol::InMemoryVaultKeyStore>();
    std::string rawPath = (temp.path() + "/raw.bin").toStdString();
    QString vaultDir = temp.path() + "/vault";

    std::unique_ptr<pyxol::EncryptedSecretStore> open() {
        return await(pyxol::EncryptedSecretStore::open(vaultDir, keys));
    }
};

void BM_SyncPublish(benchmark::State& state) {
    Fixture f;
    auto store = f.open();
    store->publish({}, {}, metadata());
    double operation = 0, raw = 0;
    double growth = 0, rawGrowth = 0;
    for (auto _ : state) {
        rawGrowth = std::max(
            rawGrowth, peakGrowthMb([&] { raw += rawPublishSeconds(metadata(), f.rawPath); }));
        Json copy = metadata();
        copy["version"] = static_cast<int>(state.iterations());
        double seconds = 0;
        growth = std::max(growth, peakGrowthMb([&] {
                              const auto start = Clock::now();
                              store->publish({}, {}, std::move(copy));
                              seconds = secondsSince(start);
                          }));
        operation += seconds;
        state.SetIterationTime(seconds);
    }
    reportAgainstRaw(state, operation, raw);
    state.counters["peak_rss_growth_mb"] = growth;
    state.counters["raw_peak_rss_growth_mb"] = rawGrowth;
}

// The usual asynchronous publish: a small patch (a selection) over large metadata. The UI
// thread must stay responsive throughout.
void BM_AsyncPatchPublish(benchmark::State& state) {
    Fixture f;
    auto store = f.open();
    store->publish({}, {}, metadata());
    double operation = 0, raw = 0;
    qint64 maxStallNs = 0;
    qint64 maxIdleStallNs = 0;
    int version = 0;
    for (auto _ : state) {
        raw += rawPublishSeconds(metadata(), f.rawPath);
        QElapsedTimer sinceTick;
        qint64 stall = 0;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            stall = std::max(stall, sinceTick.nsecsElapsed());
            sinceTick.restart();
        });
        ++version;
        const auto start = Clock::now();
        sinceTick.start();
        ticker.start();
        const bool committed = await(store->publishMetadataPatchAsync(
            [&] {
                return Json{{"version", version}, {"selected", "profile-1"}};
            },
            [] { return true; }));
        const double seconds = secondsSince(start);
        ticker.stop();
        stall = std::max(stall, sinceTick.nsecsElapsed());
        if (!committed)
            state.SkipWithError("publish not committed");
        maxStallNs = std::max(maxStallNs, stall);

        // The same ticker with nothing to do for as long: what the machine's own load costs.
        stall = 0;
        const qint64 window = static_cast<qint64>(seconds * 1000);
        sinceTick.start();
        ticker.start();
        QElapsedTimer idle;
        idle.start();
        while (idle.elapsed() < window)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        ticker.stop();
        maxIdleStallNs = std::max(maxIdleStallNs, stall);
        operation += seconds;
        state.SetIterationTime(seconds);
    }
    reportAgainstRaw(state, operation, raw);
    state.counters["max_ui_stall_ms"] = static_cast<double>(maxStallNs) / 1e6;
    state.counters["idle_stall_ms"] = static_cast<double>(maxIdleStallNs) / 1e6;
}

void BM_OpenRecover(benchmark::State& state) {
    Fixture f;
    f.open()->publish({}, {}, metadata());
    double operation = 0, raw = 0, rawRead = 0;
    for (auto _ : state) {
        raw += rawPublishSeconds(metadata(), f.rawPath);
        rawRead += rawRecoverSeconds(f.rawPath);
        const auto start = Clock::now();
        auto store = f.open();
        store.reset();
        const double seconds = secondsSince(start);
        operation += seconds;
        state.SetIterationTime(seconds);
    }
    reportAgainstRaw(state, operation, raw);
    state.counters["ratio_to_raw_read"] = operation / rawRead;
}

BENCHMARK(BM_SyncPublish)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_AsyncPatchPublish)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_OpenRecover)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
