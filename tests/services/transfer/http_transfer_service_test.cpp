/*
 * Runs HttpTransferService through ReceiverFixture, sending real HTTP requests and checking
 * answers, files in the receive directory, task snapshots, received history and log lines. Plain
 * uploads (/upload) and encrypted or plain chunks (/upload-chunk) append at a query offset to a
 * hidden ".<id>.part" file. A ".<id>.meta" file holds the final path reserved for that transfer
 * id. A mismatched offset is answered 409 with the byte count held, which the sender resumes from;
 * /upload-status reports that count. Snapshots in `latest` are read newest first; history gets one
 * entry per completed transfer.
 */
#include "models/errors.h"
#include "models/nearby_device.h"
#include "receiver_fixture.h"

#include <QTcpServer>
#include <QUuid>

using namespace vexlor;
using namespace vexlor::test;
using namespace std::chrono_literals;

namespace {

// Compared verbatim with the failed task's errorMessage after an offset mismatch, so it must match
// the service's text exactly.
const QString mismatchText = QStringLiteral("接收端偏移不一致，请重试");

// The name goes through formValue, so names with '%', spaces or other reserved characters reach
// the service as given.
QByteArray uploadTarget(const QByteArray &id, const QString &name, qint64 size, qint64 offset) {
    return "/upload?id=" + id + "&name=" + formValue(name) + "&size=" + QByteArray::number(size) +
           "&offset=" + QByteArray::number(offset);
}

class ReceiverTest : public ReceiverFixture {
protected:
    // Seals one chunk as a conforming sender does: for the receiver's key, under the transfer id and offset.
    QByteArray seal(const QByteArray &plain, qint64 offset, const QString &transferId) {
        // The chunk is sealed for the receiver's key and bound to the offset and transfer id;
        // ChunksThatFailToOpenAreNeverWritten relies on a seal for another offset or id being
        // refused.
        const QString receiverKey = runTask(receiverKeys.publicKeyBase64());
        return runTask(senderKeys.encryptChunk(offset, plain, receiverKey, transferId));
    }
    // Every target claims encrypted=1; passing withKey false drops senderKey to provoke the
    // "missing sender key" failure.
    QByteArray chunkTarget(const QByteArray &id, const QString &name, qint64 size, qint64 offset, bool withKey = true) {
        QByteArray target = "/upload-chunk?id=" + id + "&name=" + formValue(name) + "&size=" + QByteArray::number(size) +
                            "&offset=" + QByteArray::number(offset) + "&encrypted=1";
        if (withKey) target += "&senderKey=" + formValue(runTask(senderKeys.publicKeyBase64()));
        return target;
    }
};

// The body is compared byte for byte, so key order and the absence of spaces in the JSON are part
// of what is checked.
TEST_F(ReceiverTest, HealthAnswersStatusAndThisDevicesKey) {
    const auto response = request("GET", "/health");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->headers.value("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(response->body, "{\"status\":\"vexlor-ok\",\"publicKey\":\"" + runTask(receiverKeys.publicKeyBase64()).toLatin1() + "\"}");
    EXPECT_TRUE(logged(QStringLiteral("info"), QStringLiteral("Transfer receiver started")));
}

// Routing matches method and path exactly: case, a trailing slash and another method each give 404
// with an empty body.
TEST_F(ReceiverTest, OtherMethodsAndPathsAre404WithAnEmptyBody) {
    const QList<std::pair<QByteArray, QByteArray>> requests = {
        {"POST", "/health"},  {"GET", "/health/"},       {"GET", "/Health"},         {"GET", "/upload"},
        {"PUT", "/upload"},   {"GET", "/upload-chunk"},  {"POST", "/upload-status"}, {"POST", "/offers"},
        {"GET", "/offer-complete"}, {"POST", "/offer-chunk"}, {"GET", "/"},          {"DELETE", "/health"},
    };
    for (const auto &[method, path] : requests) {
        const auto response = request(method, path);
        ASSERT_TRUE(response) << method.toStdString() << ' ' << path.toStdString();
        EXPECT_EQ(response->status, 404) << method.toStdString() << ' ' << path.toStdString();
        EXPECT_TRUE(response->body.isEmpty());
    }
    // The query does not take part in routing.
    EXPECT_EQ(request("GET", "/health?x=1")->status, 200);
}

TEST_F(ReceiverTest, PlainUploadResumesCompletesAndAnswersCompletedAgain) {
    // Four of ten bytes give 202 "partial"; the part file holds them, the meta file holds the full
    // reserved path, and the task pauses at 4 of 10.
    const auto first = request("POST", uploadTarget("t1", QStringLiteral("a.txt"), 10, 0), QByteArray("abcd"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 202);
    EXPECT_EQ(first->body, "partial");
    EXPECT_EQ(readFile(inReceiveDir(QStringLiteral(".t1.part"))), "abcd");
    EXPECT_EQ(readFile(inReceiveDir(QStringLiteral(".t1.meta"))), inReceiveDir(QStringLiteral("a.txt")).toUtf8());
    ASSERT_TRUE(waitForTask([](const TransferTask &t) { return t.status == TransferStatus::paused; }));
    const TransferTask paused = latest.first();
    EXPECT_EQ(paused.transferredBytes, 4);
    EXPECT_EQ(paused.totalBytes, 10);
    EXPECT_EQ(paused.peerName, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(paused.direction, TransferDirection::receiving);

    // Resuming at the held offset 4 with the remaining six bytes completes the file. The part file
    // goes away, but the meta file stays, so later requests for "t1" still resolve to a.txt.
    const auto second = request("POST", uploadTarget("t1", QStringLiteral("a.txt"), 10, 4), QByteArray("efghij"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->body, "ok");
    EXPECT_EQ(readFile(inReceiveDir(QStringLiteral("a.txt"))), "abcdefghij");
    EXPECT_FALSE(QFile::exists(inReceiveDir(QStringLiteral(".t1.part"))));
    EXPECT_TRUE(QFile::exists(inReceiveDir(QStringLiteral(".t1.meta"))));
    ASSERT_TRUE(waitForTask([](const TransferTask &t) { return t.status == TransferStatus::completed; }));
    // A plain upload makes a new task per request; the earlier one keeps its last state.
    ASSERT_EQ(latest.size(), 2);
    // Plain uploads create a task per request, so the paused task from the first request remains
    // second in `latest`, unchanged.
    EXPECT_EQ(latest[1].id, paused.id);
    EXPECT_EQ(latest[1].status, TransferStatus::paused);
    const TransferTask done = latest[0];
    EXPECT_EQ(done.status, TransferStatus::completed);
    EXPECT_EQ(done.transferredBytes, 10);
    EXPECT_EQ(done.savedPath, inReceiveDir(QStringLiteral("a.txt")));
    EXPECT_GE(done.createdAt, latest[1].createdAt);

    const QList<ReceivedFile> entries = history->entries();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].id, done.id);
    EXPECT_EQ(entries[0].fileName, QStringLiteral("a.txt"));
    EXPECT_EQ(entries[0].path, inReceiveDir(QStringLiteral("a.txt")));
    EXPECT_EQ(entries[0].bytes, 10);
    EXPECT_EQ(entries[0].peerName, QStringLiteral("127.0.0.1"));

    // The same id again at offset >= size: answered from the file, the body is not used.
    const auto again = request("POST", uploadTarget("t1", QStringLiteral("a.txt"), 10, 10), QByteArray("zzz"));
    // Offset 10 is not below size 10, so the answer is "ok" from the finished file and "zzz" is
    // not written. A third task is still published as completed, but no second history entry is
    // added.
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(again->body, "ok");
    EXPECT_EQ(readFile(inReceiveDir(QStringLiteral("a.txt"))), "abcdefghij");
    ASSERT_TRUE(waitUntil([&] { return latest.size() == 3; }));
    EXPECT_EQ(latest[0].status, TransferStatus::completed);
    EXPECT_EQ(latest[0].transferredBytes, 10);
    EXPECT_EQ(history->entries().size(), 1);
}

TEST_F(ReceiverTest, PlainUploadAtTheWrongOffsetIsRefusedWithTheHeldCount) {
    ASSERT_EQ(request("POST", uploadTarget("t1", QStringLiteral("a.txt"), 10, 0), QByteArray("abcd"))->status, 202);
    // Offset 3 differs from the 4 bytes held, so nothing is appended and the 409 body "4" tells
    // the sender where to resume; the task fails with mismatchText.
    const auto wrong = request("POST", uploadTarget("t1", QStringLiteral("a.txt"), 10, 3), QByteArray("defghij"));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 409);
    EXPECT_EQ(wrong->body, "4");
    EXPECT_EQ(readFile(inReceiveDir(QStringLiteral(".t1.part"))), "abcd");
    ASSERT_TRUE(waitForTask([](const TransferTask &t) { return t.status == TransferStatus::failed; }));
    EXPECT_EQ(latest.first().errorMessage, mismatchText);
    EXPECT_EQ(latest.first().transferredBytes, 4);
}

TEST_F(ReceiverTest, PlainUploadWithoutSizeTakesWhatArrives) {
    // No size and no Content-Length (a chunked body): the size counts as 0 and the upload completes.
    RawHttpClient client(port());
    // "many" is not a number and the chunked body has no Content-Length, so the size counts as 0;
    // the five bytes that arrive complete the upload and become totalBytes.
    client.send("POST /upload?id=n1&name=x.bin&size=many HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                "5\r\nhello\r\n0\r\n\r\n");
    const auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(readFile(inReceiveDir(QStringLiteral("x.bin"))), "hello");
    ASSERT_TRUE(waitForTask([](const TransferTask &t) { return t.status == TransferStatus::completed; }));
    EXPECT_EQ(latest.first().totalBytes, 5);

    // A size that is not a number falls back to Content-Length.
    const auto sized = request("POST", "/upload?id=n2&name=y.bin&size=abc", QByteArray("12345"));
    // Here "abc" is not a number either, but Content-Length 5 supplies the size.
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->status, 200);
    ASSERT_TRUE(waitUntil([&] { return latest.size() == 2 && latest[0].status == TransferStatus::completed; }));
    EXPECT_EQ(latest[0].totalBytes, 5);
}

TEST_F(ReceiverTest, ABodyThatBreaksOffLeavesAValidPartialFileToResumeFrom) {
    {
        RawHttpClient client(port());
        // Content-Length promises 10 bytes but only "0123" is sent. After the abort, the task
        // fails with "Connection closed" and the part file keeps exactly the four bytes written.
        client.send("POST " + uploadTarget("b1", QStringLiteral("big.bin"), 10, 0) +
                    " HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123");
        ASSERT_TRUE(waitForTask([](const TransferTask &t) { return t.transferredBytes == 4; }));
        client.abort();
    }
    ASSERT_TRUE(waitForTask([](const TransferTask &t) { return t.status == TransferStatus::failed; }));
    EXPECT_TRUE(latest.first().errorMessage->contains(QStringLiteral("Connection closed"))) << latest.first().errorMessage->toStdString();
    EXPECT_EQ(latest.first().transferredBytes, 4);
    EXPECT_EQ(readFile(inReceiveDir(QStringLiteral(".b1.part"))), "0123");

    const auto resumed = request("POST", uploadTarget("b1", QStringLiteral("big.bin"), 10, 4), QByteArray("456789"));
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->status, 200);
    EXPECT_EQ(readFile(inReceiveDir(QStringLiteral("big.bin"))), "0123456789");
}

TEST_F(ReceiverTest, ASecondRequestForATransferBeingWrittenIsRefused) {
    RawHttpClient writer(port());
    writer.send("POST " + uploadTarget("c1", QStringLiteral("c.txt"), 10, 0) + " HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd");
    ASSERT_TRUE(waitForTask([](const TransferTask &t) { return t.transferredBytes == 4; }));

    // While the first connection is still writing "c1", the second request is refused with the
    // count held so far, 4, and nothing is appended.
    const auto second = request("POST", uploadTarget("c1", QStringLiteral("c.txt"), 10, 4), QByteArray("XXXXXX"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 409);
    EXPECT_EQ(second->body, "4");
    // Chunked uploads of the same transfer are refused the same way.
    const auto chunk = request("POST", "/upload-chunk?id=c1&name=c.txt&size=10&offset=4", QByteArray("XXXXXX"));
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->status, 409);
    EXPECT_EQ(chunk->body, "4");

    // The original writer is unaffected by the refusals and finishes the remaining six bytes.
    writer.send("efghij");
    const auto done = writer.readResponse();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200);
    EXPECT_EQ(readFile(inReceiveDir(QStringLiteral("c.txt"))), "abcdefghij");
}

TEST_F(ReceiverTest, SanitisedNamesStayInsideTheReceiveDirectory) {
    struct Case {
        QString name;
        QString stored;
    };
    // Each name is form-encoded on the way, and the service decodes percent escapes again, as the
    // expected names show. Separators, ':' and '*' become '_'. "%2E%2E" decodes to "..", which
    // falls back to "received-file". A NUL byte is dropped. Whitespace alone gets
    // "received-file-1" because the earlier case already took "received-file". A broken escape
    // such as "% o" is kept as written.
    const QList<Case> cases = {
        {QStringLiteral("../x:y*z.txt"), QStringLiteral(".._x_y_z.txt")},
        {QStringLiteral("%2E%2E"), QStringLiteral("received-file")},
        {QStringLiteral("..%2F..%2Fescape.txt"), QStringLiteral(".._.._escape.txt")},
        {QStringLiteral("a%00b.txt"), QStringLiteral("ab.txt")},
        {QStringLiteral("   "), QStringLiteral("received-file-1")},
        {QStringLiteral("50% off.txt"), QStringLiteral("50% off.txt")},
    };
    int n = 0;
    for (const Case &c : cases) {
        const QByteArray id = "s" + QByteArray::number(++n);
        const auto response = request("POST", uploadTarget(id, c.name, 2, 0), QByteArray("ok"));
        ASSERT_TRUE(response) << c.name.toStdString();
        EXPECT_EQ(response->status, 200) << c.name.toStdString() << response->body.toStdString();
        EXPECT_EQ(readFile(inReceiveDir(c.stored)), "ok") << c.name.toStdString();
    }
    // Completed transfers leave only their final file and meta file behind, so after removing meta
    // files there is exactly one visible file per case, and nothing lands in the parent temp
    // directory or the downloads folder.
    QStringList visible = QDir(receiveDir()).entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden);
    visible.removeIf([](const QString &name) { return name.endsWith(QStringLiteral(".meta")); });
    EXPECT_EQ(visible.size(), cases.size());
    EXPECT_EQ(QDir(temp.path()).entryList(QDir::Files), QStringList{});
    EXPECT_EQ(QDir(*platform->downloads).entryList(QDir::Files), QStringList{});
}

TEST_F(ReceiverTest, NewFilesTakeUniqueNamesAndNeverReplaceAnotherTransfersFile) {
    writeFile(inReceiveDir(QStringLiteral("photo.jpg")), "old0");
    writeFile(inReceiveDir(QStringLiteral("photo-1.jpg")), "old1");
    // photo.jpg and photo-1.jpg already exist, so the new file becomes photo-2.jpg and neither old
    // file is touched.
    ASSERT_EQ(request("POST", uploadTarget("p1", QStringLiteral("photo.jpg"), 3, 0), QByteArray("new"))->status, 200);
    EXPECT_EQ(readFile(inReceiveDir(QStringLiteral("photo-2.jpg"))), "new");
    EXPECT_EQ(readFile(inReceiveDir(QStringLiteral("photo.jpg"))), "old0");

    // Two transfers reserve the same free name before either finishes.
    ASSERT_EQ(request("POST", uploadTarget("r1", QStringLiteral("same.txt"), 4, 0), QByteArray("AA"))->status, 202);
    // r2's meta file first reserves the same free name as r1, since neither file exists yet.
    ASSERT_EQ(request("POST", uploadTarget("r2", QStringLiteral("same.txt"), 4, 0), QByteArray("bb"))->status, 202);
    EXPECT_EQ(readFile(inReceiveDir(QStringLiteral(".r2.meta"))), inReceiveDir(QStringLiteral("same.txt")).toUtf8());
    ASSERT_EQ(request("POST", uploadTarget("r1", QStringLiteral("same.txt"), 4, 2), QByteArray("AA"))->status, 200);
    // r1 finished first and took same.txt, so on completion r2 moves to same-1.txt and its meta
    // file is rewritten to match.
    ASSERT_EQ(request("POST", uploadTarget("r2", QStringLiteral("same.txt"), 4, 2), QByteArray("bb"))->status, 200);
    EXPECT_EQ(readFile(inReceiveDir(QStringLiteral("same.txt"))), "AAAA");
    EXPECT_EQ(readFile(inReceiveDir(QStringLiteral("same-1.txt"))), "bbbb");
    // The reservation follows the file, so the completed-again answer names the right one.
    EXPECT_EQ(readFile(inReceiveDir(QStringLiteral(".r2.meta"))), inReceiveDir(QStringLiteral("same-1.txt")).toUtf8());
    // Six snapshots so far: one for p1, two each for r1 and r2, and this repeat for r2, which is
    // answered from same-1.txt.
    ASSERT_EQ(request("POST", uploadTarget("r2", QStringLiteral("same.txt"), 4, 4), QByteArray())->status, 200);
    ASSERT_TRUE(waitUntil([&] { return latest.size() == 6 && latest[0].status == TransferStatus::completed; }));
    EXPECT_EQ(latest[0].savedPath, inReceiveDir(QStringLiteral("same-1.txt")));
    EXPECT_EQ(history->entries().first().path, inReceiveDir(QStringLiteral("same-1.txt")));

    // The same transfer received again from the start does not replace its earlier copy either.
    ASSERT_EQ(request("POST", uploadTarget("r1", QStringLiteral("same.txt"), 4, 0), QByteArray("CCCC"))->status, 200);
    // r1 starting again from offset 0 with a full body writes a new same-2.txt instead of
    // replacing its earlier AAAA copy.
    EXPECT_EQ(readFile(inReceiveDir(QStringLiteral("same.txt"))), "AAAA");
    EXPECT_EQ(readFile(inReceiveDir(QStringLiteral("same-2.txt"))), "CCCC");
}

TEST_F(ReceiverTest, ChunkedUploadDecryptsResumesAndCompletes) {
    const QByteArray content = "0123456789";
    const QByteArray firstChunk = seal(content.left(6), 0, QStringLiteral("k1"));
    // A chunk that leaves the transfer unfinished is answered 200 with the held count "6", not 202
    // "partial" as on /upload.
    const auto first = request("POST", chunkTarget("k1", QStringLiteral("doc.txt"), 10, 0), firstChunk);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "6");
    ASSERT_TRUE(waitForTask([](const TransferTask &t) { return t.transferredBytes == 6; }));
    const QString taskId = latest.first().id;

    // The same chunk again: refused, nothing appended, the task waits at the held count.
    const auto repeated = request("POST", chunkTarget("k1", QStringLiteral("doc.txt"), 10, 0), firstChunk);
    // The chunk was sealed for offset 0, but six bytes are already held, so the 409 refuses it
    // without appending and the task pauses at 6.
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->status, 409);
    EXPECT_EQ(repeated->body, "6");
    EXPECT_EQ(readFile(inReceiveDir(QStringLiteral(".k1.part"))), content.left(6));
    ASSERT_TRUE(waitForTask([](const TransferTask &t) { return t.status == TransferStatus::paused; }));
    EXPECT_EQ(latest.first().transferredBytes, 6);

    // A later size in the query does not change the transfer's size.
    const auto last = request("POST", chunkTarget("k1", QStringLiteral("doc.txt"), 99, 6), seal(content.mid(6), 6, QStringLiteral("k1")));
    // The size 99 in this query is ignored; the transfer keeps the 10 given first and completes
    // after four more bytes.
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, 200);
    EXPECT_EQ(last->body, "ok");
    EXPECT_EQ(readFile(inReceiveDir(QStringLiteral("doc.txt"))), content);
    EXPECT_FALSE(QFile::exists(inReceiveDir(QStringLiteral(".k1.part"))));
    ASSERT_TRUE(waitForTask([](const TransferTask &t) { return t.status == TransferStatus::completed; }));
    // Unlike plain uploads, every chunk of one transfer updates the same task, so a single
    // snapshot entry remains, with the id from the first chunk.
    ASSERT_EQ(latest.size(), 1);
    EXPECT_EQ(latest.first().id, taskId);
    EXPECT_EQ(latest.first().totalBytes, 10);
    EXPECT_EQ(latest.first().savedPath, inReceiveDir(QStringLiteral("doc.txt")));
    ASSERT_EQ(history->entries().size(), 1);
    EXPECT_EQ(history->entries()[0].id, taskId);
    EXPECT_EQ(history->entries()[0].bytes, 10);
    EXPECT_TRUE(logged(QStringLiteral("info"), QStringLiteral("Chunk upload completed")));

    // After completion the status reports the full size, and a chunk at offset 10 is answered "ok"
    // without writing or adding history.
    const auto status = request("GET", "/upload-status?id=k1&name=doc.txt&size=10");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(status->body, "10");
    const auto again = request("POST", chunkTarget("k1", QStringLiteral("doc.txt"), 10, 10), QByteArray("ignored"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "ok");
    EXPECT_EQ(history->entries().size(), 1);
}

TEST_F(ReceiverTest, ChunksThatFailToOpenAreNeverWritten) {
    // The first chunk holds 10 of 20 bytes; every failure case below must leave those 10 bytes
    // untouched.
    ASSERT_EQ(request("POST", chunkTarget("k2", QStringLiteral("f.bin"), 20, 0), seal("0123456789", 0, QStringLiteral("k2")))->body, "10");
    QByteArray tampered = seal("abcdefghij", 10, QStringLiteral("k2"));
    // Flipping one bit of the last byte must fail authentication.
    tampered[tampered.size() - 1] = char(tampered.back() ^ 0x01);
    struct Case {
        const char *what;
        QByteArray target;
        QByteArray body;
        QString error;
    };
    const QString authentication = QStringLiteral("ChunkAuthenticationError: chunk has a wrong message authentication code");
    // A wrong offset, a wrong transfer id and a body of 20 junk bytes all fail with the same
    // authentication error text. Only the missing sender key fails differently.
    const QList<Case> cases = {
        {"missing key", chunkTarget("k2", QStringLiteral("f.bin"), 20, 10, false), seal("abcdefghij", 10, QStringLiteral("k2")),
         QStringLiteral("missing sender key")},
        {"tampered", chunkTarget("k2", QStringLiteral("f.bin"), 20, 10), tampered, authentication},
        {"other offset", chunkTarget("k2", QStringLiteral("f.bin"), 20, 10), seal("abcdefghij", 0, QStringLiteral("k2")), authentication},
        {"other transfer", chunkTarget("k2", QStringLiteral("f.bin"), 20, 10), seal("abcdefghij", 10, QStringLiteral("k3")), authentication},
        {"too short", chunkTarget("k2", QStringLiteral("f.bin"), 20, 10), QByteArray(20, 'x'), authentication},
    };
    for (const Case &c : cases) {
        const auto response = request("POST", c.target, c.body);
        ASSERT_TRUE(response) << c.what;
        EXPECT_EQ(response->status, 500) << c.what;
        EXPECT_TRUE(QString::fromUtf8(response->body).contains(c.error)) << c.what << ": " << response->body.toStdString();
        // A refused chunk writes nothing, and the task fails with the same text as the 500 body.
        EXPECT_EQ(readFile(inReceiveDir(QStringLiteral(".k2.part"))), "0123456789") << c.what;
        ASSERT_TRUE(waitForTask([](const TransferTask &t) { return t.status == TransferStatus::failed; })) << c.what;
        EXPECT_TRUE(latest.first().errorMessage->contains(c.error)) << c.what;
    }
    EXPECT_TRUE(logged(QStringLiteral("error"), QStringLiteral("Chunk upload failed")));

    // The sender resends from the held offset and the transfer completes.
    const auto resent = request("POST", chunkTarget("k2", QStringLiteral("f.bin"), 20, 10), seal("abcdefghij", 10, QStringLiteral("k2")));
    // A correctly sealed chunk at the held offset 10 still completes the transfer after all those
    // failures.
    ASSERT_TRUE(resent);
    EXPECT_EQ(resent->body, "ok");
    EXPECT_EQ(readFile(inReceiveDir(QStringLiteral("f.bin"))), "0123456789abcdefghij");
}

// Without encrypted=1, the chunk body is written as it arrives and no sender key is needed.
TEST_F(ReceiverTest, UnencryptedChunksAreStoredAsTheyArrive) {
    const auto response = request("POST", "/upload-chunk?id=u1&name=plain.txt&size=5&offset=0", QByteArray("plain"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "ok");
    EXPECT_EQ(readFile(inReceiveDir(QStringLiteral("plain.txt"))), "plain");
}

TEST_F(ReceiverTest, OversizedChunkRequestsAreRefusedFromTheirLength) {
    RawHttpClient client(port());
    // One byte over maxChunkRequestBytes is refused from the announced length before any body is
    // sent: 413, connection closed, no task published and no part file created.
    client.send("POST /upload-chunk?id=big&name=big.bin&size=99999999&offset=0 HTTP/1.1\r\nContent-Length: " +
                QByteArray::number(HttpTransferService::maxChunkRequestBytes + 1) + "\r\n\r\n");
    const auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 413);
    EXPECT_TRUE(client.waitClosed());
    processEvents();
    EXPECT_TRUE(latest.isEmpty());
    EXPECT_FALSE(QFile::exists(inReceiveDir(QStringLiteral(".big.part"))));

    // A full-size chunk is accepted.
    const QByteArray plain(HttpTransferService::chunkSize, 'q');
    // A sealed chunk of chunkSize plain bytes must fit within maxChunkRequestBytes, or this
    // request would be refused like the one above.
    const auto full = request("POST", chunkTarget("full", QStringLiteral("full.bin"), plain.size(), 0), seal(plain, 0, QStringLiteral("full")));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->body, "ok");
    EXPECT_EQ(QFileInfo(inReceiveDir(QStringLiteral("full.bin"))).size(), plain.size());
}

TEST_F(ReceiverTest, UploadStatusReportsHeldBytesAndReservesTheName) {
    // An unknown id reports 0 held bytes and writes a meta file reserving n.txt at once.
    const auto unknown = request("GET", "/upload-status?id=new1&name=n.txt&size=5");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 200);
    EXPECT_EQ(unknown->body, "0");
    EXPECT_EQ(readFile(inReceiveDir(QStringLiteral(".new1.meta"))), inReceiveDir(QStringLiteral("n.txt")).toUtf8());

    // The name is fixed from the first status query on, even if it is taken afterwards.
    writeFile(inReceiveDir(QStringLiteral("n.txt")), "someone else");
    // A chunk at offset 0 with two bytes is answered with the held count "2", and the status query
    // then reports the same.
    ASSERT_EQ(request("POST", "/upload-chunk?id=new1&name=n.txt&size=5&offset=0", QByteArray("ab"))->body, "2");
    EXPECT_EQ(request("GET", "/upload-status?id=new1&name=n.txt")->body, "2");
    ASSERT_EQ(request("POST", "/upload-chunk?id=new1&name=n.txt&size=5&offset=2", QByteArray("cde"))->body, "ok");
    // The file written to n.txt after the reservation is not replaced; the completed transfer goes
    // to n-1.txt.
    EXPECT_EQ(readFile(inReceiveDir(QStringLiteral("n.txt"))), "someone else");
    EXPECT_EQ(readFile(inReceiveDir(QStringLiteral("n-1.txt"))), "abcde");
    EXPECT_EQ(request("GET", "/upload-status?id=new1&name=n.txt")->body, "5");
}

TEST_F(ReceiverTest, FileSystemFailuresAnswer500AndFailTheTask) {
    // A file where the receive folder should be.
    writeFile(receiveDir(), "not a folder");
    const auto upload = request("POST", uploadTarget("e1", QStringLiteral("e.txt"), 3, 0), QByteArray("abc"));
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->status, 500);
    EXPECT_TRUE(upload->body.startsWith("FileSystemException: ")) << upload->body.toStdString();
    ASSERT_TRUE(waitForTask([](const TransferTask &t) { return t.status == TransferStatus::failed; }));
    // The task's error message equals the 500 body, including the "FileSystemException: " prefix.
    EXPECT_EQ(latest.first().errorMessage, QString::fromUtf8(upload->body));
    // A status query for the same id also needs the receive directory, so it fails with 500 as
    // well.
    const auto status = request("GET", "/upload-status?id=e1&name=e.txt");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 500);
}

// Health, status and upload requests share one kept-alive connection, and the connection stays
// open after the last answer.
TEST_F(ReceiverTest, ServesSeveralRequestsOnOneConnection) {
    RawHttpClient client(port());
    for (const QByteArray &target : {QByteArray("/health"), QByteArray("/upload-status?id=ka&name=k.txt"), QByteArray("/health")}) {
        client.send(RawHttpClient::request("GET", target));
        const auto response = client.readResponse();
        ASSERT_TRUE(response) << target.toStdString();
        EXPECT_EQ(response->status, 200);
    }
    client.send(RawHttpClient::request("POST", uploadTarget("ka", QStringLiteral("k.txt"), 2, 0), QByteArray("hi")));
    EXPECT_EQ(client.readResponse()->body, "ok");
    EXPECT_TRUE(client.isConnected());
}

TEST_F(ReceiverTest, SnapshotsAreQueuedNewestFirstAndStopAfterStop) {
    const int before = snapshots;
    ASSERT_EQ(request("POST", uploadTarget("o1", QStringLiteral("1.txt"), 1, 0), QByteArray("1"))->status, 200);
    ASSERT_EQ(request("POST", uploadTarget("o2", QStringLiteral("2.txt"), 1, 0), QByteArray("2"))->status, 200);
    ASSERT_TRUE(waitUntil([&] { return latest.size() == 2 && latest[0].status == TransferStatus::completed; }));
    // Two uploads publish more than three snapshots in total, and the newer upload comes first in
    // `latest`.
    EXPECT_GT(snapshots, before + 3);
    EXPECT_EQ(latest[0].fileName, QStringLiteral("2.txt"));
    EXPECT_GE(latest[0].createdAt, latest[1].createdAt);

    // After stop, "Transfer receiver stopped" must be logged, publishPullOffer must queue no
    // snapshot, and the port must no longer answer.
    runTask(service->stop());
    EXPECT_TRUE(logged(QStringLiteral("info"), QStringLiteral("Transfer receiver stopped")));
    const int atStop = snapshots;
    service->publishPullOffer(temp.path(), QStringLiteral("x"), QStringLiteral("x"), QStringLiteral("m"), NearbyDevice{},
                              TransferTask{.id = QStringLiteral("x")}, 1);
    processEvents();
    EXPECT_EQ(snapshots, atStop);
    EXPECT_FALSE(rawExchange(port(), "GET", "/health").has_value());
}

TEST(ReceiverStart, FailsWhenTheIPv4PortIsTakenAndListensOnIPv6WhereAvailable) {
    QTemporaryDir temp;
    auto platform = std::make_shared<FakePlatform>();
    platform->appSupport = temp.path();
    platform->downloads = temp.path();
    DiagnosticLogService log(platform);
    EncryptionService keys;
    ReceivedHistoryService history(platform, &log);
    QTcpServer occupant;
    // The occupant holds an IPv4 port, so starting the service on that port throws SocketError.
    ASSERT_TRUE(occupant.listen(QHostAddress::AnyIPv4, 0));
    HttpTransferService blocked(&history, {.port = occupant.serverPort(), .encryption = &keys, .log = &log, .platform = platform});
    EXPECT_THROW(runTask(blocked.start()), SocketError);

    // Port 0 lets the service pick its own port, which boundPort reports.
    HttpTransferService listening(&history, {.port = 0, .encryption = &keys, .log = &log, .platform = platform});
    runTask(listening.start());
    QTcpServer probe;
    // Skipped where the host has no IPv6 loopback; otherwise /health must answer over ::1 on the
    // same bound port.
    if (!probe.listen(QHostAddress::LocalHostIPv6, 0)) GTEST_SKIP() << "no IPv6 loopback on this host";
    const auto response = rawExchange(listening.boundPort(), "GET", "/health", std::nullopt, QHostAddress::LocalHostIPv6);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    runTask(listening.stop());
}

} // namespace
