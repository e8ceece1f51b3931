/*
 * Exercises the pull-offer endpoints. This device publishes a file for one peer address, and that
 * peer fetches the file in encrypted chunks over HTTP. Each test publishes through
 * publishPullOffer, then drives /offers, /offer-chunk and /offer-complete with raw requests. It
 * checks both the replies and the send task, as found in the fixture's latest tasksChanged
 * snapshot. Chunks are opened with pullerKeys against the service's own public key, which comes
 * from the fixture's receiverKeys because the service was built with those keys. Task checks poll
 * with waitUntil because snapshots arrive through signals.
 */
#include "models/date_time_text.h"
#include "models/json_fields.h"
#include "receiver_fixture.h"

#include <QTcpServer>

using namespace vexlor;
using namespace vexlor::test;
using namespace std::chrono_literals;

namespace {

// One mebibyte in bytes. Chunks are served in 4 MiB steps, so the 10 MiB file comes back as 4, 4
// and 2 MiB.
constexpr qint64 mib = 1024 * 1024;
// Message passed to publishPullOffer. The tests expect it as the task's errorMessage while the
// offer waits, and still there after completion.
const QString waitingText = QStringLiteral("已发送接收请求，等待对方确认");

// This device offers a 10 MiB file to a peer; the test plays the peer, pulling with its own keys.
class OfferTest : public ReceiverFixture {
protected:
    void SetUp() override {
        ReceiverFixture::SetUp();
        // The file is 10 MiB, filled with a deterministic, non-constant byte pattern so expected
        // slices can be taken straight from content.
        content.resize(10 * mib);
        for (qsizetype i = 0; i < content.size(); ++i) content[i] = char((i * 7 + i / 4096) % 256);
        // The offered file sits in its own subfolder of the fixture's temp directory; writeFile
        // creates that folder.
        filePath = temp.path() + QStringLiteral("/offered/movie.mp4");
        writeFile(filePath, content);
        // The puller's public key, sent as receiverKey on every chunk request made through pull,
        // so the service seals each chunk for it.
        pullerKey = runTask(pullerKeys.publicKeyBase64());
    }

    TransferTask sendTask(const QString &id) const {
        return TransferTask{.id = id,
                            .peerName = QStringLiteral("Phone"),
                            .fileName = QStringLiteral("movie.mp4"),
                            .totalBytes = content.size(),
                            .direction = TransferDirection::sending,
                            .status = TransferStatus::connecting,
                            .createdAt = QDateTime::currentDateTime(),
                            .sourcePath = filePath};
    }

    // Publishes the offer for a peer at the given host. The last test shows that the service then
    // lists, serves and completes it only for connections from that address. Returns the task it
    // passed in so callers can compare its createdAt with the listing.
    TransferTask publish(const QString &id, const QString &host = QStringLiteral("127.0.0.1")) {
        NearbyDevice device;
        device.deviceId = QStringLiteral("phone-1");
        device.name = QStringLiteral("Phone");
        device.platform = DevicePlatform::android;
        device.host = host;
        device.port = 40446;
        const TransferTask task = sendTask(id);
        // The size argument is the full content length, which the listing reports as size.
        service->publishPullOffer(filePath, QStringLiteral("movie.mp4"), id, waitingText, device, task, content.size());
        return task;
    }

    // Builds the chunk URL with id and key form-encoded. A nullopt key leaves receiverKey out,
    // while an empty QString sends it empty; the service refuses both as missing. Example: id o,
    // offset 0, key k gives /offer-chunk?id=o&offset=0&encrypted=1&receiverKey=k.
    QByteArray chunkTarget(const QString &id, qint64 offset, const std::optional<QString> &key) const {
        QByteArray target = "/offer-chunk?id=" + formValue(id) + "&offset=" + QByteArray::number(offset) + "&encrypted=1";
        if (key) target += "&receiverKey=" + formValue(*key);
        return target;
    }

    // Fetches and opens one chunk as the puller does.
    QByteArray pull(const QString &id, qint64 offset) {
        const auto response = request("GET", chunkTarget(id, offset, pullerKey));
        // On a failed exchange or non-200 status, reports the status (0 when there is no response)
        // and returns empty bytes, so callers that concatenate chunks then fail on the content
        // comparison.
        if (!response || response->status != 200) {
            ADD_FAILURE() << "chunk at " << offset << ": " << (response ? response->status : 0);
            return {};
        }
        // The declared length must match the bytes read, so a truncated or padded body fails here
        // rather than in decryption.
        EXPECT_EQ(response->headers.value("content-length").toLongLong(), response->body.size());
        // The service seals with the fixture's receiverKeys, so that public key is the sender key
        // here.
        const QString senderKey = runTask(receiverKeys.publicKeyBase64());
        // decryptChunk gets the same offset and offer id the chunk was requested with.
        return runTask(pullerKeys.decryptChunk(response->body, offset, senderKey, id));
    }

    // Reads the last snapshot only; callers that need a change to land first wrap this in
    // waitUntil.
    std::optional<TransferTask> task(const QString &id) const {
        return findTask([&](const TransferTask &t) { return t.id == id; });
    }

    // The original 10 MiB bytes; later tests rewrite the file on disk but compare against slices
    // of this.
    QByteArray content;
    QString filePath;
    EncryptionService pullerKeys;
    QString pullerKey;
};

TEST_F(OfferTest, OffersListIsEmptyUntilSomethingIsPublished) {
    const auto empty = request("GET", "/offers");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200);
    EXPECT_EQ(empty->headers.value("content-type"), "application/json; charset=utf-8");
    // With nothing published the body is an empty JSON array, not an empty body.
    EXPECT_EQ(empty->body, "[]");

    const TransferTask first = publish(QStringLiteral("offer-1"));
    publish(QStringLiteral("offer-2"));
    const auto listed = request("GET", "/offers");
    ASSERT_TRUE(listed);
    const json::Json list = json::parse(listed->body);
    ASSERT_EQ(list.size(), 2u);
    // Offers are listed in publish order.
    EXPECT_EQ(list[0]["id"], "offer-1");
    EXPECT_EQ(list[1]["id"], "offer-2");
    json::Json expected = json::Json::object();
    expected["id"] = "offer-1";
    expected["name"] = "movie.mp4";
    expected["size"] = content.size();
    expected["createdAt"] = json::toStd(formatLocalIso(first.createdAt));
    expected["senderPublicKey"] = json::toStd(runTask(receiverKeys.publicKeyBase64()));
    EXPECT_EQ(list[0].dump(), expected.dump()); // members and their order

    // The task arrives through a signal, so wait for it. A published offer parks its task as
    // queued, carrying the waiting text.
    ASSERT_TRUE(waitUntil([&] { return task(QStringLiteral("offer-1")).has_value(); }));
    EXPECT_EQ(task(QStringLiteral("offer-1"))->status, TransferStatus::queued);
    EXPECT_EQ(task(QStringLiteral("offer-1"))->errorMessage, waitingText);
    EXPECT_TRUE(logged(QStringLiteral("info"), QStringLiteral("Pull offer published")));

    // Publishing again under the same id replaces the offer in its place and parks the task again.
    publish(QStringLiteral("offer-1"));
    // The count stays at two and offer-1 stays first.
    const json::Json again = json::parse(request("GET", "/offers")->body);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0]["id"], "offer-1");
}

TEST_F(OfferTest, ChunkRequestsAreCheckedInOrder) {
    publish(QStringLiteral("o"));
    struct Case {
        QByteArray target;
        int status;
        QByteArray body;
    };
    // The table pins the order of checks: id lookup first (a missing id is the same 404 as an
    // unknown one), then the offset range, then the key. Offset -1 with no key gives 416, not 400,
    // so the offset is checked before the key's presence. An empty key counts as missing. A
    // non-base64 string and 31 base64-encoded bytes are both refused as invalid. The range ends at
    // the file size itself, since size+1 is refused.
    const QList<Case> cases = {
        {chunkTarget(QStringLiteral("unknown"), 0, pullerKey), 404, "offer not found"},
        {"/offer-chunk?offset=0&receiverKey=" + formValue(pullerKey), 404, "offer not found"},
        {chunkTarget(QStringLiteral("o"), -1, pullerKey), 416, "invalid offset"},
        {chunkTarget(QStringLiteral("o"), content.size() + 1, pullerKey), 416, "invalid offset"},
        {chunkTarget(QStringLiteral("o"), -1, std::nullopt), 416, "invalid offset"},
        {chunkTarget(QStringLiteral("o"), 0, std::nullopt), 400, "missing receiver key"},
        {chunkTarget(QStringLiteral("o"), 0, QString()), 400, "missing receiver key"},
        {chunkTarget(QStringLiteral("o"), 0, QStringLiteral("not-a-key")), 400, "invalid receiver key"},
        {chunkTarget(QStringLiteral("o"), 0, QString::fromLatin1(QByteArray(31, 'k').toBase64())), 400, "invalid receiver key"},
    };
    for (const Case &c : cases) {
        const auto response = request("GET", c.target);
        ASSERT_TRUE(response) << c.target.toStdString();
        EXPECT_EQ(response->status, c.status) << c.target.toStdString();
        EXPECT_EQ(response->body, c.body) << c.target.toStdString();
    }
    // Lets pending signals deliver before the snapshot is read.
    processEvents();
    // None of the refused requests moved the task out of queued.
    EXPECT_EQ(task(QStringLiteral("o"))->status, TransferStatus::queued);

    // An offset that is not a number counts as 0.
    const auto fromStart = request("GET", "/offer-chunk?id=o&offset=abc&receiverKey=" + formValue(pullerKey));
    ASSERT_TRUE(fromStart);
    EXPECT_EQ(fromStart->status, 200);
    EXPECT_EQ(fromStart->body.size(), 4 * mib + 28);

    // A file that can no longer be read is answered, not served.
    ASSERT_TRUE(QFile::remove(filePath));
    const auto gone = request("GET", chunkTarget(QStringLiteral("o"), 0, pullerKey));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 410);
    EXPECT_EQ(gone->body, "offer file unavailable");
}

TEST_F(OfferTest, TenMebibytesAreServedInThreeChunksAndTheTaskCompletes) {
    publish(QStringLiteral("big"));
    QByteArray received = pull(QStringLiteral("big"), 0);
    EXPECT_EQ(received.size(), 4 * mib);
    // The first served chunk moves the task to transferring. It counts the 4 MiB of plaintext, not
    // the 28-byte larger body.
    ASSERT_TRUE(waitUntil([&] { return task(QStringLiteral("big"))->status == TransferStatus::transferring; }));
    EXPECT_EQ(task(QStringLiteral("big"))->transferredBytes, 4 * mib);
    received += pull(QStringLiteral("big"), 4 * mib);
    received += pull(QStringLiteral("big"), 8 * mib);
    EXPECT_EQ(received, content);
    // Serving the last bytes, 8 to 10 MiB, completes the task without any /offer-complete call.
    ASSERT_TRUE(waitUntil([&] { return task(QStringLiteral("big"))->status == TransferStatus::completed; }));
    EXPECT_EQ(task(QStringLiteral("big"))->transferredBytes, content.size());
    // The publication message stays: copyWith never clears it.
    EXPECT_EQ(task(QStringLiteral("big"))->errorMessage, waitingText);

    // At the very end the chunk is the 28-byte envelope of nothing.
    const auto end = request("GET", chunkTarget(QStringLiteral("big"), content.size(), pullerKey));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 200);
    EXPECT_EQ(end->body.size(), 28);

    // A completion from the puller withdraws the offer: the list empties and chunk requests for it
    // get 404. The already completed task keeps its status and byte count.
    const auto complete = request("POST", "/offer-complete?id=big");
    ASSERT_TRUE(complete);
    EXPECT_EQ(complete->status, 200);
    EXPECT_EQ(complete->body, "ok");
    EXPECT_EQ(request("GET", "/offers")->body, "[]");
    EXPECT_EQ(request("GET", chunkTarget(QStringLiteral("big"), 0, pullerKey))->status, 404);
    ASSERT_TRUE(waitUntil([&] { return task(QStringLiteral("big"))->status == TransferStatus::completed; }));
    EXPECT_EQ(task(QStringLiteral("big"))->transferredBytes, content.size());
}

TEST_F(OfferTest, AChunkPreparedAheadIsServedOnlyToTheSamePullerForTheSameBytes) {
    publish(QStringLiteral("big"));
    EXPECT_EQ(pull(QStringLiteral("big"), 0), content.left(4 * mib)); // the next chunk is now prepared for this key

    // Another puller asking for that offset gets it sealed for its own key.
    EncryptionService otherKeys;
    const QString otherKey = runTask(otherKeys.publicKeyBase64());
    // The chunk prepared after the first pull was sealed for pullerKey. This request with a
    // different key must still open with otherKeys, so the prepared copy is not handed to it.
    const auto other = request("GET", chunkTarget(QStringLiteral("big"), 4 * mib, otherKey));
    ASSERT_TRUE(other);
    ASSERT_EQ(other->status, 200);
    const QString senderKey = runTask(receiverKeys.publicKeyBase64());
    EXPECT_EQ(runTask(otherKeys.decryptChunk(other->body, 4 * mib, senderKey, QStringLiteral("big"))), content.mid(4 * mib, 4 * mib));

    // The file changed after the chunk was prepared: the answer follows the file as it is now.
    EXPECT_EQ(pull(QStringLiteral("big"), 4 * mib), content.mid(4 * mib, 4 * mib)); // prepares 8..10 MiB
    EXPECT_EQ(pull(QStringLiteral("big"), 0), content.left(4 * mib));             // prepares 4..8 MiB
    // Cuts the file to 6 MiB and reverses its last 2 MiB, so a stale prepared 4..8 MiB chunk would
    // differ in both length and bytes.
    QByteArray shorter = content.left(6 * mib);
    std::reverse(shorter.begin() + 4 * mib, shorter.end());
    writeFile(filePath, shorter);
    // The answer is the 2 MiB now on disk, not the 4 MiB prepared earlier.
    EXPECT_EQ(pull(QStringLiteral("big"), 4 * mib), shorter.mid(4 * mib));

    // Edited in place, same length: the modification time tells.
    EXPECT_EQ(pull(QStringLiteral("big"), 0), shorter.left(4 * mib)); // prepares 4..6 MiB
    QByteArray edited = shorter;
    // Same 6 MiB length with only 16 bytes changed, so the size alone cannot reveal the edit.
    edited.replace(4 * mib, 16, QByteArray(16, 'E'));
    writeFile(filePath, edited);
    QFile touched(filePath);
    ASSERT_TRUE(touched.open(QIODevice::ReadWrite));
    // Moves the modification time 10 seconds ahead, so it differs from the time seen when 4..6 MiB
    // was prepared, even if both writes land within the same timestamp.
    ASSERT_TRUE(touched.setFileTime(QDateTime::currentDateTime().addSecs(10), QFileDevice::FileModificationTime));
    touched.close();
    EXPECT_EQ(pull(QStringLiteral("big"), 4 * mib), edited.mid(4 * mib));
}

TEST_F(OfferTest, RefusalAfterTwoChunksCancelsTheSendTask) {
    publish(QStringLiteral("r"));
    pull(QStringLiteral("r"), 0);
    pull(QStringLiteral("r"), 4 * mib);
    // rejected=1 marks a refusal rather than a completion; the reply is ok either way.
    const auto refused = request("POST", "/offer-complete?id=r&rejected=1");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->body, "ok");
    ASSERT_TRUE(waitUntil([&] { return task(QStringLiteral("r"))->status == TransferStatus::canceled; }));
    // Bytes already served, two 4 MiB chunks, stay counted on the canceled task.
    EXPECT_EQ(task(QStringLiteral("r"))->transferredBytes, 8 * mib);
    EXPECT_EQ(task(QStringLiteral("r"))->errorMessage, QStringLiteral("对方已拒绝接收"));
    EXPECT_EQ(request("GET", "/offers")->body, "[]");

    // Completing an offer that no longer exists changes nothing.
    const int before = snapshots;
    EXPECT_EQ(request("POST", "/offer-complete?id=r")->body, "ok");
    // Even with no id at all, the endpoint answers ok.
    EXPECT_EQ(request("POST", "/offer-complete")->body, "ok");
    processEvents();
    EXPECT_EQ(snapshots, before);
    EXPECT_EQ(task(QStringLiteral("r"))->status, TransferStatus::canceled);
}

TEST_F(OfferTest, AnotherAddressCanNeitherListFetchNorCompleteTheOffer) {
    publish(QStringLiteral("mine"), QStringLiteral("127.0.0.2"));
    // Sends each request from the given local loopback address, so the service sees that address
    // as the peer.
    const auto fromElsewhere = [&](const QByteArray &method, const QByteArray &target, const QHostAddress &local) {
        RawHttpClient client(port(), QHostAddress::LocalHost, local);
        client.send(RawHttpClient::request(method, target));
        return client.readResponse();
    };
    const QHostAddress other(QStringLiteral("127.0.0.1"));
    EXPECT_EQ(fromElsewhere("GET", "/offers", other)->body, "[]");
    const auto fetch = fromElsewhere("GET", chunkTarget(QStringLiteral("mine"), 0, pullerKey), other);
    EXPECT_EQ(fetch->status, 404);
    EXPECT_EQ(fetch->body, "offer not found");
    // The completion is answered ok but ignored, so the task stays queued.
    EXPECT_EQ(fromElsewhere("POST", "/offer-complete?id=mine&rejected=1", other)->body, "ok");
    processEvents();
    EXPECT_EQ(task(QStringLiteral("mine"))->status, TransferStatus::queued);

    // The peer it was made for still sees and pulls it.
    const QHostAddress peer(QStringLiteral("127.0.0.2"));
    const json::Json list = json::parse(fromElsewhere("GET", "/offers", peer)->body);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], "mine");
    EXPECT_EQ(fromElsewhere("GET", chunkTarget(QStringLiteral("mine"), 0, pullerKey), peer)->status, 200);

    // Over IPv6 the loopback peer is another address as well.
    QTcpServer probe;
    // Skipped where ::1 cannot be bound; the IPv4 checks above have already run by then.
    if (!probe.listen(QHostAddress::LocalHostIPv6, 0)) GTEST_SKIP() << "no IPv6 loopback on this host";
    publish(QStringLiteral("v4"), QStringLiteral("127.0.0.1"));
    const auto overIpv6 = rawExchange(port(), "GET", "/offers", std::nullopt, QHostAddress::LocalHostIPv6);
    ASSERT_TRUE(overIpv6);
    EXPECT_EQ(overIpv6->body, "[]");
}

} // namespace
