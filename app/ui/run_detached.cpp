/*
 * Runs a task inside a second coroutine, whose frame owns it and swallows its exceptions.
 */
#include "app/ui/run_detached.h"

namespace pyxol {

void runDetached(QCoro::Task<void> task) {
    auto guard = [](QCoro::Task<void> t) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (...) {
        }
    };
    guard(std::move(task));
}

}  // namespace pyxol
