// Connection preparation and geodata decoding against baselines measured in the same run:
//   BM_PrepareConnection   a 200 KB full-JSON document, 50 user rules and a provider profile
//                          expanded to 100,000 domains, through merge, compile and outline;
//                          "vs_parse_dump" is its best CPU time divided by the best of a plain
//                          parse + dump of its result, the two run alternately (goal: <= 3)
//   BM_ParseDumpBaseline   a plain JSON parse and dump of the configuration that results
//   BM_DecodeGeoGroups     the wanted groups of a 32 MiB geosite file
//   BM_ScanBaseline        a sequential read-and-scan of the same bytes

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "app/services/connection_preparation.h"
#include "app/services/geo_groups.h"
#include "tools/geodata/geodata_writer.h"

namespace {

using Json = nlohmann::json;

// One set of inputs for prepareConnectionNow plus its result. The document is kept as text and the
// other three arguments as parsed JSON; configuration is the output for exactly these four, so it
// must be rebuilt whenever one of them changes.
struct Inputs {
    std::string document;
    Json rules = Json::array();
    Json routing;
    Json delivered;
    std::string configuration;
};

// Built on the first call and kept for the process. Callers fetch it before their timing loop, so
// the costly construction is never measured.
const Inputs& inputs() {
    static const Inputs built = [] {
        Inputs in;
        Json document = {{"remarks", "Bench"}, {"outbounds", Json::array()}};
        // The whole document is dumped again on each turn to learn its size, and the loop stops at
        // the first size of at least 200,000 bytes. The direct outbound and the routing block come
        // on top of that.
        for (int i = 0; document.dump().size() < 200'000; ++i) {
            // In nlohmann's brace syntax a list made up of pairs that start with a string becomes
            // an object, and other lists become arrays. The extra braces around the vnext and
            // users entries therefore make one-element arrays of objects.
            document["outbounds"].push_back(
                {{"tag", "proxy-" + std::to_string(i)},
                 {"protocol", "vless"},
                 {"settings",
                  {{"vnext",
                    {{{"address", "203.0.113." + std::to_string(i % 250)},
                      {"port", 443},
                      {"users",
                       {{{"id", "0b5a4c2e-8d1f-4e6a-9c3b-7f2d1e0a9b8c"},
                         {"encryption", "none"}}}}}}}}},
                 {"streamSettings",
                  {{"network", "tcp"},
                   {"security", "tls"},
                   {"tlsSettings", {{"serverName", "edge" + std::to_string(i) + ".example"}}}}}});
        }
        // The routing rule below names this tag in its outboundTag, so the two have to stay in
        // step.
        document["outbounds"].push_back({{"tag", "direct"}, {"protocol", "freedom"}});
        document["routing"] = {
            {"rules", {{{"type", "field"}, {"ip", {"geoip:private"}}, {"outboundTag", "direct"}}}}};
        in.document = document.dump();
        const char* actions[] = {"proxy", "direct", "block"};
        // Actions repeat every three rules and every tenth rule is off: 9, 19, 29, 39 and 49 are
        // disabled, which leaves 45 enabled rules.
        for (int i = 0; i < 50; ++i) {
            in.rules.push_back({{"pyxolLabel", "Rule " + std::to_string(i)},
                                {"pyxolAction", actions[i % 3]},
                                {"type", "field"},
                                {"domain", {"domain:user" + std::to_string(i) + ".example"}},
                                {"enabled", i % 10 != 9}});
        }
        in.delivered = {{"DirectSites", {"geosite:big"}},
                        {"GlobalProxy", "true"},
                        {"Geositeurl", "https://cdn.example/geosite.dat"}};
        // Same profile as delivered, except that the single geosite reference is replaced by
        // 100,000 literal domains. The call receives both forms, this one inside routing.
        Json expanded = in.delivered;
        expanded["DirectSites"] = Json::array();
        for (int i = 0; i < 100'000; ++i) {
            expanded["DirectSites"].push_back("domain:site" + std::to_string(i) + ".example");
        }
        in.routing = {{"enabled", true}, {"mode", "onadd"}, {"profile", expanded}};
        in.configuration =
            pyxol::prepareConnectionNow(in.document, in.rules, in.routing, in.delivered)
                .configJson.toStdString();
        return in;
    }();
    return built;
}

// CPU time of the calling thread alone: waiting for a processor is not counted, and neither is
// work done on another thread.
double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The plain parse + dump runs beside every iteration, so that both see the same neighbours on
// a shared machine; the best CPU times are compared.
void BM_PrepareConnection(benchmark::State& state) {
    const Inputs& in = inputs();
    // In seconds, far above any real run, so the first iteration replaces both.
    double bestBaseline = 1e9, bestSubject = 1e9;
    for (auto _ : state) {
        // Pausing keeps the baseline out of the library's own timing; the two best times come from
        // cpuSeconds instead.
        state.PauseTiming();
        double start = cpuSeconds();
        {
            std::string out = Json::parse(in.configuration).dump();
            benchmark::DoNotOptimize(out.size());
        }
        // The block above has closed, so freeing the dumped string is part of the baseline.
        bestBaseline = std::min(bestBaseline, cpuSeconds() - start);
        state.ResumeTiming();
        start = cpuSeconds();
        auto prepared =
            pyxol::prepareConnectionNow(in.document, in.rules, in.routing, in.delivered);
        benchmark::DoNotOptimize(prepared.configJson.size());
        bestSubject = std::min(bestSubject, cpuSeconds() - start);
    }
    state.counters["cpu_ms"] = bestSubject * 1000;
    state.counters["parse_dump_cpu_ms"] = bestBaseline * 1000;
    // A ratio of two best times, which need not come from the same iteration: 30 ms against 12 ms
    // gives 2.5.
    state.counters["vs_parse_dump"] = bestSubject / bestBaseline;
    // Counts the bytes of the resulting configuration, not of the inputs, as BM_ParseDumpBaseline
    // does, so the two throughput figures share a unit.
    state.SetBytesProcessed(state.iterations() * in.configuration.size());
}

void BM_ParseDumpBaseline(benchmark::State& state) {
    const Inputs& in = inputs();
    for (auto _ : state) {
        std::string out = Json::parse(in.configuration).dump();
        benchmark::DoNotOptimize(out.size());
    }
    state.SetBytesProcessed(state.iterations() * in.configuration.size());
}

// 32 MiB: many groups nobody asked for, and two wanted ones of 100,000 domains in total.
const std::string& geositeFile() {
    static const std::string file = [] {
        using namespace pyxol::geodata;
        Bytes out;
        // Appends one group to the file: its code under field 1, then each domain under field 2.
        // The offset sets the first site number, so WANTED covers 0 to 49,999 and ALSO 50,000 to
        // 99,999.
        auto group = [&](const std::string& code, int count, int offset) {
            Bytes entry;
            lengthField(entry, 1, code);
            for (int i = 0; i < count; ++i) {
                // Every fifth domain carries the ads attribute, 10,000 of the 50,000 in each
                // wanted group.
                lengthField(entry, 2,
                            domain({2, "site" + std::to_string(offset + i) + ".example",
                                    i % 5 == 0 ? std::vector<std::string>{"ads"}
                                               : std::vector<std::string>{}}));
            }
            lengthField(out, 1, entry);
        };
        group("WANTED", 50'000, 0);
        // Fillers are added until the file reaches 30 MiB, which leaves 2 MiB for the last group.
        // With one wanted group in front and one behind, a decoder must get past all fillers to
        // find both.
        for (int g = 0; out.size() < (32u << 20) - (2u << 20); ++g) {
            group("FILLER-" + std::to_string(g), 20'000, g * 20'000);
        }
        group("ALSO", 50'000, 50'000);
        // Only ever shortens the file, never pads it. A cut would fall in the ALSO group, so that
        // group has to fit in the space reserved above.
        out.resize(std::min<std::size_t>(out.size(), 32u << 20));
        return out;
    }();
    return file;
}

void BM_DecodeGeoGroups(benchmark::State& state) {
    const std::string& file = geositeFile();
    for (auto _ : state) {
        // The codes are requested in lower case although the file stores them in upper case, and
        // the second one adds an attribute suffix.
        auto groups = pyxol::decodeGeoGroups(file, true, {"wanted", "also@!ads"});
        // A failed decode is reported as an error, so that its time is not taken for a valid
        // result.
        if (!groups.ok())
            state.SkipWithError(groups.error.c_str());
        benchmark::DoNotOptimize(groups.groups.size());
    }
    state.SetBytesProcessed(state.iterations() * file.size());
}

void BM_ScanBaseline(benchmark::State& state) {
    const std::string& file = geositeFile();
    for (auto _ : state) {
        // 64 bits wide because 32 MiB of bytes at 255 would add up to about 8.6 billion, more than
        // 32 bits hold.
        std::uint64_t sum = 0;
        for (const char c : file)
            sum += static_cast<unsigned char>(c);
        // Makes the sum count as used; otherwise the compiler could drop the loop.
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * file.size());
}

BENCHMARK(BM_PrepareConnection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseDumpBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeGeoGroups)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

// The generated main creates no Qt application object, so a benchmark that needs an event loop
// would need a main of its own here.
BENCHMARK_MAIN();
