/*
 * An HTTP/1.1 server built on Qt sockets and http_parser. HttpServer wraps each accepted socket in
 * an HttpConnection, which feeds received bytes to the parser. The parser pauses after every
 * request head and every complete message. Each head becomes a shared HttpServerRequest that is
 * handed to the handler coroutine. The handler pulls the body with readPiece or readBody; these
 * call feed and, when nothing is buffered, suspend on PeerWait until a queued resume from
 * readyRead, disconnection or a parse failure. respond decides between keeping the connection and
 * closing it; a closing answer starts a drain bounded by the linger timer. requestFinished resets
 * the per-request state and parses any pipelined bytes already held.
 */
#include "services/transfer/http/http_server.h"

#include <QScopeGuard>
#include <QTcpSocket>
#include <QTimer>
#include <coroutine>
#include <http_parser.h>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace vexlor {

namespace {

// The parser is fed at most this much at a time, so a body reaches its handler in pieces of this size.
constexpr qint64 feedSize = 64 * 1024;
// Qt stops taking bytes from the system once this much is unread; the peer's window then closes.
constexpr qint64 socketReadBuffer = 256 * 1024;
// A body up to this size is written together with its head in one write call; a larger body is
// written separately after the head.
constexpr qint64 smallAnswerBytes = 64 * 1024;

// Returns -1 for anything that is not a hexadecimal digit, so callers test the result with ">= 0".
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Any status not listed still goes out with its number; only the reason phrase falls back to the
// generic word.
QByteArray reasonPhrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

} // namespace

// Bytes outside escapes are copied unchanged. For example, "a%2Fb%zz" becomes "a/b%zz", and a "%4"
// at the very end stays as it is because the second digit is missing.
QByteArray percentDecodeLenient(QByteArrayView text) {
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The first pass only validates: one bad "%" rejects the whole text, so "100%" gives nothing. Once
// every escape is valid, the lenient decoder produces the same result as a strict one.
std::optional<QByteArray> percentDecodeStrict(QByteArrayView text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return std::nullopt;
        i += 2;
    }
    return percentDecodeLenient(text);
}

// Parts are split on "&", and empty parts are skipped, so "a=1&&b" yields two items, with b's
// value empty. Duplicate keys are kept in their order. "+" is replaced before decoding, so "%2B"
// still decodes to a literal plus. Bytes that are not valid UTF-8 go through QString::fromUtf8's
// replacement handling.
HttpQuery parseFormQuery(QByteArrayView query) {
    HttpQuery items;
    for (const QByteArray &part : query.toByteArray().split('&')) {
        if (part.isEmpty()) continue;
        const qsizetype equals = part.indexOf('=');
        QByteArray key = equals < 0 ? part : part.left(equals);
        QByteArray value = equals < 0 ? QByteArray() : part.mid(equals + 1);
        key.replace('+', ' ');
        value.replace('+', ' ');
        items.append({QString::fromUtf8(percentDecodeLenient(key)), QString::fromUtf8(percentDecodeLenient(value))});
    }
    return items;
}

// One accepted socket: parses requests one after another, hands each to the handler and writes its answer.
// It deletes itself once the socket is gone and no handler runs for it.
class HttpConnection : public QObject {
    Q_OBJECT
public:
    // The socket is reparented, so it dies with this connection. The parser's data pointer lets
    // the static callbacks find this object.
    HttpConnection(QTcpSocket *socket, HttpServer::Handler handler, HttpServerLimits limits, QObject *parent)
        : QObject(parent), socket_(socket), handler_(std::move(handler)), limits_(limits) {
        socket_->setParent(this);
        // Keeping Qt's unread buffer bounded is the backpressure: a handler that stops reading the
        // body stops the peer.
        socket_->setReadBufferSize(socketReadBuffer);
        // Answers are small and awaited by the peer before it sends more: never hold them back.
        socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        remoteAddress_ = socket_->peerAddress();
        http_parser_init(&parser_, HTTP_REQUEST);
        parser_.data = this;
        http_parser_settings_init(&settings_);
        settings_.on_message_begin = &HttpConnection::onMessageBegin;
        settings_.on_url = &HttpConnection::onUrl;
        settings_.on_header_field = &HttpConnection::onHeaderField;
        settings_.on_header_value = &HttpConnection::onHeaderValue;
        settings_.on_headers_complete = &HttpConnection::onHeadersComplete;
        settings_.on_body = &HttpConnection::onBody;
        settings_.on_message_complete = &HttpConnection::onMessageComplete;

        // The idle timer is restarted on every kind of progress; its timeout either fails the
        // connection or re-arms itself (see onIdle).
        idle_.setSingleShot(true);
        idle_.setInterval(limits_.idleTimeout);
        connect(&idle_, &QTimer::timeout, this, &HttpConnection::onIdle);
        // The linger timer bounds how long a closing connection waits for the peer after the
        // answer.
        linger_.setSingleShot(true);
        linger_.setInterval(limits_.lingerTimeout);
        connect(&linger_, &QTimer::timeout, this, [this] { closeGracefully(); });
        connect(socket_, &QIODevice::readyRead, this, &HttpConnection::onReadyRead);
        connect(socket_, &QIODevice::bytesWritten, this, &HttpConnection::onBytesWritten);
        connect(socket_, &QAbstractSocket::disconnected, this, &HttpConnection::onDisconnected);
        // The socket may already be closed or hold bytes before these signals were connected.
        // Queueing the checks lets construction finish before either path can delete this object.
        idle_.start();
        if (socket_->state() != QAbstractSocket::ConnectedState) {
            QMetaObject::invokeMethod(this, &HttpConnection::onDisconnected, Qt::QueuedConnection);
        } else if (socket_->bytesAvailable() > 0) {
            QMetaObject::invokeMethod(this, &HttpConnection::onReadyRead, Qt::QueuedConnection);
        }
    }

    // Signals are disconnected first, so the abort cannot call back into this object while it is
    // being destroyed.
    ~HttpConnection() override {
        // A handler still waiting here is never resumed: its queued resumption dies with this object.
        if (socket_) {
            socket_->disconnect(this);
            socket_->abort();
        }
    }

    // Used by HttpServer::close for every connection it still owns.
    void abortNow() {
        fail(QStringLiteral("Connection closed by the receiver"));
    }

    // --- used by HttpServerRequest ---

    bool isCurrent(const HttpServerRequest *request) const { return current_.get() == request; }
    bool messageComplete() const { return messageComplete_; }
    bool bodyMalformed() const { return bodyMalformed_; }
    bool isBroken() const { return broken_; }
    QString brokenReason() const { return brokenReason_; }

    // A whole body of known length is read into the reader's buffer where it stays; what arrived with the
    // head is moved there first.
    void setBodySink(QByteArray *sink) {
        // Passing nullptr detaches the sink; later body bytes then collect in body_ again.
        sink_ = sink;
        if (sink_ && !body_.isEmpty()) {
            sink_->append(body_);
            body_.clear();
        }
    }

    // An empty buffer yields nothing, so a reader never receives an empty piece.
    std::optional<QByteArray> takeBody() {
        if (body_.isEmpty()) return std::nullopt;
        return std::exchange(body_, QByteArray());
    }

    // Sent at most once per request, only for an HTTP/1.1 "Expect: 100-continue" request that is
    // still unanswered. It is triggered by the first body read, so a handler that answers without
    // reading never invites the body.
    void sendContinueIfExpected() {
        if (!expectContinue_ || continueSent_ || responded_ || broken_) return;
        continueSent_ = true;
        socket_->write("HTTP/1.1 100 Continue\r\n\r\n");
    }

    // Feeds what has already arrived to the parser without waiting. True when bytes were consumed.
    bool feed() {
        bool progressed = false;
        while (!broken_ && !parseFailed_) {
            if (HTTP_PARSER_ERRNO(&parser_) == HPE_PAUSED) {
                if (headersReady_ || messageComplete_) return progressed;
                http_parser_pause(&parser_, 0);
            }
            if (inputPos_ >= input_.size() && readingIntoSink()) {
                // For a fixed-length body the parser's content_length holds the bytes still due.
                // With 10 due and 4000 available, only 10 are read, and the next request's bytes
                // stay in the socket.
                const qint64 want = std::min(socket_->bytesAvailable(), qint64(parser_.content_length));
                if (want <= 0) return progressed;
                const qsizetype held = sink_->size();
                // Room is made at the end of the sink and then trimmed to what the read returned;
                // a failed read (-1) trims it back to the old size.
                sink_->resize(held + qsizetype(want));
                char *into = sink_->data() + held;
                const qint64 got = socket_->read(into, want);
                sink_->resize(held + qsizetype(std::max<qint64>(got, 0)));
                if (got <= 0) return progressed;
                // The sinkAt_ marker tells onBody that these bytes already sit in place and must
                // not be appended a second time.
                sinkAt_ = into;
                const size_t consumed = http_parser_execute(&parser_, &settings_, into, size_t(got));
                sinkAt_ = nullptr;
                if (consumed > 0) {
                    progressed = true;
                    idle_.start();
                }
                const http_errno error = HTTP_PARSER_ERRNO(&parser_);
                if (error != HPE_OK && error != HPE_PAUSED) {
                    parseFailure(error);
                    return progressed;
                }
                continue;
            }
            if (inputPos_ >= input_.size()) {
                input_ = socket_->read(feedSize);
                inputPos_ = 0;
                if (input_.isEmpty()) return progressed;
            }
            const size_t consumed = http_parser_execute(&parser_, &settings_, input_.constData() + inputPos_,
                                                        size_t(input_.size() - inputPos_));
            inputPos_ += qsizetype(consumed);
            if (consumed > 0) {
                progressed = true;
                // Bytes of a head that has not yet been dispatched do not restart the timer, so a
                // peer trickling a head cannot outlast idleTimeout.
                if (current_) idle_.start();
            }
            const http_errno error = HTTP_PARSER_ERRNO(&parser_);
            if (error == HPE_PAUSED) {
                // A paused parser with a finished head and no request in progress means a new
                // request is ready.
                if (headersReady_ && !current_) dispatch();
                continue;
            }
            if (error != HPE_OK) {
                parseFailure(error);
                return progressed;
            }
            // Returning here lets readPiece hand out each chunk as it comes instead of buffering
            // the whole body.
            if (!body_.isEmpty()) return true;
        }
        return progressed;
    }

    // If the connection is already broken or the body malformed, nothing further would wake the
    // waiter, so it is resumed at once (queued).
    void suspendUntilPeer(std::coroutine_handle<> handle) {
        waiter_ = handle;
        if (broken_ || bodyMalformed_) wake();
    }

    // Stale requests and second answers are ignored. On a broken connection the request only
    // counts as answered.
    void respond(const HttpServerRequest *request, int status, const QByteArray &contentType, const QByteArray &body) {
        if (!isCurrent(request) || responded_) return;
        responded_ = true;
        if (broken_) return;
        // What is left of the body is not wanted; whatever of it has already arrived is dropped so the
        // connection can serve the next request.
        discardBody_ = true;
        body_.clear();
        sink_ = nullptr;
        // Body bytes already buffered are parsed, in case the whole message has in fact arrived
        // and the connection can stay open. This is skipped when 100-continue was expected but
        // never sent, because the peer then holds its body back.
        if (!messageComplete_ && !bodyMalformed_ && (!expectContinue_ || continueSent_)) feed();
        // Example: a POST with a 1 MB body answered 404 after only 64 KiB arrived is not complete.
        // It gets "Connection: close" and the connection drains.
        const bool close = !keepAlive_ || !messageComplete_ || bodyMalformed_ || upgrade_ || parseFailed_;
        writeAnswer(status, contentType, body, close);
        if (close) startDraining();
    }

    // Called when the handler coroutine ends, whether it returned or threw. An unanswered request
    // gets a 500 here.
    void requestFinished(const std::shared_ptr<HttpServerRequest> &request) {
        if (!isCurrent(request.get())) return;
        if (!responded_) request->respondText(500, QStringLiteral("request was not answered"));
        current_.reset();
        handlerRunning_ = false;
        if (broken_ || socket_->state() != QAbstractSocket::ConnectedState) {
            // This is the deletion that onDisconnected or fail deferred while the handler ran.
            deleteLater();
            return;
        }
        if (draining_) return;
        resetRequest();
        idle_.start();
        // Pipelined bytes may already sit in input_ or in the socket, and no new readyRead would
        // arrive for them, so parsing is resumed explicitly.
        QMetaObject::invokeMethod(this, &HttpConnection::onReadyRead, Qt::QueuedConnection);
    }

private:
    static HttpConnection *self(http_parser *parser) { return static_cast<HttpConnection *>(parser->data); }

    // Counts only URL, field and value bytes, not the method or separators. Example: with the 16
    // KiB default, a 10 KiB URL plus a 7 KiB header value fails. A nonzero return from the calling
    // callback stops the parser with an error, and headTooLarge_ selects the 431 answer.
    bool countHead(size_t length) {
        headBytes_ += qsizetype(length);
        if (headBytes_ > limits_.maxHeaderBytes) {
            headTooLarge_ = true;
            return false;
        }
        return true;
    }

    // Clears only the head state; the per-request state is cleared in resetRequest.
    static int onMessageBegin(http_parser *parser) {
        HttpConnection *c = self(parser);
        c->url_.clear();
        c->headers_.clear();
        c->field_.clear();
        c->value_.clear();
        c->inValue_ = false;
        c->headBytes_ = 0;
        return 0;
    }
    static int onUrl(http_parser *parser, const char *at, size_t length) {
        HttpConnection *c = self(parser);
        if (!c->countHead(length)) return 1;
        c->url_.append(at, qsizetype(length));
        return 0;
    }
    // A field may arrive in several callbacks. A field callback after a value means the previous
    // pair is complete. Names are lowercased so that header() lookups can compare exactly.
    static int onHeaderField(http_parser *parser, const char *at, size_t length) {
        HttpConnection *c = self(parser);
        if (!c->countHead(length)) return 1;
        if (c->inValue_) {
            c->headers_.append({c->field_.toLower(), c->value_});
            c->field_.clear();
            c->value_.clear();
            c->inValue_ = false;
        }
        c->field_.append(at, qsizetype(length));
        return 0;
    }
    static int onHeaderValue(http_parser *parser, const char *at, size_t length) {
        HttpConnection *c = self(parser);
        if (!c->countHead(length)) return 1;
        c->inValue_ = true;
        c->value_.append(at, qsizetype(length));
        return 0;
    }
    // The last pair is flushed here, since no further field callback would close it.
    static int onHeadersComplete(http_parser *parser) {
        HttpConnection *c = self(parser);
        if (!c->field_.isEmpty()) c->headers_.append({c->field_.toLower(), c->value_});
        c->field_.clear();
        c->value_.clear();
        c->inValue_ = false;
        c->headersReady_ = true;
        c->keepAlive_ = http_should_keep_alive(parser) != 0;
        c->http10_ = parser->http_major == 1 && parser->http_minor == 0;
        // No protocol switching here: such a request is answered and the connection ends.
        c->upgrade_ = parser->upgrade != 0;
        // Without Content-Length (for example, chunked), contentLength_ is empty and readBody
        // takes the piece-by-piece path.
        if (parser->flags & F_CONTENTLENGTH) c->contentLength_ = qint64(parser->content_length);
        else c->contentLength_.reset();
        c->methodText_ = QByteArray(http_method_str(http_method(parser->method)));
        // Stop here: the handler decides whether and when the body is read.
        http_parser_pause(parser, 1);
        return 0;
    }
    // Body bytes go to one of three places: dropped after an answer or during a drain, kept where
    // the sink read put them, or appended to the sink or to body_.
    static int onBody(http_parser *parser, const char *at, size_t length) {
        HttpConnection *c = self(parser);
        if (c->discardBody_) return 0;
        if (at == c->sinkAt_) c->sinkAt_ += length; // already in place
        else if (c->sink_) c->sink_->append(at, qsizetype(length));
        else c->body_.append(at, qsizetype(length));
        return 0;
    }

    // The rest of the current body has a known length and a reader waiting for all of it.
    bool readingIntoSink() const {
        return sink_ && current_ && !headersReady_ && !messageComplete_ && !discardBody_ &&
               (parser_.flags & F_CONTENTLENGTH) && parser_.content_length > 0 &&
               HTTP_PARSER_ERRNO(&parser_) == HPE_OK;
    }
    static int onMessageComplete(http_parser *parser) {
        HttpConnection *c = self(parser);
        c->messageComplete_ = true;
        // Pipelined requests wait until this one has been answered.
        http_parser_pause(parser, 1);
        return 0;
    }

    // The request receives copies of the head, so the parser may reuse its buffers for the next
    // message. A URL the parser rejects is answered with 400 and drained without calling the
    // handler.
    void dispatch() {
        headersReady_ = false;
        auto request = std::make_shared<HttpServerRequest>();
        request->method_ = methodText_;
        request->headers_ = headers_;
        request->contentLength_ = contentLength_;
        request->remoteAddress_ = remoteAddress_;
        request->connectionObject_ = this;
        http_parser_url url;
        http_parser_url_init(&url);
        if (http_parser_parse_url(url_.constData(), size_t(url_.size()), 0, &url) != 0) {
            parseFailed_ = true;
            writeAnswer(400, "text/plain; charset=utf-8", "bad request", true);
            startDraining();
            return;
        }
        // The path is taken as Latin-1 text exactly as sent, without percent decoding.
        if (url.field_set & (1 << UF_PATH))
            request->path_ = QString::fromLatin1(url_.mid(url.field_data[UF_PATH].off, url.field_data[UF_PATH].len));
        if (url.field_set & (1 << UF_QUERY))
            request->query_ = parseFormQuery(url_.mid(url.field_data[UF_QUERY].off, url.field_data[UF_QUERY].len));
        expectContinue_ = !http10_ && request->header("expect").toLower() == "100-continue";
        current_ = request;
        handlerRunning_ = true;
        idle_.start();
        // Started from the event loop, so the handler never runs inside feed or a parser callback.
        QMetaObject::invokeMethod(this, [this, request] { startHandler(request); }, Qt::QueuedConnection);
    }

    void startHandler(std::shared_ptr<HttpServerRequest> request) {
        // The connection may have moved on or failed before this queued call ran.
        if (!isCurrent(request.get())) return;
        // Not awaited: the coroutine owns its request and reports back through a guarded pointer.
        QCoro::Task<void> running = run(QPointer<HttpConnection>(this), handler_, std::move(request));
        Q_UNUSED(running);
    }

    // The connection is held through a QPointer, since it may be deleted while the handler waits.
    // An exception becomes a 500 only if no answer was given, because respond ignores a second
    // answer.
    static QCoro::Task<void> run(QPointer<HttpConnection> connection, HttpServer::Handler handler,
                                 std::shared_ptr<HttpServerRequest> request) {
        try {
            QCoro::Task<void> task = handler(request);
            co_await std::move(task);
        } catch (const std::exception &error) {
            request->respondText(500, describeError(error));
        } catch (...) {
            request->respondText(500, QStringLiteral("request failed"));
        }
        if (connection) connection->requestFinished(request);
    }

    // The head fields are left alone here; onMessageBegin clears them when the next message
    // starts.
    void resetRequest() {
        responded_ = false;
        messageComplete_ = false;
        discardBody_ = false;
        bodyMalformed_ = false;
        expectContinue_ = false;
        continueSent_ = false;
        body_.clear();
        sink_ = nullptr;
    }

    // Example: (404, "text/plain", "x", close) writes "HTTP/1.1 404 Not Found", Content-Type,
    // "Content-Length: 1" and "Connection: close", then a blank line and "x". An HTTP/1.0 peer
    // needs an explicit keep-alive to keep the connection.
    void writeAnswer(int status, const QByteArray &contentType, const QByteArray &body, bool close) {
        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
        if (!contentType.isEmpty()) head += "Content-Type: " + contentType + "\r\n";
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        if (close) head += "Connection: close\r\n";
        else if (http10_) head += "Connection: keep-alive\r\n";
        head += "\r\n";
        // A short answer leaves in one piece; a large body is handed over as it is, without a copy.
        if (body.size() <= smallAnswerBytes) {
            socket_->write(head + body);
        } else {
            socket_->write(head);
            socket_->write(body);
        }
        idle_.start();
    }

    // While a handler runs, a broken body only sets flags and wakes the reader, so the answer
    // stays the handler's. Otherwise the head was bad: the answer is 431 or 400, unless the
    // connection is already draining.
    void parseFailure(http_errno error) {
        if (current_) {
            // A broken body: the handler learns it from its next read.
            bodyMalformed_ = true;
            parseFailed_ = true;
            wake();
            return;
        }
        parseFailed_ = true;
        if (draining_) {
            closeGracefully();
            return;
        }
        const bool tooLarge = headTooLarge_ || error == HPE_HEADER_OVERFLOW;
        if (tooLarge) writeAnswer(431, "text/plain; charset=utf-8", "request header fields too large", true);
        else writeAnswer(400, "text/plain; charset=utf-8", "bad request", true);
        startDraining();
    }

    // Idempotent. From here on, body bytes are dropped and the linger timer limits the wait.
    void startDraining() {
        if (draining_) return;
        draining_ = true;
        discardBody_ = true;
        linger_.start();
        drain();
    }

    // Reads and drops the rest of the request. Once it has all arrived and the answer is out, the connection
    // closes cleanly; otherwise the sending side is shut once the answer is out, so the peer reads the answer
    // and closes, and the linger timer ends a peer that does not.
    void drain() {
        if (!parseFailed_ && !messageComplete_) feed();
        if (parseFailed_) socket_->readAll();
        if (socket_->bytesToWrite() > 0) return;
        if (messageComplete_ && !parseFailed_) closeGracefully();
        else shutdownSending();
    }

    // The descriptor is shut directly, so only the sending direction closes and reads continue
    // until the peer closes.
    void shutdownSending() {
        if (sendingShut_ || socket_->state() != QAbstractSocket::ConnectedState) return;
        const qintptr descriptor = socket_->socketDescriptor();
        if (descriptor == -1) return;
        sendingShut_ = true;
#ifdef Q_OS_WIN
        ::shutdown(SOCKET(descriptor), SD_SEND);
#else
        ::shutdown(int(descriptor), SHUT_WR);
#endif
    }

    // disconnectFromHost waits for queued writes; the resulting disconnected signal leads to
    // onDisconnected and deletion.
    void closeGracefully() {
        linger_.stop();
        if (socket_->state() == QAbstractSocket::ConnectedState) socket_->disconnectFromHost();
        else if (!handlerRunning_) deleteLater();
    }

    // waiter_ is cleared before the resume is queued, so the same handle is never resumed twice.
    void wake() {
        if (!waiter_) return;
        const std::coroutine_handle<> handle = std::exchange(waiter_, {});
        // Resumed from the loop, never inside a socket signal; dropped if this connection is deleted first.
        QMetaObject::invokeMethod(this, [handle] { handle.resume(); }, Qt::QueuedConnection);
    }

    // The first reason is kept. Deletion waits for a running handler, which ends through
    // requestFinished.
    void fail(const QString &reason) {
        if (!broken_) {
            broken_ = true;
            brokenReason_ = reason;
        }
        idle_.stop();
        linger_.stop();
        wake();
        if (socket_->state() != QAbstractSocket::UnconnectedState) socket_->abort();
        if (!handlerRunning_) deleteLater();
    }

    // Incoming bytes go to the drain while draining, to the parser while no request runs, and
    // otherwise to the body reader waiting for them.
    void onReadyRead() {
        if (broken_) return;
        if (draining_) {
            drain();
            return;
        }
        if (!current_) {
            feed();
            return;
        }
        if (waiter_) wake();
    }

    // While draining, each written chunk restarts the linger timer, so a slow but progressing peer
    // still receives the whole answer.
    void onBytesWritten() {
        idle_.start();
        if (draining_) {
            linger_.start();
            drain();
        }
    }

    // A reason set earlier by fail is kept; otherwise the peer's close is reported as a reset.
    void onDisconnected() {
        if (!broken_) {
            broken_ = true;
            brokenReason_ = QStringLiteral("Connection closed while receiving data (OS Error: Connection reset by peer)");
        }
        idle_.stop();
        linger_.stop();
        wake();
        if (!handlerRunning_) deleteLater();
    }

    // The connection is kept while the handler works without waiting on the peer and nothing is
    // left to send; silence while reading or writing fails it.
    void onIdle() {
        // A handler busy with its own work (disk, decryption, history) is not the peer's silence.
        if (handlerRunning_ && !waiter_ && socket_->bytesToWrite() == 0) {
            idle_.start();
            return;
        }
        fail(QStringLiteral("Connection timed out: no data from the peer for %1 ms").arg(limits_.idleTimeout.count()));
    }

    QPointer<QTcpSocket> socket_;
    HttpServer::Handler handler_;
    HttpServerLimits limits_;
    QHostAddress remoteAddress_;
    http_parser parser_{};
    http_parser_settings settings_{};
    QTimer idle_;
    QTimer linger_;

    // Bytes read from the socket and the position of the first byte the parser has not consumed; a
    // pause leaves the rest here for the next feed.
    QByteArray input_;
    qsizetype inputPos_ = 0;

    // The request head being parsed.
    QByteArray url_;
    QByteArray field_;
    QByteArray value_;
    bool inValue_ = false;
    QList<std::pair<QByteArray, QByteArray>> headers_;
    qsizetype headBytes_ = 0;
    bool headTooLarge_ = false;
    bool headersReady_ = false;
    QByteArray methodText_;
    std::optional<qint64> contentLength_;
    bool keepAlive_ = false;
    bool http10_ = false;
    bool upgrade_ = false;

    // The request being handled.
    std::shared_ptr<HttpServerRequest> current_;
    // While true, no path deletes this object; requestFinished performs the deferred deletion.
    bool handlerRunning_ = false;
    bool responded_ = false;
    bool messageComplete_ = false;
    bool discardBody_ = false;
    bool bodyMalformed_ = false;
    bool expectContinue_ = false;
    bool continueSent_ = false;
    QByteArray body_;
    // Points into readBody's local buffer; the scope guard there clears it before that buffer goes
    // away.
    QByteArray *sink_ = nullptr;
    // Set only during a sink parse, to the next byte the parser will report from the sink.
    const char *sinkAt_ = nullptr;
    // The suspended body reader, if any; wake resumes it from the event loop.
    std::coroutine_handle<> waiter_;

    // These four flags span requests: a failed parse, an ongoing drain, a half-closed socket and a
    // dead connection.
    bool parseFailed_ = false;
    bool draining_ = false;
    bool sendingShut_ = false;
    bool broken_ = false;
    QString brokenReason_;
};

namespace {

// Suspends a body reader until the connection has news from the peer.
struct PeerWait {
    // await_ready always returns false, so every wait parks the reader in the connection until
    // wake resumes it.
    HttpConnection *connection;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) { connection->suspendUntilPeer(handle); }
    void await_resume() const noexcept {}
};

} // namespace

// Null once the connection object is gone, through the QPointer in connectionObject_.
HttpConnection *HttpServerRequest::connection() const {
    return connectionObject_ ? static_cast<HttpConnection *>(connectionObject_.data()) : nullptr;
}

std::optional<QString> HttpServerRequest::queryValue(const QString &name) const {
    for (const auto &[key, value] : query_) {
        if (key == name) return value;
    }
    return std::nullopt;
}

QByteArray HttpServerRequest::header(QByteArrayView lowerCaseName) const {
    for (const auto &[key, value] : headers_) {
        if (key == lowerCaseName) return value;
    }
    return {};
}

// A request that is no longer the connection's current one is treated like a reset connection,
// using the same message as onDisconnected.
HttpConnection *HttpServerRequest::bodyConnection() const {
    HttpConnection *c = connection();
    if (!c || !c->isCurrent(this))
        throw SocketError(QStringLiteral("Connection closed while receiving data (OS Error: Connection reset by peer)"));
    if (responded_) throw HttpError(QStringLiteral("Request body read after the answer"));
    return c;
}

namespace {

// Takes in what has arrived of a body; false when the reader has to wait for the peer.
bool advanceBody(HttpConnection *c) {
    if (c->bodyMalformed()) throw HttpError(QStringLiteral("Malformed request body"));
    c->sendContinueIfExpected();
    if (c->feed()) return true;
    if (c->isBroken()) throw SocketError(c->brokenReason());
    return false;
}

} // namespace

// Buffered bytes are returned before the end is reported, so the last piece is not lost when the
// message completes in the same feed.
QCoro::Task<std::optional<QByteArray>> HttpServerRequest::readPiece() {
    while (true) {
        HttpConnection *c = bodyConnection();
        if (auto piece = c->takeBody()) co_return piece;
        if (c->messageComplete()) co_return std::nullopt;
        if (advanceBody(c)) continue;
        PeerWait wait{c};
        co_await wait;
    }
}

// Example: with a limit of 1000, a Content-Length of 1500 throws before reading. Without a length,
// pieces of 600 and then 500 throw on the second piece, at 1100.
QCoro::Task<QByteArray> HttpServerRequest::readBody(qint64 limit, BodyObserver observer) {
    if (contentLength_ && *contentLength_ > limit)
        throw PayloadTooLargeError(QStringLiteral("Request body is larger than %1 bytes").arg(limit));
    QByteArray all;
    qsizetype observed = 0;
    if (contentLength_) {
        // The whole announced length is reserved, so the sink's resizes in feed stay within this
        // capacity.
        all.reserve(*contentLength_);
        // The guard detaches the sink on every exit, including exceptions and destruction of the
        // suspended coroutine, so the connection never writes into a freed buffer.
        auto unsink = qScopeGuard([this] {
            if (HttpConnection *c = connection()) c->setBodySink(nullptr);
        });
        while (true) {
            HttpConnection *c = bodyConnection();
            c->setBodySink(&all);
            // The observer gets only the bytes added since its last call, at their final place in
            // the body.
            if (observer && all.size() > observed) {
                observer(all.data() + observed, all.size() - observed);
                observed = all.size();
            }
            if (c->messageComplete()) break;
            if (advanceBody(c)) continue;
            PeerWait wait{c};
            co_await wait;
        }
        co_return all;
    }
    while (true) {
        QCoro::Task<std::optional<QByteArray>> next = readPiece();
        const std::optional<QByteArray> piece = co_await std::move(next);
        if (!piece) break;
        if (all.size() + piece->size() > limit)
            throw PayloadTooLargeError(QStringLiteral("Request body is larger than %1 bytes").arg(limit));
        all += *piece;
        if (observer) observer(all.data() + all.size() - piece->size(), piece->size());
    }
    co_return all;
}

// The request counts as answered even when its connection is gone, so later answers are ignored.
void HttpServerRequest::respond(int status, const QByteArray &contentType, const QByteArray &body) {
    if (responded_) return;
    if (HttpConnection *c = connection()) c->respond(this, status, contentType, body);
    responded_ = true;
}

void HttpServerRequest::respondText(int status, const QString &text) {
    respond(status, "text/plain; charset=utf-8", text.toUtf8());
}

// Each connection is a child of the server; close finds it there, and it is destroyed with the
// server.
HttpServer::HttpServer(Handler handler, HttpServerLimits limits, QObject *parent)
    : QObject(parent), handler_(std::move(handler)), limits_(limits) {
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = server_.nextPendingConnection()) new HttpConnection(socket, handler_, limits_, this);
    });
}

// Open connections are destroyed afterwards as QObject children of the server.
HttpServer::~HttpServer() {
    server_.close();
}

void HttpServer::listen(const QHostAddress &address, quint16 port) {
    if (!server_.listen(address, port))
        throw SocketError(QStringLiteral("%1, address = %2, port = %3").arg(server_.errorString(), address.toString()).arg(port));
}

// A connection whose handler is still running is aborted but deleted only when that handler
// finishes.
void HttpServer::close() {
    server_.close();
    const auto connections = findChildren<HttpConnection *>(Qt::FindDirectChildrenOnly);
    for (HttpConnection *connection : connections) connection->abortNow();
}

} // namespace vexlor

#include "http_server.moc"
