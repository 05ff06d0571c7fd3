#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

namespace pyxol {

// One server address of a document: where a plain TCP connect is timed.
struct TcpTarget {
    QString address;
    int port = 0;

    bool operator==(const TcpTarget&) const = default;
};

// In the order the results are preferred.
enum class TcpOutcome { measured, timeout, unavailable, unsupported };

struct TcpMeasurement {
    TcpOutcome outcome = TcpOutcome::unsupported;
    QDateTime at;                              // UTC time of the result
    std::optional<std::int64_t> milliseconds;  // only for `measured`
};

// One document to measure in a run, under the caller's key.
struct LatencyJob {
    std::string key;
    QByteArray document;  // UTF-8; shared, never changed while the run holds it
};

// A run of profile measurements on the latency workers, at most LatencyService::maxWorkers at a
// time. Jobs may be added while it runs; each result is handed to the run's handler on the thread
// that started the run, one by one in the order they arrive, as soon as that thread takes its
// next turn. Results that pile up while the thread was busy are handed over a few milliseconds'
// worth per turn, so that a burst never holds the thread. Deleting the run cancels it.
class LatencyRun {
public:
    using ResultHandler = std::function<void(const std::string& key, const TcpMeasurement&)>;
    // Adds jobs from any thread, in order; false once the run was cancelled or closed (nothing
    // was added).
    using Feed = std::function<bool(std::vector<LatencyJob> jobs)>;
    ~LatencyRun();
    LatencyRun(const LatencyRun&) = delete;
    LatencyRun& operator=(const LatencyRun&) = delete;

    void add(LatencyJob job);
    // Adds jobs from a worker thread while this one goes on. Usable while the run lives; a job
    // fed after close() is dropped.
    Feed feed();
    // No more jobs: done() ends once every added job's result was handed over.
    void close();
    // Nothing more starts and nothing more is handed over; a measurement in progress ends on its
    // worker by its own deadline.
    void cancel();
    // Ends when the run is closed and every result was handed over, or when it is cancelled.
    QCoro::Task<void> done();

    struct Core;

private:
    friend class LatencyService;
    LatencyRun(std::chrono::milliseconds deadline, ResultHandler onResult);
    std::shared_ptr<Core> _core;
    QObject* _receiver = nullptr;  // deleted later, on its own thread
};

// TCP connect latency to the servers of a document, measured directly from this computer (not
// through the tunnel). Each measurement is a plain non-blocking connect waited for on a latency
// worker thread, never on the caller's thread; results come back queued.
class LatencyService {
public:
    static constexpr std::chrono::milliseconds defaultDeadline{5000};
    static constexpr int maxWorkers = 4;

    explicit LatencyService(std::chrono::milliseconds deadline = defaultDeadline);
    LatencyService(const LatencyService&) = delete;
    LatencyService& operator=(const LatencyService&) = delete;

    std::chrono::milliseconds deadline() const { return _deadline; }

    // The distinct (address, port) pairs of the document's proxy outbounds in first-seen order.
    // Fails with FormatError for a document that is not a JSON object.
    static std::vector<TcpTarget> targets(std::string_view document);

    // One connect, name resolution included, within the deadline: `measured` with the elapsed
    // whole milliseconds, `timeout`, or `unavailable` (refused, unreachable, unknown name).
    QCoro::Task<TcpMeasurement> measure(TcpTarget target);

    // The best of the document's targets, measured by at most four at a time; `unsupported`
    // when the document names none.
    QCoro::Task<TcpMeasurement> measureProfile(std::string document);

    // Starts an empty run whose results go to `onResult` (see LatencyRun).
    std::unique_ptr<LatencyRun> start(LatencyRun::ResultHandler onResult);

private:
    std::chrono::milliseconds _deadline;
};

}  // namespace pyxol
