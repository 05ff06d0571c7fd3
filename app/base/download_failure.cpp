/*
 * Builds the download exceptions, whose what() text is prepared at construction, and a
 * cancellation state that copies share.
 */
#include "app/base/download_failure.h"

namespace pyxol {

DownloadFailure::DownloadFailure(std::string code)
    : _code(std::move(code)), _text("DownloadFailure(" + _code + ")") {}

HttpDownloadFailure::HttpDownloadFailure(int status, std::optional<std::string> requestId,
                                         std::optional<std::chrono::seconds> retryAfter)
    : DownloadFailure("http_failure"),
      _status(status),
      _requestId(std::move(requestId)),
      _retryAfter(retryAfter) {}

FetchCancellation::FetchCancellation() : _state(std::make_shared<State>()) {}

void FetchCancellation::cancel() {
    _state->cancelled.store(true);
    // The flag is set before taking the lock and setHook() checks it after storing, so neither
    // order misses the hook; it may run twice. It runs under the mutex, so it must not call
    // setHook() or clearHook().
    std::lock_guard lock(_state->mutex);
    if (_state->hook)
        _state->hook();
}

bool FetchCancellation::isCancelled() const {
    return _state->cancelled.load();
}

void FetchCancellation::setHook(std::function<void()> hook) {
    std::lock_guard lock(_state->mutex);
    _state->hook = std::move(hook);
    if (_state->cancelled.load() && _state->hook)
        _state->hook();
}

void FetchCancellation::clearHook() {
    std::lock_guard lock(_state->mutex);
    _state->hook = nullptr;
}

}  // namespace pyxol
