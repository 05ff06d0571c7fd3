#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pyxol {

// A failed download with one of the fetcher's stable codes ("deadline", "response_limit", ...).
class DownloadFailure : public std::exception {
public:
    explicit DownloadFailure(std::string code);

    const std::string& code() const { return _code; }
    // "DownloadFailure(" + code + ")"
    const char* what() const noexcept override { return _text.c_str(); }

private:
    std::string _code;
    std::string _text;
};

// A download answered with a status other than success. Code "http_failure".
class HttpDownloadFailure : public DownloadFailure {
public:
    HttpDownloadFailure(int status, std::optional<std::string> requestId,
                        std::optional<std::chrono::seconds> retryAfter);

    int status() const { return _status; }
    const std::optional<std::string>& requestId() const { return _requestId; }
    const std::optional<std::chrono::seconds>& retryAfter() const { return _retryAfter; }

private:
    int _status;
    std::optional<std::string> _requestId;
    std::optional<std::chrono::seconds> _retryAfter;
};

// A caller's way to stop a running request. Copies share one state, so the caller can keep one
// copy and hand another to the fetcher. Single use: once cancelled it stays cancelled.
// cancel() may be called from any thread; the hook (installed by the running request) force-
// closes the connection at once.
class FetchCancellation {
public:
    FetchCancellation();

    void cancel();
    bool isCancelled() const;

    // Installs the hook run by cancel(); runs it at once when already cancelled. One hook at a
    // time; clearHook() waits for a hook that is running right now.
    void setHook(std::function<void()> hook);
    void clearHook();

private:
    struct State {
        std::atomic<bool> cancelled{false};
        std::mutex mutex;
        std::function<void()> hook;
    };
    std::shared_ptr<State> _state;
};

}  // namespace pyxol
