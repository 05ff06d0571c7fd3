#include "app/platform/windows_runtime_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QtConcurrent/QtConcurrentRun>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <qcoro/qcorofuture.h>

#include "app/base/errors.h"
#include "app/base/strict_json.h"
#include "app/platform/loopback_http_get.h"
#include "app/platform/native_failure.h"
#include "app/platform/runtime_leftovers.h"
#include "engine/native_contract.h"

namespace pyxol {

namespace {

constexpr std::size_t metricsBodyLimit = 1048576;

// A socket that closes itself.
class Socket {
public:
    explicit Socket(int fd = -1) : _fd(fd) {}
    Socket(Socket&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    Socket& operator=(Socket&&) = delete;
    ~Socket() {
        if (_fd >= 0)
            ::close(_fd);
    }
    int fd() const { return _fd; }
    bool valid() const { return _fd >= 0; }

private:
    int _fd;
};

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool waitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & events);
}

// The SOCKS5 greeting 05 01 00 must be answered 05 00 within 500 ms.
bool socksGreeting(int port) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.valid())
        return false;
    const auto address = loopback(port);
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS || !waitFor(s.fd(), POLLOUT, 500))
            return false;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return false;
    }
    const unsigned char greeting[] = {0x05, 0x01, 0x00};
    if (::send(s.fd(), greeting, sizeof greeting, MSG_NOSIGNAL) != sizeof greeting)
        return false;
    if (!waitFor(s.fd(), POLLIN, 500))
        return false;
    unsigned char reply[16];
    const ssize_t n = ::recv(s.fd(), reply, sizeof reply, 0);
    return n >= 2 && reply[0] == 0x05 && reply[1] == 0x00;
}

// Configurations can be large; they are encoded off the UI thread. None when the text cannot be
// encoded (a string that is not UTF-8).
QFuture<std::optional<std::string>> encodeConfig(QThreadPool* pool, nlohmann::ordered_json config) {
    return QtConcurrent::run(pool, [config = std::move(config)]() -> std::optional<std::string> {
        try {
            return config.dump();
        } catch (const nlohmann::json::exception&) {
            return std::nullopt;
        }
    });
}

// Built outside any coroutine: g++ 12 mishandles aggregates with strings there.
QFuture<std::optional<TrafficFigures>> readMetrics(QThreadPool* pool, int port,
                                                   std::set<std::string> tags) {
    HttpGetRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/debug/vars";
    request.connectTimeout = std::chrono::milliseconds(1000);
    request.totalTimeout = std::chrono::milliseconds(2000);
    request.maxBody = metricsBodyLimit;
    return QtConcurrent::run(pool, [request, tags]() -> std::optional<TrafficFigures> {
        const auto answer = httpGet(request);
        if (!answer || answer->status != 200)
            return std::nullopt;
        try {
            return SystemWindowsRuntimeHost::parseProxyTraffic(
                decodeStrictJson(answer->body, metricsBodyLimit), tags);
        } catch (...) {
            return std::nullopt;
        }
    });
}

// The package's TUN core launcher answers "probe" with exit code 3 when no TUN core is
// installed. Anything else (a core itself, which refuses the word, or a test core) counts as
// present, as the file alone did before.
bool tunCoreMissing(const QString& path) {
    QProcess probe;
    probe.setProgram(path);
    probe.setArguments({QStringLiteral("probe")});
    probe.setStandardInputFile(QProcess::nullDevice());
    probe.setStandardOutputFile(QProcess::nullDevice());
    probe.setStandardErrorFile(QProcess::nullDevice());
    probe.start();
    if (!probe.waitForStarted(5000))
        return false;
    if (!probe.waitForFinished(5000)) {
        probe.kill();
        probe.waitForFinished(1000);
        return false;
    }
    return probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 3;
}

}  // namespace

SystemWindowsRuntimeHost::SystemWindowsRuntimeHost(Messenger* messenger, QString programDirectory)
    : _messenger(messenger), _programDirectory(std::move(programDirectory)) {
    if (_programDirectory.isEmpty()) {
        // Installed, the program sits in <prefix>/bin and its cores and geodata in the private
        // <prefix>/lib/pyxol (the layout the install rules make); in a build folder they sit
        // beside it.
        const QString own = QCoreApplication::applicationDirPath();
        const QString installed = QDir::cleanPath(own + QStringLiteral("/../lib/pyxol"));
        _programDirectory = QFileInfo(installed).isDir() ? installed : own;
    }
    _workers.setMaxThreadCount(4);
    // Cores and credentials a killed run of this user left behind go before anything starts.
    if (const auto base = RuntimeLeftovers::baseDirectory())
        RuntimeLeftovers::sweep(*base);
}

SystemWindowsRuntimeHost::~SystemWindowsRuntimeHost() {
    _workers.waitForDone();
    removeConfigs();
}

QString SystemWindowsRuntimeHost::corePath(const QString& name) const {
    return _programDirectory + QStringLiteral("/pyxol-") + name;
}

QString SystemWindowsRuntimeHost::guardPath() const {
    const QString name = QStringLiteral("/pyxol-core-guard");
    if (QFileInfo(_programDirectory + name).isExecutable())
        return _programDirectory + name;
    return QCoreApplication::applicationDirPath() + name;
}

QString SystemWindowsRuntimeHost::assetDirectory() const {
    return _programDirectory + QStringLiteral("/assets/dat");
}

void SystemWindowsRuntimeHost::log(const QString& component, const QString& text) const {
    if (_logSink)
        _logSink(component, text);
}

QCoro::Task<bool> SystemWindowsRuntimeHost::filesAvailable(bool tun) {
    QStringList files{corePath(QStringLiteral("xray"))};
    if (tun)
        files << corePath(QStringLiteral("core"));
    files << assetDirectory() + QStringLiteral("/geoip.dat")
          << assetDirectory() + QStringLiteral("/geosite.dat");
    for (const auto& file : files) {
        if (!QFileInfo(file).isFile())
            co_return false;
    }
    if (tun) {
        // The Linux package's TUN core is a launcher over a separately installed core: it is
        // there only when the launcher finds one. Never offer TUN mode on the launcher alone.
        const QString core = corePath(QStringLiteral("core"));
        QFuture<bool> probing =
            QtConcurrent::run(&_workers, [core] { return tunCoreMissing(core); });
        if (co_await probing)
            co_return false;
    }
    co_return true;
}

QCoro::Task<bool> SystemWindowsRuntimeHost::elevated() {
    MethodChannel channel(_messenger, native::channelName);
    const MethodResult result = co_await channel.invoke(native::method::windowsHostStatus);
    // Failures read as the gateway reads a failed channel call.
    if (result.isNotImplemented())
        throw NativeFailure(native::code::nativeAdapterUnavailable);
    if (result.isError())
        throw NativeFailure(native::safeCode(result.code));
    const auto* value = result.value.find(native::key::elevated);
    // The host answers for what it can hand its children (see OwnedProcess::setPassNetAdmin);
    // a TUN core that carries the right itself as a file capability needs nothing from us.
    co_return (value && value->boolean().value_or(false)) ||
        fileGrantsNetAdmin(corePath(QStringLiteral("core")));
}

bool SystemWindowsRuntimeHost::fileGrantsNetAdmin(const QString& program) {
    // struct vfs_cap_data: magic and flags, then permitted/inheritable words (little endian).
    unsigned char raw[24]{};
    const QByteArray path = QFile::encodeName(program);
    const ssize_t size = ::getxattr(path.constData(), "security.capability", raw, sizeof raw);
    if (size < 12)
        return false;
    auto word = [&](int offset) {
        return std::uint32_t(raw[offset]) | std::uint32_t(raw[offset + 1]) << 8 |
               std::uint32_t(raw[offset + 2]) << 16 | std::uint32_t(raw[offset + 3]) << 24;
    };
    constexpr std::uint32_t effectiveFlag = 0x000001;
    constexpr std::uint32_t netAdmin = 1u << 12;
    if ((word(0) & effectiveFlag) == 0 || (word(4) & netAdmin) == 0)
        return false;
    // File capabilities count for nothing on a "nosuid" mount or under no_new_privs.
    struct statvfs mount {};
    if (::statvfs(path.constData(), &mount) != 0 || (mount.f_flag & ST_NOSUID) != 0)
        return false;
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = status.readAll();
    return !text.contains("\nNoNewPrivs:\t1");
}

QCoro::Task<QString> SystemWindowsRuntimeHost::writeConfig(QString name,
                                                           nlohmann::ordered_json config) {
    if (_configDirectory.isEmpty()) {
        // The files hold server credentials: a folder only this user can enter, preferably in
        // the per-user runtime folder, which lives in memory and is wiped at logout.
        const auto base = RuntimeLeftovers::baseDirectory();
        if (!base)
            throw RuntimeHostError("config_write_failed");
        QByteArray pattern = QFile::encodeName(*base + QLatin1Char('/') +
                                               QLatin1String(RuntimeLeftovers::folderPrefix) +
                                               QStringLiteral("XXXXXX"));
        if (!::mkdtemp(pattern.data()))
            throw RuntimeHostError("config_write_failed");
        _configDirectory = QFile::decodeName(pattern);
        if (!RuntimeLeftovers::recordOwner(_configDirectory)) {
            removeConfigs();
            throw RuntimeHostError("config_write_failed");
        }
    }
    auto encoding = encodeConfig(&_workers, std::move(config));
    const std::optional<std::string> encoded = co_await encoding;
    if (!encoded)
        throw FormatError("invalid_xray_config");
    const QString path = _configDirectory + QLatin1Char('/') + name + QStringLiteral(".json");
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw RuntimeHostError("config_write_failed");
    std::size_t written = 0;
    while (written < encoded->size()) {
        const ssize_t n = ::write(fd, encoded->data() + written, encoded->size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    const bool flushed = written == encoded->size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!flushed)
        throw RuntimeHostError("config_write_failed");
    co_return path;
}

void SystemWindowsRuntimeHost::removeConfigs() {
    const QString directory = std::exchange(_configDirectory, QString());
    if (directory.isEmpty())
        return;
    // Stops have ended every guard by now; a core whose guard was killed from outside is
    // still recorded here and goes too.
    RuntimeLeftovers::endRecordedProcesses(directory);
    QDir(directory).removeRecursively();
}

QCoro::Task<std::shared_ptr<OwnedProcess>> SystemWindowsRuntimeHost::launch(QString name,
                                                                            QStringList arguments) {
    const bool xray = name == QStringLiteral("xray");
    const QString component = xray ? QStringLiteral("xray") : QStringLiteral("sing-box");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (xray)
        environment.insert(QStringLiteral("XRAY_LOCATION_ASSET"), assetDirectory());
    LogSink sink = _logSink;
    auto process = std::make_shared<OwnedProcess>([sink, component](const QString& line) {
        if (sink)
            sink(component, line);
    });
    // Only the TUN core needs the right to create its adapter.
    process->setPassNetAdmin(!xray);
    // The core runs under its guard, which ends it when this program ends however it ends.
    QStringList guarded;
    if (!_configDirectory.isEmpty())
        guarded << QStringLiteral("--folder") << _configDirectory;
    guarded << QStringLiteral("--") << corePath(name) << arguments;
    if (!co_await process->start(guardPath(), guarded, environment)) {
        throw RuntimeHostError("core_launch_failed");
    }
    if (!_configDirectory.isEmpty())
        RuntimeLeftovers::recordProcess(_configDirectory, static_cast<pid_t>(process->pid()));
    log(component, QStringLiteral("process started (pid %1)").arg(process->pid()));

    MethodChannel channel(_messenger, native::channelName);
    EncodableMap args{
        {native::key::pid, EncodableValue(static_cast<std::int64_t>(process->pid()))}};
    const MethodResult owned =
        co_await channel.invoke(native::method::windowsOwnProcess, EncodableValue(std::move(args)));
    if (!owned.isSuccess()) {
        // A short run (the validation run) may end before the host looks at it; nothing of it
        // is left to own, and its exit code is the answer.
        if (process->hasExited())
            co_return process;
        // A core the host cannot tie to its own life is never left running.
        process->kill();
        co_await process->waitForExit(std::chrono::seconds(5));
        // It may also have ended on its own just now. The guard reports a core it had to stop as
        // 128 + the signal, and a guard stopped before it set up its handlers ends by the signal
        // itself (-1): both are the stop asked for here, not the run's own answer.
        const int code = process->exitCode().value_or(-1);
        if (code >= 0 && code < 128)
            co_return process;
        throw RuntimeHostError(
            owned.isError() ? owned.code : std::string(native::code::nativeAdapterUnavailable));
    }
    co_return process;
}

QCoro::Task<std::shared_ptr<OwnedProcess>> SystemWindowsRuntimeHost::start(QString name,
                                                                           QString path) {
    const QStringList arguments{QStringLiteral("run"), QStringLiteral("-c"), path};
    co_return co_await launch(name, arguments);
}

QCoro::Task<bool> SystemWindowsRuntimeHost::validate(QString path) {
    const QStringList arguments{QStringLiteral("run"), QStringLiteral("-test"),
                                QStringLiteral("-c"), path};
    auto process = co_await launch(QStringLiteral("xray"), arguments);
    if (!co_await process->waitForExit(std::chrono::seconds(15))) {
        process->kill();
        co_await process->waitForExit(std::chrono::seconds(5));
        throw RuntimeHostError("validation_timeout");
    }
    process->kill();
    co_await process->waitForExit(std::chrono::seconds(5));
    co_return process->exitCode() == 0;
}

QCoro::Task<bool> SystemWindowsRuntimeHost::socksReady(int port) {
    co_return co_await QtConcurrent::run(&_workers, [port] { return socksGreeting(port); });
}

std::optional<TrafficFigures> SystemWindowsRuntimeHost::parseNetDev(const std::string& text,
                                                                    const std::string& name) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const auto first = line.find_first_not_of(' ');
        if (line.compare(first, colon - first, name) != 0 || colon - first != name.size())
            continue;
        // bytes packets errs drop fifo frame compressed multicast | bytes packets ...
        std::istringstream fields(line.substr(colon + 1));
        std::int64_t values[9];
        for (auto& v : values) {
            if (!(fields >> v) || v < 0)
                return std::nullopt;
        }
        return TrafficFigures{values[8], values[0]};
    }
    return std::nullopt;
}

QCoro::Task<std::optional<TrafficFigures>> SystemWindowsRuntimeHost::adapter() {
    // Both questions go to this program's own network namespace: the socket's and /proc/self's.
    Socket control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!control.valid())
        co_return std::nullopt;
    ifreq request{};
    std::strncpy(request.ifr_name, adapterName, IFNAMSIZ - 1);
    if (::ioctl(control.fd(), SIOCGIFFLAGS, &request) != 0 || (request.ifr_flags & IFF_UP) == 0)
        co_return std::nullopt;
    QFile netDev(QStringLiteral("/proc/self/net/dev"));
    if (!netDev.open(QIODevice::ReadOnly))
        co_return std::nullopt;
    co_return parseNetDev(netDev.read(1 << 20).toStdString(), adapterName);
}

QCoro::Task<bool> SystemWindowsRuntimeHost::portsAvailable(std::vector<int> ports,
                                                           std::vector<int> udpPorts) {
    std::vector<Socket> bound;
    for (int port : udpPorts) {
        Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!s.valid())
            throw RuntimeHostError("socket_failed");
        const auto address = loopback(port);
        if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            co_return false;
        bound.push_back(std::move(s));
    }
    for (int port : ports) {
        Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!s.valid())
            throw RuntimeHostError("socket_failed");
        // The core binds with address reuse too: a port whose last connections are still in
        // TIME_WAIT (a reconnect right after a disconnect) is free for it, so it is free here.
        const int on = 1;
        ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const auto address = loopback(port);
        if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(s.fd(), 1) != 0) {
            co_return false;
        }
        bound.push_back(std::move(s));
    }
    co_return true;
}

QCoro::Task<int> SystemWindowsRuntimeHost::unusedPort() {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid())
        throw RuntimeHostError("socket_failed");
    auto address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s.fd(), 1) != 0 ||
        ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw RuntimeHostError("socket_failed");
    }
    co_return ntohs(address.sin_port);
}

QCoro::Task<std::optional<TrafficFigures>> SystemWindowsRuntimeHost::proxyTraffic(
    int metricsPort, std::set<std::string> tags) {
    co_return co_await readMetrics(&_workers, metricsPort, std::move(tags));
}

std::optional<TrafficFigures> SystemWindowsRuntimeHost::parseProxyTraffic(
    const nlohmann::json& value, const std::set<std::string>& tags) {
    if (!value.is_object())
        return std::nullopt;
    const auto stats = value.find("stats");
    if (stats == value.end() || !stats->is_object())
        return std::nullopt;
    const auto inbound = stats->find("inbound");
    if (inbound == stats->end() || !inbound->is_object())
        return std::nullopt;
    TrafficFigures total;
    for (const auto& tag : tags) {
        const auto entry = inbound->find(tag);
        if (entry == inbound->end())
            continue;
        if (!entry->is_object())
            return std::nullopt;
        std::int64_t counters[2] = {0, 0};
        const char* names[2] = {"uplink", "downlink"};
        for (int i = 0; i < 2; ++i) {
            const auto counter = entry->find(names[i]);
            if (counter == entry->end())
                continue;
            if (counter->is_number_unsigned()) {
                const auto v = counter->get<std::uint64_t>();
                if (v > static_cast<std::uint64_t>(INT64_MAX))
                    return std::nullopt;
                counters[i] = static_cast<std::int64_t>(v);
            } else if (counter->is_number_integer() && counter->get<std::int64_t>() >= 0) {
                counters[i] = counter->get<std::int64_t>();
            } else {
                return std::nullopt;
            }
        }
        total.bytesRead += counters[0];
        total.bytesWritten += counters[1];
    }
    return total;
}

}  // namespace pyxol
