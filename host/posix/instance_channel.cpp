/*
 * Links a second start of the program, or an installer, with the copy already running. On the
 * running side InstanceServer accepts connections, drops peers of other users and gives each
 * remaining socket a RequestReader, which parses one request, emits the server's signal and
 * answers one byte. On the calling side handOverLink and requestSetupShutdown both go through
 * exchange, which checks the listener before sending and then blocks until the answer or its
 * deadline. Both sides should use the path from instanceSocketPath, or they will not meet.
 */
#include "host/posix/instance_channel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <cstdlib>

#include "host/startup_arguments.h"

namespace pyxol::host {

namespace {

// A slow or silent peer gets this long to send its request.
constexpr int requestReadLimitMs = 2000;

std::optional<std::string> executableOf(const std::string& procEntry) {
    std::string buffer(4096, '\0');
    const ssize_t n = ::readlink(procEntry.c_str(), buffer.data(), buffer.size());
    // readlink adds no terminating zero and cuts a long target silently. A completely filled
    // buffer may therefore hold a cut path and is refused, so that two long paths can't match by
    // their beginnings.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size())
        return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

// The result of mkdir is ignored because the folder usually exists already; the checks below
// decide. lstat does not follow a symbolic link, so a link placed under this name fails the
// directory test. A folder of ours with mode 0755 has group and other bits (0755 & 077 = 055) and
// is tightened to 0700.
bool privateFolder(const QByteArray& path) {
    ::mkdir(path.constData(), 0700);
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0)
        return false;
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return false;
    if ((info.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0)
        return false;
    return true;
}

// Reads one request from `socket`: the command byte and, for a link, everything up to and
// including the first zero byte (never more than the largest payload).
class RequestReader : public QObject {
public:
    // The reader is a child of its socket, so deleting the socket on disconnect also deletes the
    // reader and cancels its timer.
    RequestReader(QLocalSocket* socket, bool sameExecutable, InstanceServer* server)
        : QObject(socket), _socket(socket), _sameExecutable(sameExecutable), _server(server) {
        connect(socket, &QLocalSocket::readyRead, this, &RequestReader::read);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(requestReadLimitMs, this, [this] { finish(false); });
        // Bytes may have arrived before readyRead was connected, and no further signal is certain
        // for them.
        read();
    }

private:
    void read() {
        if (_done)
            return;
        // May run several times as bytes trickle in. The buffer never grows past one command byte
        // plus the largest payload.
        _buffer += _socket->read(static_cast<qint64>(handOverPayloadLimit + 1) - _buffer.size());
        if (_buffer.isEmpty())
            return;
        const char command = _buffer.front();
        // Accepted without the executable check, because an installer is a different program from
        // ours.
        if (command == instance::commandShutdown) {
            if (_server)
                Q_EMIT _server->shutdownRequested();
            finish(true);
            return;
        }
        // Decided on the first byte, so a refused peer is answered without waiting for its
        // payload.
        if (command != instance::commandLink || !_sameExecutable) {
            finish(false);
            return;
        }
        // The search starts after the command byte. For 'L', 'a', 'b' and a zero, the zero is at
        // index 3 of 4 bytes, which is the last position and so well formed.
        const qsizetype zero = _buffer.indexOf('\0', 1);
        if (zero < 0) {
            if (_buffer.size() > static_cast<qsizetype>(handOverPayloadLimit))
                finish(false);
            return;
        }
        // Bytes after the zero are not part of a well-formed request.
        if (zero != _buffer.size() - 1 || _socket->bytesAvailable() > 0) {
            finish(false);
            return;
        }
        // The view leaves out the command byte but keeps the closing zero, which belongs to the
        // payload.
        const auto link = linkFromHandOverPayload(std::string_view(
            _buffer.constData() + 1, static_cast<std::size_t>(_buffer.size() - 1)));
        if (!link) {
            finish(false);
            return;
        }
        if (_server)
            Q_EMIT _server->linkReceived(*link);
        finish(true);
    }

    // The first outcome wins: a time limit that fires after an answer does nothing, so the peer
    // gets one byte at most.
    void finish(bool accepted) {
        if (_done)
            return;
        _done = true;
        _socket->write(
            QByteArray(1, accepted ? instance::answerAccepted : instance::answerRefused));
        _socket->flush();
        _socket->disconnectFromServer();
    }

    QLocalSocket* _socket;
    bool _sameExecutable;
    // Becomes null if the server is destroyed first; the request is then still answered, but no
    // signal is sent.
    QPointer<InstanceServer> _server;
    QByteArray _buffer;
    bool _done = false;
};

// Connects to `path`, checks the listener and sends `request`; the answer byte, or none.
std::optional<char> exchange(const QString& path, const QByteArray& request, bool needOurExecutable,
                             std::chrono::milliseconds limit, bool* nobodyListening) {
    *nobodyListening = false;
    // Shared by all the waits below: with a limit of 1000 ms and 300 ms spent connecting, 700 ms
    // remain for the rest. The floor of 1 in each wait keeps -1 out, which Qt takes as no limit.
    QDeadlineTimer deadline(limit);
    QLocalSocket socket;
    socket.connectToServer(path, QIODevice::ReadWrite);
    if (!socket.waitForConnected(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) {
        *nobodyListening = true;
        return std::nullopt;
    }
    const auto peer = peerIdentity(static_cast<int>(socket.socketDescriptor()));
    if (!peer || peer->uid != ::getuid() || (needOurExecutable && !runsOurExecutable(peer->pid))) {
        // Someone else's program listens under our name: never hand it anything.
        *nobodyListening = true;
        return std::nullopt;
    }
    // From here on a failure leaves nobodyListening false, so handOverLink reports failed rather
    // than noRunningCopy.
    if (socket.write(request) != request.size())
        return std::nullopt;
    while (socket.bytesToWrite() > 0) {
        if (deadline.hasExpired() || !socket.waitForBytesWritten(static_cast<int>(
                                         std::max<qint64>(1, deadline.remainingTime()))))
            return std::nullopt;
    }
    while (socket.bytesAvailable() < 1) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(static_cast<int>(
                                         std::max<qint64>(1, deadline.remainingTime()))))
            return std::nullopt;
    }
    char answer = 0;
    if (socket.read(&answer, 1) != 1)
        return std::nullopt;
    return answer;
}

}  // namespace

std::optional<QString> instanceSocketPath() {
    QByteArray base = qgetenv("XDG_RUNTIME_DIR");
    QByteArray folder;
    // A relative value is ignored like a missing one. The fallback name carries the user ID
    // because the temporary folder is usually shared: user 1000 gets "pyxol-runtime-1000".
    if (!base.isEmpty() && base.startsWith('/')) {
        folder = base + "/pyxol";
    } else {
        folder =
            QDir::tempPath().toLocal8Bit() + "/pyxol-runtime-" + QByteArray::number(::getuid());
    }
    if (!privateFolder(folder))
        return std::nullopt;
    return QString::fromLocal8Bit(folder) + QStringLiteral("/instance.sock");
}

std::optional<PeerIdentity> peerIdentity(int socketDescriptor) {
    if (socketDescriptor < 0)
        return std::nullopt;
    struct ucred credentials {};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socketDescriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials || credentials.pid <= 0)
        return std::nullopt;
    return PeerIdentity{credentials.pid, credentials.uid};
}

bool runsOurExecutable(pid_t pid) {
    // Our own path is read once and kept. The comparison is between resolved paths, not contents,
    // so identical builds in two folders count as different.
    static const std::optional<std::string> ours = executableOf("/proc/self/exe");
    if (!ours)
        return false;
    const auto theirs = executableOf("/proc/" + std::to_string(pid) + "/exe");
    return theirs && *theirs == *ours;
}

InstanceServer::InstanceServer(QObject* parent) : QObject(parent) {
    // Has to be set before listen, which applies it to the socket it creates.
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&_server, &QLocalServer::newConnection, this, &InstanceServer::accept);
}

InstanceServer::~InstanceServer() {
    _server.close();
}

QString InstanceServer::path() const {
    return _server.fullServerName();
}

bool InstanceServer::listen(const QString& path) {
    // Someone still answering there keeps the name; a socket file left by a copy that ended
    // without cleaning up is replaced. (Listening would replace even a live one.)
    QLocalSocket probe;
    probe.connectToServer(path);
    // Blocks for up to a second. The probe sends no request, so a live copy emits no signal
    // because of it.
    if (probe.waitForConnected(1000))
        return false;
    QLocalServer::removeServer(path);
    return _server.listen(path);
}

void InstanceServer::accept() {
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QLocalSocket* socket = _server.nextPendingConnection()) {
        const auto peer = peerIdentity(static_cast<int>(socket->socketDescriptor()));
        if (!peer || peer->uid != ::getuid()) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The executable check is passed on as a flag instead of being enforced here, since only
        // link requests depend on it.
        new RequestReader(socket, runsOurExecutable(peer->pid), this);
    }
}

HandOverResult handOverLink(const QString& path, const std::string& link,
                            std::chrono::milliseconds limit) {
    QByteArray request(1, instance::commandLink);
    const std::string payload = handOverPayload(link);
    request.append(payload.data(), static_cast<qsizetype>(payload.size()));
    bool nobody = false;
    const auto answer = exchange(path, request, true, limit, &nobody);
    if (nobody)
        return HandOverResult::noRunningCopy;
    // An empty answer equals no byte, so a timeout counts as failed, just like a refusal.
    return answer == instance::answerAccepted ? HandOverResult::handedOver : HandOverResult::failed;
}

bool requestSetupShutdown(const QString& path, std::chrono::milliseconds limit) {
    bool nobody = false;
    const auto answer =
        exchange(path, QByteArray(1, instance::commandShutdown), false, limit, &nobody);
    // False covers a refusal, a timeout and nobody listening alike; the caller can't tell them
    // apart.
    return answer == instance::answerAccepted;
}

}  // namespace pyxol::host
