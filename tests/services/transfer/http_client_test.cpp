/*
 * Tests HttpClient against in-process TCP peers on localhost. ScriptedServer gathers request bytes
 * and replies with a fixed answer once the headers and any Content-Length body are in.
 * KeepAliveServer answers each request with its connection's number, which reveals whether a
 * connection was reused. The tests cover request-line and body framing, chunked and
 * close-delimited responses, and how refusal, timeouts, oversized bodies, early close and close()
 * surface as VexlorError kinds and texts. They also cover reuse and a single retry of kept
 * connections, a request that outlives its client, and the strict UTF-8 and form-encoding helpers.
 */
#include "models/errors.h"
#include "services/transfer/http/http_client.h"
#include "support/coro_test.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

using namespace vexlor;
using namespace std::chrono_literals;
using vexlor::test::runTask;

namespace {

// A scripted peer: collects each request and answers with a fixed text (or stays silent).
class ScriptedServer : public QObject {
public:
    QTcpServer server;
    QByteArray answer;
    bool silent = false;
    QByteArray received;
    QList<QTcpSocket *> sockets;

    ScriptedServer() {
        // Port 0 lets the system pick a free port, which port() reports.
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                sockets << socket;
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                    received += socket->readAll();
                    // Replying only to a complete request means the client's whole body was read
                    // before it sees an answer. A silent server never replies.
                    if (!silent && received.contains("\r\n\r\n") && bodyComplete()) {
                        socket->write(answer);
                        // Closing after the answer is what ends a body that has no length.
                        socket->disconnectFromHost();
                    }
                });
            }
        });
    }
    quint16 port() const { return server.serverPort(); }

    // The header is searched case-insensitively. If it is absent, or found only after the headers
    // end, the request counts as complete. Its value is the text between the 16-character
    // "content-length: " and the next CRLF, so "Content-Length: 300000" is complete once 300000
    // bytes follow the blank line.
    bool bodyComplete() const {
        const qsizetype headEnd = received.indexOf("\r\n\r\n");
        const qsizetype at = received.toLower().indexOf("content-length: ");
        if (at < 0 || at > headEnd) return true;
        const qint64 length = received.mid(at + 16, received.indexOf("\r\n", at) - at - 16).toLongLong();
        return received.size() - headEnd - 4 >= length;
    }
};

// Answers each GET on a connection with the connection's number, keeping connections open; a connection
// can be made to die on its n-th request (closed without an answer, as a peer that dropped it would).
class KeepAliveServer : public QObject {
public:
    QTcpServer server;
    int connections = 0;
    int requests = 0;
    int dropOnRequest = 0; // 0: never

    KeepAliveServer() {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                const int number = ++connections;
                // Per-connection buffers live on the heap so the read handler can share them, and
                // they are freed when the socket object is destroyed.
                auto *pending = new QByteArray;
                auto *served = new int(0);
                connect(socket, &QObject::destroyed, [pending, served] {
                    delete pending;
                    delete served;
                });
                connect(socket, &QTcpSocket::readyRead, this, [this, socket, number, pending, served] {
                    *pending += socket->readAll();
                    qsizetype end;
                    // Each blank line ends one request, since these GETs carry no body. Pipelined
                    // requests in one read are answered in turn.
                    while ((end = pending->indexOf("\r\n\r\n")) >= 0) {
                        pending->remove(0, end + 4);
                        ++requests;
                        // The count is per connection, so dropOnRequest 2 kills each connection on
                        // its second request. abort closes it without an answer.
                        if (++*served == dropOnRequest) {
                            socket->abort();
                            return;
                        }
                        const QByteArray body = QByteArray::number(number);
                        socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                    }
                });
            }
        });
    }
    quint16 port() const { return server.serverPort(); }
};

HttpRequest requestTo(quint16 port, QByteArray method, QString path) {
    HttpRequest request;
    request.method = std::move(method);
    request.host = QStringLiteral("127.0.0.1");
    request.port = port;
    request.path = std::move(path);
    return request;
}

// Like the encryption test's helper, but it can also return the error's kind, for tests that check
// the category rather than the text.
QString failureOf(const std::function<void()> &action, QString *kind = nullptr) {
    try {
        action();
    } catch (const VexlorError &error) {
        if (kind) *kind = error.kind();
        return error.description();
    }
    return {};
}

} // namespace

TEST(HttpClientWire, SendsQueryInOrderAndBodyWithLength) {
    ScriptedServer peer;
    peer.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    HttpClient client(8s);
    HttpRequest request = requestTo(peer.port(), "POST", "/upload-chunk");
    // Parameters must go out in the given order, with a space as "+", "&" inside a value as %26
    // and non-ASCII text percent-encoded as UTF-8.
    request.query = {{"id", "a b"}, {"name", QStringLiteral("照片&1.jpg")}, {"offset", "4"}};
    request.body = QByteArray(300000, 'x');
    const HttpResponse response = runTask(client.send(request));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "ok");
    EXPECT_TRUE(peer.received.startsWith("POST /upload-chunk?id=a+b&name=%E7%85%A7%E7%89%87%261.jpg&offset=4 HTTP/1.1\r\n"))
        << peer.received.left(120).toStdString();
    EXPECT_TRUE(peer.received.contains("Content-Length: 300000\r\n"));
    EXPECT_EQ(peer.received.size() - peer.received.indexOf("\r\n\r\n") - 4, 300000);
}

TEST(HttpClientWire, ReadsChunkedAndCloseDelimitedBodies) {
    // The chunked body is "12" followed by "3", and the second answer has no length and ends when
    // the peer closes. Both give "123", and a 409 is returned as a status rather than thrown.
    for (const QByteArray &answer : {QByteArray("HTTP/1.1 409 Conflict\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n12\r\n1\r\n3\r\n0\r\n\r\n"),
                                     QByteArray("HTTP/1.1 409 Conflict\r\n\r\n123")}) {
        ScriptedServer peer;
        peer.answer = answer;
        HttpClient client(8s);
        const HttpResponse response = runTask(client.send(requestTo(peer.port(), "GET", "/upload-status")));
        EXPECT_EQ(response.status, 409);
        EXPECT_EQ(response.body, "123");
    }
}

TEST(HttpClientFailures, RefusedConnectionNamesTheSystemWords) {
    quint16 closedPort;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        closedPort = probe.serverPort();
    }
    HttpClient client(8s);
    QString kind;
    const QString text = failureOf([&] { runTask(client.send(requestTo(closedPort, "GET", "/health"))); }, &kind);
    EXPECT_EQ(kind, QStringLiteral("SocketException"));
    EXPECT_TRUE(text.contains(QStringLiteral("Connection refused"))) << text.toStdString();
}

TEST(HttpClientFailures, SilentPeerExpiresTheResponseLimit) {
    ScriptedServer peer;
    peer.silent = true;
    HttpClient client(8s);
    HttpRequest request = requestTo(peer.port(), "GET", "/health");
    // The per-request limit of 300 ms must end the wait with a TimeoutException while the peer
    // stays silent.
    request.responseTimeout = 300ms;
    QString kind;
    failureOf([&] { runTask(client.send(request)); }, &kind);
    EXPECT_EQ(kind, QStringLiteral("TimeoutException"));
}

TEST(HttpClientFailures, OversizedBodyAndPrematureCloseFail) {
    ScriptedServer big;
    big.answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + QByteArray(100, 'a');
    HttpClient client(8s);
    HttpRequest request = requestTo(big.port(), "GET", "/offers");
    // A declared length of 100 exceeds the limit of 10, so the request fails.
    request.maxBodyBytes = 10;
    EXPECT_TRUE(failureOf([&] { runTask(client.send(request)); }).contains(QStringLiteral("larger than 10 bytes")));

    ScriptedServer cut;
    // Only 3 of the 100 announced bytes arrive before the peer closes.
    cut.answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc";
    HttpClient other(8s);
    EXPECT_TRUE(failureOf([&] { runTask(other.send(requestTo(cut.port(), "GET", "/x"))); })
                    .contains(QStringLiteral("Connection closed while receiving data")));
}

TEST(HttpClientFailures, CloseEndsARequestInFlight) {
    ScriptedServer peer;
    peer.silent = true;
    HttpClient client(8s);
    // close() runs from the event loop while the request waits on a silent peer. The request must
    // fail before runTask's 5 s limit, and the client must report itself closed.
    QTimer::singleShot(100ms, [&] { client.close(); });
    const QString text = failureOf([&] { runTask(client.send(requestTo(peer.port(), "GET", "/health")), 5s); });
    EXPECT_FALSE(text.isEmpty());
    EXPECT_TRUE(client.isClosed());
}

TEST(TextDecoding, StrictUtf8RejectsMalformedBytes) {
    EXPECT_EQ(decodeUtf8Strict(QByteArray("\xe7\x85\xa7")), QStringLiteral("照"));
    EXPECT_THROW(decodeUtf8Strict(QByteArray("\xff\xfe")), FormatError);
    // "+" and "/" are percent-encoded and a space becomes "+".
    EXPECT_EQ(formEncode({{"k", "a+b c/"}}), QByteArray("k=a%2Bb+c%2F"));
}

TEST(HttpClientConnections, RequestsOfOneClientShareTheConnectionThePeerKeeps) {
    KeepAliveServer peer;
    HttpClient client(8s);
    // Every answer is "1", so all three requests used the first connection.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(runTask(client.send(requestTo(peer.port(), "GET", "/health"))).body, "1");
    EXPECT_EQ(peer.connections, 1);

    // Another client never inherits it.
    HttpClient other(8s);
    EXPECT_EQ(runTask(other.send(requestTo(peer.port(), "GET", "/health"))).body, "2");
}

TEST(HttpClientConnections, AKeptConnectionThatDiedIsReplacedForTheSameRequest) {
    KeepAliveServer peer;
    // The first request is answered on connection 1. The second is dropped there, sent again on
    // connection 2 and answered "2", so the peer counts three requests.
    peer.dropOnRequest = 2;
    HttpClient client(8s);
    EXPECT_EQ(runTask(client.send(requestTo(peer.port(), "GET", "/health"))).body, "1");
    EXPECT_EQ(runTask(client.send(requestTo(peer.port(), "GET", "/health"))).body, "2");
    EXPECT_EQ(peer.connections, 2);
    EXPECT_EQ(peer.requests, 3); // the dropped one went out again

    // A fresh connection that dies the same way is a failure, not retried forever.
    peer.dropOnRequest = 1;
    HttpClient fresh(8s);
    EXPECT_TRUE(failureOf([&] { runTask(fresh.send(requestTo(peer.port(), "GET", "/health"))); })
                    .contains(QStringLiteral("Connection")));
}

// A caller may drop a request's task and then its client (a download that ends while it has asked ahead):
// the request must finish against state it still holds. Run under valgrind or a sanitizer to see a fault.
TEST(HttpClientConnections, ARequestLeftRunningWhenItsClientGoesEndsQuietly) {
    ScriptedServer peer;
    peer.silent = true;
    auto client = std::make_unique<HttpClient>(8s);
    {
        // The task is destroyed at the end of this block while its request is still waiting on the
        // silent peer.
        QCoro::Task<HttpResponse> dropped = client->send(requestTo(peer.port(), "GET", "/health"));
        ASSERT_TRUE(vexlor::test::waitUntil([&] { return !peer.sockets.isEmpty() && !peer.received.isEmpty(); }));
    }
    client.reset();
    // Destroying the client must close its socket, which the peer sees as unconnected. The extra
    // event rounds let any late callbacks of the abandoned request run before the test ends.
    ASSERT_TRUE(vexlor::test::waitUntil([&] { return peer.sockets.first()->state() == QAbstractSocket::UnconnectedState; }));
    for (int i = 0; i < 5; ++i) vexlor::test::processEvents();
}
