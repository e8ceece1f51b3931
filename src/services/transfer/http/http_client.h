#pragma once

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTcpSocket>
#include <chrono>
#include <memory>
#include <qcoro/qcorotask.h>
#include <utility>

namespace vexlor {

using QueryItems = QList<std::pair<QString, QString>>;

struct HttpRequest {
    QByteArray method = "GET";
    QString host;
    quint16 port = 0;
    QString path = QStringLiteral("/");
    QueryItems query;                 // form-encoded in this order
    std::optional<QByteArray> body;   // sent with Content-Length; POST without body sends Content-Length 0
    std::chrono::milliseconds openTimeout{4000};     // connecting and sending the request head
    std::chrono::milliseconds responseTimeout{4000}; // sending the body and receiving status and headers
    qint64 maxBodyBytes = 8 * 1024 * 1024;           // the most of a response body that is read
};

struct HttpResponse {
    int status = 0;
    QByteArray body;
};

// A request to a peer's receiver.
inline HttpRequest requestTo(const QString &host, int port, QByteArray method, QString path) {
    HttpRequest request;
    request.method = std::move(method);
    request.host = host;
    request.port = quint16(port);
    request.path = std::move(path);
    return request;
}

// Form encoding of query values: UTF-8 percent-escapes, a blank as "+".
QByteArray formEncode(const QueryItems &items);

// Strict UTF-8: malformed bytes fail with FormatError.
QString decodeUtf8Strict(const QByteArray &bytes);
// The system's default text encoding (the ANSI code page on Windows).
QString decodeSystemText(const QByteArray &bytes);

// One HTTP client for one operation: requests go one after another over one connection while the peer
// keeps it open (a new one otherwise), limited by the client's connect time and the request's own limits.
// close() drops whatever is open, at once.
class HttpClient {
public:
    explicit HttpClient(std::chrono::milliseconds connectTimeout);
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    // Throws SocketError for network failures (with the system's own words), TimeoutError when one of
    // the limits expires, HttpError for a malformed answer.
    QCoro::Task<HttpResponse> send(HttpRequest request);

    void close();
    bool isClosed() const;

private:
    struct State;
    static QCoro::Task<HttpResponse> exchange(std::shared_ptr<State> state, HttpRequest request, bool reuse);

    std::shared_ptr<State> state_;
};

} // namespace vexlor
