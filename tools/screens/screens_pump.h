#pragma once

#include <functional>

namespace pyxol::screens {

// Runs the event loop for `ms` milliseconds.
void pump(int ms);
// Runs the event loop until `done()` or `ms` milliseconds passed; returns done().
bool pumpUntil(const std::function<bool()>& done, int ms);

}  // namespace pyxol::screens
