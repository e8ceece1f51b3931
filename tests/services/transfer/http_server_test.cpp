/*
 * Drives HttpServer over loopback TCP with hand-written HTTP/1.1 bytes and checks status lines,
 * headers, bodies and when connections close. It also checks parseFormQuery and
 * percentDecodeStrict directly. Each server gets one of two handler coroutines: echoHandler reads
 * the whole body and answers with a "method|path|key=value;...|body length" summary, and
 * streamHandler records the body piece by piece. The fixture and its handlers share one Seen
 * object through a shared_ptr. Handlers run on the event loop, so tests poll Seen with waitUntil
 * before reading it. startServer must run before port(), because port() dereferences the server it
 * creates.
 */
#include "services/transfer/http/http_server.h"
#include "support/coro_test.h"
#include "support/raw_http_client.h"

#include <QTcpServer>
#include <gtest/gtest.h>

using namespace vexlor;
using namespace vexlor::test;
using namespace std::chrono_literals;

namespace {

// Written only by the handler coroutines and read by the tests; `requests` counts every handler
// entry, including requests that later fail.
struct Seen {
    int requests = 0;
    QList<QByteArray> pieces;
    QString failure;
    bool finished = false;
    QHostAddress remote;
};

// Answers with what it saw of the request head; reads the body whole (up to 1 MiB).
QCoro::Task<void> echoHandler(std::shared_ptr<HttpServerRequest> request, std::shared_ptr<Seen> seen) {
    ++seen->requests;
    seen->remote = request->remoteAddress();
    // Thrown before the first co_await, so it leaves the coroutine as a handler failure;
    // HandlerFailureBecomes500WithItsText expects a 500 whose body is "FileSystemException: disk
    // is gone".
    if (request->path() == QStringLiteral("/fail")) throw FileSystemError(QStringLiteral("disk is gone"));
    // The read starts outside the try and only the await is inside it, so a PayloadTooLargeError
    // for a body over 1,048,576 bytes becomes a 413 "too large" answer from this handler.
    QCoro::Task<QByteArray> reading = request->readBody(1024 * 1024);
    QByteArray body;
    try {
        body = co_await std::move(reading);
    } catch (const PayloadTooLargeError &) {
        request->respondText(413, QStringLiteral("too large"));
        co_return;
    }
    // For GET /p/x?b=x+y%20z with no body this builds "GET|/p/x|b=x y z;...|0"; with no query the
    // two bars meet, as in "GET|/a||0".
    QString text = QString::fromLatin1(request->method()) + QLatin1Char('|') + request->path() + QLatin1Char('|');
    for (const auto &[key, value] : request->query()) text += key + QLatin1Char('=') + value + QLatin1Char(';');
    text += QLatin1Char('|') + QString::number(body.size());
    request->respondText(200, text);
}

// Records the body piece by piece as it arrives.
QCoro::Task<void> streamHandler(std::shared_ptr<HttpServerRequest> request, std::shared_ptr<Seen> seen) {
    ++seen->requests;
    try {
        while (true) {
            // readPiece yields an empty optional once the body has ended; pieces are appended in
            // arrival order, so joining them must give back the body sent.
            QCoro::Task<std::optional<QByteArray>> next = request->readPiece();
            const std::optional<QByteArray> piece = co_await std::move(next);
            if (!piece) break;
            seen->pieces.append(*piece);
        }
        request->respondText(200, QStringLiteral("done"));
    } catch (const VexlorError &error) {
        // Kept so tests can match "Connection closed" or "timed out"; the 500 answer may never
        // reach a peer that has already gone.
        seen->failure = error.description();
        request->respondText(500, error.description());
    }
    // Set on both the success and the error path, so tests can wait on it whatever the outcome.
    seen->finished = true;
}

class HttpServerTest : public ::testing::Test {
protected:
    // Port 0 lets the OS choose a free port, which port() reads back; the lambdas capture a copy
    // of the shared Seen pointer, so handlers and fixture see the same counters.
    void startServer(bool streaming, HttpServerLimits limits = {}) {
        auto state = seen;
        HttpServer::Handler handler;
        if (streaming) handler = [state](std::shared_ptr<HttpServerRequest> r) { return streamHandler(std::move(r), state); };
        else handler = [state](std::shared_ptr<HttpServerRequest> r) { return echoHandler(std::move(r), state); };
        server = std::make_unique<HttpServer>(handler, limits);
        server->listen(QHostAddress::AnyIPv4, 0);
    }
    quint16 port() const { return server->port(); }

    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::unique_ptr<HttpServer> server;
};

// Six entries come from "a,b,c,d,e,f": the empty segment between "&&" is dropped, "e" without '='
// keeps a null value, '+' turns into a space, and malformed escapes such as "%zz" or a trailing
// '%' stay literal. percentDecodeStrict instead returns nullopt for a short or non-hex escape.
TEST(FormQuery, DecodesFormValuesAndLeavesBrokenEscapes) {
    const HttpQuery query = parseFormQuery("a=1&b=x+y%20z&c=%E7%85%A7&d=100%zz&e&&f=%2B%");
    ASSERT_EQ(query.size(), 6);
    EXPECT_EQ(query[1], std::make_pair(QStringLiteral("b"), QStringLiteral("x y z")));
    EXPECT_EQ(query[2].second, QStringLiteral("照"));
    EXPECT_EQ(query[3].second, QStringLiteral("100%zz"));
    EXPECT_EQ(query[4], std::make_pair(QStringLiteral("e"), QString()));
    EXPECT_EQ(query[5].second, QStringLiteral("+%"));
    EXPECT_EQ(percentDecodeStrict("a%2Fb"), QByteArray("a/b"));
    EXPECT_EQ(percentDecodeStrict("a%2"), std::nullopt);
    EXPECT_EQ(percentDecodeStrict("100%zz"), std::nullopt);
}

TEST_F(HttpServerTest, AnswersWithStatusTypeLengthAndDecodedQuery) {
    startServer(false);
    const auto response = rawExchange(port(), "GET", "/p/x?b=x+y%20z&c=%E7%85%A7");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->headers.value("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(QString::fromUtf8(response->body), QStringLiteral("GET|/p/x|b=x y z;c=照;|0"));
    // The handler sees the connecting peer's address, which is the IPv4 loopback because the
    // client connects to it.
    EXPECT_EQ(seen->remote, QHostAddress(QHostAddress::LocalHost));
}

// The first loop waits for each answer before sending again; the second writes three requests at
// once, and the 70000-byte middle body must be consumed exactly so "/c" still parses. Six handler
// runs in total, with the connection still open.
TEST_F(HttpServerTest, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
    startServer(false);
    RawHttpClient client(port());
    for (int i = 0; i < 3; ++i) {
        client.send(RawHttpClient::request("POST", "/one?i=" + QByteArray::number(i), QByteArray(10 + i, 'x')));
        const auto response = client.readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "POST|/one|i=" + QByteArray::number(i) + ";|" + QByteArray::number(10 + i));
    }
    // Three requests in one write, the middle one with a body.
    client.send(RawHttpClient::request("GET", "/a") + RawHttpClient::request("POST", "/b", QByteArray(70000, 'y')) +
                RawHttpClient::request("GET", "/c"));
    QList<QByteArray> bodies;
    for (int i = 0; i < 3; ++i) {
        const auto response = client.readResponse();
        ASSERT_TRUE(response) << i;
        bodies << response->body;
    }
    EXPECT_EQ(bodies, (QList<QByteArray>{"GET|/a||0", "POST|/b||70000", "GET|/c||0"}));
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(seen->requests, 6);
}

TEST_F(HttpServerTest, ClosesAfterAnswerWhenPeerAsksForIt) {
    startServer(false);
    RawHttpClient client(port());
    client.send(RawHttpClient::request("GET", "/x", std::nullopt, "Connection: close\r\n"));
    const auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->headers.value("connection"), "close");
    EXPECT_TRUE(client.waitClosed());
}

TEST_F(HttpServerTest, MalformedAndOversizedHeadsGetErrorAnswers) {
    // Each case uses a fresh connection, because the server answers the error and then closes. The
    // 5000-byte header line or request target exceeds the 4096-byte head limit and gets 431; the
    // other heads are malformed and get 400. No case reaches the handler, so `requests` stays 0.
    startServer(false, HttpServerLimits{.maxHeaderBytes = 4096});
    struct Case {
        QByteArray bytes;
        int status;
    };
    const QList<Case> cases = {
        {"GARBAGE\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
        {"GET / HTTP/9.9x\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX-Big: " + QByteArray(5000, 'a') + "\r\n\r\n", 431},
        {"GET /" + QByteArray(5000, 'a') + " HTTP/1.1\r\n\r\n", 431},
    };
    for (const Case &c : cases) {
        RawHttpClient client(port());
        client.send(c.bytes);
        const auto response = client.readResponse();
        ASSERT_TRUE(response) << c.bytes.left(40).toStdString();
        EXPECT_EQ(response->status, c.status) << c.bytes.left(40).toStdString();
        EXPECT_TRUE(client.waitClosed()) << c.bytes.left(40).toStdString();
    }
    EXPECT_EQ(seen->requests, 0);
    // The server still serves afterwards.
    const auto after = rawExchange(port(), "GET", "/ok");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

TEST_F(HttpServerTest, BodyOverTheLimitIsRefusedFromItsAnnouncedLength) {
    startServer(false);
    RawHttpClient client(port());
    // Only the head is sent: the answer must not wait for the body.
    client.send("POST /big HTTP/1.1\r\nContent-Length: 5000000\r\n\r\n");
    // Content-Length 5000000 is above echoHandler's 1 MiB read limit; the 413 must come without
    // the body being sent, and the connection is then closed.
    const auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 413);
    EXPECT_EQ(response->headers.value("connection"), "close");
    EXPECT_TRUE(client.waitClosed());

    // Without a length (chunked), the limit holds while reading.
    RawHttpClient chunked(port());
    QByteArray bytes = "POST /big HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Twenty chunks of 0x10000 bytes make 1,310,720 bytes, more than 1,048,576, so the limit trips
    // while the chunked body is being read.
    for (int i = 0; i < 20; ++i) bytes += "10000\r\n" + QByteArray(0x10000, 'z') + "\r\n";
    chunked.send(bytes);
    const auto second = chunked.readResponse();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 413);
}

TEST_F(HttpServerTest, StreamsTheBodyInPieces) {
    startServer(true);
    RawHttpClient client(port());
    // Seven bytes past 1 MiB force several pieces with a short last one; the byte pattern varies
    // along the body, so reordered or lost pieces change the joined result.
    QByteArray body(1024 * 1024 + 7, Qt::Uninitialized);
    for (qsizetype i = 0; i < body.size(); ++i) body[i] = char(i * 31 % 251);
    client.send(RawHttpClient::request("POST", "/s", body));
    const auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "done");
    EXPECT_GT(seen->pieces.size(), 1);
    for (const QByteArray &piece : seen->pieces) EXPECT_LE(piece.size(), 64 * 1024);
    EXPECT_EQ(seen->pieces.join(), body);
}

TEST_F(HttpServerTest, ChunkedBodiesAndExpectContinueAreHandled) {
    startServer(true);
    RawHttpClient client(port());
    // With Expect: 100-continue the server sends an interim 100 before any body arrives;
    // readResponse returns it as a response of its own, and only then are the five bytes sent.
    client.send("POST /s HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    const auto interim = client.readResponse();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    client.send("hello");
    const auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);

    // Both requests feed the same Seen, so the pieces hold "hello" followed by the decoded chunk
    // payloads "abc" and "de".
    client.send("POST /s HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    const auto chunked = client.readResponse();
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 200);
    EXPECT_EQ(seen->pieces.join(), "helloabcde");
}

TEST_F(HttpServerTest, BodyThatBreaksOffFailsTheReaderAfterTheBytesThatArrived) {
    startServer(true);
    {
        RawHttpClient client(port());
        // Only 10 of the 100 announced bytes are sent. After the abort, the pending readPiece
        // fails with a "Connection closed" error, and the 10 bytes already delivered stay
        // recorded.
        client.send("POST /s HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789");
        ASSERT_TRUE(waitUntil([&] { return seen->pieces.join().size() == 10; }));
        client.abort();
    }
    ASSERT_TRUE(waitUntil([&] { return seen->finished; }));
    EXPECT_EQ(seen->pieces.join(), "0123456789");
    EXPECT_TRUE(seen->failure.contains(QStringLiteral("Connection closed"))) << seen->failure.toStdString();
}

TEST_F(HttpServerTest, IdlePeersAreCutOff) {
    // With a 300 ms idle limit, a peer that sends nothing is dropped. A peer stalled mid-body
    // makes the handler's read fail with "timed out" before its connection is closed.
    startServer(true, HttpServerLimits{.idleTimeout = 300ms});
    RawHttpClient silent(port());
    ASSERT_TRUE(silent.isConnected());
    EXPECT_TRUE(silent.waitClosed(5s));

    RawHttpClient stalled(port());
    stalled.send("POST /s HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
    ASSERT_TRUE(waitUntil([&] { return seen->finished; }, 5s));
    EXPECT_TRUE(seen->failure.contains(QStringLiteral("timed out"))) << seen->failure.toStdString();
    EXPECT_TRUE(stalled.waitClosed(5s));
}

TEST_F(HttpServerTest, HandlerFailureBecomes500WithItsText) {
    startServer(false);
    const auto response = rawExchange(port(), "GET", "/fail");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 500);
    // The error's description, not the thrown message alone, forms the 500 body.
    EXPECT_EQ(response->body, "FileSystemException: disk is gone");
}

TEST_F(HttpServerTest, CloseCutsOpenConnections) {
    startServer(true);
    RawHttpClient client(port());
    client.send("POST /s HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
    ASSERT_TRUE(waitUntil([&] { return seen->pieces.join() == "abc"; }));
    // close() stops listening and drops the open connection, which fails the handler's pending
    // read so that `finished` becomes true.
    server->close();
    EXPECT_TRUE(client.waitClosed());
    ASSERT_TRUE(waitUntil([&] { return seen->finished; }));
    EXPECT_FALSE(server->isListening());
}

TEST(HttpServerIpv6, IPv6OnlyListenerSeesTheIPv6Peer) {
    QTcpServer probe;
    // The probe only checks for an IPv6 loopback; the test is skipped where none exists.
    if (!probe.listen(QHostAddress::LocalHostIPv6, 0)) GTEST_SKIP() << "no IPv6 loopback on this host";
    probe.close();
    auto seen = std::make_shared<Seen>();
    HttpServer server([seen](std::shared_ptr<HttpServerRequest> r) { return echoHandler(std::move(r), seen); });
    server.listen(QHostAddress::AnyIPv6, 0);
    const auto response = rawExchange(server.port(), "GET", "/v6", std::nullopt, QHostAddress::LocalHostIPv6);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(seen->remote, QHostAddress(QHostAddress::LocalHostIPv6));
    // IPv6-only: the IPv4 loopback does not reach it.
    RawHttpClient v4(server.port());
    // The IPv4 connect may fail outright or may connect without an answer; both pass, since an
    // answer is only expected to be absent within one second.
    if (v4.isConnected()) {
        v4.send(RawHttpClient::request("GET", "/v4"));
        EXPECT_FALSE(v4.readResponse(1s).has_value());
    }
}

} // namespace
