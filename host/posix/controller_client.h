#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "engine/encodable_value.h"

namespace pyxol::host {

// A failure of a controller request; what() is its code ("controller_unavailable",
// "controller_identity_unverified", "payload_too_large", "controller_protocol_error",
// "controller_timeout", or the JSON parser's description of a broken answer).
class ControllerFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr char controllerSocketPath[] = "/run/pyxol/controller.v1.sock";
inline constexpr std::uint32_t controllerMagic = 0x50585631;
inline constexpr std::uint32_t controllerProtocolVersion = 1;
inline constexpr std::size_t controllerRequestBodyLimit = 10485760;
inline constexpr std::size_t controllerResponseBodyLimit = 1048576;

// The client side of the privileged controller service: one request per connection over a Unix
// socket whose listener must run as root. Nothing is written before the listener's identity is
// proven. Every step has a deadline, so a controller that hangs costs a worker a bounded time.
struct ControllerLimits {
    std::chrono::milliseconds connect{2000};
    std::chrono::milliseconds exchange{30000};  // writing the request and reading the answer
};

class ControllerClient {
public:
    using Limits = ControllerLimits;

    explicit ControllerClient(std::string socketPath = controllerSocketPath,
                              Limits limits = ControllerLimits(), uid_t requiredServerUid = 0);

    // Sends one request and returns the decoded answer; throws ControllerFailure.
    EncodableValue request(std::uint32_t kind, std::int64_t generation,
                           const EncodableMap& arguments) const;

private:
    std::string _path;
    Limits _limits;
    uid_t _serverUid;
};

// The request body: compact JSON, object members in ascending byte order of their keys,
// non-ASCII text unescaped. Doubles, bytes and null become null. Throws ControllerFailure
// ("invalid_utf8") for text that is not UTF-8.
std::string encodeControllerBody(const EncodableMap& arguments);

// A strict JSON answer as channel values: integers become 64-bit integers, numbers with a
// fraction or exponent become null. Throws ControllerFailure with the parser's description.
EncodableValue decodeControllerBody(const std::string& body);

}  // namespace pyxol::host
