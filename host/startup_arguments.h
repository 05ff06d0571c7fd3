#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pyxol::host {

// A deep link handed to the program as its only argument may be at most this many bytes.
inline constexpr std::size_t deepLinkArgumentLimit = 32768;
// A hand-over payload is the link plus one zero byte.
inline constexpr std::size_t handOverPayloadMinimum = 9;
inline constexpr std::size_t handOverPayloadLimit = deepLinkArgumentLimit + 1;

inline constexpr std::string_view restartArgumentPrefix = "--pyxol-restart-pid=";
inline constexpr std::chrono::milliseconds restartWaitLimit{60000};

// True when `text` starts with "pyxol://", letters compared without regard to case.
bool startsWithDeepLinkScheme(std::string_view text);

// True when `bytes` holds nothing but well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

// The bytes a running copy receives for `link`.
std::string handOverPayload(std::string_view link);

// The link carried by a hand-over payload: 9 to 32,769 bytes, exactly one zero byte and that one
// last, the deep-link scheme in front and valid UTF-8 before the zero. None for anything else.
std::optional<std::string> linkFromHandOverPayload(std::string_view payload);

// True when the arguments ask for a hand-over to a running copy: exactly one argument that
// starts with the deep-link scheme.
bool wantsHandOver(const std::vector<std::string>& arguments);

// How a restart waits for the copy that asked for it: given the process id, true to go on
// (the process ended or never existed), false to refuse the start.
using RestartWaiter = std::function<bool(long pid)>;

// Handles every "--pyxol-restart-pid=" argument in order (exactly those 20 characters,
// case-sensitive), removing each one that was satisfied. False when start-up must be refused:
// no digits or anything but digits behind the prefix, a number that is no process id, 0, our
// own id, or a wait that failed.
bool consumeRestartArguments(std::vector<std::string>& arguments, long ownPid,
                             const RestartWaiter& wait);

// The entry arguments handed to the application: each argument as UTF-8, an argument that is not
// valid UTF-8 becoming an empty text.
std::vector<std::string> entryArguments(const std::vector<std::string>& arguments);

}  // namespace pyxol::host
