#pragma once

#include <QString>
#include <QThreadPool>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "app/base/log_sink.h"
#include "app/platform/owned_process.h"
#include "engine/method_channel.h"

namespace pyxol {

// A host operation that failed; `code` is the host's code or a short description. The runtime
// turns it into one of its own codes.
class RuntimeHostError : public std::runtime_error {
public:
    explicit RuntimeHostError(const std::string& code) : std::runtime_error(code), _code(code) {}
    const std::string& code() const { return _code; }

private:
    std::string _code;
};

// Byte counters of the tunnel: "tunBytesRead" / "tunBytesWritten".
struct TrafficFigures {
    std::int64_t bytesRead = 0;
    std::int64_t bytesWritten = 0;
    bool operator==(const TrafficFigures&) const = default;
};

// Everything the in-app runtime needs from the operating system: the core programs and their
// data files, the configuration files, owned core processes whose output goes to the runtime
// log, readiness tests, local ports, traffic counters. The runtime itself stays pure state.
// Operations are virtual so that tests can inject faults.
class SystemWindowsRuntimeHost {
public:
    static constexpr char adapterName[] = "pyxol";

    // `programDirectory` is where "pyxol-xray", "pyxol-core" and "assets/dat" are looked up;
    // empty means the directory of the running program.
    explicit SystemWindowsRuntimeHost(Messenger* messenger, QString programDirectory = {});
    virtual ~SystemWindowsRuntimeHost();

    void setLogSink(LogSink sink) { _logSink = std::move(sink); }

    QString programDirectory() const { return _programDirectory; }
    // "xray" -> "pyxol-xray", "core" -> "pyxol-core".
    QString corePath(const QString& name) const;
    QString assetDirectory() const;
    // The guard every core runs under: beside the cores, else beside this program.
    QString guardPath() const;
    // The directory of the current configuration files; empty when there is none.
    QString configDirectory() const { return _configDirectory; }

    virtual QCoro::Task<bool> filesAvailable(bool tun = true);
    // Whether the host runs with the rights TUN mode needs (the host's "windowsHostStatus");
    // NativeFailure with the host's (safe) code when it cannot tell.
    virtual QCoro::Task<bool> elevated();
    // Writes `config` as <name>.json into this connect's private directory; returns the path.
    virtual QCoro::Task<QString> writeConfig(QString name, nlohmann::ordered_json config);
    virtual void removeConfigs();
    // Whether the Xray core accepts the configuration file (its own test run).
    virtual QCoro::Task<bool> validate(QString path);
    // Starts a core ("xray" or "core") with the configuration file, owned by the host program.
    virtual QCoro::Task<std::shared_ptr<OwnedProcess>> start(QString name, QString path);
    virtual QCoro::Task<bool> socksReady(int port);
    virtual QCoro::Task<std::optional<TrafficFigures>> adapter();
    // Whether every TCP port of `ports` and every UDP port of `udpPorts` can be bound on the
    // IPv4 loopback address (the SOCKS5 inbound relays UDP on its own port).
    virtual QCoro::Task<bool> portsAvailable(std::vector<int> ports,
                                             std::vector<int> udpPorts = {});
    virtual QCoro::Task<int> unusedPort();
    virtual QCoro::Task<std::optional<TrafficFigures>> proxyTraffic(int metricsPort,
                                                                    std::set<std::string> tags);
    static std::optional<TrafficFigures> parseProxyTraffic(const nlohmann::json& value,
                                                           const std::set<std::string>& tags);

    // The figures of adapter `name` in a /proc/net/dev text. The core reads what the user's
    // applications send from the adapter (the kernel's transmit counter) and writes what they
    // receive (the receive counter): "tunBytesRead" is the uplink, as in proxy mode.
    // Whether executing `program` gives it CAP_NET_ADMIN by a file capability ("+ep"), here and
    // now (not on a "nosuid" mount, not under no_new_privs).
    static bool fileGrantsNetAdmin(const QString& program);

    static std::optional<TrafficFigures> parseNetDev(const std::string& text,
                                                     const std::string& name);

protected:
    void log(const QString& component, const QString& text) const;
    QCoro::Task<std::shared_ptr<OwnedProcess>> launch(QString name, QStringList arguments);

private:
    Messenger* _messenger;
    QString _programDirectory;
    QString _configDirectory;
    LogSink _logSink;
    QThreadPool _workers;
};

}  // namespace pyxol
