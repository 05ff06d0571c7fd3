// Import parsing against nlohmann's plain json::parse measured in the same run.
//
//   Subscription20k   two base64 subscriptions of 10,000 share links each (the per-payload
//                     limit), mixed schemes; baseline: plain parse of the JSON array of the
//                     documents those links become.
//   GuardDecode20MB   guard + decode of a 20 MB array of 10,000 documents; baseline: plain
//                     parse of the same bytes. Goal: at most 1.5 times the baseline.
//   Import20MB        the whole import parse (candidates, digests, identities) of those bytes.
//   Hostile50MB       a 50 MB array of 480,000 strings, refused for its value count; baseline:
//                     plain parse of the same bytes.
// Every subject reports "vs_plain": its best CPU time divided by the baseline's, the two run
// alternately.

#include <QByteArray>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/json_guard.h"
#include "app/importing/import_parser.h"
#include "app/importing/server_link_parser.h"
#include "bench/bench_support.h"

namespace {

using pyxol::bench::uuidFor;

// CPU time of this thread: the machines these figures come from are shared, and wall time
// there measures the neighbours as much as the parser.
double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Subscriptions {
    std::vector<std::string> payloads;  // base64 bodies of 10,000 links each
    std::string documentsJson;          // the documents they become, as one JSON array
};

const Subscriptions& subscriptions() {
    static const Subscriptions s = [] {
        Subscriptions out;
        nlohmann::ordered_json documents = nlohmann::ordered_json::array();
        for (int part = 0; part < 2; ++part) {
            std::string list;
            for (int i = part * 10000; i < (part + 1) * 10000; ++i) {
                const std::string link = pyxol::bench::mixedShareLink(i);
                list += link + "\n";
                documents.push_back(*pyxol::ServerLinkParser::parseLine(link).document);
            }
            out.payloads.push_back(QByteArray::fromStdString(list).toBase64().toStdString());
        }
        out.documentsJson = documents.dump();
        return out;
    }();
    return s;
}

// About 2 KB per document and 22 values each, so 10,000 documents stay under the value limit.
const std::string& twentyMegabytes() {
    static const std::string text = [] {
        const std::string description(1500, 'x');
        std::string out = "[";
        for (int i = 0; i < 10000; ++i) {
            if (i) out += ",\n";
            out += R"({"remarks":"Сервер )" + std::to_string(i) +
                   R"(","meta":{"serverDescription":")" + description +
                   R"("},"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{)"
                   R"("address":"srv)" + std::to_string(i) + R"(.example.net","port":443,"users":[{)"
                   R"("id":")" + uuidFor(i) + R"(","encryption":"none"}]}]},"streamSettings":{)"
                   R"("network":"grpc","security":"reality","realitySettings":{"serverName":)"
                   R"("www.microsoft.com","publicKey":"SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc"}}}]})";
        }
        out += "]";
        return out;
    }();
    return text;
}

const std::string& hostileFiftyMegabytes() {
    static const std::string text = [] {
        const std::string item = "\"" + std::string(101, 'a') + "\",";
        std::string out = "[";
        while (out.size() + item.size() < 50'000'000 - 8) out += item;
        out += "\"end\"]";
        return out;
    }();
    return text;
}

// Runs the plain parse and the subject alternately and compares their best CPU times, so that
// both see the same neighbours on a shared machine.
void measure(benchmark::State& state, const std::string& baselineBytes,
             const std::function<void()>& subject) {
    double bestBaseline = 1e9, bestSubject = 1e9;
    for (auto _ : state) {
        state.PauseTiming();
        double start = cpuSeconds();
        {
            auto value = nlohmann::json::parse(baselineBytes);
            benchmark::DoNotOptimize(value);
        }
        bestBaseline = std::min(bestBaseline, cpuSeconds() - start);
        state.ResumeTiming();
        start = cpuSeconds();
        subject();
        bestSubject = std::min(bestSubject, cpuSeconds() - start);
    }
    state.counters["cpu_ms"] = bestSubject * 1000;
    state.counters["plain_cpu_ms"] = bestBaseline * 1000;
    state.counters["vs_plain"] = bestSubject / bestBaseline;
}

void PlainParse20MB(benchmark::State& state) {
    for (auto _ : state) {
        auto value = nlohmann::json::parse(twentyMegabytes());
        benchmark::DoNotOptimize(value);
    }
}

void Subscription20k(benchmark::State& state) {
    const Subscriptions& s = subscriptions();
    measure(state, s.documentsJson, [&] {
        for (const std::string& payload : s.payloads) {
            const pyxol::ImportPreview preview = pyxol::ImportParser::parse(payload);
            if (preview.candidates().size() != 10000) state.SkipWithError("links were refused");
            benchmark::DoNotOptimize(preview);
        }
    });
}

void GuardDecode20MB(benchmark::State& state) {
    measure(state, twentyMegabytes(), [&] {
        if (pyxol::guardJson(twentyMegabytes(), pyxol::JsonGuardLimits{})) {
            state.SkipWithError("guard refused the payload");
        }
        auto value = nlohmann::json::parse(twentyMegabytes());
        benchmark::DoNotOptimize(value);
    });
}

void Import20MB(benchmark::State& state) {
    measure(state, twentyMegabytes(), [&] {
        const pyxol::ImportPreview preview = pyxol::ImportParser::parse(twentyMegabytes());
        if (preview.candidates().size() != 10000) state.SkipWithError("documents were refused");
        benchmark::DoNotOptimize(preview);
    });
}

void Hostile50MB(benchmark::State& state) {
    measure(state, hostileFiftyMegabytes(), [&] {
        const pyxol::ImportPreview preview = pyxol::ImportParser::parse(hostileFiftyMegabytes());
        if (preview.issues().size() != 1 ||
            preview.issues()[0].code != "implementation_node_limit") {
            state.SkipWithError("hostile payload was not refused");
        }
        benchmark::DoNotOptimize(preview);
    });
}

BENCHMARK(PlainParse20MB)->Unit(benchmark::kMillisecond)->Iterations(5)->MeasureProcessCPUTime();
BENCHMARK(Subscription20k)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(GuardDecode20MB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Import20MB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Hostile50MB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
