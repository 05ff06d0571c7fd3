#include "app/services/latency_service.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFuture>
#include <QHostAddress>
#include <QHostInfo>
#include <QPromise>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <qcoro/qcorofuture.h>
#include <nlohmann/json.hpp>

#include "app/base/errors.h"
#include "app/data/server_presentation.h"

namespace pyxol {

namespace {

using Json = nlohmann::json;

// The "timed out" error codes of the common platforms.
bool timedOutCode(int code) {
    return code == 60 || code == 110 || code == 10060;
}

using SteadyClock = std::chrono::steady_clock;

TcpMeasurement outcome(TcpOutcome kind, std::optional<std::int64_t> milliseconds = std::nullopt) {
    TcpMeasurement result;
    result.outcome = kind;
    result.milliseconds = milliseconds;
    result.at = QDateTime::currentDateTimeUtc();
    return result;
}

// One connect in progress on a worker.
struct Attempt {
    std::size_t index = 0;
    int fd = -1;
    SteadyClock::time_point started;
    SteadyClock::time_point deadline;
};

// Resolves the target (blocking, on the worker) and starts a non-blocking connect to its first
// address. A result when it is already decided, else the attempt to wait for.
std::optional<TcpMeasurement> begin(const TcpTarget& target, Attempt& attempt) {
    QHostAddress address;
    if (!address.setAddress(target.address)) {
        const QHostInfo info = QHostInfo::fromName(target.address);
        if (info.error() != QHostInfo::NoError || info.addresses().isEmpty())
            return outcome(TcpOutcome::unavailable);
        address = info.addresses().first();
    }
    if (SteadyClock::now() >= attempt.deadline)
        return outcome(TcpOutcome::timeout);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(target.port));
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
        in6->sin6_scope_id = address.scopeId().toUInt();
        length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(static_cast<uint16_t>(target.port));
        in4->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof(sockaddr_in);
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return outcome(TcpOutcome::unavailable);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0) {
        ::close(fd);
        return outcome(TcpOutcome::measured, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 SteadyClock::now() - attempt.started)
                                                 .count());
    }
    if (errno != EINPROGRESS) {
        const int error = errno;
        ::close(fd);
        return outcome(timedOutCode(error) ? TcpOutcome::timeout : TcpOutcome::unavailable);
    }
    attempt.fd = fd;
    return std::nullopt;
}

// Measures the targets on this thread, at most `parallel` connects in flight, each within its own
// deadline. Stops starting new connects once `cancelled` is set.
std::vector<std::optional<TcpMeasurement>> measureNow(const std::vector<TcpTarget>& targets,
                                                      std::chrono::milliseconds deadline,
                                                      std::size_t parallel,
                                                      const std::atomic<bool>* cancelled) {
    std::vector<std::optional<TcpMeasurement>> results(targets.size());
    std::vector<Attempt> active;
    std::size_t next = 0;
    while (next < targets.size() || !active.empty()) {
        while (active.size() < parallel && next < targets.size() &&
               !(cancelled && cancelled->load())) {
            Attempt attempt;
            attempt.index = next++;
            attempt.started = SteadyClock::now();
            attempt.deadline = attempt.started + deadline;
            if (auto done = begin(targets[attempt.index], attempt))
                results[attempt.index] = std::move(done);
            else
                active.push_back(attempt);
        }
        if (active.empty()) {
            if (cancelled && cancelled->load())
                break;
            continue;
        }
        std::vector<pollfd> fds;
        fds.reserve(active.size());
        auto soonest = active.front().deadline;
        for (const Attempt& attempt : active) {
            fds.push_back(pollfd{attempt.fd, POLLOUT, 0});
            soonest = std::min(soonest, attempt.deadline);
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            soonest - SteadyClock::now() + std::chrono::microseconds(999));
        const int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()),
                                 static_cast<int>(std::max<std::int64_t>(0, wait.count())));
        if (ready < 0 && errno != EINTR) {
            for (Attempt& attempt : active) {
                ::close(attempt.fd);
                results[attempt.index] = outcome(TcpOutcome::unavailable);
            }
            active.clear();
            continue;
        }
        const auto now = SteadyClock::now();
        std::vector<Attempt> still;
        for (std::size_t i = 0; i < active.size(); ++i) {
            Attempt& attempt = active[i];
            if (ready > 0 && fds[i].revents != 0) {
                int code = 0;
                socklen_t size = sizeof code;
                if (::getsockopt(attempt.fd, SOL_SOCKET, SO_ERROR, &code, &size) != 0)
                    code = errno;
                ::close(attempt.fd);
                if (code == 0) {
                    results[attempt.index] = outcome(
                        TcpOutcome::measured,
                        std::chrono::duration_cast<std::chrono::milliseconds>(now - attempt.started)
                            .count());
                } else {
                    results[attempt.index] =
                        outcome(timedOutCode(code) ? TcpOutcome::timeout : TcpOutcome::unavailable);
                }
            } else if (now >= attempt.deadline) {
                // The deadline passed: the pending connect is dropped.
                ::close(attempt.fd);
                results[attempt.index] = outcome(TcpOutcome::timeout);
            } else {
                still.push_back(attempt);
            }
        }
        active = std::move(still);
    }
    return results;
}

// The best result of a profile's targets: the fastest measured, else the first timeout, else the
// first result.
TcpMeasurement bestOf(const std::vector<std::optional<TcpMeasurement>>& results) {
    const TcpMeasurement* best = nullptr;
    const TcpMeasurement* firstTimeout = nullptr;
    const TcpMeasurement* first = nullptr;
    for (const auto& result : results) {
        if (!result)
            continue;
        if (!first)
            first = &*result;
        if (result->outcome == TcpOutcome::measured &&
            (!best || *result->milliseconds < *best->milliseconds)) {
            best = &*result;
        }
        if (result->outcome == TcpOutcome::timeout && !firstTimeout)
            firstTimeout = &*result;
    }
    if (best)
        return *best;
    if (firstTimeout)
        return *firstTimeout;
    if (first)
        return *first;
    return outcome(TcpOutcome::timeout);
}

TcpMeasurement measureDocumentNow(std::string_view document, std::chrono::milliseconds deadline,
                                  const std::atomic<bool>* cancelled) {
    std::vector<TcpTarget> list;
    try {
        list = LatencyService::targets(document);
    } catch (...) {
    }
    if (list.empty())
        return outcome(TcpOutcome::unsupported);
    return bestOf(measureNow(list, deadline, LatencyService::maxWorkers, cancelled));
}

// Workers of runs: at most four connects of one run are in flight at once, one per thread.
QThreadPool& runPool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool();  // never destroyed: a worker may still wait out a deadline
        p->setMaxThreadCount(LatencyService::maxWorkers);
        return p;
    }();
    return *pool;
}

// Single measurements (a row's own check) have workers of their own, so that a long run never
// keeps them waiting.
QThreadPool& singlePool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool();
        p->setMaxThreadCount(LatencyService::maxWorkers);
        return p;
    }();
    return *pool;
}

// Lives on the thread that started a run and receives its results there.
class RunReceiver : public QObject {
public:
    RunReceiver() { _ended.start(); }
    ~RunReceiver() override { end(); }

    LatencyRun::ResultHandler onResult;
    std::size_t delivered = 0;
    bool closed = false;
    bool cancelled = false;
    // Jobs added, counted under the run's mutex (jobs may be fed from a worker).
    std::function<std::size_t()> added;

    bool finished() const { return cancelled || (closed && delivered == added()); }
    void check() {
        if (finished())
            end();
    }
    QFuture<void> ended() { return _ended.future(); }

private:
    // A future rather than a signal: whoever waits resumes in a turn of its own, never inside
    // the call that ended the run.
    void end() {
        if (_over)
            return;
        _over = true;
        _ended.finish();
    }

    QPromise<void> _ended;
    bool _over = false;
};

bool validAddress(const std::string& address) {
    if (address.empty() || address.size() > 253)
        return false;
    for (const char c : address) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '/' ||
            c == '@' || c == '?' || c == '#') {
            return false;
        }
    }
    return true;
}

}  // namespace

LatencyService::LatencyService(std::chrono::milliseconds deadline) : _deadline(deadline) {}

std::vector<TcpTarget> LatencyService::targets(std::string_view document) {
    Json root = Json::parse(document, nullptr, false);
    if (root.is_discarded() || !root.is_object())
        throw FormatError("invalid_json");
    std::vector<TcpTarget> out;
    // A group configuration points at its members; it has no address of its own.
    if (ServerPresentation::isGroupConfig(root))
        return out;
    const auto outbounds = root.find("outbounds");
    if (outbounds == root.end() || !outbounds->is_array())
        return out;
    static const std::set<std::string> protocols = {"vless",       "vmess", "trojan",
                                                    "shadowsocks", "socks", "http"};
    std::set<std::pair<std::string, int>> seen;
    for (const Json& outbound : *outbounds) {
        if (!outbound.is_object())
            continue;
        const auto protocol = outbound.find("protocol");
        if (protocol == outbound.end() || !protocol->is_string() ||
            !protocols.contains(protocol->get<std::string>())) {
            continue;
        }
        const auto settings = outbound.find("settings");
        if (settings == outbound.end() || !settings->is_object())
            continue;
        auto servers = settings->find("vnext");
        if (servers == settings->end())
            servers = settings->find("servers");
        if (servers == settings->end() || !servers->is_array())
            continue;
        for (const Json& server : *servers) {
            if (!server.is_object())
                continue;
            const auto address = server.find("address");
            const auto port = server.find("port");
            if (address == server.end() || !address->is_string())
                continue;
            if (port == server.end() || !port->is_number_integer())
                continue;
            const std::string text = address->get<std::string>();
            const std::int64_t number = port->get<std::int64_t>();
            if (!validAddress(text) || number < 1 || number > 65535)
                continue;
            if (!seen.insert({text, static_cast<int>(number)}).second)
                continue;
            out.push_back({QString::fromStdString(text), static_cast<int>(number)});
        }
    }
    return out;
}

QCoro::Task<TcpMeasurement> LatencyService::measure(TcpTarget target) {
    QFuture<TcpMeasurement> future =
        QtConcurrent::run(&singlePool(), [target = std::move(target), deadline = _deadline] {
            return bestOf(measureNow({target}, deadline, 1, nullptr));
        });
    co_return co_await future;
}

QCoro::Task<TcpMeasurement> LatencyService::measureProfile(std::string document) {
    QFuture<TcpMeasurement> future =
        QtConcurrent::run(&singlePool(), [document = std::move(document), deadline = _deadline] {
            return measureDocumentNow(document, deadline, nullptr);
        });
    co_return co_await future;
}

// ---- runs -------------------------------------------------------------------------------------

// What the workers of a run share, guarded by the mutex. The receiver is reached only through
// queued calls, which Qt drops once it is gone.
struct LatencyRun::Core {
    std::chrono::milliseconds deadline;
    std::mutex mutex;
    std::deque<LatencyJob> queue;
    std::size_t added = 0;
    bool closed = false;
    int workers = 0;
    std::atomic<bool> cancelled{false};
    // Results not yet handed over, in the order they arrived, and whether a hand-over is posted.
    std::deque<std::pair<std::string, TcpMeasurement>> results;
    bool handOverPosted = false;
    // Cleared under the mutex when the run goes away: nothing more is handed over.
    RunReceiver* receiver = nullptr;
    // Where hand-overs are posted: it lives as long as this core, so that a worker may post to
    // it outside the mutex, and is deleted with it, later, on its own thread.
    RunReceiver* home = nullptr;

    ~Core() {
        if (home)
            home->deleteLater();
    }
};

namespace {

// How long one turn of the receiving thread may spend handing results over before it lets the
// rest of its events in.
constexpr auto kHandOverBudget = std::chrono::milliseconds(2);

void postHandOver(const std::shared_ptr<LatencyRun::Core>& core);

// Hands over the results that arrived, in order, for at most one budget; what is left, and what
// arrives meanwhile, goes in a turn of its own. Takes the run's lock twice per turn, not once per
// result: the workers and the feeder share it. Runs on the receiver's thread while it lives.
void handOver(const std::shared_ptr<LatencyRun::Core>& core, RunReceiver* receiver) {
    const auto started = SteadyClock::now();
    std::deque<std::pair<std::string, TcpMeasurement>> taken;
    {
        std::lock_guard lock(core->mutex);
        // The hand-over stays marked as posted while this turn holds results: workers append
        // without posting another.
        if (!receiver->cancelled)
            taken.swap(core->results);
    }
    while (!taken.empty() && !receiver->cancelled) {
        std::pair<std::string, TcpMeasurement> next = std::move(taken.front());
        taken.pop_front();
        ++receiver->delivered;
        if (receiver->onResult)
            receiver->onResult(next.first, next.second);
        receiver->check();
        if (SteadyClock::now() - started >= kHandOverBudget)
            break;
    }
    {
        std::lock_guard lock(core->mutex);
        if (receiver->cancelled || !core->receiver) {
            core->results.clear();
            core->handOverPosted = false;
            return;
        }
        // What this turn did not reach stays ahead of what arrived meanwhile.
        while (!taken.empty()) {
            core->results.push_front(std::move(taken.back()));
            taken.pop_back();
        }
        if (core->results.empty()) {
            core->handOverPosted = false;
            return;
        }
    }
    postHandOver(core);
}

// Called without the mutex (posting wakes the receiving thread, which then takes it), once the
// hand-over was marked as posted under it.
void postHandOver(const std::shared_ptr<LatencyRun::Core>& core) {
    QMetaObject::invokeMethod(
        core->home, [core, receiver = core->home] { handOver(core, receiver); },
        Qt::QueuedConnection);
}

void runWorker(std::shared_ptr<LatencyRun::Core> core) {
    while (true) {
        LatencyJob job;
        {
            std::lock_guard lock(core->mutex);
            if (core->cancelled.load() || core->queue.empty()) {
                --core->workers;
                return;
            }
            job = std::move(core->queue.front());
            core->queue.pop_front();
        }
        TcpMeasurement result =
            measureDocumentNow(std::string_view(job.document.constData(),
                                                static_cast<std::size_t>(job.document.size())),
                               core->deadline, &core->cancelled);
        job.document = QByteArray();
        bool post = false;
        {
            std::lock_guard lock(core->mutex);
            if (core->cancelled.load() || !core->receiver)
                continue;
            core->results.emplace_back(std::move(job.key), std::move(result));
            // One queued call takes every result that arrives until it runs.
            post = !std::exchange(core->handOverPosted, true);
        }
        if (post)
            postHandOver(core);
    }
}

// Queues jobs; the caller holds the mutex. Every job starts a worker while there are fewer than
// four: a worker that is measuring cannot take it, and one that finds the queue empty ends, so a
// hung server in one never leaves a job waiting behind it. How many workers to start.
int enqueue(const std::shared_ptr<LatencyRun::Core>& core, std::vector<LatencyJob>& jobs) {
    if (core->cancelled.load() || core->closed)
        return -1;
    int start = 0;
    for (LatencyJob& job : jobs) {
        core->queue.push_back(std::move(job));
        ++core->added;
        if (core->workers < LatencyService::maxWorkers) {
            ++core->workers;
            ++start;
        }
    }
    return start;
}

void startWorkers(const std::shared_ptr<LatencyRun::Core>& core, int count) {
    for (int i = 0; i < count; ++i)
        runPool().start([core] { runWorker(core); });
}

}  // namespace

LatencyRun::LatencyRun(std::chrono::milliseconds deadline, ResultHandler onResult)
    : _core(std::make_shared<Core>()) {
    auto* receiver = new RunReceiver();
    receiver->onResult = std::move(onResult);
    receiver->added = [core = _core.get()] {
        std::lock_guard lock(core->mutex);
        return core->added;
    };
    _core->deadline = deadline;
    _core->receiver = receiver;
    _core->home = receiver;
    _receiver = receiver;
}

LatencyRun::~LatencyRun() {
    // Quietly: whoever could wait for done() is going away with the run.
    _core->cancelled.store(true);
    {
        std::lock_guard lock(_core->mutex);
        _core->queue.clear();
        _core->results.clear();
        _core->receiver = nullptr;
    }
    auto* receiver = static_cast<RunReceiver*>(_receiver);
    receiver->cancelled = true;
    receiver->added = [] { return std::size_t(0); };
    // The receiver goes with the core, once no worker and no pending hand-over holds it.
}

void LatencyRun::add(LatencyJob job) {
    auto* receiver = static_cast<RunReceiver*>(_receiver);
    if (receiver->closed || receiver->cancelled)
        return;
    std::vector<LatencyJob> jobs;
    jobs.push_back(std::move(job));
    int start = 0;
    {
        std::lock_guard lock(_core->mutex);
        start = enqueue(_core, jobs);
    }
    startWorkers(_core, start);
}

LatencyRun::Feed LatencyRun::feed() {
    return [core = _core](std::vector<LatencyJob> jobs) {
        int start = 0;
        {
            std::lock_guard lock(core->mutex);
            start = enqueue(core, jobs);
        }
        if (start < 0)
            return false;
        startWorkers(core, start);
        return true;
    };
}

void LatencyRun::close() {
    {
        std::lock_guard lock(_core->mutex);
        _core->closed = true;
    }
    auto* receiver = static_cast<RunReceiver*>(_receiver);
    receiver->closed = true;
    receiver->check();
}

void LatencyRun::cancel() {
    auto* receiver = static_cast<RunReceiver*>(_receiver);
    if (receiver->cancelled)
        return;
    _core->cancelled.store(true);
    {
        std::lock_guard lock(_core->mutex);
        _core->queue.clear();
        _core->results.clear();
    }
    receiver->cancelled = true;
    receiver->check();
}

QCoro::Task<void> LatencyRun::done() {
    QFuture<void> ended = static_cast<RunReceiver*>(_receiver)->ended();
    co_await ended;
}

std::unique_ptr<LatencyRun> LatencyService::start(LatencyRun::ResultHandler onResult) {
    return std::unique_ptr<LatencyRun>(new LatencyRun(_deadline, std::move(onResult)));
}

}  // namespace pyxol
