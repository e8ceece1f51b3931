#include "services/transfer/http/http_client.h"

#include "models/errors.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>
#include <coroutine>
#include <http_parser.h>

namespace vexlor {

namespace {

using namespace std::chrono_literals;

// Written to the socket in slices so a 4 MiB body is never copied whole into the socket's buffer.
constexpr qint64 writeSlice = 256 * 1024;
// A body that stalls this long is given up; a peer cannot hold an operation forever.
constexpr auto bodyStallLimit = 60s;

// Suspends until the socket reports anything (data, bytes written, an error, a disconnect) or the time
// passes; the coroutine is resumed on a later turn of the loop, never inside the socket's own signal.
class SocketEvent {
public:
    SocketEvent(QTcpSocket *socket, std::chrono::milliseconds timeout) : socket_(socket), timeout_(timeout) {}

    bool await_ready() const noexcept { return socket_ == nullptr; }

    void await_suspend(std::coroutine_handle<> handle) {
        auto state = std::make_shared<State>();
        state->handle = handle;
        auto fire = [state] {
            if (state->fired) return;
            state->fired = true;
            for (const auto &connection : state->connections) QObject::disconnect(connection);
            state->timer.reset();
            QTimer::singleShot(0, [handle = state->handle] { handle.resume(); });
        };
        state->connections << QObject::connect(socket_, &QIODevice::readyRead, fire)
                           << QObject::connect(socket_, &QIODevice::bytesWritten, fire)
                           << QObject::connect(socket_, &QAbstractSocket::errorOccurred, fire)
                           << QObject::connect(socket_, &QAbstractSocket::disconnected, fire)
                           << QObject::connect(socket_, &QAbstractSocket::connected, fire)
                           << QObject::connect(socket_, &QObject::destroyed, fire);
        state->timer = std::make_unique<QTimer>();
        state->timer->setSingleShot(true);
        state->connections << QObject::connect(state->timer.get(), &QTimer::timeout, fire);
        state->timer->start(std::max<std::chrono::milliseconds>(timeout_, 0ms));
    }

    void await_resume() const noexcept {}

private:
    struct State {
        std::coroutine_handle<> handle;
        QList<QMetaObject::Connection> connections;
        std::unique_ptr<QTimer> timer;
        bool fired = false;
    };
    QTcpSocket *socket_;
    std::chrono::milliseconds timeout_;
};

std::chrono::milliseconds remaining(const QDeadlineTimer &deadline) {
    return std::chrono::milliseconds(std::max<qint64>(deadline.remainingTime(), 0));
}

// Qt paraphrases some system errors; the description carries the system's own words too, so the
// user-facing mapping finds them on every platform.
QString systemWords(QAbstractSocket::SocketError error, const QString &qtText) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError: return QStringLiteral("Connection refused");
    case QAbstractSocket::SocketTimeoutError: return QStringLiteral("Connection timed out");
    case QAbstractSocket::RemoteHostClosedError: return QStringLiteral("Connection reset by peer");
    case QAbstractSocket::NetworkError:
        if (qtText.contains(QStringLiteral("Host unreachable"), Qt::CaseInsensitive)) return QStringLiteral("No route to host");
        if (qtText.contains(QStringLiteral("Network unreachable"), Qt::CaseInsensitive))
            return QStringLiteral("Network is unreachable");
        if (qtText.contains(QStringLiteral("timed out"), Qt::CaseInsensitive)) return QStringLiteral("Connection timed out");
        return qtText;
    default: return qtText;
    }
}

[[noreturn]] void throwSocketError(QTcpSocket *socket, const HttpRequest &request) {
    const QString qtText = socket->errorString();
    throw SocketError(QStringLiteral("%1 (OS Error: %2), address = %3, port = %4")
                          .arg(qtText, systemWords(socket->error(), qtText), request.host)
                          .arg(request.port));
}

[[noreturn]] void throwTimeout(const char *phase, const HttpRequest &request, std::chrono::milliseconds limit) {
    throw TimeoutError(QStringLiteral("%1 %2:%3 timed out after %4 ms")
                           .arg(QLatin1String(phase), request.host)
                           .arg(request.port)
                           .arg(limit.count()));
}

struct ResponseParser {
    http_parser parser{};
    http_parser_settings settings{};
    HttpResponse response;
    qint64 maxBody = 0;
    bool headersDone = false;
    bool messageDone = false;
    bool tooLarge = false;

    ResponseParser() {
        http_parser_init(&parser, HTTP_RESPONSE);
        parser.data = this;
        http_parser_settings_init(&settings);
        settings.on_headers_complete = [](http_parser *p) {
            auto *self = static_cast<ResponseParser *>(p->data);
            self->headersDone = true;
            self->response.status = int(p->status_code);
            return 0;
        };
        settings.on_body = [](http_parser *p, const char *at, size_t length) {
            auto *self = static_cast<ResponseParser *>(p->data);
            if (self->response.body.size() + qint64(length) > self->maxBody) {
                self->tooLarge = true;
                return 1;
            }
            self->response.body.append(at, qsizetype(length));
            return 0;
        };
        settings.on_message_complete = [](http_parser *p) {
            static_cast<ResponseParser *>(p->data)->messageDone = true;
            return 0;
        };
    }

    void feed(const QByteArray &bytes) {
        const size_t parsed = http_parser_execute(&parser, &settings, bytes.constData(), size_t(bytes.size()));
        if (tooLarge) throw HttpError(QStringLiteral("Response body is larger than %1 bytes").arg(maxBody));
        if (parsed != size_t(bytes.size()) && !messageDone)
            throw HttpError(QStringLiteral("Malformed HTTP response: ") +
                            QLatin1String(http_errno_description(HTTP_PARSER_ERRNO(&parser))));
    }

    // The peer closed: a body delimited by the end of the connection is complete now.
    void finish() {
        http_parser_execute(&parser, &settings, nullptr, 0);
    }
};

} // namespace

QByteArray formEncode(const QueryItems &items) {
    QByteArray out;
    for (const auto &[key, value] : items) {
        if (!out.isEmpty()) out += '&';
        out += key.toUtf8().toPercentEncoding(" ").replace(' ', '+');
        out += '=';
        out += value.toUtf8().toPercentEncoding(" ").replace(' ', '+');
    }
    return out;
}

QString decodeUtf8Strict(const QByteArray &bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) throw FormatError(QStringLiteral("Invalid UTF-8 in response body"));
    return text;
}

QString decodeSystemText(const QByteArray &bytes) { return QString::fromLocal8Bit(bytes); }

HttpClient::HttpClient(std::chrono::milliseconds connectTimeout) : connectTimeout_(connectTimeout) {}

HttpClient::~HttpClient() { close(); }

void HttpClient::close() {
    closed_ = true;
    if (socket_) {
        socket_->abort();
        socket_->deleteLater();
        socket_.clear();
    }
}

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request) {
    if (closed_) throw SocketError(QStringLiteral("HTTP client is closed"));
    if (socket_) {
        socket_->abort();
        socket_->deleteLater();
    }
    // The socket belongs to the client: close() from elsewhere aborts it and this request ends.
    QPointer<QTcpSocket> socket = new QTcpSocket();
    socket_ = socket;
    auto release = qScopeGuard([socket] {
        if (socket) {
            socket->abort();
            socket->deleteLater();
        }
    });

    // Opening: connect within both the client's connect limit and the request's open limit.
    const auto openLimit = std::min(connectTimeout_, request.openTimeout);
    QDeadlineTimer openDeadline(openLimit);
    socket->connectToHost(request.host, request.port);
    while (socket && socket->state() != QAbstractSocket::ConnectedState) {
        if (socket->state() == QAbstractSocket::UnconnectedState) throwSocketError(socket, request);
        if (openDeadline.hasExpired()) {
            if (request.openTimeout < connectTimeout_) throwTimeout("Opening request to", request, openLimit);
            throwTimeout("Connecting to", request, openLimit);
        }
        SocketEvent wait(socket, remaining(openDeadline));
        co_await wait;
    }
    if (!socket || closed_) throw SocketError(QStringLiteral("HTTP client was closed"));

    QByteArray target = QUrl::toPercentEncoding(request.path, "/");
    if (!request.query.isEmpty()) target += '?' + formEncode(request.query);
    QByteArray head = request.method + ' ' + target + " HTTP/1.1\r\nHost: " + request.host.toUtf8() + ':' +
                      QByteArray::number(request.port) + "\r\nConnection: close\r\n";
    if (request.body || request.method == "POST" || request.method == "PUT")
        head += "Content-Length: " + QByteArray::number(request.body ? request.body->size() : 0) + "\r\n";
    head += "\r\n";
    socket->write(head);

    // Response phase: the body goes out, then status and headers must arrive within the limit.
    QDeadlineTimer responseDeadline(request.responseTimeout);
    const QByteArray body = request.body.value_or(QByteArray());
    qint64 written = 0;
    ResponseParser parser;
    parser.maxBody = request.maxBodyBytes;
    while (true) {
        if (!socket || closed_) throw SocketError(QStringLiteral("HTTP client was closed"));
        while (written < body.size() && socket->bytesToWrite() < writeSlice) {
            const qint64 slice = std::min(writeSlice, body.size() - written);
            socket->write(body.constData() + written, slice);
            written += slice;
        }
        const QByteArray incoming = socket->readAll();
        if (!incoming.isEmpty()) parser.feed(incoming);
        if (parser.headersDone) break;
        if (socket->state() != QAbstractSocket::ConnectedState) {
            if (socket->error() != QAbstractSocket::RemoteHostClosedError) throwSocketError(socket, request);
            throw SocketError(QStringLiteral("Connection closed before full header was received (OS Error: "
                                             "Connection reset by peer), address = %1, port = %2")
                                  .arg(request.host)
                                  .arg(request.port));
        }
        if (responseDeadline.hasExpired()) throwTimeout("Waiting for the response of", request, request.responseTimeout);
        SocketEvent wait(socket, remaining(responseDeadline));
        co_await wait;
    }

    // The body has no limit of its own beyond a stall guard.
    QDeadlineTimer stall(bodyStallLimit);
    while (!parser.messageDone) {
        if (!socket || closed_) throw SocketError(QStringLiteral("HTTP client was closed"));
        const QByteArray incoming = socket->readAll();
        if (!incoming.isEmpty()) {
            parser.feed(incoming);
            stall.setRemainingTime(bodyStallLimit);
            continue;
        }
        if (socket->state() != QAbstractSocket::ConnectedState) {
            parser.finish();
            if (!parser.messageDone)
                throw SocketError(QStringLiteral("Connection closed while receiving data (OS Error: Connection reset by peer), address = %1, port = %2")
                                      .arg(request.host)
                                      .arg(request.port));
            break;
        }
        if (stall.hasExpired()) throwTimeout("Receiving the body from", request, bodyStallLimit);
        SocketEvent wait(socket, remaining(stall));
        co_await wait;
    }
    co_return parser.response;
}

} // namespace vexlor
