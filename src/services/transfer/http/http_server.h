#pragma once

#include "models/errors.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <utility>

namespace vexlor {

class HttpConnection;

using HttpQuery = QList<std::pair<QString, QString>>;

// A request body larger than its route accepts.
struct PayloadTooLargeError : HttpError {
    explicit PayloadTooLargeError(QString message) : HttpError(std::move(message)) {}
};

// "%" followed by two hexadecimal digits is an escape; any other "%" stays as it is.
QByteArray percentDecodeLenient(QByteArrayView text);
// Nothing when a "%" does not start a valid escape.
std::optional<QByteArray> percentDecodeStrict(QByteArrayView text);
// A query string read as form values: "+" is a blank, escapes are UTF-8.
HttpQuery parseFormQuery(QByteArrayView query);

// One request as its handler sees it. The body is read on demand, so a handler that writes pieces to disk
// holds back the peer while it writes; a handler that answers without reading the body ends the connection
// after the answer unless the rest of the body has already arrived.
class HttpServerRequest {
public:
    QByteArray method() const { return method_; }
    QString path() const { return path_; }
    const HttpQuery &query() const { return query_; }
    std::optional<QString> queryValue(const QString &name) const;
    QByteArray header(QByteArrayView lowerCaseName) const;
    std::optional<qint64> contentLength() const { return contentLength_; }
    QHostAddress remoteAddress() const { return remoteAddress_; }

    // The next piece of the body as it arrives; nothing once the body has ended. Throws SocketError when the
    // connection ends first and HttpError for a malformed body.
    QCoro::Task<std::optional<QByteArray>> readPiece();
    // Sees each stretch of a body as it arrives, in order, where it lies in the body being read (it may
    // change those bytes in place).
    using BodyObserver = std::function<void(char *data, qsizetype size)>;
    // The whole body; PayloadTooLargeError above the limit, before reading anything when Content-Length
    // announces more.
    QCoro::Task<QByteArray> readBody(qint64 limit, BodyObserver observer = {});

    // Answers with status, content type and Content-Length. Only the first answer counts.
    void respond(int status, const QByteArray &contentType, const QByteArray &body);
    void respondText(int status, const QString &text);
    bool hasResponded() const { return responded_; }

private:
    friend class HttpConnection;
    HttpConnection *connection() const;
    // The connection while this request's body may still be read; throws once that is over.
    HttpConnection *bodyConnection() const;

    QByteArray method_;
    QString path_;
    HttpQuery query_;
    QList<std::pair<QByteArray, QByteArray>> headers_;
    std::optional<qint64> contentLength_;
    QHostAddress remoteAddress_;
    bool responded_ = false;
    QPointer<QObject> connectionObject_;
};

struct HttpServerLimits {
    // A connection that makes no progress this long (no request head, no body bytes, no answer bytes taken)
    // is closed.
    std::chrono::milliseconds idleTimeout{60000};
    // Request line and header fields together.
    qsizetype maxHeaderBytes = 16 * 1024;
    // After an answer that ends the connection, the rest of the request is read and dropped this long so the
    // peer is not cut off before it has read the answer.
    std::chrono::milliseconds lingerTimeout{2000};
};

// HTTP/1.1 on one listening socket; every request goes to the handler as its own coroutine.
class HttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<QCoro::Task<void>(std::shared_ptr<HttpServerRequest>)>;

    explicit HttpServer(Handler handler, HttpServerLimits limits = {}, QObject *parent = nullptr);
    ~HttpServer() override;

    // Throws SocketError when the address cannot be bound.
    void listen(const QHostAddress &address, quint16 port);
    quint16 port() const { return server_.serverPort(); }
    bool isListening() const { return server_.isListening(); }
    // Stops listening and cuts every open connection.
    void close();

private:
    QTcpServer server_;
    Handler handler_;
    HttpServerLimits limits_;
};

} // namespace vexlor
