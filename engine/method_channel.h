#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <qcoro/qcorotask.h>

#include "engine/encodable_value.h"

namespace pyxol {

// The outcome of one method call.
struct MethodResult {
    enum class Kind { success, error, notImplemented };
    Kind kind = Kind::notImplemented;
    EncodableValue value;  // success value, or error details
    std::string code;      // error code
    std::string message;   // error message

    static MethodResult success(EncodableValue v = {}) {
        return {Kind::success, std::move(v), {}, {}};
    }
    static MethodResult error(std::string code, std::string message = {},
                              EncodableValue details = {}) {
        return {Kind::error, std::move(details), std::move(code), std::move(message)};
    }
    static MethodResult notImplemented() { return {}; }

    bool isSuccess() const { return kind == Kind::success; }
    bool isError() const { return kind == Kind::error; }
    bool isNotImplemented() const { return kind == Kind::notImplemented; }
};

struct MethodCall {
    std::string method;
    EncodableValue arguments;
};

class Messenger;

// One-shot reply handle given to a handler. It may be answered from any thread, at most once;
// the answer is delivered to the caller on the messenger's (UI) thread. A reply dropped without
// an answer reads as "not implemented" so that no caller waits forever.
class MethodReply {
public:
    MethodReply(const MethodReply&) = delete;
    MethodReply& operator=(const MethodReply&) = delete;
    ~MethodReply();

    void success(EncodableValue value = {});
    void error(std::string code, std::string message = {}, EncodableValue details = {});
    void notImplemented();
    void reply(MethodResult result);

private:
    friend class Messenger;
    explicit MethodReply(std::function<void(MethodResult)> deliver);
    std::function<void(MethodResult)> _deliver;
    std::once_flag _once;
    bool _answered = false;
};

using MethodHandler = std::function<void(const MethodCall&, std::shared_ptr<MethodReply>)>;

// The two ends of a channel. Calls go to the host's handler unless they are sent to the
// application: a channel used both ways ("pyxol/tray") has one handler at each end.
enum class ChannelEnd { host, application };

// Routes method calls by channel name between the host and the application, both of which live
// in this process. Owned by the host; lives on the UI thread.
class Messenger : public QObject {
    Q_OBJECT
public:
    explicit Messenger(QObject* parent = nullptr);
    ~Messenger() override;

    void setHandler(const std::string& channel, MethodHandler handler,
                    ChannelEnd at = ChannelEnd::host);
    void removeHandler(const std::string& channel, ChannelEnd at = ChannelEnd::host);
    bool hasHandler(const std::string& channel, ChannelEnd at = ChannelEnd::host) const;

    // Sends a call to the handler at `to`; `onResult` always runs later on this object's thread,
    // never inline.
    void send(const std::string& channel, MethodCall call,
              std::function<void(MethodResult)> onResult, ChannelEnd to = ChannelEnd::host);

private:
    void deliver(std::function<void(MethodResult)> onResult, MethodResult result);
    std::map<std::pair<ChannelEnd, std::string>, MethodHandler> _handlers;
};

// A named channel over a messenger: invoke methods and handle calls coming the other way.
class MethodChannel {
public:
    MethodChannel(Messenger* messenger, std::string name);

    const std::string& name() const { return _name; }

    void invokeMethod(const std::string& method, EncodableValue arguments,
                      std::function<void(MethodResult)> onResult);
    QCoro::Task<MethodResult> invoke(std::string method, EncodableValue arguments = {});

    void setMethodCallHandler(MethodHandler handler);
    void removeMethodCallHandler();

    // The other direction: the host calls the application, whose handler is installed with
    // setApplicationHandler.
    void invokeApplicationMethod(const std::string& method, EncodableValue arguments,
                                 std::function<void(MethodResult)> onResult);
    void setApplicationHandler(MethodHandler handler);
    void removeApplicationHandler();

private:
    QPointer<Messenger> _messenger;
    std::string _name;
};

}  // namespace pyxol
