#pragma once

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringDecoder>

#include <chrono>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace pyxol {

// Splits a core's output into log lines: bytes are decoded as UTF-8 (malformed sequences are
// replaced), each line feed ends a line (carriage returns are dropped), and a pending text that
// grows past 4,096 characters without a line feed is cut to its first 4,096 characters and the
// rest discarded, so one runaway line can neither flood the log nor hold memory.
class OutputLineSplitter {
public:
    static constexpr qsizetype maxLine = 4096;

    explicit OutputLineSplitter(std::function<void(const QString&)> onLine);

    void feed(const QByteArray& bytes);
    // End of the stream: a non-empty remainder is one more line.
    void finish();

private:
    std::function<void(const QString&)> _onLine;
    QStringDecoder _decoder{QStringDecoder::Utf8};
    QString _pending;
};

// A core started by the runtime host through its guard (pyxol-core-guard): the child process,
// tied to this process's life by a pipe on its standard input that only we hold (end-of-file
// when we end, however that happens) and by the parent-death signal, with both output streams
// copied line by line to a handler.
class OwnedProcess : public QObject {
    Q_OBJECT
public:
    using LineHandler = std::function<void(const QString&)>;

    OwnedProcess(LineHandler onLine, QObject* parent = nullptr);
    ~OwnedProcess() override;

    // Hands CAP_NET_ADMIN, when this program holds it (root, or a file capability on the
    // program), on to the child through its ambient set: without that the kernel drops it at
    // the child's exec, and a TUN core would start without the right to create its adapter.
    // Set before `start`.
    void setPassNetAdmin(bool pass) { _passNetAdmin = pass; }

    // Starts the program; false when it could not be started.
    QCoro::Task<bool> start(QString program, QStringList arguments,
                            QProcessEnvironment environment);

    qint64 pid() const { return _pid; }
    bool hasExited() const { return _exitCode.has_value(); }
    // The exit code once the process has ended and both streams were read to their end
    // (-1 for a process ended by a signal).
    std::optional<int> exitCode() const { return _exitCode; }

    // Waits for the exit; true when it happened within `timeout`.
    QCoro::Task<bool> waitForExit(std::chrono::milliseconds timeout);

    // Asks for a stop (SIGTERM; the guard ends the core, forcefully after a grace period).
    void kill();
    // SIGKILL, for a child that does not answer `kill`.
    void killHard();

Q_SIGNALS:
    void exited(int exitCode);
    // Internal: the start attempt has an outcome.
    void startSettled(bool started);

private:
    void readStream(QProcess::ProcessChannel channel);
    void onFinished(int exitCode, QProcess::ExitStatus status);

    QProcess _process;
    OutputLineSplitter _stdout;
    OutputLineSplitter _stderr;
    qint64 _pid = 0;
    bool _passNetAdmin = false;
    std::optional<int> _exitCode;
};

}  // namespace pyxol
