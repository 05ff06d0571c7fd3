#include "app/platform/owned_process.h"

#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <qcoro/qcorosignal.h>

namespace pyxol {

namespace {

// CAP_NET_ADMIN from the permitted set into the inheritable and ambient sets, which carry it
// across exec of a program without file capabilities. Nothing happens when it is not permitted.
void raiseAmbientNetAdmin() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    constexpr unsigned bit = 1u << CAP_NET_ADMIN;
    if (::syscall(SYS_capget, &header, data) != 0 || (data[0].permitted & bit) == 0)
        return;
    data[0].inheritable |= bit;
    if (::syscall(SYS_capset, &header, data) == 0)
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0);
}

}  // namespace

OutputLineSplitter::OutputLineSplitter(std::function<void(const QString&)> onLine)
    : _onLine(std::move(onLine)) {}

void OutputLineSplitter::feed(const QByteArray& bytes) {
    _pending += _decoder.decode(bytes);
    qsizetype feed;
    while ((feed = _pending.indexOf(QLatin1Char('\n'))) >= 0) {
        QString line = _pending.left(feed);
        line.remove(QLatin1Char('\r'));
        _pending.remove(0, feed + 1);
        _onLine(line);
    }
    if (_pending.size() > maxLine) {
        _onLine(_pending.left(maxLine));
        _pending.clear();
    }
}

void OutputLineSplitter::finish() {
    // Flush a sequence the decoder still holds (it comes out as a replacement character).
    _pending += _decoder.decode(QByteArray());
    if (!_pending.isEmpty())
        _onLine(std::exchange(_pending, QString()));
}

OwnedProcess::OwnedProcess(LineHandler onLine, QObject* parent)
    : QObject(parent), _stdout(onLine), _stderr(onLine) {
    _process.setProcessChannelMode(QProcess::SeparateChannels);
    // Nothing is ever written to a core; it must not wait on our input either.
    _process.setInputChannelMode(QProcess::ManagedInputChannel);
    connect(&_process, &QProcess::readyReadStandardOutput, this,
            [this] { readStream(QProcess::StandardOutput); });
    connect(&_process, &QProcess::readyReadStandardError, this,
            [this] { readStream(QProcess::StandardError); });
    connect(&_process, &QProcess::finished, this, &OwnedProcess::onFinished);
}

OwnedProcess::~OwnedProcess() {
    disconnect(&_process, nullptr, this, nullptr);
    if (_process.state() != QProcess::NotRunning) {
        _process.terminate();
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished(1000);
        }
    }
}

QCoro::Task<bool> OwnedProcess::start(QString program, QStringList arguments,
                                      QProcessEnvironment environment) {
    const pid_t hostPid = ::getpid();
    const bool passNetAdmin = _passNetAdmin;
    _process.setChildProcessModifier([hostPid, passNetAdmin] {
        // Only system calls here: this runs between fork and exec.
        if (passNetAdmin)
            raiseAmbientNetAdmin();
        // The guard ends the core when we die (SIGHUP is its "the program is gone"). The parent
        // may already have died between fork and here; then the signal would never come, so
        // give up instead.
        ::prctl(PR_SET_PDEATHSIG, SIGHUP);
        if (::getppid() != hostPid)
            ::_exit(127);
    });
    _process.setProcessEnvironment(environment);
    _process.setProgram(program);
    _process.setArguments(arguments);
    // A program that cannot be run reports an error and never "started"; wait for either.
    auto onStarted =
        connect(&_process, &QProcess::started, this, [this] { Q_EMIT startSettled(true); });
    auto onError =
        connect(&_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
            if (e == QProcess::FailedToStart)
                Q_EMIT startSettled(false);
        });
    _process.start(QIODevice::ReadWrite);
    bool started = _process.state() == QProcess::Running;
    if (!started && _process.state() == QProcess::Starting) {
        started = (co_await qCoro(this, &OwnedProcess::startSettled, std::chrono::seconds(30)))
                      .value_or(false);
    }
    disconnect(onStarted);
    disconnect(onError);
    if (!started)
        co_return false;
    // The write end of the child's standard input stays open for the child's whole life: the
    // guard reads its end-of-file as "the program is gone", whatever ended us.
    _pid = _process.processId();
    co_return true;
}

void OwnedProcess::readStream(QProcess::ProcessChannel channel) {
    _process.setReadChannel(channel);
    const QByteArray bytes = _process.readAll();
    if (bytes.isEmpty())
        return;
    (channel == QProcess::StandardOutput ? _stdout : _stderr).feed(bytes);
}

void OwnedProcess::onFinished(int exitCode, QProcess::ExitStatus status) {
    readStream(QProcess::StandardOutput);
    readStream(QProcess::StandardError);
    _stdout.finish();
    _stderr.finish();
    _exitCode = status == QProcess::NormalExit ? exitCode : -1;
    Q_EMIT exited(*_exitCode);
}

QCoro::Task<bool> OwnedProcess::waitForExit(std::chrono::milliseconds timeout) {
    if (_exitCode)
        co_return true;
    const auto result = co_await qCoro(this, &OwnedProcess::exited, timeout);
    co_return result.has_value() || _exitCode.has_value();
}

void OwnedProcess::kill() {
    // SIGTERM: the guard passes it on to the core and follows with SIGKILL after its grace
    // period, so a core can undo what it set up (a TUN core's routes).
    if (_process.state() != QProcess::NotRunning)
        _process.terminate();
}

void OwnedProcess::killHard() {
    if (_process.state() != QProcess::NotRunning)
        _process.kill();
}

}  // namespace pyxol
