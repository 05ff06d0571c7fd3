#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace pyxol {

// One blocking HTTP GET for the runtime's small probes (the core's metrics listener, the
// reachability check): no redirects followed, no proxy from the environment, hard time limits.
// Runs on a worker thread.
struct HttpGetRequest {
    std::string url;
    // "" for a direct connection, otherwise "http://127.0.0.1:<port>".
    std::string proxy;
    std::chrono::milliseconds connectTimeout{1000};
    std::chrono::milliseconds totalTimeout{2000};
    // Read the body up to this many bytes; 0 reads none (the status is all that is wanted).
    std::size_t maxBody = 0;
};

struct HttpGetResult {
    long status = 0;
    std::string body;
};

// None on any transport error, on the time limit, and when the body would exceed `maxBody`.
std::optional<HttpGetResult> httpGet(const HttpGetRequest& request);

}  // namespace pyxol
