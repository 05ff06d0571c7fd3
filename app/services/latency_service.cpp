#include "app/services/latency_service.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QObject>
#include <QSocketNotifier>

#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include <qcoro/qcorosignal.h>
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

// One non-blocking TCP connect: resolves the name, connects to its first address and reports
// the socket's own error code. Deleting it closes the socket and forgets a pending lookup.
class TcpAttempt : public QObject {
    Q_OBJECT
public:
    ~TcpAttempt() override {
        if (_lookupId >= 0)
            QHostInfo::abortHostLookup(_lookupId);
        closeSocket();
    }

    bool finished = false;
    bool connected = false;
    int error = 0;

    void begin(const QString& host, int port) {
        _port = port;
        QHostAddress literal;
        if (literal.setAddress(host)) {
            connectTo(literal);
            return;
        }
        _lookupId = QHostInfo::lookupHost(host, this, [this](const QHostInfo& info) {
            _lookupId = -1;
            if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
                error = EHOSTUNREACH;
                finish();
                return;
            }
            connectTo(info.addresses().first());
        });
    }

Q_SIGNALS:
    void done();

private:
    void connectTo(const QHostAddress& address) {
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (address.protocol() == QAbstractSocket::IPv6Protocol) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(static_cast<uint16_t>(_port));
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
            in6->sin6_scope_id = address.scopeId().toUInt();
            length = sizeof(sockaddr_in6);
        } else {
            auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
            in4->sin_family = AF_INET;
            in4->sin_port = htons(static_cast<uint16_t>(_port));
            in4->sin_addr.s_addr = htonl(address.toIPv4Address());
            length = sizeof(sockaddr_in);
        }
        _fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (_fd < 0) {
            error = errno;
            finish();
            return;
        }
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&storage), length) == 0) {
            connected = true;
            finish();
            return;
        }
        if (errno != EINPROGRESS) {
            error = errno;
            finish();
            return;
        }
        _notifier = new QSocketNotifier(_fd, QSocketNotifier::Write, this);
        connect(_notifier, &QSocketNotifier::activated, this, [this] {
            int code = 0;
            socklen_t size = sizeof code;
            if (::getsockopt(_fd, SOL_SOCKET, SO_ERROR, &code, &size) != 0)
                code = errno;
            error = code;
            connected = code == 0;
            finish();
        });
    }

    void finish() {
        closeSocket();
        finished = true;
        Q_EMIT done();
    }

    void closeSocket() {
        if (_notifier) {
            _notifier->setEnabled(false);
            _notifier->deleteLater();
            _notifier = nullptr;
        }
        if (_fd >= 0) {
            ::close(_fd);
            _fd = -1;
        }
    }

    int _port = 0;
    int _fd = -1;
    int _lookupId = -1;
    QSocketNotifier* _notifier = nullptr;
};

struct LaterDelete {
    void operator()(QObject* object) const { object->deleteLater(); }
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
    QElapsedTimer stopwatch;
    stopwatch.start();
    std::unique_ptr<TcpAttempt, LaterDelete> attempt(new TcpAttempt);
    TcpAttempt* raw = attempt.get();
    raw->begin(target.address, target.port);
    if (!raw->finished) {
        auto finished = qCoro(raw, &TcpAttempt::done, _deadline);
        co_await std::move(finished);
    }
    TcpMeasurement result;
    result.at = QDateTime::currentDateTimeUtc();
    if (!raw->finished) {
        // The deadline passed: the pending connect is dropped with the attempt.
        result.outcome = TcpOutcome::timeout;
    } else if (raw->connected) {
        result.outcome = TcpOutcome::measured;
        result.milliseconds = stopwatch.elapsed();
    } else {
        result.outcome = timedOutCode(raw->error) ? TcpOutcome::timeout : TcpOutcome::unavailable;
    }
    co_return result;
}

QCoro::Task<TcpMeasurement> LatencyService::measureProfile(std::string document) {
    std::vector<TcpTarget> list;
    try {
        list = targets(document);
    } catch (...) {
    }
    if (list.empty()) {
        TcpMeasurement none;
        none.outcome = TcpOutcome::unsupported;
        none.at = QDateTime::currentDateTimeUtc();
        co_return none;
    }
    auto results = std::make_shared<std::vector<std::optional<TcpMeasurement>>>(list.size());
    auto next = std::make_shared<std::size_t>(0);
    auto worker = [](LatencyService* self, std::shared_ptr<std::vector<TcpTarget>> targets,
                     std::shared_ptr<std::vector<std::optional<TcpMeasurement>>> out,
                     std::shared_ptr<std::size_t> cursor) -> QCoro::Task<void> {
        while (*cursor < targets->size()) {
            const std::size_t index = (*cursor)++;
            auto one = self->measure((*targets)[index]);
            (*out)[index] = co_await std::move(one);
        }
    };
    auto shared = std::make_shared<std::vector<TcpTarget>>(std::move(list));
    const std::size_t count = std::min<std::size_t>(shared->size(), maxWorkers);
    std::vector<QCoro::Task<void>> workers;
    workers.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        workers.push_back(worker(this, shared, results, next));
    for (auto& task : workers)
        co_await std::move(task);

    const TcpMeasurement* best = nullptr;
    const TcpMeasurement* firstTimeout = nullptr;
    for (const auto& result : *results) {
        if (!result)
            continue;
        if (result->outcome == TcpOutcome::measured &&
            (!best || *result->milliseconds < *best->milliseconds)) {
            best = &*result;
        }
        if (result->outcome == TcpOutcome::timeout && !firstTimeout)
            firstTimeout = &*result;
    }
    if (best)
        co_return *best;
    if (firstTimeout)
        co_return *firstTimeout;
    co_return *results->front();
}

}  // namespace pyxol

#include "latency_service.moc"
