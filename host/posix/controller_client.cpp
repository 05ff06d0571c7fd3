/*
 * Carries one request to the controller service over a Unix socket and brings its answer back as
 * channel values. ControllerClient::request drives the work in a fixed order: connect, check who
 * is listening, encode the arguments as JSON, write header and body, then read and decode the
 * answer. The read, write and conversion helpers throw a ControllerFailure when they can't finish,
 * so a normal return means the step is complete. A request keeps its socket and deadlines in local
 * variables and only reads the client's members, so nothing carries over to the next one.
 */
#include "host/posix/controller_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "engine/native_contract.h"
#include "host/posix/unique_fd.h"
#include "host/startup_arguments.h"

namespace pyxol::host {

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr std::size_t requestHeaderSize = 24;
constexpr std::size_t responseHeaderSize = 32;
// Deeper answers are no controller's; they would only cost stack to convert.
constexpr int answerDepthLimit = 128;

[[noreturn]] void fail(const char* code) {
    throw ControllerFailure(code);
}

// Capped at 1 << 30 so that a far deadline still fits the int that poll takes. The cast drops
// fractions: with 0.9 ms left the result is 0, which waitFor treats as expired.
int millisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until `fd` is ready for `events`; false when the deadline passed.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const int left = millisecondsLeft(deadline);
        if (left == 0)
            return false;
        pollfd p{fd, events, 0};
        // An interrupted or expired poll goes round again with the remaining time worked out
        // afresh, so signals can't stretch the wait. A hang-up or socket error also counts as
        // ready.
        const int ready = ::poll(&p, 1, left);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return true;  // let the next call report the error
    }
}

void writeAll(int fd, const char* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        // send may take only part of the data: if it takes 60 of 100 bytes, the next round sends
        // the last 40. MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE,
        // which by default would end the process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!waitFor(fd, POLLOUT, deadline))
                fail(native::code::controllerTimeout);
            continue;
        }
        fail(native::code::controllerProtocolError);
    }
}

// Reads exactly `size` bytes; a closed connection or a failed read is a protocol error.
void readAll(int fd, char* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        // recv returns 0 once the peer has closed; that matches neither branch below and fails, so
        // a short answer never passes for a whole one. A size of 0 returns without touching the
        // socket.
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!waitFor(fd, POLLIN, deadline))
                fail(native::code::controllerTimeout);
            continue;
        }
        fail(native::code::controllerProtocolError);
    }
}

// Lowest byte first, whatever the machine's own order: 300 (0x12C) becomes 2C 01 00 00.
void putLe32(char* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void putLe64(char* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t getLe32(const char* in) {
    std::uint32_t v = 0;
    // Without the step through unsigned char, a byte of 0xFF would widen to 0xFFFFFFFF where char
    // is signed and overwrite the higher bytes.
    for (int i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    return v;
}

// Calls itself for list items and map values. Text and keys are checked here so that bad UTF-8
// ends as a ControllerFailure; the strict dump in encodeControllerBody would throw nlohmann's own
// exception instead.
json toJson(const EncodableValue& value) {
    if (const auto b = value.boolean())
        return *b;
    if (const auto i = value.integer())
        return *i;
    if (const auto* s = value.string()) {
        if (!isValidUtf8(*s))
            fail(native::code::invalidUtf8);
        return *s;
    }
    if (const auto* list = value.list()) {
        json array = json::array();
        for (const auto& item : *list)
            array.push_back(toJson(item));
        return array;
    }
    if (const auto* map = value.map()) {
        json object = json::object();
        for (const auto& [key, item] : *map) {
            if (!isValidUtf8(key))
                fail(native::code::invalidUtf8);
            object[key] = toJson(item);
        }
        return object;
    }
    return nullptr;  // null, doubles and bytes
}

EncodableValue fromJson(const json& value) {
    switch (value.type()) {
        case json::value_t::object: {
            EncodableMap map;
            for (auto it = value.begin(); it != value.end(); ++it)
                map.emplace(it.key(), fromJson(it.value()));
            return map;
        }
        case json::value_t::array: {
            EncodableList list;
            list.reserve(value.size());
            for (const auto& item : value)
                list.push_back(fromJson(item));
            return list;
        }
        case json::value_t::string:
            return value.get<std::string>();
        case json::value_t::boolean:
            return value.get<bool>();
        case json::value_t::number_integer:
            return value.get<std::int64_t>();
        // nlohmann stores a parsed non-negative integer as unsigned, so an ordinary 5 arrives here
        // and -5 in the case above.
        case json::value_t::number_unsigned:
            return static_cast<std::int64_t>(value.get<std::uint64_t>());
        // Floating-point numbers end here even when they are whole: 1.0 comes back as null, not as
        // 1.
        default:
            return EncodableValue();
    }
}

// The deepest nesting of arrays and objects in `text`, looking past strings.
int nestingDepth(const std::string& text) {
    // Brackets are counted without checking that they match, which is left to the parser.
    // {"a":["]"]} gives 2, because the quoted bracket is skipped.
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Steps over the escaped character, so an escaped quote does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

std::string encodeControllerBody(const EncodableMap& arguments) {
    // nlohmann keeps object members in a std::map: ascending byte order of the keys.
    return toJson(EncodableValue(arguments)).dump(-1, ' ', false, json::error_handler_t::strict);
}

EncodableValue decodeControllerBody(const std::string& body) {
    // Must come before the conversion, since fromJson calls itself once per level. A nesting of
    // 128 passes and 129 fails.
    if (nestingDepth(body) > answerDepthLimit)
        fail(native::code::controllerProtocolError);
    try {
        // The arguments mean no callback, exceptions on errors, and comments treated as errors. An
        // empty body is a parse error too.
        return fromJson(json::parse(body, nullptr, true, false));
    } catch (const json::exception& e) {
        throw ControllerFailure(e.what());
    }
}

// Nothing is opened or checked here; the path is judged on each request.
ControllerClient::ControllerClient(std::string socketPath, Limits limits, uid_t requiredServerUid)
    : _path(std::move(socketPath)), _limits(limits), _serverUid(requiredServerUid) {}

EncodableValue ControllerClient::request(std::uint32_t kind, std::int64_t generation,
                                         const EncodableMap& arguments) const {
    // 1. Connect, only to a socket file (never an abstract name), without waiting on a busy one.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The length must stay below the array size so that the zeroed address keeps a terminating
    // zero: with Linux's 108 bytes, the longest accepted path has 107.
    if (_path.empty() || _path.front() != '/' || _path.size() >= sizeof address.sun_path)
        fail(native::code::controllerUnavailable);
    std::memcpy(address.sun_path, _path.data(), _path.size());
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0)
        fail(native::code::controllerUnavailable);
    const auto connectDeadline = Clock::now() + _limits.connect;
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN)
            fail(native::code::controllerUnavailable);
        if (!waitFor(socket.get(), POLLOUT, connectDeadline))
            fail(native::code::controllerUnavailable);
        // Being writable only says that the connection attempt has ended. SO_ERROR tells whether
        // it succeeded.
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
            fail(native::code::controllerUnavailable);
    }

    // 2. The listener must be the privileged service; nothing is written to anybody else.
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // The kernel supplies these credentials, as they were when the peer began listening, so the
    // peer can't claim a user ID in its own data.
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials || credentials.pid <= 0 || credentials.uid != _serverUid)
        fail(native::code::controllerIdentityUnverified);

    // 3. The body, within its limit.
    const std::string body = encodeControllerBody(arguments);
    if (body.size() > controllerRequestBodyLimit)
        fail(native::code::payloadTooLarge);

    // 4. and 5. Header and body out, the answer's header in.
    const auto deadline = Clock::now() + _limits.exchange;
    char header[requestHeaderSize];
    putLe32(header, controllerMagic);
    putLe32(header + 4, controllerProtocolVersion);
    putLe32(header + 8, kind);
    // The limit checked above keeps the size well inside 32 bits, so this cast loses nothing.
    putLe32(header + 12, static_cast<std::uint32_t>(body.size()));
    putLe64(header + 16, static_cast<std::uint64_t>(generation));
    writeAll(socket.get(), header, sizeof header, deadline);
    writeAll(socket.get(), body.data(), body.size(), deadline);

    char answerHeader[responseHeaderSize];
    readAll(socket.get(), answerHeader, sizeof answerHeader, deadline);
    if (getLe32(answerHeader) != controllerMagic ||
        getLe32(answerHeader + 4) != controllerProtocolVersion)
        fail(native::code::controllerProtocolError);
    const std::uint32_t length = getLe32(answerHeader + 28);
    // Checked before the string is allocated, so a wrong length can't claim more memory than the
    // limit.
    if (length > controllerResponseBodyLimit)
        fail(native::code::controllerProtocolError);
    std::string answer(length, '\0');
    readAll(socket.get(), answer.data(), answer.size(), deadline);
    return decodeControllerBody(answer);
}

}  // namespace pyxol::host
