#pragma once

// A v2ray server on loopback that end-to-end tests connect through, and a fetch through the
// local SOCKS port 10808. Header-only: only tests that run a real core include it.

#include <signal.h>
#include <sys/prctl.h>

#include <QFile>
#include <QFutureWatcher>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/platform/loopback_http_get.h"
#include "tests/support/test_support.h"

namespace pyxol::test {

inline int freeLoopbackPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

inline bool loopbackPortAnswers(int port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(200);
}

// v2ray with `inbounds` vless inbounds on loopback. Only loopback destinations go out; anything
// else (a check endpoint on the internet) ends in the blackhole without a name lookup. The
// server dies with the test process.
class LoopbackVlessServer {
public:
    static constexpr char uuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

    explicit LoopbackVlessServer(int inbounds = 1) {
        nlohmann::json list = nlohmann::json::array();
        for (int i = 0; i < inbounds; ++i) {
            _ports.push_back(freeLoopbackPort());
            list.push_back({{"listen", "127.0.0.1"},
                            {"port", _ports.back()},
                            {"protocol", "vless"},
                            {"settings", {{"clients", {{{"id", uuid}}}}, {"decryption", "none"}}}});
        }
        const nlohmann::json config = {
            {"log", {{"loglevel", "warning"}}},
            {"inbounds", list},
            {"outbounds",
             {{{"protocol", "blackhole"}, {"tag", "block"}},
              {{"protocol", "freedom"}, {"tag", "direct"}}}},
            {"routing",
             {{"domainStrategy", "AsIs"},
              {"rules",
               {{{"type", "field"}, {"ip", {"127.0.0.0/8"}}, {"outboundTag", "direct"}}}}}}};
        QFile file(_dir.filePath("server.json"));
        file.open(QIODevice::WriteOnly);
        file.write(QByteArray::fromStdString(config.dump()));
        file.close();
        _process.setStandardInputFile(QProcess::nullDevice());
        _process.setStandardOutputFile(QProcess::nullDevice());
        _process.setStandardErrorFile(QProcess::nullDevice());
        _process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        _process.start("v2ray", {"-config", file.fileName()});
        _process.waitForStarted();
        waitUntil(
            [&] {
                for (int port : _ports) {
                    if (!loopbackPortAnswers(port))
                        return false;
                }
                return true;
            },
            std::chrono::seconds(10));
    }
    ~LoopbackVlessServer() {
        _process.kill();
        _process.waitForFinished();
    }

    int port(int index = 0) const { return _ports.at(std::size_t(index)); }

    // A profile document whose proxy outbound is inbound `index`.
    std::string document(int index, const std::string& id = uuid) const {
        const nlohmann::json outbound = {
            {"protocol", "vless"},
            {"tag", "proxy"},
            {"settings",
             {{"vnext",
               {{{"address", "127.0.0.1"},
                 {"port", port(index)},
                 {"users", {{{"id", id}, {"encryption", "none"}}}}}}}}}};
        return nlohmann::json{
            {"remarks", "vless " + std::to_string(index)},
            {"outbounds", {outbound, {{"protocol", "freedom"}, {"tag", "direct"}}}}}
            .dump();
    }
    // A share link of inbound `index`.
    std::string link(int index = 0, const std::string& id = uuid) const {
        return "vless://" + id + "@127.0.0.1:" + std::to_string(port(index)) +
               "?encryption=none&type=tcp&security=none#Loopback";
    }

private:
    QTemporaryDir _dir;
    QProcess _process;
    std::vector<int> _ports;
};

// GET `url` through the SOCKS port 10808; the body of a 200 answer, else none.
inline std::optional<QByteArray> fetchThroughSocks(const QString& url) {
    HttpGetRequest request;
    request.url = url.toStdString();
    request.proxy = "socks5h://127.0.0.1:10808";
    request.connectTimeout = std::chrono::milliseconds(5000);
    request.totalTimeout = std::chrono::milliseconds(15000);
    request.maxBody = 1 << 20;
    QFutureWatcher<std::optional<HttpGetResult>> watcher;
    watcher.setFuture(QtConcurrent::run([request] { return httpGet(request); }));
    waitUntil([&] { return watcher.isFinished(); }, std::chrono::seconds(20));
    const auto result = watcher.result();
    if (!result || result->status != 200)
        return std::nullopt;
    return QByteArray::fromStdString(result->body);
}

}  // namespace pyxol::test
