#pragma once

#include <chrono>

namespace pyxol::host::posix {

// Waits for process `pid` to end, at most `limit`. True when it ended in time or does not exist;
// false when it cannot be watched or is still running when the time is up.
bool waitForProcessEnd(long pid, std::chrono::milliseconds limit);

}  // namespace pyxol::host::posix
