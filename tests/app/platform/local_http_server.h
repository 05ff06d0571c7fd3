/*
 * Serves canned replies from a map that a test fills in, so client code can talk to a real socket.
 * The constructor starts listening and passes accepted connections on. Bytes are then collected
 * per socket until the header block is complete, and the reply is looked up by path, written and
 * followed by a disconnect. It all happens in signal handlers, so nothing is answered until the
 * event loop runs.
 */
#pragma once

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <map>
#include <string>

namespace pyxol::test {

// A tiny HTTP/1.1 server on 127.0.0.1 for runtime tests: fixed answers per path, one request
// per connection, runs on the test's event loop.
class LocalHttpServer : public QTcpServer {
public:
    struct Answer {
        int status = 200;
        QByteArray body;
        // Goes out verbatim just before the blank line that ends the headers, so every header line
        // in it must end with "\r\n".
        QByteArray extraHeaders;
    };

    explicit LocalHttpServer(QObject* parent = nullptr) : QTcpServer(parent) {
        // Port 0 makes the system choose a free port, which port() and url() then report.
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection())
                serve(socket);
        });
    }

    int port() const { return serverPort(); }
    QString url(const QString& path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
    }

    std::map<QByteArray, Answer> answers;
    int requests = 0;

private:
    void serve(QTcpSocket* socket) {
        // Shared with the lambda because one request can arrive over several readyRead signals.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            if (!buffer->contains("\r\n\r\n"))
                return;
            ++requests;
            const QList<QByteArray> requestLine = buffer->left(buffer->indexOf("\r\n")).split(' ');
            QByteArray path = requestLine.size() > 1 ? requestLine[1] : QByteArray();
            // Requests through an HTTP proxy may carry the absolute form.
            if (path.startsWith("http://"))
                path = path.mid(path.indexOf('/', 7));
            auto it = answers.find(path);
            const Answer answer = it == answers.end() ? Answer{404, "not found", {}} : it->second;
            QByteArray response = "HTTP/1.1 " + QByteArray::number(answer.status) + " X\r\n" +
                                  "Content-Length: " + QByteArray::number(answer.body.size()) +
                                  "\r\nConnection: close\r\n" + answer.extraHeaders + "\r\n";
            socket->write(response + answer.body);
            socket->disconnectFromHost();
        });
    }
};

}  // namespace pyxol::test
