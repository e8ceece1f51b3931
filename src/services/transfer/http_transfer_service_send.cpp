/*
 * Pushes files to a nearby device in sealed chunks and keeps their transfer tasks current.
 * sendFile records the task and a SendJob. For phones, unknown platforms, or a peer whose /health
 * check fails, it publishes a pull offer instead. Otherwise it asks /upload-status where the
 * receiver stands and posts chunks to /upload-chunk while the next chunk is read and sealed on a
 * worker. It then asks /upload-status again to confirm the full size. pause and cancel only change
 * the stored status, which the send loop reads each turn; resume restarts sendFile with the same
 * id once no earlier run of it is in runningSends_.
 */
#include "services/transfer/http_transfer_service.h"

#include "models/errors.h"
#include "models/json_fields.h"
#include "models/uuid_text.h"
#include "services/diagnostics/diagnostic_log_service.h"
#include "services/security/encryption_service.h"
#include "services/transfer/http/http_client.h"
#include "services/transfer/transfer_errors.h"

#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QtConcurrent/QtConcurrent>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

namespace vexlor {

namespace {

using namespace std::chrono_literals;

// Plaintext bytes read and sealed per posted chunk (4 MiB).
constexpr qint64 chunkSize = 4194304;
const QString noEncryptionText = QStringLiteral("对方版本不支持加密传输，请更新 Vexlor 或重新发现设备");

// Devices on these platforms are never pushed to; sendFile offers the file for them to pull
// instead.
bool isPullOnlyPlatform(DevicePlatform platform) {
    return platform == DevicePlatform::android || platform == DevicePlatform::ios || platform == DevicePlatform::unknown;
}

} // namespace

// Files go one at a time in list order; an exception escaping sendFile, such as from an unreadable
// file, ends the rest of the batch.
QCoro::Task<void> HttpTransferService::sendFiles(QStringList files, NearbyDevice device) {
    log_->info(QStringLiteral("Batch send requested"),
               {{QStringLiteral("peer"), device.name}, {QStringLiteral("host"), device.host}, {QStringLiteral("count"), files.size()}});
    for (const QString &file : files) {
        QCoro::Task<void> send = sendFile(file, device, std::nullopt);
        co_await std::move(send);
    }
}

// Only a running transfer can be paused; the send loop picks up the new status at its next check
// and throws to stop.
void HttpTransferService::pause(const QString &taskId) {
    const auto task = taskById(taskId);
    if (!task || task->status != TransferStatus::transferring) return;
    putTask(task->copyWith(TransferStatus::paused));
    emitTasks();
}

// Any existing task can be marked canceled; an active send loop sees this at its next check.
void HttpTransferService::cancel(const QString &taskId) {
    const auto task = taskById(taskId);
    if (!task) return;
    putTask(task->copyWith(TransferStatus::canceled));
    emitTasks();
}

// Restarts a send recorded in sendJobs_ whose task is failed, canceled or paused. While an earlier
// run of the same id is still in runningSends_, it waits for sendRunEnded. It waits in a loop
// because the signal also fires for other ids.
QCoro::Task<void> HttpTransferService::resume(QString taskId) {
    const auto task = taskById(taskId);
    if (!task || !sendJobs_.contains(taskId)) co_return;
    if (task->status != TransferStatus::failed && task->status != TransferStatus::canceled && task->status != TransferStatus::paused)
        co_return;
    // Two runs of one id would post chunks side by side; let the earlier one notice the stop and end.
    while (runningSends_.contains(taskId)) {
        auto ended = qCoro(this, &HttpTransferService::sendRunEnded);
        co_await std::move(ended);
    }
    const SendJob job = sendJobs_.value(taskId);
    QCoro::Task<void> send = sendFile(job.filePath, job.device, taskId);
    co_await std::move(send);
}

// A missing path or a directory is only logged and creates no task; a file that cannot be opened
// to measure its size throws to the caller. The file name falls back to the whole path when
// QFileInfo gives none.
QCoro::Task<void> HttpTransferService::sendFile(QString filePath, NearbyDevice device, std::optional<QString> existingTaskId) {
    const QFileInfo info(filePath);
    if (!info.exists() || info.isDir()) {
        log_->error(QStringLiteral("Send file missing"), {{QStringLiteral("path"), filePath}});
        co_return;
    }
    const QString taskId = existingTaskId.value_or(newUuidV4());
    QFile lengthProbe(filePath);
    if (!lengthProbe.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("Cannot read ") + filePath + QStringLiteral(": ") + lengthProbe.errorString());
    const qint64 totalBytes = lengthProbe.size();
    lengthProbe.close();
    const QString fileName = info.fileName().isEmpty() ? filePath : info.fileName();

    TransferTask sendTask;
    sendTask.id = taskId;
    sendTask.peerName = device.name;
    sendTask.fileName = fileName;
    sendTask.totalBytes = totalBytes;
    sendTask.direction = TransferDirection::sending;
    sendTask.status = TransferStatus::connecting;
    const auto earlier = taskById(taskId);
    // A resumed send keeps the creation time of its earlier task.
    sendTask.createdAt = earlier ? earlier->createdAt : QDateTime::currentDateTime();
    sendTask.sourcePath = filePath;
    putTask(sendTask);
    // Recorded before any branch, so resume can later find the path and device.
    sendJobs_.insert(taskId, SendJob{device, filePath});
    log_->info(QStringLiteral("Send file started"), {{QStringLiteral("peer"), device.name},
                                                     {QStringLiteral("host"), device.host},
                                                     {QStringLiteral("file"), fileName},
                                                     {QStringLiteral("bytes"), totalBytes}});
    emitTasks();

    if (isPullOnlyPlatform(device.platform)) {
        publishPullOffer(filePath, fileName, taskId, QStringLiteral("已发送接收请求，等待对方确认"), device, sendTask, totalBytes);
        co_return;
    }

    // From here the id counts as running. The guard removes it and emits sendRunEnded on every
    // exit, which releases a resume waiting on this run.
    runningSends_.insert(taskId);
    auto markEnded = qScopeGuard([this, taskId] {
        runningSends_.remove(taskId);
        Q_EMIT sendRunEnded(taskId);
    });
    HttpClient client(8s);

    // peer is the device as returned by the health check, possibly carrying a public key learned
    // there; chunks are sealed and posted for peer, not device.
    NearbyDevice peer;
    bool reachable = true;
    try {
        QCoro::Task<NearbyDevice> health = ensurePeerReachable(client, device);
        peer = co_await std::move(health);
    } catch (const VexlorError &) {
        reachable = false;
    }
    if (!reachable) {
        client.close();
        publishPullOffer(filePath, fileName, taskId, QStringLiteral("无法直连手机，已改为等待对方主动拉取"), device, sendTask,
                         totalBytes);
        co_return;
    }

    try {
        // The receiver reports how many bytes it already holds, and sending resumes from there;
        // any failure of that query means starting at 0.
        QCoro::Task<qint64> resumeQuery = remoteResumeOffset(client, fileName, peer, totalBytes, taskId);
        qint64 offset = co_await std::move(resumeQuery);
        putTask(sendTask.copyWith(TransferStatus::transferring));
        emitTasks();
        if (offset > 0) {
            putTask(sendTask.copyWith(TransferStatus::transferring, {.transferredBytes = offset}));
            emitTasks();
        }

        auto file = std::make_shared<QFile>(filePath);
        if (!file->open(QIODevice::ReadOnly) || !file->seek(offset))
            throw FileSystemError(QStringLiteral("Cannot read ") + filePath + QStringLiteral(": ") + file->errorString());
        // The next chunk is read and sealed off the event loop while the current one is in flight; nothing
        // is posted before the pause and cancel check of its turn.
        std::optional<QCoro::Task<SealedChunk>> preparing;
        // The first chunk is prepared before the loop, so each turn finds one waiting in
        // preparing.
        if (offset < totalBytes) preparing.emplace(readAndSealChunk(file, offset, peer, taskId));
        while (offset < totalBytes) {
            // Pause and cancel surface as TransferErrors whose text the catch below matches to
            // pick the final status.
            const TransferStatus stored = taskById(taskId)->status;
            if (stored == TransferStatus::canceled) throw TransferError(QStringLiteral("Transfer canceled"));
            if (stored == TransferStatus::paused) throw TransferError(QStringLiteral("Transfer paused"));
            SealedChunk current = co_await std::move(*preparing);
            preparing.reset();
            if (current.plainLength == 0) break; // the file is shorter than when the send started
            const qint64 chunkLength = current.plainLength;
            // With totalBytes 10 MiB, the chunks at 0 and 4 MiB each start the next read. The 2
            // MiB chunk at 8 MiB reaches 10 MiB and starts none.
            if (offset + chunkLength < totalBytes)
                preparing.emplace(readAndSealChunk(file, offset + chunkLength, peer, taskId));
            QCoro::Task<void> post =
                postSealedChunk(std::move(current.sealed), chunkLength, client, fileName, offset, peer, totalBytes, taskId);
            co_await std::move(post);
            offset += chunkLength;
            // A pause or cancel set while the chunk was posted is kept rather than overwritten
            // with transferring, so the next turn's check still sees it.
            const TransferStatus now = taskById(taskId)->status;
            const TransferStatus kept =
                now == TransferStatus::paused || now == TransferStatus::canceled ? now : TransferStatus::transferring;
            putTask(sendTask.copyWith(kept, {.transferredBytes = offset}));
            emitTasks();
        }
        preparing.reset();
        file->close();

        // Completion is decided by the receiver, which must report holding all totalBytes;
        // anything less fails the send.
        QCoro::Task<qint64> confirmQuery = remoteResumeOffset(client, fileName, peer, totalBytes, taskId);
        const qint64 confirmed = co_await std::move(confirmQuery);
        if (confirmed < totalBytes)
            throw TransferError(QStringLiteral("Receiver confirmed %1/%2").arg(confirmed).arg(totalBytes));
        putTask(sendTask.copyWith(TransferStatus::completed, {.transferredBytes = totalBytes}));
        log_->info(QStringLiteral("Send file completed"),
                   {{QStringLiteral("peer"), peer.name}, {QStringLiteral("file"), fileName}, {QStringLiteral("bytes"), totalBytes}});
        emitTasks();
    } catch (const VexlorError &error) {
        const QString description = error.description();
        TransferStatus status = TransferStatus::failed;
        if (description.contains(QStringLiteral("Transfer paused"))) status = TransferStatus::paused;
        else if (description.contains(QStringLiteral("Transfer canceled"))) status = TransferStatus::canceled;
        const auto current = taskById(taskId);
        const qint64 held = current ? current->transferredBytes : 0;
        const QString friendly = friendlyError(error);
        TransferTask::Changes changes{.transferredBytes = held};
        if (status == TransferStatus::failed) changes.errorMessage = friendly;
        putTask(sendTask.copyWith(status, changes));
        log_->error(QStringLiteral("Send file failed"),
                    {{QStringLiteral("peer"), device.name}, {QStringLiteral("file"), fileName}, {QStringLiteral("error"), friendly}});
        emitTasks();
    }
    client.close();
}

// Any HTTP answer other than 200 throws. A JSON object with a non-empty string publicKey yields a
// copy of device carrying that key. Any other body returns device unchanged, with whatever key
// discovery gave it.
QCoro::Task<NearbyDevice> HttpTransferService::ensurePeerReachable(HttpClient &client, NearbyDevice device) {
    HttpRequest request = requestTo(device.host, device.port, "GET", QStringLiteral("/health"));
    request.openTimeout = 4s;
    request.responseTimeout = 4s;
    QCoro::Task<HttpResponse> sending = client.send(request);
    const HttpResponse response = co_await std::move(sending);
    const QString body = decodeUtf8Strict(response.body);
    if (response.status != 200)
        throw TransferError(QStringLiteral("Receiver health check failed: HTTP %1").arg(response.status));
    try {
        const json::Json parsed = json::parse(body.toUtf8());
        if (parsed.is_object()) {
            const auto key = parsed.find("publicKey");
            if (key != parsed.end() && key->is_string() && !key->get<std::string>().empty())
                co_return device.copyWith(json::toQString(key->get<std::string>()));
        }
    } catch (const FormatError &) {
        // A body that is not JSON only means no key is learned here.
    }
    co_return device;
}

// Any VexlorError or non-2xx answer counts as 0, meaning start from the beginning. A parsed number
// is clamped to 0..totalBytes: for a 10-byte file, an answer of 25 becomes 10 and -3 becomes 0.
QCoro::Task<qint64> HttpTransferService::remoteResumeOffset(HttpClient &client, QString fileName, NearbyDevice device,
                                                            qint64 totalBytes, QString taskId) {
    try {
        HttpRequest request = requestTo(device.host, device.port, "GET", QStringLiteral("/upload-status"));
        request.query = {{QStringLiteral("id"), taskId}, {QStringLiteral("name"), fileName}, {QStringLiteral("size"), QString::number(totalBytes)}};
        request.openTimeout = 4s;
        request.responseTimeout = 6s;
        QCoro::Task<HttpResponse> sending = client.send(request);
        const HttpResponse response = co_await std::move(sending);
        if (response.status < 200 || response.status > 299) co_return 0;
        bool ok = false;
        const qint64 value = decodeSystemText(response.body).trimmed().toLongLong(&ok);
        co_return ok ? std::clamp<qint64>(value, 0, totalBytes) : 0;
    } catch (const VexlorError &) {
        co_return 0;
    }
}

// An empty read at end of file, or a destroyed service, gives plainLength 0, which the send loop
// treats as the file having shrunk.
QCoro::Task<HttpTransferService::SealedChunk> HttpTransferService::readAndSealChunk(std::shared_ptr<QFile> file,
                                                                                  qint64 offset, NearbyDevice device,
                                                                                  QString taskId) {
    // Reads follow each other (the next starts once this one is awaited), so the file is never used by two
    // threads at once; the worker shares ownership in case the send ends first.
    QPointer<HttpTransferService> self(this);
    QFuture<QByteArray> reading = QtConcurrent::run([file] { return file->read(chunkSize); });
    QByteArray plain = co_await reading;
    SealedChunk result;
    if (plain.isEmpty() || !self) co_return result;
    result.plainLength = plain.size();
    QCoro::Task<QByteArray> sealing = sealChunk(std::move(plain), offset, device, taskId);
    result.sealed = co_await std::move(sealing);
    co_return result;
}

// A peer without a public key fails the send with noEncryptionText. Otherwise the chunk is
// encrypted for the peer and bound to its offset and the task id.
QCoro::Task<QByteArray> HttpTransferService::sealChunk(QByteArray chunk, qint64 offset, NearbyDevice device, QString taskId) {
    if (!device.publicKey || device.publicKey->isEmpty()) throw TransferError(noEncryptionText);
    QCoro::Task<QByteArray> sealing = encryption_->encryptChunk(offset, std::move(chunk), *device.publicKey, taskId);
    co_return co_await std::move(sealing);
}

// Posts one sealed chunk with its offset, the file's name and total size, and this device's key as
// senderKey. The response timeout comes from chunkResponseTimeout applied to the plaintext length.
// A 409 means the receiver expected another offset and gets its own message; any other non-2xx
// answer also throws.
QCoro::Task<void> HttpTransferService::postSealedChunk(QByteArray sealed, qint64 plainLength, HttpClient &client,
                                                       QString fileName, qint64 offset, NearbyDevice device,
                                                       qint64 totalBytes, QString taskId) {
    QCoro::Task<QString> ownKeyTask = encryption_->publicKeyBase64();
    const QString ownKey = co_await std::move(ownKeyTask);
    HttpRequest request = requestTo(device.host, device.port, "POST", QStringLiteral("/upload-chunk"));
    request.query = {{QStringLiteral("id"), taskId},
                     {QStringLiteral("name"), fileName},
                     {QStringLiteral("size"), QString::number(totalBytes)},
                     {QStringLiteral("offset"), QString::number(offset)},
                     {QStringLiteral("encrypted"), QStringLiteral("1")},
                     {QStringLiteral("senderKey"), ownKey}};
    request.body = std::move(sealed);
    request.openTimeout = 8s;
    request.responseTimeout = chunkResponseTimeout(plainLength);
    QCoro::Task<HttpResponse> sending = client.send(std::move(request));
    const HttpResponse response = co_await std::move(sending);
    const QString body = decodeSystemText(response.body);
    if (response.status == 409) throw TransferError(QStringLiteral("Receiver offset mismatch: ") + body);
    if (response.status < 200 || response.status > 299)
        throw TransferError(QStringLiteral("Receiver returned HTTP %1: %2").arg(response.status).arg(body));
}

} // namespace vexlor
