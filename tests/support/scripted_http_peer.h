/*
 * Runs a localhost HTTP server for tests. Each accepted socket's bytes go to serve, which waits
 * until a full request has arrived, parses it and records it in requests. It then asks the answer
 * callback for a reply, or sends 404 when no callback is set. A sent reply closes its connection.
 */
#pragma once

#include <QByteArray>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <functional>

namespace vexlor::test {

struct ScriptedRequest {
    QByteArray method;
    QString path;
    QUrlQuery query;
    QByteArray body;
};

struct ScriptedAnswer {
    int status = 200;
    QByteArray body;
    bool silent = false; // never answer
};

// A peer whose answers a test scripts per request; it records what it was asked.
class ScriptedHttpPeer : public QObject {
public:
    std::function<ScriptedAnswer(const ScriptedRequest &)> answer;
    QList<ScriptedRequest> requests;

    ScriptedHttpPeer() {
        // Port 0 lets the system pick a free port, which port() reports.
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server_.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return server_.serverPort(); }
    void closeListener() { server_.close(); }

private:
    void serve(QTcpSocket *socket) {
        // operator[] creates an empty entry on a socket's first read, so partial data builds up
        // across readyRead signals.
        QByteArray &buffer = buffers_[socket];
        buffer += socket->readAll();
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) return;
        const QByteArray head = buffer.left(headEnd);
        qint64 length = 0;
        for (const QByteArray &line : head.split('\n')) {
            // mid(15) skips the 15 characters of "content-length:", so "Content-Length: 7\r" gives
            // 7 after trimmed drops the space and carriage return.
            if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
        }
        // The 4 is the blank-line separator, so this waits until the whole body has arrived.
        if (buffer.size() - headEnd - 4 < length) return;
        const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
        ScriptedRequest request;
        request.method = requestLine.value(0);
        const QByteArray target = requestLine.value(1);
        const qsizetype mark = target.indexOf('?');
        request.path = QString::fromUtf8(mark < 0 ? target : target.left(mark));
        // Pluses become spaces before QUrlQuery decodes, as in form encoding.
        if (mark >= 0) request.query = QUrlQuery(QString::fromUtf8(target.mid(mark + 1)).replace(QLatin1Char('+'), QLatin1Char(' ')));
        request.body = buffer.mid(headEnd + 4, length);
        buffers_.remove(socket);
        requests.append(request);
        const ScriptedAnswer reply = answer ? answer(request) : ScriptedAnswer{404, {}};
        // A silent answer leaves the connection open with no response.
        if (reply.silent) return;
        socket->write("HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\nContent-Length: " +
                      QByteArray::number(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body);
        socket->disconnectFromHost();
    }

    QTcpServer server_;
    QHash<QTcpSocket *, QByteArray> buffers_;
};

} // namespace vexlor::test
