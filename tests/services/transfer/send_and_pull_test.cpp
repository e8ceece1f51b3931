/*
 * Exercises the transfer service end to end between two in-process devices that talk over loopback
 * HTTP, plus scripted peers for the error and pull cases. Each test gets a fresh sender and
 * receiver Device, each with its own temporary folders, keys, log, history and service. Tests
 * drive sendFiles, pause, resume, cancel and the pull-offer calls through runTask. Because task
 * snapshots arrive later through tasksChanged, tests then poll what each Device recorded with
 * waitFor, waitForNewest or waitUntil. Assertions cover status trails, byte counts, friendly error
 * texts, log messages, and whether received or partial files match the source bytes.
 */
#include "models/errors.h"
#include "services/diagnostics/diagnostic_log_service.h"
#include "services/history/received_history_service.h"
#include "services/security/encryption_service.h"
#include "services/transfer/http_transfer_service.h"
#include "support/coro_test.h"
#include "support/fake_platform.h"
#include "support/scripted_http_peer.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vexlor;
using namespace vexlor::test;

namespace {

// Sizes below are built from this unit; the tests treat multiples of 4 MiB as chunk boundaries, so
// a size such as 10 MiB + 1 ends in a short last chunk.
constexpr qint64 MiB = 1024 * 1024;

// One whole device: its own folders, keys, log, history and transfer service on an ephemeral port.
struct Device {
    // Order matters: the folders are set on the shared FakePlatform before history and service are
    // built from it. History is started before the service that uses it. The tasksChanged handler
    // is connected before start, so no snapshot is missed.
    explicit Device(const QString &root) {
        platform->appSupport = root + QStringLiteral("/app");
        platform->downloads = root + QStringLiteral("/Downloads");
        history = std::make_unique<ReceivedHistoryService>(platform, &log);
        // runTask blocks until the history is ready, so the service never sees a history that has
        // not started.
        runTask(history->start());
        service = std::make_unique<HttpTransferService>(
            history.get(), HttpTransferServiceOptions{.port = 0, .encryption = &keys, .log = &log, .platform = platform});
        QObject::connect(service.get(), &HttpTransferService::tasksChanged, [this](const QList<TransferTask> &tasks) {
            // Only the most recent snapshot is kept; task() and newest() search it.
            latest = tasks;
            for (const TransferTask &task : tasks) {
                // Records first appearance only, so order gives creation order across every
                // snapshot.
                if (!order.contains(task.id)) order.append(task.id);
                auto &trail = statuses[task.id];
                // Consecutive repeats are dropped: snapshots transferring, transferring, completed
                // leave the trail transferring, completed, which is what the trail assertions
                // compare against.
                if (trail.isEmpty() || trail.last() != task.status) trail.append(task.status);
            }
            // Runs after the bookkeeping, so a hook that calls pause or cancel sees statuses that
            // already include this snapshot.
            if (onSnapshot) onSnapshot(tasks);
        });
        runTask(service->start());
    }
    // service is declared after history, so it is destroyed first and never outlives the history
    // it points at.
    ~Device() { runTask(service->stop()); }

    // The id is derived from the bound port, so sender and receiver get distinct ids. Tests
    // overwrite port to aim the same description at a scripted peer, and pass kind to choose phone
    // or computer handling.
    NearbyDevice asPeer(DevicePlatform kind = DevicePlatform::linux) const {
        return NearbyDevice{QStringLiteral("id-") + QString::number(service->boundPort()), QStringLiteral("Peer"), kind,
                            QStringLiteral("127.0.0.1"), int(service->boundPort()), QDateTime::currentDateTime(), {}, {}};
    }
    QString receiveDir() const { return *platform->downloads + QStringLiteral("/VexlorReceived"); }
    // Returns the first task with that direction in the latest snapshot, not the newest; with
    // several sends use newest() instead.
    std::optional<TransferTask> task(TransferDirection direction) const {
        for (const TransferTask &t : latest)
            if (t.direction == direction) return t;
        return std::nullopt;
    }
    // Snapshots arrive on a later turn of the loop; wait for the one that shows the state.
    bool waitFor(TransferDirection direction, TransferStatus status) {
        // The lambda reads latest on every poll, so it sees snapshots delivered while waitUntil
        // spins the loop.
        return waitUntil([&] {
            const auto t = task(direction);
            return t && t->status == status;
        });
    }
    // The task that appeared last, once its snapshot shows the status.
    std::optional<TransferTask> newest() const {
        // Nothing has appeared yet, or the newest id has dropped out of the latest snapshot: both
        // give nullopt.
        if (order.isEmpty()) return std::nullopt;
        for (const TransferTask &t : latest)
            if (t.id == order.last()) return t;
        return std::nullopt;
    }
    bool waitForNewest(TransferStatus status, int expectedCount) {
        // Requiring the exact task count stops a loop from matching the previous iteration's task,
        // which already reached the same status.
        return waitUntil([&] { return order.size() == expectedCount && newest() && newest()->status == status; });
    }
    bool logged(const QString &message) const {
        // Exact match on the whole message, not a substring.
        for (const DiagnosticLogEntry &entry : log.snapshot())
            if (entry.message == message) return true;
        return false;
    }

    // Declared first so it exists before log is built from it; the constructor body fills in its
    // folders.
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    DiagnosticLogService log{platform};
    EncryptionService keys;
    std::unique_ptr<ReceivedHistoryService> history;
    std::unique_ptr<HttpTransferService> service;
    QList<TransferTask> latest;
    // Per task id, the statuses seen in order with consecutive duplicates removed.
    QHash<QString, QList<TransferStatus>> statuses;
    // Only the last entry is used, by newest().
    QStringList order; // task ids in the order they first appeared
    // Test hook called on every snapshot; tests set it before a call and reset it to nullptr
    // afterwards so later snapshots do not re-trigger it.
    std::function<void(const QList<TransferTask> &)> onSnapshot;
};

// A fixed seed makes every call of the same size return identical bytes.
QByteArray randomBytes(qint64 size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(42);
    for (qint64 i = 0; i < size; i += 4) {
        const quint32 value = generator.generate();
        // Copies four bytes per step and only what remains on the last step: size 10 copies 4, 4,
        // then 2.
        std::memcpy(bytes.data() + i, &value, size_t(std::min<qint64>(4, size - i)));
    }
    return bytes;
}

QByteArray readAll(const QString &path) {
    QFile file(path);
    // A file that cannot be opened reads as a marker, so a missing received file never equals an
    // empty source.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeAll(const QString &path, const QByteArray &bytes) {
    // Creates the parent folders first so sources under files/ and nested paths can be written.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // ASSERT in a void helper aborts only this helper, and the failure is still reported to the
    // test.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

class SendAndPull : public ::testing::Test {
protected:
    // Declared before the devices, so its folder exists when they are built and is removed only
    // after they are destroyed.
    QTemporaryDir temp;
    Device sender{temp.path() + QStringLiteral("/a")};
    Device receiver{temp.path() + QStringLiteral("/b")};
    QString source(const QString &name, qint64 size) {
        // Sources live outside both device roots, so a received copy is never mistaken for the
        // source.
        const QString path = temp.path() + QStringLiteral("/files/") + name;
        writeAll(path, randomBytes(size));
        return path;
    }
};

} // namespace

TEST_F(SendAndPull, PushOfAMultiChunkFileArrivesIdenticalThroughTheStates) {
    const QString file = source(QStringLiteral("video clip.mp4"), 10 * MiB + 1);
    // Returns once the send call finishes, but the final snapshots may still be queued; hence the
    // waits below.
    runTask(sender.service->sendFiles({file}, receiver.asPeer()), 60s);

    ASSERT_TRUE(receiver.waitFor(TransferDirection::receiving, TransferStatus::completed));
    ASSERT_TRUE(sender.waitFor(TransferDirection::sending, TransferStatus::completed));
    const TransferTask sent = *sender.task(TransferDirection::sending);
    EXPECT_EQ(sent.status, TransferStatus::completed);
    EXPECT_EQ(sent.transferredBytes, 10 * MiB + 1);
    EXPECT_FALSE(sent.errorMessage.has_value());
    // The sender passes through connecting before data flows; the receiver's trail below starts at
    // transferring.
    EXPECT_EQ(sender.statuses[sent.id],
              (QList<TransferStatus>{TransferStatus::connecting, TransferStatus::transferring, TransferStatus::completed}));
    const TransferTask received = *receiver.task(TransferDirection::receiving);
    EXPECT_EQ(receiver.statuses[received.id], (QList<TransferStatus>{TransferStatus::transferring, TransferStatus::completed}));
    EXPECT_EQ(readAll(receiver.receiveDir() + QStringLiteral("/video clip.mp4")), readAll(file));
    // The saved file keeps the source's name, spaces included, inside the receive folder.
    EXPECT_EQ(received.savedPath, receiver.receiveDir() + QStringLiteral("/video clip.mp4"));
    EXPECT_TRUE(sender.logged(QStringLiteral("Batch send requested")));
    EXPECT_TRUE(sender.logged(QStringLiteral("Send file completed")));
}

TEST_F(SendAndPull, PauseDuringAChunkThenResumeContinuesAtTheReceiversOffset) {
    const QString file = source(QStringLiteral("big.bin"), 14 * MiB);
    QString taskId;
    sender.onSnapshot = [&](const QList<TransferTask> &tasks) {
        for (const TransferTask &t : tasks)
            if (t.status == TransferStatus::transferring && t.transferredBytes >= 4 * MiB && taskId.isEmpty()) {
                taskId = t.id;
                sender.service->pause(t.id);
            }
    };
    // Returns when the paused run stops, not when the file is done.
    runTask(sender.service->sendFiles({file}, receiver.asPeer()), 60s);
    sender.onSnapshot = nullptr;
    ASSERT_FALSE(taskId.isEmpty());
    // Lets the final paused snapshot arrive before it is read.
    drainQueued();
    const TransferTask paused = *sender.task(TransferDirection::sending);
    EXPECT_EQ(paused.status, TransferStatus::paused);
    EXPECT_FALSE(paused.errorMessage.has_value());
    EXPECT_LT(paused.transferredBytes, 14 * MiB);
    // A pause lands on a chunk boundary, for example 4 MiB or 8 MiB, never mid-chunk.
    EXPECT_EQ(paused.transferredBytes % (4 * MiB), 0);
    // The stopped run is logged as a failure even though the task ends paused with no error
    // message.
    EXPECT_TRUE(sender.logged(QStringLiteral("Send file failed")));
    // Hidden partial file named after the sender's task id; its size is what the receiver reports
    // as held.
    const QString partial = receiver.receiveDir() + QStringLiteral("/.") + taskId + QStringLiteral(".part");
    EXPECT_EQ(QFileInfo(partial).size(), paused.transferredBytes);

    // The restart asks the receiver for what it holds and sends only the rest.
    qint64 firstProgressAfterResume = -1;
    sender.onSnapshot = [&](const QList<TransferTask> &tasks) {
        for (const TransferTask &t : tasks)
            if (t.id == taskId && t.status == TransferStatus::transferring && firstProgressAfterResume < 0 && t.transferredBytes > 0)
                firstProgressAfterResume = t.transferredBytes;
    };
    runTask(sender.service->resume(taskId), 60s);
    ASSERT_TRUE(sender.waitFor(TransferDirection::sending, TransferStatus::completed));
    // Progress that starts at the paused count, for example 8 MiB, shows the resumed send skipped
    // the bytes the receiver already held.
    EXPECT_EQ(firstProgressAfterResume, paused.transferredBytes);
    EXPECT_EQ(readAll(receiver.receiveDir() + QStringLiteral("/big.bin")), readAll(file));
}

TEST_F(SendAndPull, ResumeRightAfterPauseWaitsForTheRunningSendToStop) {
    const QString file = source(QStringLiteral("race.bin"), 12 * MiB);
    bool resumed = false;
    std::optional<QCoro::Task<void>> restart;
    sender.onSnapshot = [&](const QList<TransferTask> &tasks) {
        for (const TransferTask &t : tasks)
            if (!resumed && t.status == TransferStatus::transferring) {
                resumed = true;
                sender.service->pause(t.id);
                // Kept in an optional so the resumed task can be awaited after sendFiles returns.
                restart.emplace(sender.service->resume(t.id)); // the first run is still posting its chunk
            }
    };
    runTask(sender.service->sendFiles({file}, receiver.asPeer()), 60s);
    ASSERT_TRUE(restart.has_value());
    // The restart must complete the file even though it began while the first run was still
    // active.
    runTask(std::move(*restart), 60s);
    ASSERT_TRUE(sender.waitFor(TransferDirection::sending, TransferStatus::completed));
    const TransferTask sent = *sender.task(TransferDirection::sending);
    EXPECT_EQ(sent.status, TransferStatus::completed);
    // The overlap must never show up as a failed state anywhere in the trail.
    EXPECT_FALSE(sender.statuses[sent.id].contains(TransferStatus::failed));
    EXPECT_EQ(readAll(receiver.receiveDir() + QStringLiteral("/race.bin")), readAll(file));
}

TEST_F(SendAndPull, CancelEndsTheSendWithoutAMessage) {
    const QString file = source(QStringLiteral("c.bin"), 9 * MiB);
    sender.onSnapshot = [&](const QList<TransferTask> &tasks) {
        for (const TransferTask &t : tasks)
            if (t.status == TransferStatus::transferring) sender.service->cancel(t.id);
    };
    runTask(sender.service->sendFiles({file}, receiver.asPeer()), 60s);
    ASSERT_TRUE(sender.waitFor(TransferDirection::sending, TransferStatus::canceled));
    const TransferTask sent = *sender.task(TransferDirection::sending);
    // Cancellation carries no error text, unlike a failure.
    EXPECT_FALSE(sent.errorMessage.has_value());
    // No final file is left under the real name.
    EXPECT_FALSE(QFile::exists(receiver.receiveDir() + QStringLiteral("/c.bin")));
}

TEST_F(SendAndPull, EmptyFilesMissingFilesAndAWholeFileAlreadyHeld) {
    const QString empty = source(QStringLiteral("empty.txt"), 0);
    const QString gone = source(QStringLiteral("gone.txt"), 10);
    const QString small = source(QStringLiteral("small.txt"), 10);
    // The missing file is deleted after being written, so sendFiles is handed a path that no
    // longer exists.
    QFile::remove(gone);
    runTask(sender.service->sendFiles({empty, gone, small}, receiver.asPeer()), 60s);
    ASSERT_TRUE(waitUntil([&] {
        // The missing file creates no task, so only the empty and small files appear, and both
        // must complete.
        return sender.latest.size() == 2 && sender.latest[0].status == TransferStatus::completed &&
               sender.latest[1].status == TransferStatus::completed;
    }));
    for (const TransferTask &t : sender.latest) EXPECT_EQ(t.status, TransferStatus::completed) << t.fileName.toStdString();
    // Tasks are created in argument order, so the last one is small.txt.
    EXPECT_EQ(sender.newest()->fileName, QStringLiteral("small.txt"));
    EXPECT_TRUE(sender.logged(QStringLiteral("Send file missing")));
    EXPECT_EQ(readAll(receiver.receiveDir() + QStringLiteral("/small.txt")), readAll(small));

    // A retry of a completed file finds everything held at the receiver and completes again.
    const QString taskId = sender.newest()->id;
    // Cancel is applied to an already completed task so that resume can run it again.
    sender.service->cancel(taskId);
    ASSERT_TRUE(sender.waitForNewest(TransferStatus::canceled, 2));
    runTask(sender.service->resume(taskId), 30s);
    ASSERT_TRUE(sender.waitForNewest(TransferStatus::completed, 2));
    // The retry reports all 10 bytes as transferred, because the receiver already holds the whole
    // file.
    EXPECT_EQ(sender.newest()->transferredBytes, 10);
}

TEST_F(SendAndPull, FailingReceiversMapToFriendlyTexts) {
    // The receiver's real key, which scripted peers advertise from health so the sender can
    // encrypt.
    const QString key = runTask(receiver.keys.publicKeyBase64());
    const QString file = source(QStringLiteral("f.bin"), 100);
    struct Case {
        ScriptedAnswer chunk;
        QString expected;
    };
    const QList<Case> cases = {
        {{500, "disk full"}, QStringLiteral("Exception: Receiver returned HTTP 500: disk full")},
        {{409, "6"}, QStringLiteral("Exception: Receiver offset mismatch: 6")},
        {{500, "ChunkAuthenticationError: chunk has a wrong message authentication code"},
         QStringLiteral("加密校验失败：文件分片可能损坏，或对方设备密钥已变化，请重新发现设备后重试")},
    };
    int count = 0;
    for (const Case &c : cases) {
        ScriptedHttpPeer peer;
        // Health returns the key, upload-status reports zero bytes held, and every other request,
        // including the chunk post, gets the case's scripted answer.
        peer.answer = [&](const ScriptedRequest &request) -> ScriptedAnswer {
            // A health body that advertises the key lets the send reach the chunk post.
            if (request.path == QStringLiteral("/health")) return {200, "{\"status\":\"vexlor-ok\",\"publicKey\":\"" + key.toUtf8() + "\"}"};
            // Zero bytes held, so the send starts from offset 0.
            if (request.path == QStringLiteral("/upload-status")) return {200, "0"};
            return c.chunk;
        };
        NearbyDevice device = receiver.asPeer();
        device.port = peer.port();
        runTask(sender.service->sendFiles({file}, device), 30s);
        // count grows by one per case, because each case adds exactly one failed task.
        ASSERT_TRUE(sender.waitForNewest(TransferStatus::failed, ++count));
        // Raw HTTP errors keep their text behind a prefix, while the authentication failure is
        // replaced by a friendly message.
        EXPECT_EQ(sender.newest()->errorMessage, c.expected);
    }

    // The receiver goes away after the health check: the chunk post is refused.
    ScriptedHttpPeer vanishing;
    vanishing.answer = [&](const ScriptedRequest &request) -> ScriptedAnswer {
        // Closing on the first request, the health check, leaves the following chunk post with
        // nothing listening.
        vanishing.closeListener();
        return {200, "{\"publicKey\":\"" + key.toUtf8() + "\"}"};
    };
    NearbyDevice device = receiver.asPeer();
    device.port = vanishing.port();
    runTask(sender.service->sendFiles({file}, device), 30s);
    ASSERT_TRUE(sender.waitForNewest(TransferStatus::failed, ++count));
    EXPECT_EQ(sender.newest()->errorMessage,
              QStringLiteral("无法连接对方接收服务：请确认对方 Vexlor 在前台运行，且设备 IP 没有变化"));

    // Neither health nor discovery gave a key.
    ScriptedHttpPeer keyless;
    // Health answers without a key; every other path gets a plain body.
    keyless.answer = [](const ScriptedRequest &request) -> ScriptedAnswer {
        return request.path == QStringLiteral("/health") ? ScriptedAnswer{200, "{\"status\":\"vexlor-ok\"}"} : ScriptedAnswer{200, "0"};
    };
    // Reuses the device description from the previous case, pointed at the keyless peer.
    device.port = keyless.port();
    runTask(sender.service->sendFiles({file}, device), 30s);
    ASSERT_TRUE(sender.waitForNewest(TransferStatus::failed, ++count));
    EXPECT_TRUE(sender.newest()->errorMessage->contains(QStringLiteral("对方版本不支持加密传输")));
    // Without a key the sender must stop before any chunk is posted.
    for (const ScriptedRequest &request : keyless.requests) EXPECT_NE(request.path, QStringLiteral("/upload-chunk"));
}

TEST_F(SendAndPull, PhonesUnknownPeersAndUnreachableComputersGetPullOffers) {
    const QString file = source(QStringLiteral("p.jpg"), 10);
    int count = 0;
    // Phones and unknown platforms are never contacted directly: the send becomes a queued offer
    // with an explanatory message.
    for (const DevicePlatform kind : {DevicePlatform::unknown, DevicePlatform::android, DevicePlatform::ios}) {
        ScriptedHttpPeer peer;
        NearbyDevice device = receiver.asPeer(kind);
        device.port = peer.port();
        runTask(sender.service->sendFiles({file}, device), 30s);
        ASSERT_TRUE(sender.waitForNewest(TransferStatus::queued, ++count));
        EXPECT_EQ(sender.newest()->errorMessage, QStringLiteral("已发送接收请求，等待对方确认"));
        // An empty request list proves the sender never opened a connection to the peer.
        EXPECT_TRUE(peer.requests.isEmpty());
    }
    quint16 closedPort;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        closedPort = probe.serverPort();
    }
    NearbyDevice computer = receiver.asPeer(DevicePlatform::windows);
    computer.port = closedPort;
    runTask(sender.service->sendFiles({file}, computer), 30s);
    // Lets queued snapshots from the failed direct attempt arrive.
    drainQueued();
    for (auto &t : sender.latest) qDebug() << t.fileName << int(t.status) << t.errorMessage.value_or("-") << t.createdAt;
    ASSERT_TRUE(sender.waitForNewest(TransferStatus::queued, ++count));
    // A computer that cannot be reached falls back to the same queued offer, with a different
    // message.
    EXPECT_EQ(sender.newest()->errorMessage, QStringLiteral("无法直连手机，已改为等待对方主动拉取"));
}

TEST_F(SendAndPull, PullInterruptedAfterTwoChunksResumesAtEightMebibytes) {
    const QString file = source(QStringLiteral("offer.bin"), 10 * MiB);
    const QByteArray content = readAll(file);
    // Sending to an android peer creates a pull offer on the sender instead of uploading.
    runTask(sender.service->sendFiles({file}, receiver.asPeer(DevicePlatform::android)), 30s);

    // The receiver pulls the offer list from the sender's real service; the sender's public key
    // comes with it.
    const QList<PullOffer> offers = runTask(receiver.service->listPullOffers({sender.asPeer()}));
    ASSERT_EQ(offers.size(), 1);
    EXPECT_EQ(offers.first().name, QStringLiteral("offer.bin"));
    EXPECT_EQ(offers.first().size, 10 * MiB);
    EXPECT_EQ(offers.first().device.publicKey, runTask(sender.keys.publicKeyBase64()));

    // The offered file shrinks to 8 MiB: the third chunk comes back empty and the pull fails there.
    writeAll(file, content.left(8 * MiB));
    runTask(receiver.service->acceptPullOffer(offers.first()), 60s);
    ASSERT_TRUE(waitUntil([&] { return receiver.task(TransferDirection::receiving)->status == TransferStatus::failed; }));
    const TransferTask failed = *receiver.task(TransferDirection::receiving);
    EXPECT_EQ(failed.transferredBytes, 8 * MiB);
    EXPECT_TRUE(failed.errorMessage->contains(QStringLiteral("Offer returned empty chunk")));

    // Restoring the full content lets the second accept continue from the partial data.
    writeAll(file, content);
    qint64 resumedAt = -1;
    receiver.onSnapshot = [&](const QList<TransferTask> &tasks) {
        for (const TransferTask &t : tasks)
            if (t.id == failed.id && t.status == TransferStatus::transferring && resumedAt < 0) resumedAt = t.transferredBytes;
    };
    runTask(receiver.service->acceptPullOffer(offers.first()), 60s);
    ASSERT_TRUE(waitUntil([&] { return receiver.task(TransferDirection::receiving)->status == TransferStatus::completed; }));
    EXPECT_EQ(resumedAt, 8 * MiB);
    const TransferTask done = *receiver.task(TransferDirection::receiving);
    // Accepting again resumes the same receiving task instead of creating a new one.
    EXPECT_EQ(done.id, failed.id);
    EXPECT_EQ(readAll(*done.savedPath), content);
    ASSERT_TRUE(waitUntil([&] { return sender.task(TransferDirection::sending)->status == TransferStatus::completed; }));
    // Serving the whole offer completes the sender's task too.
    EXPECT_EQ(sender.task(TransferDirection::sending)->transferredBytes, 10 * MiB);
    // A completed offer is no longer listed.
    EXPECT_TRUE(runTask(receiver.service->listPullOffers({sender.asPeer()})).isEmpty());
}

// The puller asks for a chunk while it opens the one before, but never for the last one: serving that one
// completes the offering side's task, which a chunk that fails to open must still be able to prevent.
TEST_F(SendAndPull, AChunkThatFailsToOpenStopsThePullBeforeTheLastChunkIsAskedFor) {
    ScriptedHttpPeer peer;
    EncryptionService offeringKeys;
    const QString pullerKey = runTask(receiver.keys.publicKeyBase64());
    QByteArray content(10 * MiB, Qt::Uninitialized);
    // A deterministic pattern, so the expected partial file can be rebuilt with left().
    for (qsizetype i = 0; i < content.size(); ++i) content[i] = char(i % 251);
    // Acts as the offering device: it seals the 4 MiB slice at the requested offset for the
    // puller's key and offer id o1.
    peer.answer = [&](const ScriptedRequest &request) {
        const qint64 offset = request.query.queryItemValue(QStringLiteral("offset")).toLongLong();
        QByteArray sealed = runTask(offeringKeys.encryptChunk(offset, content.mid(offset, 4 * MiB), pullerKey, QStringLiteral("o1")));
        // Flipping one bit in the second chunk makes its authentication fail when the puller opens
        // it.
        if (offset == 4 * MiB) sealed[100] = char(sealed[100] ^ 1);
        return ScriptedAnswer{200, sealed};
    };
    PullOffer offer;
    offer.id = QStringLiteral("o1");
    offer.name = QStringLiteral("film.bin");
    offer.size = content.size();
    offer.device = receiver.asPeer();
    offer.device.port = peer.port();
    // The offering key lets the puller open the chunks; the scripted peer stands at its own port.
    offer.device.publicKey = runTask(offeringKeys.publicKeyBase64());

    runTask(receiver.service->acceptPullOffer(offer), 60s);
    ASSERT_TRUE(waitUntil([&] { return receiver.task(TransferDirection::receiving)->status == TransferStatus::failed; }));
    const TransferTask failed = *receiver.task(TransferDirection::receiving);
    // Only the first chunk was accepted before the corrupted one stopped the pull.
    EXPECT_EQ(failed.transferredBytes, 4 * MiB);
    EXPECT_TRUE(failed.errorMessage->startsWith(QStringLiteral("加密校验失败"))) << failed.errorMessage->toStdString();
    QList<qint64> asked;
    for (const ScriptedRequest &request : peer.requests)
        if (request.path == QStringLiteral("/offer-chunk")) asked << request.query.queryItemValue(QStringLiteral("offset")).toLongLong();
    // The third chunk, at 8 MiB and the last of 10 MiB, is never requested.
    EXPECT_EQ(asked, (QList<qint64>{0, 4 * MiB}));
    // Pull partials are named from the offer id, unlike send partials, which use the task id.
    const QString partial = receiver.receiveDir() + QStringLiteral("/.pull-o1.part");
    // The partial holds exactly the first chunk's plaintext.
    EXPECT_EQ(readAll(partial), content.left(4 * MiB));
}

TEST_F(SendAndPull, RefusingAnOfferCancelsTheSendersTask) {
    const QString file = source(QStringLiteral("no.txt"), 10);
    runTask(sender.service->sendFiles({file}, receiver.asPeer(DevicePlatform::ios)), 30s);
    const QList<PullOffer> offers = runTask(receiver.service->listPullOffers({sender.asPeer()}));
    ASSERT_EQ(offers.size(), 1);
    // Rejecting reaches the sender, which cancels its task with a refusal message and withdraws
    // the offer.
    runTask(receiver.service->rejectPullOffer(offers.first()));
    ASSERT_TRUE(waitUntil([&] { return sender.task(TransferDirection::sending)->status == TransferStatus::canceled; }));
    EXPECT_EQ(sender.task(TransferDirection::sending)->errorMessage, QStringLiteral("对方已拒绝接收"));
    EXPECT_TRUE(runTask(receiver.service->listPullOffers({sender.asPeer()})).isEmpty());
}

TEST_F(SendAndPull, OfferListsFromBrokenPeersAreEmptyAndKeylessOffersCannotBeAccepted) {
    ScriptedHttpPeer peer;
    // Only the entry with id ok should survive parsing; the empty id, the zero size without a
    // name, and the bare number are all dropped.
    QByteArray list = R"([{"id":"","size":5},{"id":"x","size":0},7,{"id":"ok","name":"a.txt","size":3,"createdAt":"2026-01-01T00:00:00.000"}])";
    peer.answer = [&](const ScriptedRequest &) { return ScriptedAnswer{200, list}; };
    NearbyDevice device = receiver.asPeer();
    device.port = peer.port();
    const QList<PullOffer> offers = runTask(receiver.service->listPullOffers({device}));
    ASSERT_EQ(offers.size(), 1);
    EXPECT_EQ(offers.first().id, QStringLiteral("ok"));
    // The offer came from a device description with no public key, so accepting throws and creates
    // no receiving task.
    EXPECT_THROW(runTask(receiver.service->acceptPullOffer(offers.first())), VexlorError);
    EXPECT_TRUE(receiver.latest.isEmpty());
    // A top-level object, an id of the wrong type, and a body that is not valid JSON each give an
    // empty list instead of an error.
    for (const QByteArray &broken : {QByteArray("{\"id\":\"a\"}"), QByteArray("[{\"id\":5,\"size\":1}]"), QByteArray("\xff[]")}) {
        list = broken;
        EXPECT_TRUE(runTask(receiver.service->listPullOffers({device})).isEmpty()) << broken.toStdString();
    }
}
