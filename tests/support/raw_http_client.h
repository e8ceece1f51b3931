/*
 * Drives an HTTP server over a plain QTcpSocket, so tests control the exact bytes. request builds
 * the text, send writes and flushes it, and readResponse polls through waitUntil. Each poll
 * appends to a buffer and cuts whole responses off its front with takeResponse. Leftover bytes
 * stay for the next call, so pipelined answers are read one at a time in order. rawExchange wraps
 * connect, send and read for a single request.
 */
#pragma once

#include "support/coro_test.h"

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QTcpSocket>
#include <QUrl>
#include <optional>

namespace vexlor::test {

struct RawResponse {
    int status = 0;
    // Names are lower-cased by takeResponse, so look them up in lower case.
    QMap<QByteArray, QByteArray> headers; // lower-case names
    QByteArray body;
};

// A bare HTTP/1.1 connection for driving a server byte by byte: malformed requests, pipelining, bodies that
// stop half-way. Answers are expected to carry Content-Length.
class RawHttpClient {
public:
    explicit RawHttpClient(quint16 port, const QHostAddress &server = QHostAddress::LocalHost,
                           std::optional<QHostAddress> localAddress = std::nullopt) {
        // Binding a local address first controls the source address the server sees.
        if (localAddress) socket_.bind(*localAddress, 0);
        socket_.connectToHost(server, port);
        // Waits until the connection either succeeds or gives up; the outcome is read later
        // through isConnected.
        waitUntil([this] { return socket_.state() == QAbstractSocket::ConnectedState ||
                                  socket_.state() == QAbstractSocket::UnconnectedState; });
    }

    bool isConnected() const { return socket_.state() == QAbstractSocket::ConnectedState; }
    QTcpSocket &socket() { return socket_; }

    void send(const QByteArray &bytes) {
        socket_.write(bytes);
        socket_.flush();
    }

    // The next complete answer, or nothing when none arrives before the deadline or the peer closes first.
    std::optional<RawResponse> readResponse(std::chrono::milliseconds deadline = 10s) {
        std::optional<RawResponse> response;
        waitUntil([&] {
            // Reads before parsing on every poll, so bytes that arrive between polls are not lost.
            buffer_ += socket_.readAll();
            if (!response) response = takeResponse();
            return response.has_value() || socket_.state() == QAbstractSocket::UnconnectedState;
        }, deadline);
        if (!response) {
            // One more read after the wait catches a response that arrived together with the
            // close.
            buffer_ += socket_.readAll();
            response = takeResponse();
        }
        return response;
    }

    bool waitClosed(std::chrono::milliseconds deadline = 10s) {
        return waitUntil([this] {
            buffer_ += socket_.readAll();
            return socket_.state() == QAbstractSocket::UnconnectedState;
        }, deadline);
    }

    void abort() { socket_.abort(); }

    // One request with Content-Length when a body is given (or for POST).
    static QByteArray request(const QByteArray &method, const QByteArray &target, const std::optional<QByteArray> &body = {},
                              const QByteArray &extraHeaders = {}) {
        QByteArray out = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
        // A POST without a body still gets Content-Length: 0.
        if (body || method == "POST") out += "Content-Length: " + QByteArray::number(body ? body->size() : 0) + "\r\n";
        out += "\r\n";
        if (body) out += *body;
        return out;
    }

private:
    std::optional<RawResponse> takeResponse() {
        const qsizetype headEnd = buffer_.indexOf("\r\n\r\n");
        // Nothing is consumed until the header block is complete.
        if (headEnd < 0) return std::nullopt;
        const QList<QByteArray> lines = buffer_.left(headEnd).split('\n');
        RawResponse response;
        const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
        // A malformed status line leaves the buffer untouched and reports nothing.
        if (statusLine.size() < 2) return std::nullopt;
        response.status = statusLine[1].toInt();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0) response.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        // A missing Content-Length counts as an empty body.
        const qint64 length = response.headers.value("content-length", "0").toLongLong();
        // An incomplete body returns nothing and keeps the buffer: with Content-Length: 3 and only
        // 2 body bytes buffered, the next poll tries again.
        if (buffer_.size() - headEnd - 4 < length) return std::nullopt;
        response.body = buffer_.mid(headEnd + 4, length);
        // Removes exactly one response, leaving any pipelined bytes after it.
        buffer_.remove(0, headEnd + 4 + length);
        return response;
    }

    QTcpSocket socket_;
    QByteArray buffer_;
};

// One request on its own connection.
inline std::optional<RawResponse> rawExchange(quint16 port, const QByteArray &method, const QByteArray &target,
                                              const std::optional<QByteArray> &body = {},
                                              const QHostAddress &server = QHostAddress::LocalHost) {
    RawHttpClient client(port, server);
    // A refused or timed-out connect gives nullopt without sending anything.
    if (!client.isConnected()) return std::nullopt;
    client.send(RawHttpClient::request(method, target, body));
    return client.readResponse();
}

// Form-encodes one query value.
inline QByteArray formValue(const QString &value) { return QUrl::toPercentEncoding(value); }

} // namespace vexlor::test
