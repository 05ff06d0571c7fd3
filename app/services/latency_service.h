#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>
#include <cstdint>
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

// TCP connect latency to the servers of a document, measured directly from this computer (not
// through the tunnel). One per run; every measurement is an asynchronous socket on the UI
// event loop, so thousands can be outstanding without a thread each.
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

private:
    std::chrono::milliseconds _deadline;
};

}  // namespace pyxol
