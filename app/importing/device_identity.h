#pragma once

#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace pyxol {

class Messenger;

// Ends a wait for the hardware id at once (a cancelled request must not sit out the host's
// timeout). abort() may be called from any thread, before or during the wait.
class HwidWaitAbort {
public:
    void abort();
    bool aborted() const;

private:
    friend class DeviceIdentity;
    void setWake(std::function<void()> wake);

    mutable std::mutex _mutex;
    bool _aborted = false;
    std::function<void()> _wake;
};

// The hardware id sent with subscription requests: a SHA-256 derived from the machine identity
// that the host reports over "pyxol/native" ("deviceIdentity"). The machine identity itself never
// leaves the device. The first id is kept for the life of this object; a failed attempt is not,
// so the next request asks the host again.
class DeviceIdentity {
public:
    explicit DeviceIdentity(Messenger* messenger = nullptr,
                            std::chrono::milliseconds timeout = std::chrono::seconds(3));

    // The process-wide identity used by fetchers made without one. Start-up attaches the
    // messenger the host handed over.
    static DeviceIdentity& shared();
    void attach(Messenger* messenger);

    // 64 lowercase hexadecimal digits, or none when the host gives no usable identity in time.
    // `limit` shortens the wait below the identity's own timeout (a request's remaining time).
    // `abort` ends the wait early with none.
    QCoro::Task<std::optional<std::string>> hwid(
        std::optional<std::chrono::milliseconds> limit = std::nullopt,
        std::shared_ptr<HwidWaitAbort> abort = nullptr);

    // The derivation itself: none for a blank answer or one over 1,024 characters.
    static std::optional<std::string> derive(const std::string& machineIdentity);

private:
    QPointer<Messenger> _messenger;
    std::chrono::milliseconds _timeout;
    std::optional<std::string> _cached;
};

}  // namespace pyxol
