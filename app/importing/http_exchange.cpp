/*
 * Performs one HTTPS request with libcurl and follows redirects by hand. runExchange loops over
 * hops: it parses the URL, resolves the host, checks the addresses against the policy and calls
 * transfer, which drives a multi handle until the hop ends or is stopped. A Hop carries the state
 * between transfer and the callbacks: onHeader collects the head for headReady to judge, and
 * onBody counts raw bytes and passes them, through GzipStream if compressed, to appendDecoded. A
 * callback that stops the transfer leaves its reason in the Hop, which runExchange reads before
 * the libcurl result. ExchangeControl lets another thread end the waits.
 */
#include "app/importing/http_exchange.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

#include "app/base/https_url.h"
#include "app/base/utf8.h"

namespace pyxol {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// ExchangeControl

void ExchangeControl::cancel() {
    // The wakeup below runs under the mutex, so detach() cannot return and let the worker free the
    // multi handle while it is in use here. The flag is set before both wakes and is not reset, so
    // whoever wakes sees it.
    std::lock_guard lock(_mutex);
    _cancelled = true;
    // Wakes a poll in progress; the worker then drops the handle, which closes the socket.
    if (_multi)
        curl_multi_wakeup(_multi);
    _wake.notify_all();
}

bool ExchangeControl::cancelled() const {
    std::lock_guard lock(_mutex);
    return _cancelled;
}

// A cancel() that comes before this call finds no handle to wake, but it is not lost: transfer
// attaches first and then tests cancelled() at the top of its loop.
void ExchangeControl::attach(CURLM* multi) {
    std::lock_guard lock(_mutex);
    _multi = multi;
}

// Must run before the multi handle is cleaned up. From then on cancel() only sets the flag and
// notifies waitFor().
void ExchangeControl::detach() {
    std::lock_guard lock(_mutex);
    _multi = nullptr;
}

// Takes the mutex although it changes nothing: waitFor tests its condition with the mutex held, so
// a notification cannot slip in between a failed test and the start of the sleep.
void ExchangeControl::notify() {
    std::lock_guard lock(_mutex);
    _wake.notify_all();
}

int ExchangeControl::openSockets() const {
    std::lock_guard lock(_mutex);
    return _sockets;
}

void ExchangeControl::socketOpened() {
    std::lock_guard lock(_mutex);
    ++_sockets;
}

void ExchangeControl::socketClosed() {
    std::lock_guard lock(_mutex);
    --_sockets;
}

// ---------------------------------------------------------------------------------------------
// Helpers

namespace {

std::string trim(const std::string& s) {
    auto begin = s.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return {};
    auto end = s.find_last_not_of(" \t\r\n");
    return s.substr(begin, end - begin + 1);
}

std::string lower(std::string s) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 0x7f may have.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Every value of one header (names are stored in lower case).
std::vector<std::string> values(const HeaderList& headers, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [key, value] : headers) {
        if (key == name)
            out.push_back(value);
    }
    return out;
}

// A header that is absent and one that is repeated both give none, so a caller does not have to
// choose between contradicting values.
std::optional<std::string> single(const HeaderList& headers, const std::string& name) {
    auto all = values(headers, name);
    if (all.size() != 1)
        return std::nullopt;
    return all.front();
}

// Other 3xx codes, such as 300 or 304, do not count as redirects; headReady treats them as refused
// and they end as "http_failure".
bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Streams gzip (possibly several members) into decoded chunks.
class GzipStream {
public:
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer, not a bare zlib
    // stream. If the setup fails, _ok stays false and both feed() and finish() report failure.
    GzipStream() { _ok = inflateInit2(&_z, 16 + MAX_WBITS) == Z_OK; }
    ~GzipStream() { inflateEnd(&_z); }
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    // Feeds compressed bytes; `sink` receives decoded chunks and returns false to stop.
    // Returns false on corrupt data or when the sink stopped.
    template <typename Sink>
    bool feed(const char* data, std::size_t size, Sink&& sink) {
        if (!_ok)
            return false;
        _z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        _z.avail_in = static_cast<uInt>(size);
        // Each turn decodes at most one buffer of output and gives it to the sink at once. A small
        // input that expands enormously therefore meets the sink's limit after at most 64 KiB
        // more, not after the whole expansion is in memory.
        while (_z.avail_in > 0) {
            if (_ended) {
                // Another gzip member follows the previous one.
                if (inflateReset(&_z) != Z_OK)
                    return false;
                _ended = false;
            }
            _z.next_out = reinterpret_cast<Bytef*>(_buffer.data());
            _z.avail_out = static_cast<uInt>(_buffer.size());
            int rc = inflate(&_z, Z_NO_FLUSH);
            std::size_t produced = _buffer.size() - _z.avail_out;
            if (produced > 0 && !sink(_buffer.data(), produced))
                return false;
            if (rc == Z_STREAM_END) {
                _ended = true;
                continue;
            }
            // zlib could make no progress without more input or output space. That is not
            // corruption, so the bytes seen so far are kept in its state and the next feed()
            // continues from there.
            if (rc == Z_BUF_ERROR && produced == 0)
                break;
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                return false;
        }
        return true;
    }

    // Also drains output still held back when the input ran out.
    template <typename Sink>
    bool finish(Sink&& sink) {
        if (!_ok)
            return false;
        // An ended stream skips the loop. Otherwise zlib is asked, without new input, for what it
        // still holds, one buffer at a time, until the end marker comes or a turn yields nothing.
        // A stream that was never fed also fails here, which is why runExchange does not call this
        // for an empty body.
        while (!_ended) {
            _z.next_in = nullptr;
            _z.avail_in = 0;
            _z.next_out = reinterpret_cast<Bytef*>(_buffer.data());
            _z.avail_out = static_cast<uInt>(_buffer.size());
            int rc = inflate(&_z, Z_FINISH);
            std::size_t produced = _buffer.size() - _z.avail_out;
            if (produced > 0 && !sink(_buffer.data(), produced))
                return false;
            if (rc == Z_STREAM_END) {
                _ended = true;
                break;
            }
            if (produced == 0)
                return false;  // truncated stream
        }
        return true;
    }

private:
    z_stream _z{};
    bool _ok = false;
    bool _ended = false;
    // Part of the object and reused for each chunk, so a sink must use or copy the bytes before it
    // returns. Its size is also a reason to keep a GzipStream on the heap, as Hop does.
    std::array<char, 64 * 1024> _buffer{};
};

// One resolved address in two forms: the binary form is compared when a socket is opened, and the
// text goes to the address policy and into libcurl's connect-to entry. The port is kept apart, in
// Hop::pinnedPort.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    std::string text;
};

// The length must not exceed sockaddr_storage, which holds for the IPv4 and IPv6 entries lookUp
// passes in. Another family would leave the text empty.
Address makeAddress(const sockaddr* sa, socklen_t length) {
    Address a;
    std::memcpy(&a.storage, sa, length);
    a.length = length;
    char buffer[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buffer,
                  sizeof buffer);
    } else if (sa->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buffer,
                  sizeof buffer);
    }
    a.text = buffer;
    return a;
}

// Result of one lookup, shared by the exchange and the thread that resolves. The other fields are
// meaningful only once done is true, and the mutex guards them all.
struct Resolution {
    std::mutex mutex;
    bool done = false;
    bool failed = false;
    // The resolver answered that the name has no address at all (as opposed to not answering).
    bool noSuchName = false;
    std::vector<Address> addresses;
};

void lookUp(const std::string& host, Resolution& into) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for one socket type keeps getaddrinfo from listing the same address once for each
    // type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::vector<Address> found;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    const bool failed = rc != 0;
    if (!failed) {
        for (auto* p = list; p; p = p->ai_next) {
            if (p->ai_family == AF_INET || p->ai_family == AF_INET6) {
                found.push_back(makeAddress(p->ai_addr, p->ai_addrlen));
            }
        }
        freeaddrinfo(list);
    }
    // The lock is taken only after the slow lookup, so the waiting side can test done meanwhile.
    // All results are published together under it, so a reader that sees done also sees the
    // addresses.
    std::lock_guard lock(into.mutex);
    into.addresses = std::move(found);
    into.failed = failed;
    into.noSuchName = rc == EAI_NONAME || rc == EAI_NODATA;
    into.done = true;
}

// Every address of the host, all families. The system resolver cannot be interrupted, so a name
// is looked up on a thread of its own that the exchange abandons when time runs out or the
// caller cancels. Literal addresses need no thread.
std::optional<std::vector<Address>> resolveAll(const std::string& host, Clock::time_point deadline,
                                               const AddressPolicy& policy,
                                               const std::shared_ptr<ExchangeControl>& control,
                                               std::string& failure) {
    auto result = std::make_shared<Resolution>();
    unsigned char probe[16];
    // Addresses the policy already knows for this host replace the lookup. They pass through
    // lookUp only to be converted, and an entry that does not convert adds nothing. If none is
    // left, the host is treated like a name that does not exist.
    if (auto known = policy.knownAddresses.find(host); known != policy.knownAddresses.end()) {
        for (const auto& literal : known->second) {
            Resolution one;
            lookUp(literal, one);
            result->addresses.insert(result->addresses.end(), one.addresses.begin(),
                                     one.addresses.end());
        }
        result->noSuchName = result->addresses.empty();
        result->done = true;
    } else if (inet_pton(AF_INET, host.c_str(), probe) == 1 ||
               inet_pton(AF_INET6, host.c_str(), probe) == 1) {
        lookUp(host, *result);
    } else {
        // The thread holds its own copy of the host and shared ownership of the result and the
        // control, so it can finish after resolveAll has returned. lookUp releases the result's
        // mutex before notify() takes the control's. The waiting side nests them the other way
        // round, so holding both here could deadlock.
        std::thread([host, result, control] {
            lookUp(host, *result);
            control->notify();
        }).detach();
        control->waitFor(deadline, [&] {
            std::lock_guard lock(result->mutex);
            return result->done;
        });
    }
    std::lock_guard lock(result->mutex);
    // Neither a finished lookup nor a cancel has to win this race: a result that is ready is used
    // even if a cancel arrived as well, and runExchange tests for cancellation again right after
    // the address check.
    if (!result->done) {
        failure = control->cancelled() ? "cancelled" : "deadline";
        return std::nullopt;
    }
    if (result->failed && !result->noSuchName) {
        // No answer from the resolver (offline, unreachable server): a network problem, not a
        // verdict about the host.
        failure = "network_failure";
        return std::nullopt;
    }
    if (result->addresses.empty()) {
        // A name that exists nowhere has no public address.
        failure = "non_public_address";
        return std::nullopt;
    }
    return result->addresses;
}

// State of one hop, shared with libcurl's callbacks.
struct Hop {
    // The pointer and the callbacks' view of this object are borrowed: the request and the Hop
    // must both outlive transfer(), whose cleanup still calls onCloseSocket.
    const ExchangeRequest* request = nullptr;
    CURL* easy = nullptr;
    std::shared_ptr<ExchangeControl> control;
    Address pinned;
    int pinnedPort = 443;

    HeaderList headers;
    long status = 0;
    bool headComplete = false;
    bool redirect = false;
    // A status other than success: its body is never read, so nothing of it is decoded.
    bool refused = false;
    // The first reason found by a callback or by the loop in transfer. It outranks the libcurl
    // result, which for a stopped transfer is just a write error.
    std::optional<std::string> failure;
    bool unexpectedConnection = false;

    std::unique_ptr<GzipStream> gzip;
    std::size_t rawBytes = 0;
    std::size_t decodedBytes = 0;
    std::string body;
    // Starts at construction, so the stall timeout also covers connecting and the TLS handshake,
    // before any byte of the response has come.
    Clock::time_point lastData = Clock::now();
};

bool appendDecoded(Hop& hop, const char* data, std::size_t size) {
    // Written as a subtraction that cannot wrap, instead of a sum that could. With a limit of 100
    // and 90 bytes decoded, 10 are left: a chunk of 10 passes and one of 11 fails. Uncompressed
    // bodies come through here too, so this limit holds for them as well.
    if (size >
        hop.request->maxDecodedBytes - std::min(hop.decodedBytes, hop.request->maxDecodedBytes)) {
        hop.failure = "decoded_limit";
        return false;
    }
    hop.decodedBytes += size;
    if (hop.request->sink) {
        if (auto refused = hop.request->sink(data, size)) {
            hop.failure = std::move(refused);
            return false;
        }
        return true;
    }
    hop.body.append(data, size);
    return true;
}

// Called when the final response head is complete: the checks that need no body.
bool headReady(Hop& hop) {
    if (isRedirect(hop.status)) {
        // The body of a redirect is never read; stopping here also frees the connection.
        hop.redirect = true;
        return false;
    }
    // Only 200 is a success, and also 201 when the request was a POST. Other 2xx codes, such as
    // 204 or 206, are refused like an error status.
    const bool success = hop.status == 200 || (hop.request->postBody && hop.status == 201);
    if (!success) {
        // The status alone answers: what the body announces (size, encoding) is irrelevant.
        hop.refused = true;
        return false;
    }
    // A streaming caller judges the head first: an announced length it did not expect is its
    // own refusal, not a limit.
    if (hop.request->onHead) {
        if (auto refused = hop.request->onHead(hop.headers)) {
            hop.failure = std::move(refused);
            return false;
        }
    }
    // Refuses early what is announced as too large. With a limit of 1000 (four digits), "0500"
    // becomes "500" and passes, "5000" has equal length and is compared as a number, and a
    // 30-digit value fails on length alone without being converted. A value that is not a number
    // is skipped; onBody still counts the bytes that really arrive.
    for (const auto& length : values(hop.headers, "content-length")) {
        const std::string digits = trim(length);
        bool numeric = !digits.empty() && std::all_of(digits.begin(), digits.end(), ::isdigit);
        if (!numeric)
            continue;
        // Compare as text length first so that absurdly long numbers cannot overflow.
        std::size_t limitDigits = std::to_string(hop.request->maxResponseBytes).size();
        auto significant = digits.find_first_not_of('0');
        std::string value = significant == std::string::npos ? "0" : digits.substr(significant);
        if (value.size() > limitDigits ||
            (value.size() == limitDigits && std::stoull(value) > hop.request->maxResponseBytes)) {
            hop.failure = "response_limit";
            return false;
        }
        // The announced length only sizes the buffer, capped by the decoded limit. With a sink
        // nothing is collected in the body, so nothing is reserved.
        if (!hop.request->sink) {
            hop.body.reserve(
                std::min<std::size_t>(std::stoull(value), hop.request->maxDecodedBytes));
        }
    }
    auto encodings = values(hop.headers, "content-encoding");
    if (encodings.size() > 1) {
        hop.failure = "unsupported_encoding";
        return false;
    }
    // An empty value and "identity" mean a plain body. A list such as "gzip, br" matches neither
    // name and is refused, since only a single gzip layer can be undone here.
    if (!encodings.empty()) {
        const std::string encoding = lower(trim(encodings.front()));
        if (encoding == "gzip") {
            hop.gzip = std::make_unique<GzipStream>();
        } else if (!encoding.empty() && encoding != "identity") {
            hop.failure = "unsupported_encoding";
            return false;
        }
    }
    return true;
}

// libcurl calls this once for each header line, with the line ending included and no terminating
// zero. Returning anything but the full size makes it abort the transfer, which is how a redirect
// or a refusal skips the body.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    const size_t total = size * count;
    hop.lastData = Clock::now();
    // After the final head only chunked trailers arrive: they are not the response's headers.
    if (hop.headComplete)
        return total;
    std::string line(data, total);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response head (after an interim 1xx one) starts from scratch.
        hop.headers.clear();
        return total;
    }
    // The blank line ends a head. For an interim status such as 103 the collected headers are
    // dropped and the next head is awaited; from 200 upwards the head is final and headReady
    // decides whether the body is wanted.
    if (line.empty()) {
        long status = 0;
        curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200) {
            hop.headers.clear();
            return total;
        }
        hop.status = status;
        hop.headComplete = true;
        return headReady(hop) ? total : 0;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0)
        return total;
    hop.headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
    return total;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    const size_t total = size * count;
    // Counts bytes as they came over the wire, before decompression; appendDecoded applies the
    // separate limit for what they expand to. The check comes first, so a chunk that crosses the
    // limit is not decoded even in part.
    if (hop.rawBytes + total > hop.request->maxResponseBytes) {
        hop.failure = "response_limit";
        return CURL_WRITEFUNC_ERROR;
    }
    hop.rawBytes += total;
    hop.lastData = Clock::now();
    if (hop.gzip) {
        bool ok = hop.gzip->feed(data, total, [&](const char* chunk, std::size_t n) {
            return appendDecoded(hop, chunk, n);
        });
        // feed() returns false both for corrupt data and when appendDecoded stopped it. In the
        // second case the failure is already set, and it must not be replaced by
        // "malformed_response".
        if (!ok) {
            if (!hop.failure)
                hop.failure = "malformed_response";
            return CURL_WRITEFUNC_ERROR;
        }
        return total;
    }
    return appendDecoded(hop, data, total) ? total : CURL_WRITEFUNC_ERROR;
}

// The port is compared with the given number and not with the pinned address, whose own port is
// zero because lookUp resolves without a service. The socket's port is in network byte order,
// hence ntohs.
bool sameEndpoint(const sockaddr* a, const Address& pinned, int port) {
    if (a->sa_family != pinned.storage.ss_family)
        return false;
    if (a->sa_family == AF_INET) {
        auto* x = reinterpret_cast<const sockaddr_in*>(a);
        auto* y = reinterpret_cast<const sockaddr_in*>(&pinned.storage);
        return x->sin_addr.s_addr == y->sin_addr.s_addr && ntohs(x->sin_port) == port;
    }
    if (a->sa_family == AF_INET6) {
        auto* x = reinterpret_cast<const sockaddr_in6*>(a);
        auto* y = reinterpret_cast<const sockaddr_in6*>(&pinned.storage);
        return std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0 &&
               ntohs(x->sin6_port) == port;
    }
    return false;
}

// The one place a socket is opened: only to the checked address and port. Anything else
// (another host, a proxy) is refused before a packet leaves.
curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto& hop = *static_cast<Hop*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN ||
        !sameEndpoint(&address->addr, hop.pinned, hop.pinnedPort)) {
        // runExchange tests this flag before anything else, so the refusal shows up as
        // "unexpected_connection" and not as an ordinary connect error.
        hop.unexpectedConnection = true;
        return CURL_SOCKET_BAD;
    }
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd >= 0)
        hop.control->socketOpened();
    return fd;
}

// Installed together with onOpenSocket, so the count goes down exactly where the descriptor is
// closed. libcurl may call it during cleanup, while the Hop must still exist.
int onCloseSocket(void* user, curl_socket_t fd) {
    auto& hop = *static_cast<Hop*>(user);
    hop.control->socketClosed();
    return ::close(fd);
}

// At least 1, because libcurl reads 0 as "no limit of your own" and would then run without the
// deadline. A deadline already past thus gives 1 ms.
long remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max<long>(1, static_cast<long>(left.count()));
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next) {
        (void)list.release();
        list.reset(next);
    }
}

std::string bracketed(const std::string& address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// Runs one hop to completion: fills `hop` or sets its failure. Returns the libcurl result.
CURLcode transfer(Hop& hop, const HttpsUrl& url, const ExchangeRequest& request,
                  const std::shared_ptr<ExchangeControl>& control) {
    CURL* easy = curl_easy_init();
    if (!easy)
        return CURLE_OUT_OF_MEMORY;
    hop.easy = easy;
    Slist headers;
    Slist connectTo;
    // The entry has the form host:port:connect-host:connect-port. It redirects only the
    // connection; the URL keeps its host name, so SNI, the certificate check and the Host header
    // still use that name. Both lists must live until the handle is cleaned up, since libcurl does
    // not copy them.
    append(connectTo, bracketed(url.host) + ":443:" + bracketed(hop.pinned.text) + ":" +
                          std::to_string(hop.pinnedPort));
    // Sent as a plain header so that libcurl does not decompress by itself: onBody then sees the
    // raw bytes and both size limits can be counted. The empty "Expect:" below removes libcurl's
    // own header, so a POST does not wait for a 100 response.
    append(headers, "accept-encoding: gzip");
    append(headers, "Expect:");
    if (request.hwid)
        append(headers, "x-hwid: " + *request.hwid);
    if (request.postBody)
        append(headers, "content-type: application/json; charset=utf-8");

    curl_easy_setopt(easy, CURLOPT_URL, url.text.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Redirects come back to runExchange, because each new target has to pass the origin and
    // address checks before a connection is made.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which would not work well in a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // No proxy from the environment or anywhere else: the connection goes directly to the
    // checked address.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo.get());
    // Each hop gets a connection of its own that is closed afterwards, so onOpenSocket's check
    // cannot be bypassed by a reused connection.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.policy->caFile.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, request.policy->caFile.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_USERAGENT, request.userAgent.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, remainingMs(request.deadline));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, remainingMs(request.deadline));
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &onCloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &hop);
    if (request.postBody) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // libcurl keeps only the pointer, so the request's body must stay unchanged until the
        // transfer ends. The size is passed separately, so the body may contain zero bytes.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.postBody->data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.postBody->size()));
    }

    CURLM* multi = curl_multi_init();
    CURLcode result = CURLE_OK;
    bool finished = false;
    if (!multi) {
        curl_easy_cleanup(easy);
        return CURLE_OUT_OF_MEMORY;
    }
    curl_multi_add_handle(multi, easy);
    control->attach(multi);
    // The stop conditions are tested before each round of work, cancellation first, so that it
    // wins when several hold. A callback that aborts ends the loop through running == 0, with its
    // reason already in the Hop.
    while (true) {
        if (control->cancelled()) {
            hop.failure = "cancelled";
            break;
        }
        if (Clock::now() >= request.deadline) {
            hop.failure = "deadline";
            break;
        }
        if (request.stallTimeout && Clock::now() - hop.lastData >= *request.stallTimeout) {
            hop.failure = "stalled";
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK)
            break;
        if (running == 0) {
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg == CURLMSG_DONE) {
                    result = msg->data.result;
                    finished = true;
                }
            }
            break;
        }
        // The poll must wake often enough to notice a stall, which no socket event announces. A
        // quarter of the stall timeout is used, within 10 to 1000 ms: 2000 ms gives 500, 20 ms
        // gives 10 and 10 s gives 1000. A cancel does not wait for this, since it wakes the poll.
        long waitLimit = 1000;
        if (request.stallTimeout)
            waitLimit =
                std::clamp<long>(static_cast<long>(request.stallTimeout->count()) / 4, 10, 1000);
        const int wait = static_cast<int>(std::min<long>(remainingMs(request.deadline), waitLimit));
        curl_multi_poll(multi, nullptr, 0, wait, nullptr);
    }
    // Dropping the handle closes its socket at once, whether it finished or not.
    control->detach();
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    hop.easy = nullptr;
    // Reached when the multi interface itself failed or reported no result. The return value is
    // still CURLE_OK then, so without this the hop would pass for a success.
    if (!finished && !hop.failure)
        hop.failure = "network_failure";
    return result;
}

// Accepts whole seconds with an optional sign and clamps them to 1 to 3600: "120" gives 120, "0"
// and "-5" give 1, "99999" gives 3600. The date form of the header and an empty value give none.
std::optional<long long> parseRetryAfter(const std::optional<std::string>& header) {
    if (!header)
        return std::nullopt;
    std::string text = trim(*header);
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i >= text.size())
        return std::nullopt;
    long long value = 0;
    for (; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return std::nullopt;
        // Capped at each digit, so a long run of digits cannot overflow; the final clamp makes the
        // exact cap irrelevant.
        value = std::min<long long>(value * 10 + (text[i] - '0'), 1'000'000);
    }
    if (negative)
        value = -value;
    return std::clamp<long long>(value, 1, 3600);
}

// Accepts 1 to 100 ASCII letters, digits, "_" and "-". Anything else is dropped as a whole, not
// shortened or cleaned.
std::optional<std::string> parseRequestId(const std::optional<std::string>& header) {
    if (!header || header->empty() || header->size() > 100)
        return std::nullopt;
    for (unsigned char c : *header) {
        if (!(std::isalnum(c) || c == '_' || c == '-'))
            return std::nullopt;
    }
    return header;
}

}  // namespace

ExchangeOutcome runExchange(const ExchangeRequest& request,
                            const std::shared_ptr<ExchangeControl>& control) {
    // curl_global_init must be complete before other libcurl calls, and exchanges may start on
    // several threads at once; call_once makes the later ones wait for the first.
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    ExchangeOutcome outcome;
    auto fail = [&](std::string code) {
        outcome.failure = std::move(code);
        return outcome;
    };
    auto first = parseHttpsUrl(request.url);
    if (!first)
        return fail("invalid_https_source");
    // Redirects are compared with the origin of the first URL, not of the previous hop, so a chain
    // cannot drift away one step at a time.
    const std::string origin = first->origin();
    std::string current = request.url;

    for (int hopIndex = 0;; ++hopIndex) {
        if (control->cancelled())
            return fail("cancelled");
        if (Clock::now() >= request.deadline)
            return fail("deadline");

        auto url = parseHttpsUrl(current);
        if (!url)
            return fail("invalid_https_source");
        if (url->origin() != origin &&
            !(request.binary && request.allowCrossOriginAssetRedirects)) {
            return fail("cross_origin_redirect");
        }

        std::string connectHost = url->resolveHost;
        int connectPort = 443;
        // The policy can send a host to another endpoint. The lookup and the address check below
        // then apply to that endpoint, while TLS still verifies the URL's own host.
        if (auto it = request.policy->connectTo.find(url->host);
            it != request.policy->connectTo.end()) {
            connectHost = it->second.host;
            connectPort = it->second.port;
        }
        std::string resolveFailure;
        auto addresses =
            resolveAll(connectHost, request.deadline, *request.policy, control, resolveFailure);
        if (!addresses)
            return fail(resolveFailure);
        // One refused address fails the whole host, even though only the first address is used.
        // The result thus does not depend on the order in which the resolver lists them.
        for (const auto& address : *addresses) {
            if (!request.policy->allows(address.text))
                return fail("non_public_address");
        }
        if (control->cancelled())
            return fail("cancelled");
        if (Clock::now() >= request.deadline)
            return fail("deadline");

        Hop hop;
        hop.request = &request;
        hop.control = control;
        hop.pinned = addresses->front();
        hop.pinnedPort = connectPort;
        CURLcode rc = transfer(hop, *url, request, control);

        // The order of these tests matters. A refusal or redirect was stopped on purpose in
        // onHeader, so libcurl reports an error for it; testing rc first would turn both into
        // "network_failure".
        if (hop.unexpectedConnection)
            return fail("unexpected_connection");
        if (hop.failure)
            return fail(*hop.failure);
        if (hop.refused) {
            outcome.failure = "http_failure";
            outcome.status = static_cast<int>(hop.status);
            outcome.requestId = parseRequestId(single(hop.headers, "x-request-id"));
            outcome.retryAfterSeconds = parseRetryAfter(single(hop.headers, "retry-after"));
            return outcome;
        }
        if (hop.redirect) {
            if (request.postBody)
                return fail("post_redirect_forbidden");
            // hopIndex counts the redirects already followed. With maxRedirects at 3, hops 0, 1
            // and 2 may redirect and a redirect from hop 3 fails; with 0 the first one fails.
            if (hopIndex >= request.maxRedirects)
                return fail("redirect_limit");
            auto locations = values(hop.headers, "location");
            if (locations.empty() || locations.front().empty())
                return fail("missing_redirect");
            if (locations.size() > 1)
                return fail("malformed_response");
            auto next = resolveUrlReference(current, locations.front());
            if (!next)
                return fail("malformed_response");
            current = *next;
            continue;
        }
        if (rc != CURLE_OK) {
            if (control->cancelled())
                return fail("cancelled");
            // libcurl has its own timer for the same deadline and may notice it before the loop in
            // transfer does, so its timeout is reported under the same code.
            if (rc == CURLE_OPERATION_TIMEDOUT || Clock::now() >= request.deadline) {
                return fail("deadline");
            }
            return fail("network_failure");
        }
        // A body without a single byte is accepted as empty even when gzip was announced.
        // Otherwise the stream must reach its end marker; the output drained here still counts
        // against the decoded limit and still goes to the sink.
        if (hop.gzip && hop.rawBytes > 0) {
            bool ok = hop.gzip->finish(
                [&](const char* chunk, std::size_t n) { return appendDecoded(hop, chunk, n); });
            if (!ok)
                return fail(hop.failure.value_or("malformed_response"));
        }

        // Only text collected in memory is checked. A sink has already received its data by now,
        // and binary content need not be UTF-8.
        if (!request.binary && !request.sink && !isValidUtf8(hop.body))
            return fail("malformed_response");
        if (auto type = single(hop.headers, "content-type")) {
            // Parameters after the semicolon are cut off: "Text/HTML; charset=utf-8" becomes
            // "text/html". Without a semicolon the whole value is used.
            std::string mime = lower(trim(type->substr(0, type->find(';'))));
            if (!mime.empty())
                outcome.mimeType = mime;
        }
        outcome.body = std::move(hop.body);
        outcome.headers = std::move(hop.headers);
        outcome.status = static_cast<int>(hop.status);
        return outcome;
    }
}

}  // namespace pyxol
