#include "app/importing/device_identity.h"

#include <QObject>
#include <QString>

#include <memory>

#include <openssl/evp.h>
#include <qcoro/qcorosignal.h>

#include "app/base/app_identity.h"
#include "engine/method_channel.h"

namespace pyxol {

namespace {

// Fixed for all time: changing it changes every device's hardware id at the providers.
constexpr char kDerivationLabel[] = "pyxol.hwid.v1:";
static_assert(sizeof(kDerivationLabel) - 1 == 14);

std::string sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0f]);
    }
    return out;
}

class Answer : public QObject {
    Q_OBJECT
public:
    std::optional<MethodResult> result;
Q_SIGNALS:
    void arrived();
};

}  // namespace

void HwidWaitAbort::abort() {
    std::lock_guard lock(_mutex);
    _aborted = true;
    if (_wake)
        _wake();
}

bool HwidWaitAbort::aborted() const {
    std::lock_guard lock(_mutex);
    return _aborted;
}

void HwidWaitAbort::setWake(std::function<void()> wake) {
    std::lock_guard lock(_mutex);
    _wake = std::move(wake);
    // An abort that came in just before the wake was set must still end the wait.
    if (_aborted && _wake)
        _wake();
}

DeviceIdentity::DeviceIdentity(Messenger* messenger, std::chrono::milliseconds timeout)
    : _messenger(messenger), _timeout(timeout) {}

DeviceIdentity& DeviceIdentity::shared() {
    static DeviceIdentity identity;
    return identity;
}

void DeviceIdentity::attach(Messenger* messenger) {
    _messenger = messenger;
}

std::optional<std::string> DeviceIdentity::derive(const std::string& machineIdentity) {
    const QString text = QString::fromUtf8(machineIdentity);
    if (text.size() > 1024)
        return std::nullopt;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    const std::string material =
        std::string(kDerivationLabel) + platformWord().toStdString() + ":" + trimmed.toStdString();
    return sha256Hex(material);
}

QCoro::Task<std::optional<std::string>> DeviceIdentity::hwid(
    std::optional<std::chrono::milliseconds> limit, std::shared_ptr<HwidWaitAbort> abort) {
    if (_cached) {
        std::optional<std::string> cached = _cached;
        co_return cached;
    }
    if (!_messenger)
        co_return std::nullopt;
    MethodChannel channel(_messenger, "pyxol/native");
    // The answer is always delivered later on this thread, so connecting after sending is safe;
    // a late answer after the timeout lands in the shared object and is dropped.
    auto answer = std::make_shared<Answer>();
    channel.invokeMethod("deviceIdentity", EncodableValue(), [answer](MethodResult result) {
        answer->result = std::move(result);
        Q_EMIT answer->arrived();
    });
    if (!answer->result && !(abort && abort->aborted())) {
        if (abort) {
            // Posted to this thread; the wake is removed (under the abort's lock) before the
            // answer object can go away, and a queued call to a deleted object is dropped.
            Answer* target = answer.get();
            abort->setWake([target] {
                QMetaObject::invokeMethod(
                    target, [target] { Q_EMIT target->arrived(); }, Qt::QueuedConnection);
            });
        }
        const auto wait = limit ? std::min(*limit, _timeout) : _timeout;
        co_await qCoro(answer.get(), &Answer::arrived, wait);
        if (abort)
            abort->setWake(nullptr);
        if (abort && abort->aborted())
            co_return std::nullopt;
    }
    if (!answer->result || !answer->result->isSuccess())
        co_return std::nullopt;
    const std::string* text = answer->result->value.string();
    if (!text)
        co_return std::nullopt;
    std::optional<std::string> id = derive(*text);
    if (id) {
        // Two requests may have asked at once; the first answer stays the process's id.
        if (!_cached)
            _cached = id;
        id = _cached;
    }
    co_return id;
}

}  // namespace pyxol

#include "device_identity.moc"
