#pragma once

#include <sys/types.h>

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <chrono>
#include <optional>
#include <string>

namespace pyxol::host {

// The per-user local socket through which a second start of the program reaches the running
// copy: it hands over a deep link, or (from an installer) asks the program to shut down.
//
// Wire format, one request per connection: one command byte, then
//   'L' — the hand-over payload (the link in UTF-8 and one zero byte);
//   'S' — nothing (setup shutdown).
// The running copy answers one byte, 'A' (accepted) or 'R' (refused), and closes.
//
// Both ends check the other: the peer must run as our user (SO_PEERCRED), and for a link its
// executable must be ours (/proc/<pid>/exe), so a link from another program or another
// installation is never taken, and never sent to one either.
namespace instance {
inline constexpr char commandLink = 'L';
inline constexpr char commandShutdown = 'S';
inline constexpr char answerAccepted = 'A';
inline constexpr char answerRefused = 'R';
}  // namespace instance

// The socket path for this user: "$XDG_RUNTIME_DIR/pyxol/instance.sock" (without that variable a
// folder of our own in the temporary folder). The folder is created with mode 0700; none when
// it exists but is not a private folder of ours.
std::optional<QString> instanceSocketPath();

// The peer of a connected Unix socket.
struct PeerIdentity {
    pid_t pid = 0;
    uid_t uid = 0;
};
std::optional<PeerIdentity> peerIdentity(int socketDescriptor);

// True when process `pid` runs the same executable file as this process.
bool runsOurExecutable(pid_t pid);

class InstanceServer : public QObject {
    Q_OBJECT
public:
    explicit InstanceServer(QObject* parent = nullptr);
    ~InstanceServer() override;

    // Starts listening at `path`. A socket left behind by a copy that ended is replaced; one
    // that a live program answers on is left alone (false).
    bool listen(const QString& path);
    QString path() const;

Q_SIGNALS:
    void linkReceived(const std::string& link);
    void shutdownRequested();

private:
    void accept();
    QLocalServer _server;
};

enum class HandOverResult {
    noRunningCopy,  // nobody (or no copy of this executable) listens: start normally
    handedOver,
    failed,  // the running copy did not take the link, or did not answer in time
};

// Hands `link` to the running copy listening at `path`, waiting at most `limit` in all.
HandOverResult handOverLink(const QString& path, const std::string& link,
                            std::chrono::milliseconds limit);

// Asks the program of this user listening at `path` to shut down (as an installer does).
bool requestSetupShutdown(const QString& path, std::chrono::milliseconds limit);

}  // namespace pyxol::host
