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

// The most read from the socket per step while the head of a response is parsed.
constexpr qint64 headReadSize = 64 * 1024;
// A body that stalls this long is given up; a peer cannot hold an operation forever.
constexpr auto bodyStallLimit = 60s;

// Suspends until the socket reports anything (data, bytes written, an error, a disconnect) or the time
// passes; the coroutine is resumed on a later turn of the loop, never inside the socket's own signal.
class SocketEvent {
public:
    // bytesWritten wakes the waiter only while it still has to see the request go out.
    SocketEvent(QTcpSocket *socket, std::chrono::milliseconds timeout, bool wakeOnWritten = false)
        : socket_(socket), timeout_(timeout), wakeOnWritten_(wakeOnWritten) {}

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
        state->connections << QObject::connect(socket_, &QIODevice::readyRead, fire);
        if (wakeOnWritten_) state->connections << QObject::connect(socket_, &QIODevice::bytesWritten, fire);
        state->connections << QObject::connect(socket_, &QAbstractSocket::errorOccurred, fire)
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
    bool wakeOnWritten_;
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
    // Body bytes read straight into the response's own buffer: the parser only counts them there.
    const char *inPlaceAt = nullptr;
    bool anyRead = false;

    ResponseParser() {
        http_parser_init(&parser, HTTP_RESPONSE);
        parser.data = this;
        http_parser_settings_init(&settings);
        settings.on_headers_complete = [](http_parser *p) {
            auto *self = static_cast<ResponseParser *>(p->data);
            self->headersDone = true;
            self->response.status = int(p->status_code);
            if ((p->flags & F_CONTENTLENGTH) && qint64(p->content_length) <= self->maxBody)
                self->response.body.reserve(qsizetype(p->content_length));
            return 0;
        };
        settings.on_body = [](http_parser *p, const char *at, size_t length) {
            auto *self = static_cast<ResponseParser *>(p->data);
            if (at == self->inPlaceAt) {
                self->inPlaceAt += length;
                return 0;
            }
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

    void feed(const char *data, qint64 size) {
        anyRead = true;
        const size_t parsed = http_parser_execute(&parser, &settings, data, size_t(size));
        if (tooLarge) throw HttpError(QStringLiteral("Response body is larger than %1 bytes").arg(maxBody));
        if (parsed != size_t(size) && !messageDone)
            throw HttpError(QStringLiteral("Malformed HTTP response: ") +
                            QLatin1String(http_errno_description(HTTP_PARSER_ERRNO(&parser))));
    }

    // Reads what has arrived and parses it; true when anything was read. A body of known length is read
    // into the response's buffer where it stays, saving a copy per byte of a 4 MiB chunk.
    bool readFrom(QTcpSocket *socket) {
        const qint64 available = socket->bytesAvailable();
        if (available <= 0) return false;
        const qint64 bodyLeft = qint64(parser.content_length);
        const bool countedBody = headersDone && !messageDone && (parser.flags & F_CONTENTLENGTH) && bodyLeft > 0;
        if (countedBody && response.body.size() + bodyLeft <= maxBody) {
            const qint64 want = std::min(available, bodyLeft);
            const qsizetype held = response.body.size();
            response.body.resize(held + qsizetype(want));
            char *into = response.body.data() + held;
            const qint64 got = socket->read(into, want);
            response.body.resize(held + qsizetype(std::max<qint64>(got, 0)));
            if (got <= 0) return false;
            inPlaceAt = into;
            feed(into, got);
            inPlaceAt = nullptr;
            return true;
        }
        char head[headReadSize];
        const qint64 got = socket->read(head, std::min(available, headReadSize));
        if (got <= 0) return false;
        feed(head, got);
        return true;
    }

    // The peer closed: a body delimited by the end of the connection is complete now.
    void finish() {
        http_parser_execute(&parser, &settings, nullptr, 0);
    }
};

// A kept connection that the peer closed before answering: the request is sent again on a new one.
struct StaleConnection {};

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

// What requests in flight share with their client: a request whose client is gone (its task dropped and the
// client destroyed) still finds the state it was started with.
struct HttpClient::State {
    std::chrono::milliseconds connectTimeout;
    QPointer<QTcpSocket> socket;
    bool kept = false; // socket is open and idle after a whole answer from keptHost:keptPort
    QString keptHost;
    quint16 keptPort = 0;
    bool closed = false;

    bool canReuse(const HttpRequest &request) const {
        return kept && socket && keptHost == request.host && keptPort == request.port &&
               socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0;
    }
};

HttpClient::HttpClient(std::chrono::milliseconds connectTimeout) : state_(std::make_shared<State>()) {
    state_->connectTimeout = connectTimeout;
}

HttpClient::~HttpClient() { close(); }

void HttpClient::close() {
    state_->closed = true;
    state_->kept = false;
    if (state_->socket) {
        state_->socket->abort();
        state_->socket->deleteLater();
        state_->socket.clear();
    }
}

bool HttpClient::isClosed() const { return state_->closed; }

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request) {
    // Only the shared state from here on: the client itself may be gone when this resumes.
    const std::shared_ptr<State> state = state_;
    if (state->closed) throw SocketError(QStringLiteral("HTTP client is closed"));
    // The connection of the previous answer is used again when the peer kept it; one that the peer has
    // closed since then fails before any answer arrives, and the request goes out once more on a new one.
    if (state->canReuse(request)) {
        try {
            QCoro::Task<HttpResponse> attempt = exchange(state, request, true);
            HttpResponse response = co_await std::move(attempt);
            co_return response;
        } catch (const StaleConnection &) {
        }
    }
    QCoro::Task<HttpResponse> fresh = exchange(state, request, false);
    HttpResponse response = co_await std::move(fresh);
    co_return response;
}

QCoro::Task<HttpResponse> HttpClient::exchange(std::shared_ptr<State> state, HttpRequest request, bool reuse) {
    state->kept = false;
    QPointer<QTcpSocket> socket;
    if (reuse) {
        socket = state->socket;
    } else {
        if (state->socket) {
            state->socket->abort();
            state->socket->deleteLater();
        }
        socket = new QTcpSocket();
        state->socket = socket;
    }
    // The socket belongs to the client: close() from elsewhere aborts it and this request ends. It outlives
    // the request only when the answer was read whole and the peer keeps the connection.
    bool keep = false;
    auto release = qScopeGuard([state, socket, &keep] {
        if (!socket || keep) return;
        socket->abort();
        socket->deleteLater();
        if (state->socket == socket) state->socket.clear();
    });

    // Opening: connect within both the client's connect limit and the request's open limit.
    const auto openLimit = std::min(state->connectTimeout, request.openTimeout);
    QDeadlineTimer openDeadline(openLimit);
    if (!reuse) socket->connectToHost(request.host, request.port);
    while (socket && socket->state() != QAbstractSocket::ConnectedState) {
        if (socket->state() == QAbstractSocket::UnconnectedState) throwSocketError(socket, request);
        if (openDeadline.hasExpired()) {
            if (request.openTimeout < state->connectTimeout) throwTimeout("Opening request to", request, openLimit);
            throwTimeout("Connecting to", request, openLimit);
        }
        SocketEvent wait(socket, remaining(openDeadline));
        co_await wait;
    }
    if (!socket || state->closed) throw SocketError(QStringLiteral("HTTP client was closed"));
    // The head and body go out at once; the peer answers only after the whole request.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);

    QByteArray target = QUrl::toPercentEncoding(request.path, "/");
    if (!request.query.isEmpty()) target += '?' + formEncode(request.query);
    QByteArray head = request.method + ' ' + target + " HTTP/1.1\r\nHost: " + request.host.toUtf8() + ':' +
                      QByteArray::number(request.port) + "\r\n";
    if (request.body || request.method == "POST" || request.method == "PUT")
        head += "Content-Length: " + QByteArray::number(request.body ? request.body->size() : 0) + "\r\n";
    head += "\r\n";
    socket->write(head);

    // Response phase: the body goes out, then status and headers must arrive within the limit. The socket
    // shares the body's buffer instead of copying it.
    QDeadlineTimer responseDeadline(request.responseTimeout);
    if (request.body && !request.body->isEmpty()) socket->write(*request.body);
    ResponseParser parser;
    parser.maxBody = request.maxBodyBytes;
    while (true) {
        if (!socket || state->closed) throw SocketError(QStringLiteral("HTTP client was closed"));
        while (!parser.headersDone && parser.readFrom(socket)) {
        }
        if (parser.headersDone) break;
        if (socket->state() != QAbstractSocket::ConnectedState) {
            if (reuse && !parser.anyRead) throw StaleConnection{};
            if (socket->error() != QAbstractSocket::RemoteHostClosedError) throwSocketError(socket, request);
            throw SocketError(QStringLiteral("Connection closed before full header was received (OS Error: "
                                             "Connection reset by peer), address = %1, port = %2")
                                  .arg(request.host)
                                  .arg(request.port));
        }
        if (responseDeadline.hasExpired()) throwTimeout("Waiting for the response of", request, request.responseTimeout);
        SocketEvent wait(socket, remaining(responseDeadline), socket->bytesToWrite() > 0);
        co_await wait;
    }

    // The body has no limit of its own beyond a stall guard.
    QDeadlineTimer stall(bodyStallLimit);
    while (!parser.messageDone) {
        if (!socket || state->closed) throw SocketError(QStringLiteral("HTTP client was closed"));
        if (parser.readFrom(socket)) {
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
    keep = http_should_keep_alive(&parser.parser) != 0 && socket && !state->closed &&
           socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0;
    if (keep) {
        state->kept = true;
        state->keptHost = request.host;
        state->keptPort = request.port;
    }
    co_return parser.response;
}

} // namespace vexlor
