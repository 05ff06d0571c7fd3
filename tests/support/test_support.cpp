/*
 * Polls conditions while pumping the Qt event loop, so the timers and queued calls a test waits
 * for can run meanwhile, and adds small file, process and directory helpers. The Qt application
 * object must exist before either wait is used.
 */
#include "tests/support/test_support.h"

#include <QDeadlineTimer>
#include <QFile>

#include "pyxol_source_dir.h"

namespace pyxol::test {

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout);
    while (!done()) {
        // Asked once more after the deadline, since the last round of events may have made it
        // true.
        if (deadline.hasExpired()) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

void spinFor(std::chrono::milliseconds duration) {
    QDeadlineTimer deadline(duration);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
}

std::string readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = f.readAll();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

void writeExecutable(const QString& path, const QByteArray& script) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n" + script);
    // Closed before anything runs it: Linux refuses to execute a file still open for writing.
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

bool processGone(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    // In "42 (a) b) Z 1" the name itself holds a space and a bracket, so the state letter is taken
    // two characters past the last ')'.
    return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
}

QString buildDir() {
    // A variable set to an empty string counts as unset.
    const QString overridden = qEnvironmentVariable("PYXOL_BUILD_DIR");
    return overridden.isEmpty() ? QString::fromUtf8(build::binaryDirectory) : overridden;
}

QString sourceDir() {
    const QString overridden = qEnvironmentVariable("PYXOL_SOURCE_DIR");
    return overridden.isEmpty() ? QString::fromUtf8(build::sourceDirectory) : overridden;
}

}  // namespace pyxol::test
