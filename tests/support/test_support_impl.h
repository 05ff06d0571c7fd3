/*
 * Lets plain test functions wait for coroutines: a wrapper coroutine awaits the task, records its
 * value or exception, then raises a flag that waitUntil polls while events run. Afterwards the
 * exception is rethrown in the caller or the value handed over; a timeout becomes a test failure.
 */
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <memory>
#include <optional>

namespace pyxol::test {

template <typename T>
bool runWithin(QCoro::Task<T>&& task, std::chrono::milliseconds timeout, T* out) {
    // Shared ownership, because the wrapper may still be suspended when a timeout ends this
    // function.
    auto finished = std::make_shared<bool>(false);
    auto failure = std::make_shared<std::exception_ptr>();
    auto value = std::make_shared<std::optional<T>>();
    // The state is passed as parameters, which are copied into the coroutine frame; captures would
    // stay in the lambda object.
    auto wrapper = [](QCoro::Task<T> t, std::shared_ptr<bool> f,
                      std::shared_ptr<std::exception_ptr> e,
                      std::shared_ptr<std::optional<T>> v) -> QCoro::Task<void> {
        try {
            v->emplace(co_await std::move(t));
        } catch (...) {
            *e = std::current_exception();
        }
        *f = true;
    };
    auto running = wrapper(std::move(task), finished, failure, value);
    if (!waitUntil([&] { return *finished; }, timeout)) {
        ADD_FAILURE() << "task did not finish within " << timeout.count() << " ms";
        return false;
    }
    if (*failure) std::rethrow_exception(*failure);
    // Filled whenever no exception was stored, as the flag rises only after the try block.
    if (out) *out = std::move(**value);
    return true;
}

template <typename T>
T resultWithin(QCoro::Task<T>&& task, std::chrono::milliseconds timeout) {
    // Returned as it is on a timeout, so T needs a default constructor.
    T out{};
    EXPECT_TRUE(runWithin(std::move(task), timeout, &out));
    return out;
}

// An optional cannot hold void, so this version records only completion or an exception. A full
// specialization in a header needs its own "inline" to avoid duplicate definitions.
template <>
inline bool runWithin<void>(QCoro::Task<void>&& task, std::chrono::milliseconds timeout, void*) {
    auto finished = std::make_shared<bool>(false);
    auto failure = std::make_shared<std::exception_ptr>();
    auto wrapper = [](QCoro::Task<void> t, std::shared_ptr<bool> f,
                      std::shared_ptr<std::exception_ptr> e) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (...) {
            *e = std::current_exception();
        }
        *f = true;
    };
    auto running = wrapper(std::move(task), finished, failure);
    if (!waitUntil([&] { return *finished; }, timeout)) {
        ADD_FAILURE() << "task did not finish within " << timeout.count() << " ms";
        return false;
    }
    if (*failure) std::rethrow_exception(*failure);
    return true;
}

}  // namespace pyxol::test
