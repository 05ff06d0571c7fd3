#pragma once

// What several benchmark programs share: realistic server documents and share links, timing
// helpers and a way to await a task from a benchmark body.

#include <QCoreApplication>
#include <QString>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

namespace pyxol::bench {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start);

// The repository checkout this program was built from (for fixtures and tools kept there);
// PYXOL_SOURCE_DIR overrides it.
QString sourceDirectory();

// Counters of a benchmark measured against a "raw" baseline in the same run: the baseline's
// mean time and the ratio of the totals.
void reportAgainstRaw(benchmark::State& state, double operationSeconds, double rawSeconds);

// A VLESS-over-WebSocket core configuration of about 2 KB, as a provider would serve it, with
// its own name, address and id; `edition` changes its text without changing its size much.
nlohmann::json serverDocument(int i, int edition = 0);

// A share link of one of six kinds (VLESS REALITY, VLESS WebSocket, VMess gRPC, Trojan,
// Shadowsocks, Hysteria 2) by `i % 6`, each with its own id, address and name.
std::string mixedShareLink(int i);

// A VLESS WebSocket link of about 200 + `padding` bytes with its own id, address and name.
std::string paddedVlessLink(int i, int padding);

// A UUID-shaped id of its own for each `i`.
std::string uuidFor(int i);

// Runs the task to its end on this thread's event loop and returns its result (or rethrows its
// failure). QCoro::waitFor's private loop does not wake for a task that awaits several futures
// in a row, so this one drives the application's loop.
template <typename T>
T await(QCoro::Task<T>&& task) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    auto runner = [](QCoro::Task<T> t, std::optional<T>& r, std::exception_ptr& e,
                     bool& d) -> QCoro::Task<void> {
        try {
            r.emplace(co_await std::move(t));
        } catch (...) {
            e = std::current_exception();
        }
        d = true;
    };
    auto running = runner(std::move(task), result, error, done);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

}  // namespace pyxol::bench
