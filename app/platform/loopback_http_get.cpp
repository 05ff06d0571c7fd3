/*
 * Performs one blocking GET with a fresh libcurl handle and returns the status with a size-limited
 * body. The write callback and httpGet share a Transfer on the stack: the callback aborts the
 * download when the body is unwanted or too large and records which it was, and httpGet reads
 * those flags to tell a deliberate stop from a failure.
 */
#include "app/platform/loopback_http_get.h"

#include <curl/curl.h>

#include <memory>

namespace pyxol {

namespace {

struct Transfer {
    std::size_t maxBody = 0;
    std::string body;
    bool tooLarge = false;
    bool bodyUnwanted = false;
};

// libcurl treats a return value other than the number of bytes offered as a failure and ends the
// transfer with CURLE_WRITE_ERROR, which is how both limits stop the download.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer->maxBody == 0) {
        // The status line has arrived; stop here rather than download a page nobody reads.
        transfer->bodyUnwanted = true;
        return 0;
    }
    // The limit is inclusive: with maxBody 10 and 8 bytes stored, a chunk of 2 is kept and a chunk
    // of 3 aborts.
    if (transfer->body.size() + bytes > transfer->maxBody) {
        transfer->tooLarge = true;
        return 0;
    }
    transfer->body.append(data, bytes);
    return bytes;
}

}  // namespace

std::optional<HttpGetResult> httpGet(const HttpGetRequest& request) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return std::nullopt;
    Transfer transfer;
    transfer.maxBody = request.maxBody;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty string, unlike an unset option, makes libcurl ignore the proxy environment
    // variables.
    curl_easy_setopt(h, CURLOPT_PROXY, request.proxy.c_str());
    // Setting this in both cases overrides the no_proxy environment variable, so it can't make a
    // requested proxy be skipped.
    curl_easy_setopt(h, CURLOPT_NOPROXY, request.proxy.empty() ? "*" : "");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout.count()));
    // Keeps libcurl from using signals for its timeouts, which is needed when transfers run on
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // A write error caused by the unwanted body counts as success, because the status is already
    // known.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.bodyUnwanted)) {
        return std::nullopt;
    }
    if (transfer.tooLarge)
        return std::nullopt;
    return HttpGetResult{status, std::move(transfer.body)};
}

}  // namespace pyxol
