#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

namespace pyxol::test {

// Runs a coroutine task to completion on the Qt event loop, failing the test (and returning
// false) when it does not finish within `timeout`.
template <typename T>
bool runWithin(QCoro::Task<T>&& task, std::chrono::milliseconds timeout, T* out = nullptr);

// The same, returning the task's result; a failed expectation and a default value when it does
// not finish in time. Failures of the task pass on.
template <typename T>
T resultWithin(QCoro::Task<T>&& task, std::chrono::milliseconds timeout);

// Drives the event loop until `done()` is true or `timeout` passes; returns done().
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Processes pending events for the given time.
void spinFor(std::chrono::milliseconds duration);

// Reads a whole file as bytes; empty when missing.
std::string readFile(const QString& path);

// Writes a shell script (a "#!/bin/sh" line, then `script`) that only its owner may run.
void writeExecutable(const QString& path, const QByteArray& script);

// Whether the process has ended: no longer listed, or a zombie waiting for its parent.
bool processGone(qint64 pid);

// The build directory (where pyxol, pyxol-cli and app live) and the source directory: from
// PYXOL_BUILD_DIR and PYXOL_SOURCE_DIR when set (ctest sets them), else where this test was built.
QString buildDir();
QString sourceDir();

}  // namespace pyxol::test

// ASSERT_* returns from the function, which a coroutine cannot do; these co_return instead.
#define CO_ASSERT_TRUE(cond)                             \
    do {                                                 \
        if (!(cond)) {                                   \
            ADD_FAILURE() << "Assertion failed: " #cond; \
            co_return;                                   \
        }                                                \
    } while (0)
#define CO_ASSERT_EQ(a, b)           \
    do {                             \
        EXPECT_EQ(a, b);             \
        if (!((a) == (b))) co_return; \
    } while (0)

#include "tests/support/test_support_impl.h"
