#pragma once

// Starts tools/https_fixture/https_fixture.py for a test or benchmark and tells the fetcher how
// to reach it: "sub.test" and "other.test" go to its TLS port on 127.0.0.1, "stall.test" to a
// port that accepts and never answers; its throw-away CA is trusted and loopback is allowed.
// Header-only so that tests and benchmarks share it without a library of their own.

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

#include "app/importing/address_policy.h"
#include "pyxol_source_dir.h"

namespace pyxol::fixture {

class HttpsFixture {
public:
    // `sourceDir`: the repository root; by default the checkout this program was built from.
    // `listen`: extra arguments such as {"--host", "11.22.33.44", "--port", "443"}.
    explicit HttpsFixture(const QString& sourceDir = QString::fromUtf8(build::sourceDirectory),
                          const QStringList& listen = {}) {
        _process.setProgram(QStringLiteral("python3"));
        _process.setArguments(
            QStringList{sourceDir + QStringLiteral("/tools/https_fixture/https_fixture.py"),
                        QStringLiteral("--dir"), _dir.path()} +
            listen);
        _process.setProcessChannelMode(QProcess::SeparateChannels);
        _process.start();
        if (!_process.waitForStarted(10000))
            return;
        if (!_process.waitForReadyRead(30000))
            return;
        const QByteArray line = _process.readLine();
        const QJsonObject info = QJsonDocument::fromJson(line).object();
        _port = info.value(QStringLiteral("port")).toInt();
        _stallPort = info.value(QStringLiteral("stallPort")).toInt();
        _ca = info.value(QStringLiteral("ca")).toString();
    }

    ~HttpsFixture() {
        // Closing its standard input ends the server; kill only if it does not go.
        _process.closeWriteChannel();
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }

    bool ready() const { return _port > 0 && _stallPort > 0 && !_ca.isEmpty(); }
    int port() const { return _port; }
    QString caFile() const { return _ca; }
    QString directory() const { return _dir.path(); }
    QString staticDirectory() const { return _dir.path() + QStringLiteral("/static"); }

    std::shared_ptr<const AddressPolicy> policy() const {
        auto policy = std::make_shared<AddressPolicy>();
        policy->allowAddress = [](const std::string& address) {
            return address == "127.0.0.1" || isPublicAddress(address);
        };
        policy->connectTo["sub.test"] = {"127.0.0.1", _port};
        policy->connectTo["other.test"] = {"127.0.0.1", _port};
        policy->connectTo["stall.test"] = {"127.0.0.1", _stallPort};
        policy->caFile = _ca.toStdString();
        return policy;
    }

    // One JSON object per request the server received, in order.
    std::vector<QJsonObject> requests() const {
        std::vector<QJsonObject> out;
        QFile log(_dir.path() + QStringLiteral("/requests.jsonl"));
        if (!log.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray& line : log.readAll().split('\n')) {
            if (!line.trimmed().isEmpty())
                out.push_back(QJsonDocument::fromJson(line).object());
        }
        return out;
    }

private:
    QTemporaryDir _dir;
    QProcess _process;
    int _port = 0;
    int _stallPort = 0;
    QString _ca;
};

}  // namespace pyxol::fixture
