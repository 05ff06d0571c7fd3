// What a log line costs the caller. RuntimeLogs::append redacts and queues; the file work happens
// on the log's own thread. The baseline is what a blocking logger would make the caller pay: open
// the file, append the same line, close it. Report the ratio append / SynchronousFileAppend.
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include "app/services/runtime_logs.h"

namespace {

const QString line = QStringLiteral(
    "2026/12/14 06:00:00 [Info] [1234567] proxy/vless/outbound: tunneling request to "
    "tcp:www.example.com:443 via vless://123e4567-e89b-12d3-a456-426614174000@198.51.100.7:443");

void drain(const pyxol::RuntimeLogs& logs) {
    while (logs.pendingBytes() > 0) QThread::yieldCurrentThread();
}

void RuntimeLogsAppend(benchmark::State& state) {
    QTemporaryDir dir;
    pyxol::RuntimeLogs logs(dir.path() + QStringLiteral("/logs"));
    std::int64_t n = 0;
    for (auto _ : state) {
        logs.append(QStringLiteral("xray"), line);
        // Let the writer catch up now and then, outside the timing, so that the queue limit
        // (which drops records) does not flatter the figure.
        if (++n % 256 == 0) {
            state.PauseTiming();
            drain(logs);
            state.ResumeTiming();
        }
    }
    drain(logs);
}
BENCHMARK(RuntimeLogsAppend);

void RedactOnly(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(pyxol::RuntimeLogs::redact(line));
}
BENCHMARK(RedactOnly);

void SynchronousFileAppend(benchmark::State& state) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/runtime.jsonl");
    const QByteArray bytes = pyxol::RuntimeLogs::redact(line).toUtf8() + '\n';
    for (auto _ : state) {
        QFile file(path);
        if (file.open(QIODevice::Append)) file.write(bytes);
    }
}
BENCHMARK(SynchronousFileAppend);

}  // namespace

BENCHMARK_MAIN();
