#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/importing/address_policy.h"

typedef void CURLM;

namespace pyxol {

// One HTTP exchange as the fetcher's worker runs it: every hop validated, resolved, checked
// against the address policy and connected pinned to the checked address, with all limits
// enforced while the body streams in. Blocking; runs on a worker thread, never the UI thread.
struct ExchangeRequest {
    std::string url;
    bool binary = false;
    std::optional<std::string> postBody;
    std::string userAgent;
    std::optional<std::string> hwid;
    std::chrono::steady_clock::time_point deadline;
    std::size_t maxResponseBytes = 0;
    std::size_t maxDecodedBytes = 0;
    int maxRedirects = 0;
    bool allowCrossOriginAssetRedirects = false;
    std::shared_ptr<const AddressPolicy> policy;  // never null

    // Streaming downloads (both run on the worker): `onHead` sees the final success head and
    // may refuse it with a failure code; `sink` receives the decoded body instead of the
    // outcome and may stop it with a failure code. `stallTimeout`: no byte for that long fails
    // with "stalled".
    std::function<std::optional<std::string>(
        const std::vector<std::pair<std::string, std::string>>& headers)>
        onHead;
    std::function<std::optional<std::string>(const char* data, std::size_t size)> sink;
    std::optional<std::chrono::milliseconds> stallTimeout;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;  // names in lower case

struct ExchangeOutcome {
    // Set on failure: a download failure code; "http_failure" comes with the fields below.
    std::optional<std::string> failure;
    int status = 0;
    std::optional<std::string> requestId;
    std::optional<long long> retryAfterSeconds;

    std::string body;                     // decoded body (success only)
    std::optional<std::string> mimeType;  // "type/subtype" in lower case, when announced
    HeaderList headers;                   // the final response's headers
};

// Shared between the worker running the exchange and the thread that may cancel it.
class ExchangeControl {
public:
    void cancel();
    bool cancelled() const;

    // The worker's multi handle, so that cancel() can wake its poll at once.
    void attach(CURLM* multi);
    void detach();

    // Waits (on the worker) until `ready()` holds, the time runs out or the request is cancelled.
    template <typename Ready>
    void waitFor(std::chrono::steady_clock::time_point until, Ready ready) {
        std::unique_lock lock(_mutex);
        _wake.wait_until(lock, until, [&] { return _cancelled || ready(); });
    }
    void notify();

    // Sockets the exchange holds open right now (for the proof that cancel closes them).
    int openSockets() const;
    void socketOpened();
    void socketClosed();

private:
    mutable std::mutex _mutex;
    std::condition_variable _wake;
    bool _cancelled = false;
    CURLM* _multi = nullptr;
    int _sockets = 0;
};

ExchangeOutcome runExchange(const ExchangeRequest& request,
                            const std::shared_ptr<ExchangeControl>& control);

}  // namespace pyxol
