/*
 * Receives files over HTTP. handleRequest routes each request by method and path to a health
 * probe, a streamed whole-file upload, a plain or encrypted chunk upload, a status query, or the
 * offer handlers. Every receiving handler resolves the same three paths through receivePaths: a
 * hidden .part file it appends to, a hidden .meta reservation that fixes the final name, and that
 * final name. A completed receive ends in storeReceivedFile, which renames the partial file into
 * place and records it in the history. Progress is kept in tasks_ and published by emitTasks after
 * each change. ReceiveClaim marks a partial file as being written, so a second request for the
 * same transfer is answered 409 instead of appending alongside the first.
 */
#include "services/transfer/http_transfer_service.h"

#include "models/errors.h"
#include "models/json_fields.h"
#include "models/received_file.h"
#include "models/uuid_text.h"
#include "services/diagnostics/diagnostic_log_service.h"
#include "services/history/received_history_service.h"
#include "services/security/encryption_service.h"
#include "services/transfer/http/http_server.h"
#include "services/transfer/receive_names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>

namespace vexlor {

namespace {

// Error message stored on a whole-file upload task that ends on an offset mismatch or a concurrent
// writer.
const QString offsetMismatchText = QStringLiteral("接收端偏移不一致，请重试");
const QByteArray jsonType = "application/json; charset=utf-8";

// Parses a query value as a 64-bit integer. Absent or non-numeric text, such as "12a", yields
// nullopt, so callers fall back to their own default.
std::optional<qint64> integerValue(const std::optional<QString> &text) {
    if (!text) return std::nullopt;
    bool ok = false;
    const qint64 value = text->toLongLong(&ok);
    if (!ok) return std::nullopt;
    return value;
}

// The upload parameters shared by the whole-file and chunked handlers, read once per request by
// readUploadQuery.
struct UploadQuery {
    QString transferId;
    QString fileName;
    qint64 size = 0;
    qint64 offset = 0;
};

// Windows builds also make device names and trailing dots and blanks safe.
QString storedFileName(const QString &name) {
#ifdef Q_OS_WIN
    return safeFileName(name, true);
#else
    return safeFileName(name, false);
#endif
}

// The sanitised value of the name parameter, or "received-file" when the request has none.
QString queriedFileName(const HttpServerRequest &request) {
    const std::optional<QString> name = request.queryValue(QStringLiteral("name"));
    return name ? storedFileName(*name) : QStringLiteral("received-file");
}

// Size falls back to the body's Content-Length and then to 0 when the size parameter is missing or
// not a number, and a negative size is clamped to 0. Offset defaults to 0 and is not clamped, so a
// negative offset can never equal the held length. Example: ?id=a&size=x with Content-Length 100
// gives size 100 and offset 0.
UploadQuery readUploadQuery(const HttpServerRequest &request) {
    UploadQuery query;
    query.transferId = safeTransferId(request.queryValue(QStringLiteral("id")));
    query.fileName = queriedFileName(request);
    query.size = integerValue(request.queryValue(QStringLiteral("size"))).value_or(request.contentLength().value_or(0));
    if (query.size < 0) query.size = 0;
    query.offset = integerValue(request.queryValue(QStringLiteral("offset"))).value_or(0);
    return query;
}

// Length of a regular file, or 0 when the path is missing or names a directory, so an absent
// partial file reads as zero bytes held.
qint64 fileLength(const QString &path) {
    const QFileInfo info(path);
    return info.isFile() ? info.size() : 0;
}

// A short write throws FileSystemError, so a partly written piece is never counted as received.
void appendAll(QFile &file, QByteArrayView bytes) {
    if (file.write(bytes.data(), bytes.size()) != bytes.size())
        throw FileSystemError(QStringLiteral("Cannot write %1: %2").arg(file.fileName(), file.errorString()));
}

// Unbuffered: every piece reaches the file as it is written, so the partial file's length is always the
// count this receiver holds, for a concurrent request as much as after a crash.
void openForAppend(QFile &file) {
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        throw FileSystemError(QStringLiteral("Cannot open %1: %2").arg(file.fileName(), file.errorString()));
}

// A failed flush is reported as FileSystemError instead of being dropped by close.
void closeChecked(QFile &file) {
    if (!file.flush())
        throw FileSystemError(QStringLiteral("Cannot write %1: %2").arg(file.fileName(), file.errorString()));
    file.close();
}

// QSaveFile writes to a temporary file and commit replaces the target, so the reservation holds
// either the old text or the new text, never half of it.
void writeTextFile(const QString &path, const QString &text) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit())
        throw FileSystemError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
}

// Fallback route: a 404 with an empty body for any method and path pair that handleRequest does
// not match.
QCoro::Task<void> answerNotFound(std::shared_ptr<HttpServerRequest> request) {
    request->respond(404, "text/plain; charset=utf-8", QByteArray());
    co_return;
}

} // namespace

// Adds the partial path to activeReceives_ for the claim's lifetime, and isReceiving reads that
// set. The QPointer lets the destructor skip the removal once the service is gone.
HttpTransferService::ReceiveClaim::ReceiveClaim(HttpTransferService *service, QString partialPath)
    : service_(service), partialPath_(std::move(partialPath)) {
    service_->activeReceives_.insert(partialPath_);
}

HttpTransferService::ReceiveClaim::~ReceiveClaim() {
    if (service_) service_->activeReceives_.remove(partialPath_);
}

HttpTransferService::HttpTransferService(ReceivedHistoryService *history, HttpTransferServiceOptions options,
                                         QObject *parent)
    : QObject(parent), history_(history),
      encryption_(options.encryption ? options.encryption : &EncryptionService::instance()),
      log_(options.log ? options.log : &DiagnosticLogService::instance()),
      platform_(options.platform ? options.platform : systemPlatform()), directoryService_(platform_, std::move(options.receiveDirectory)),
      port_(options.port), idleTimeout_(options.idleTimeout) {}

// Sets stopped_ first, so neither emitTasks nor an already queued snapshot publishes anything
// during teardown. Then it closes every listener still alive; the servers are children of this
// object.
HttpTransferService::~HttpTransferService() {
    stopped_ = true;
    for (const QPointer<HttpServer> &server : std::as_const(servers_)) {
        if (server) server->close();
    }
}

// Waits for the encryption service and caches its public key before listening, so health probes
// are answered from the cache. The IPv4 listen on port_ must succeed: on failure that server is
// deleted and the exception is rethrown. The IPv6 listener reuses the port actually bound, so with
// port 0 both listeners share one ephemeral port. Only a SocketError from the IPv6 listener is
// swallowed.
QCoro::Task<void> HttpTransferService::start() {
    QPointer<HttpTransferService> self(this);
    QCoro::Task<void> initializing = encryption_->ensureInitialized();
    co_await std::move(initializing);
    QCoro::Task<QString> key = encryption_->publicKeyBase64();
    const QString publicKey = co_await std::move(key);
    // The service may have been destroyed during the awaits, and from here on the code touches
    // members.
    if (!self) co_return;
    publicKeyBase64_ = publicKey;

    const HttpServer::Handler handler = [this](std::shared_ptr<HttpServerRequest> request) {
        return handleRequest(std::move(request));
    };
    const HttpServerLimits limits{.idleTimeout = idleTimeout_};
    auto *ipv4 = new HttpServer(handler, limits, this);
    try {
        ipv4->listen(QHostAddress::AnyIPv4, port_);
    } catch (...) {
        delete ipv4;
        throw;
    }
    servers_.append(ipv4);
    // Read back from the server, because port_ may be 0, in which case the system picks the port.
    boundPort_ = ipv4->port();
    log_->info(QStringLiteral("Transfer receiver started"), {{QStringLiteral("port"), boundPort_}});

    // IPv6-only, on the same port; a host without IPv6 simply has no second listener.
    auto *ipv6 = new HttpServer(handler, limits, this);
    try {
        ipv6->listen(QHostAddress::AnyIPv6, boundPort_);
        servers_.append(ipv6);
    } catch (const SocketError &) {
        delete ipv6;
    }
}

// Unlike the destructor, this removes the servers from servers_ and schedules them for deletion.
// Setting stopped_ makes emitTasks publish nothing after this point.
QCoro::Task<void> HttpTransferService::stop() {
    stopped_ = true;
    for (const QPointer<HttpServer> &server : std::as_const(servers_)) {
        if (!server) continue;
        server->close();
        // Handlers cut off mid-request still finish against it before it goes.
        server->deleteLater();
    }
    servers_.clear();
    log_->info(QStringLiteral("Transfer receiver stopped"));
    co_return;
}

// A plain function, not a coroutine: each route returns the handler's task directly to the server.
// Anything unmatched, including a wrong method on a known path, gets 404.
QCoro::Task<void> HttpTransferService::handleRequest(std::shared_ptr<HttpServerRequest> request) {
    const QByteArray method = request->method();
    const QString path = request->path();
    if (method == "GET" && path == QStringLiteral("/health")) return handleHealth(std::move(request));
    if (method == "GET" && path == QStringLiteral("/offers")) return handleOffers(std::move(request));
    if (method == "GET" && path == QStringLiteral("/offer-chunk")) return handleOfferChunk(std::move(request));
    if (method == "POST" && path == QStringLiteral("/offer-complete")) return handleOfferComplete(std::move(request));
    if (method == "GET" && path == QStringLiteral("/upload-status")) return handleUploadStatus(std::move(request));
    if (method == "POST" && path == QStringLiteral("/upload-chunk")) return handleChunkUpload(std::move(request));
    if (method == "POST" && path == QStringLiteral("/upload")) return handleUpload(std::move(request));
    return answerNotFound(std::move(request));
}

// Answers 200 with compact JSON holding the status marker and this device's base64 public key.
QCoro::Task<void> HttpTransferService::handleHealth(std::shared_ptr<HttpServerRequest> request) {
    QPointer<HttpTransferService> self(this);
    QCoro::Task<QString> asking = ownPublicKey();
    const QString publicKey = co_await std::move(asking);
    if (!self) co_return;
    json::Json body = json::Json::object();
    body["status"] = "vexlor-ok";
    body["publicKey"] = json::toStd(publicKey);
    request->respond(200, jsonType, json::dumpCompact(body));
}

// Streams one request body into the transfer's partial file. Each request gets a fresh task id, so
// a resumed whole-file upload appears as a new task. Responses: 200 "ok" when the file completes
// or was already stored, 409 with the held byte count on a mismatch, 202 "partial" when the body
// ends short of size, and 500 with the error text on any exception.
QCoro::Task<void> HttpTransferService::handleUpload(std::shared_ptr<HttpServerRequest> request) {
    QPointer<HttpTransferService> self(this);
    const UploadQuery query = readUploadQuery(*request);
    const QString taskId = newUuidV4();
    const QString peer = peerLabel(request->remoteAddress());
    putTask(newReceivingTask(taskId, peer, query.fileName, query.size));
    emitTasks();

    QString failure;
    try {
        QCoro::Task<ReceivePaths> reserving = receivePaths(query.fileName, query.transferId);
        const ReceivePaths paths = co_await std::move(reserving);
        if (!self) co_return;

        // Already finished: the final file exists and the sender starts at or past the end, so
        // nothing is read and the stored length is recorded. Example: size 100 and offset 100
        // after a completed earlier run.
        if (query.offset >= query.size && QFileInfo(paths.finalPath).isFile()) {
            putTask(taskById(taskId)->copyWith(TransferStatus::completed, {.savedPath = paths.finalPath,
                                                                          .transferredBytes = fileLength(paths.finalPath)}));
            emitTasks();
            request->respondText(200, QStringLiteral("ok"));
            co_return;
        }
        // The partial file's length is the only offset accepted, and the 409 body returns it as
        // the point to resume from.
        const qint64 held = fileLength(paths.partialPath);
        // Another request still writing this transfer counts as a mismatch too: its bytes are not settled.
        if (query.offset != held || isReceiving(paths.partialPath)) {
            request->respondText(409, QString::number(held));
            putTask(taskById(taskId)->copyWith(TransferStatus::failed,
                                               {.errorMessage = offsetMismatchText, .transferredBytes = held}));
            emitTasks();
            co_return;
        }

        // Released when the coroutine ends on any path, including an exception from a write, so
        // activeReceives_ does not keep a stale entry.
        const ReceiveClaim claim(this, paths.partialPath);
        QFile partial(paths.partialPath);
        openForAppend(partial);
        qint64 received = held;
        while (true) {
            // The next piece is read only after this one is on disk, so the peer waits for the disk.
            QCoro::Task<std::optional<QByteArray>> next = request->readPiece();
            const std::optional<QByteArray> piece = co_await std::move(next);
            if (!self) co_return;
            // nullopt marks the end of the body.
            if (!piece) break;
            appendAll(partial, *piece);
            received += piece->size();
            putTask(taskById(taskId)->copyWith(TransferStatus::transferring, {.transferredBytes = received}));
            emitTasks();
        }
        closeChecked(partial);

        // A short body is not an error. The partial file keeps what arrived and the task pauses at
        // that count, ready for a later request whose offset equals it. Example: size 100, 60
        // bytes arrive, the response is 202, and the next offset is 60.
        if (received < query.size) {
            putTask(taskById(taskId)->copyWith(TransferStatus::paused, {.transferredBytes = received}));
            emitTasks();
            request->respondText(202, QStringLiteral("partial"));
            co_return;
        }
        QCoro::Task<QString> storing = storeReceivedFile(paths, taskId, query.fileName, received, peer);
        const QString finalPath = co_await std::move(storing);
        if (!self) co_return;
        // totalBytes grows to the received count when the body ran past the announced size.
        putTask(taskById(taskId)->copyWith(TransferStatus::completed, {.savedPath = finalPath,
                                                                      .totalBytes = std::max(query.size, received),
                                                                      .transferredBytes = received}));
        emitTasks();
        request->respondText(200, QStringLiteral("ok"));
        saveMediaCopy(finalPath);
        co_return;
    } catch (const std::exception &error) {
        failure = describeError(error);
    }
    // The failure path is skipped when the service is gone, because tasks_ went with it.
    if (!self) co_return;
    putTask(taskById(taskId)->copyWith(TransferStatus::failed, {.errorMessage = failure}));
    emitTasks();
    request->respondText(500, failure);
}

// Receives one chunk per request, held whole in memory and capped at maxChunkRequestBytes.
// receiveTaskIdFor maps the transfer id to a stable task id, so every chunk of a transfer updates
// one task. Encrypted chunks are opened either incrementally as bytes arrive or afterwards in a
// single decryptChunk call. Responses: 413 when too large, 200 with the new held count after a
// middle chunk, 200 "ok" after the last, 409 with the held count on a mismatch, and 500 otherwise.
QCoro::Task<void> HttpTransferService::handleChunkUpload(std::shared_ptr<HttpServerRequest> request) {
    QPointer<HttpTransferService> self(this);
    // Refused from its announced length, before anything is read or any task is touched.
    if (request->contentLength().value_or(0) > maxChunkRequestBytes) {
        request->respondText(413, QStringLiteral("chunk request body too large"));
        co_return;
    }
    const UploadQuery query = readUploadQuery(*request);
    const bool encrypted = request->queryValue(QStringLiteral("encrypted")) == QStringLiteral("1");
    const QString senderKey = request->queryValue(QStringLiteral("senderKey")).value_or(QString());
    const QString peer = peerLabel(request->remoteAddress());
    const QString taskId = receiveTaskIdFor(query.transferId);
    if (!taskById(taskId)) {
        putTask(newReceivingTask(taskId, peer, query.fileName, query.size));
    }
    // Name, peer and size stay those of the transfer's first chunk in this run.
    const TransferTask first = *taskById(taskId);
    // Marked transferring before the paths are resolved, so a task paused or failed by an earlier
    // chunk shows as active again.
    putTask(first.copyWith(TransferStatus::transferring));
    emitTasks();

    QString failure;
    int failureStatus = 500;
    try {
        QCoro::Task<ReceivePaths> reserving = receivePaths(query.fileName, query.transferId);
        const ReceivePaths paths = co_await std::move(reserving);
        if (!self) co_return;
        // The total comes from the task, not from this request's size parameter. Example: the
        // first chunk says 10 MiB and a later one says 5 MiB; completion still waits for 10 MiB.
        const qint64 size = first.totalBytes;

        if (query.offset >= size && QFileInfo(paths.finalPath).isFile()) {
            putTask(taskById(taskId)->copyWith(TransferStatus::completed, {.savedPath = paths.finalPath,
                                                                          .transferredBytes = fileLength(paths.finalPath)}));
            emitTasks();
            request->respondText(200, QStringLiteral("ok"));
            co_return;
        }
        qint64 held = fileLength(paths.partialPath);
        // Checked before the offset, so a rejected concurrent request leaves the task unchanged.
        if (isReceiving(paths.partialPath)) {
            // Another request is appending to this transfer right now; its task state is that request's.
            request->respondText(409, QString::number(held));
            co_return;
        }
        // A mismatch pauses the task at the held count instead of failing it, and the 409 body is
        // that count.
        if (query.offset != held) {
            request->respondText(409, QString::number(held));
            putTask(taskById(taskId)->copyWith(TransferStatus::paused, {.transferredBytes = held}));
            emitTasks();
            co_return;
        }

        const ReceiveClaim claim(this, paths.partialPath);
        // An encrypted chunk is opened while it arrives, in the body's own buffer; a key that cannot open
        // anything is left to the whole-chunk opening below, which reports it.
        std::unique_ptr<ChunkOpener> opener;
        if (encrypted && !senderKey.isEmpty()) {
            try {
                // Opening starts at query.offset, which has just been checked equal to held, so
                // the stream position matches the end of the partial file.
                opener = encryption_->beginOpening(query.offset, senderKey, query.transferId);
            } catch (const VexlorError &) {
            }
        }
        HttpServerRequest::BodyObserver openAsItArrives;
        // The observer decrypts each arriving slice in body's buffer. The raw pointer stays valid
        // because opener lives in this coroutine frame until it ends.
        if (opener) openAsItArrives = [opening = opener.get()](char *data, qsizetype size) { opening->feed(data, size); };
        QCoro::Task<QByteArray> reading = request->readBody(maxChunkRequestBytes, std::move(openAsItArrives));
        QByteArray body = co_await std::move(reading);
        if (!self) co_return;
        QByteArray plain;
        QByteArrayView plainView;
        if (opener) {
            // After the whole body has arrived, the incremental opening is completed, and the
            // plain data begins after EncryptionService::overhead bytes of the body.
            opener->finish();
            plainView = QByteArrayView(body).sliced(EncryptionService::overhead);
        } else if (encrypted) {
            if (senderKey.isEmpty()) throw TransferError(QStringLiteral("missing sender key"));
            QCoro::Task<QByteArray> opening = encryption_->decryptChunk(body, query.offset, senderKey, query.transferId);
            plain = co_await std::move(opening);
            if (!self) co_return;
            // The ciphertext is released before the write, leaving only the plain copy in memory.
            body.clear();
            plainView = plain;
        } else {
            plainView = body;
        }

        // The file is opened, written and closed for each chunk, so the partial length is settled
        // before the response goes out.
        QFile partial(paths.partialPath);
        openForAppend(partial);
        appendAll(partial, plainView);
        closeChecked(partial);
        held += plainView.size();

        // Middle chunk: the response body is the new held count, which is the offset the next
        // chunk must carry. Example: with 4 MiB chunks, held is 4194304 after the first chunk.
        if (held < size) {
            putTask(taskById(taskId)->copyWith(TransferStatus::transferring, {.transferredBytes = held}));
            emitTasks();
            request->respondText(200, QString::number(held));
            co_return;
        }
        QCoro::Task<QString> storing = storeReceivedFile(paths, taskId, query.fileName, held, peer);
        const QString finalPath = co_await std::move(storing);
        if (!self) co_return;
        putTask(taskById(taskId)->copyWith(TransferStatus::completed, {.savedPath = finalPath,
                                                                      .totalBytes = std::max(size, held),
                                                                      .transferredBytes = held}));
        emitTasks();
        log_->info(QStringLiteral("Chunk upload completed"), {{QStringLiteral("peer"), peer},
                                                              {QStringLiteral("file"), query.fileName},
                                                              {QStringLiteral("bytes"), held}});
        request->respondText(200, QStringLiteral("ok"));
        saveMediaCopy(finalPath);
        co_return;
    } catch (const PayloadTooLargeError &error) {
        failure = describeError(error);
        failureStatus = 413;
    } catch (const std::exception &error) {
        failure = describeError(error);
    }
    if (!self) co_return;
    putTask(taskById(taskId)->copyWith(TransferStatus::failed, {.errorMessage = failure}));
    log_->error(QStringLiteral("Chunk upload failed"), {{QStringLiteral("peer"), peer},
                                                        {QStringLiteral("file"), query.fileName},
                                                        {QStringLiteral("error"), failure}});
    emitTasks();
    request->respondText(failureStatus, failure);
}

// Reports how many bytes this receiver holds for a transfer: the final file's length once it is
// stored, otherwise the partial length, or 0 when neither exists. Because it resolves paths
// through receivePaths, a first status query already writes the reservation and the empty partial
// file.
QCoro::Task<void> HttpTransferService::handleUploadStatus(std::shared_ptr<HttpServerRequest> request) {
    QPointer<HttpTransferService> self(this);
    QString failure;
    try {
        const QString transferId = safeTransferId(request->queryValue(QStringLiteral("id")));
        const QString fileName = queriedFileName(*request);
        QCoro::Task<ReceivePaths> reserving = receivePaths(fileName, transferId);
        const ReceivePaths paths = co_await std::move(reserving);
        if (!self) co_return;
        const qint64 held = QFileInfo(paths.finalPath).isFile() ? fileLength(paths.finalPath) : fileLength(paths.partialPath);
        request->respondText(200, QString::number(held));
        co_return;
    } catch (const std::exception &error) {
        failure = describeError(error);
    }
    // Responds without checking the service, since this path touches no member.
    request->respondText(500, failure);
}

// Throws FileSystemError when the directory is missing and mkpath cannot create it.
QCoro::Task<QString> HttpTransferService::receiveDirectory() {
    QCoro::Task<QString> resolving = directoryService_.receiveDirectory();
    const QString directory = co_await std::move(resolving);
    if (!QFileInfo(directory).isDir() && !QDir().mkpath(directory))
        throw FileSystemError(QStringLiteral("Cannot create directory: %1").arg(directory));
    co_return directory;
}

// The partial and reservation names come from the transfer id alone, so every request for one id
// meets the same two hidden files. Example: directory /d and id abc give /d/.abc.part and
// /d/.abc.meta.
QCoro::Task<HttpTransferService::ReceivePaths> HttpTransferService::resumableReceivePaths(QString directory, QString fileName,
                                                                                          QString transferId) {
    ReceivePaths paths;
    paths.partialPath = directory + QStringLiteral("/.") + transferId + QStringLiteral(".part");
    paths.reservationPath = directory + QStringLiteral("/.") + transferId + QStringLiteral(".meta");
    QFile reservation(paths.reservationPath);
    if (reservation.exists()) {
        if (!reservation.open(QIODevice::ReadOnly))
            throw FileSystemError(QStringLiteral("Cannot read %1: %2").arg(paths.reservationPath, reservation.errorString()));
        // The reservation's content is the final path itself, stored as UTF-8.
        paths.finalPath = QString::fromUtf8(reservation.readAll());
        reservation.close();
    }
    // A reservation that is empty or names a place outside this directory is not one this receiver wrote.
    const bool usable = !paths.finalPath.isEmpty() &&
                        QFileInfo(paths.finalPath).absolutePath() == QDir(directory).absolutePath() &&
                        !QFileInfo(paths.finalPath).fileName().isEmpty();
    if (!usable) {
        // On a first request, or when the reservation is unusable, a free name is chosen from the
        // sender's file name and written down before the partial file is created.
        paths.finalPath = uniquePath(directory, fileName);
        writeTextFile(paths.reservationPath, paths.finalPath);
        // The partial file exists from the reservation on and only the move into place removes it, so while
        // it exists a file at the reserved name belongs to someone else.
        QFile partial(paths.partialPath);
        // Only a missing partial file is created; an existing one, with the bytes it already
        // holds, is left as it is.
        if (!partial.exists() && !partial.open(QIODevice::WriteOnly | QIODevice::Append))
            throw FileSystemError(QStringLiteral("Cannot create %1: %2").arg(paths.partialPath, partial.errorString()));
    } else if (QFileInfo::exists(paths.partialPath) && pathTaken(paths.finalPath)) {
        // The reserved name was taken by another file before this transfer finished: it is not this
        // transfer's file, so it neither counts as held nor gets replaced; the transfer moves to a free name.
        paths.finalPath = uniquePath(directory, QFileInfo(paths.finalPath).fileName());
        // The partial file must still exist for this branch. Once it has been moved into place,
        // the file at the reserved name is this transfer's own completed file. The reservation is
        // rewritten so finalizePartialFile and later requests use the new name.
        writeTextFile(paths.reservationPath, paths.finalPath);
    }
    co_return paths;
}

QCoro::Task<HttpTransferService::ReceivePaths> HttpTransferService::receivePaths(QString fileName, QString transferId) {
    QPointer<HttpTransferService> self(this);
    QCoro::Task<QString> resolving = receiveDirectory();
    const QString directory = co_await std::move(resolving);
    if (!self) throw TransferError(QStringLiteral("Receiver stopped"));
    QCoro::Task<ReceivePaths> reserving = resumableReceivePaths(directory, fileName, transferId);
    ReceivePaths paths = co_await std::move(reserving);
    co_return paths;
}

// Each receiving task starts as transferring with 0 bytes and the current local time, which sets
// its place in snapshots.
TransferTask HttpTransferService::newReceivingTask(QString id, QString peerName, QString fileName, qint64 totalBytes) {
    return TransferTask{.id = std::move(id),
                        .peerName = std::move(peerName),
                        .fileName = std::move(fileName),
                        .totalBytes = totalBytes,
                        .transferredBytes = 0,
                        .direction = TransferDirection::receiving,
                        .status = TransferStatus::transferring,
                        .createdAt = QDateTime::currentDateTime()};
}

// Returns a copy of the key cached by start. Until then it asks the encryption service on every
// call and caches nothing.
QCoro::Task<QString> HttpTransferService::ownPublicKey() {
    if (publicKeyBase64_) co_return QString(*publicKeyBase64_);
    QCoro::Task<QString> asking = encryption_->publicKeyBase64();
    co_return co_await std::move(asking);
}

// When the service goes away after the move, the history record is skipped and the moved path is
// still returned.
QCoro::Task<QString> HttpTransferService::storeReceivedFile(ReceivePaths paths, QString taskId, QString fileName,
                                                            qint64 bytes, QString peerName) {
    QPointer<HttpTransferService> self(this);
    QCoro::Task<QString> finalizing = finalizePartialFile(paths.finalPath, paths.partialPath, paths.reservationPath);
    const QString finalPath = co_await std::move(finalizing);
    if (!self) co_return finalPath;
    QCoro::Task<void> recording = history_->add(ReceivedFile{.id = taskId,
                                                             .fileName = fileName,
                                                             .path = finalPath,
                                                             .bytes = bytes,
                                                             .receivedAt = QDateTime::currentDateTime(),
                                                             .peerName = peerName});
    co_await std::move(recording);
    co_return finalPath;
}

// Tries the rename up to eight times, and each round switches to a fresh unique name when the
// current target is taken. If the rename fails while the target is still free, the cause is not a
// name race, so it throws at once and says whether the partial file is gone. After eight rounds it
// gives up with FileSystemError.
QCoro::Task<QString> HttpTransferService::finalizePartialFile(QString finalPath, QString partialPath,
                                                              QString reservationPath) {
    const QFileInfo reserved(finalPath);
    QString target = finalPath;
    // The loop only repeats when a name is taken between the check and the move.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (pathTaken(target)) {
            // Whatever completed there stays (even an earlier copy of this same transfer): this copy gets a
            // fresh name, and the reservation follows it so later requests for this id find it.
            target = uniquePath(reserved.absolutePath(), reserved.fileName());
            writeTextFile(reservationPath, target);
        }
        // QFile::rename never replaces an existing file.
        if (QFile::rename(partialPath, target)) co_return target;
        if (!pathTaken(target)) {
            throw FileSystemError(QStringLiteral("Cannot rename %1 to %2: %3")
                                      .arg(partialPath, target, QFile(partialPath).exists() ? QStringLiteral("rename failed")
                                                                                               : QStringLiteral("no partial file")));
        }
    }
    throw FileSystemError(QStringLiteral("Cannot find a free name for %1").arg(finalPath));
}

QString HttpTransferService::uniquePath(const QString &directory, const QString &fileName) {
    return vexlor::uniquePath(directory, fileName);
}

QString HttpTransferService::safeFileName(const QString &name) { return storedFileName(name); }

QString HttpTransferService::safeTransferId(const std::optional<QString> &id) { return vexlor::safeTransferId(id); }

// The first call for a key mints a UUID and stores it; later calls return that stored id.
QString HttpTransferService::receiveTaskIdFor(const QString &receiveKey) {
    auto it = receiveTaskIds_.find(receiveKey);
    if (it == receiveTaskIds_.end()) it = receiveTaskIds_.insert(receiveKey, newUuidV4());
    return it.value();
}

void HttpTransferService::putTask(const TransferTask &task) { tasks_.insert(task.id, task); }

// Returns a copy, so callers build the next state with copyWith and store it again through
// putTask.
std::optional<TransferTask> HttpTransferService::taskById(const QString &id) const {
    if (const TransferTask *task = tasks_.find(id)) return *task;
    return std::nullopt;
}

// The snapshot is taken now and emitted later from the event loop. stable_sort keeps map order
// among tasks with equal createdAt. stopped_ is checked again at delivery, so a stop in between
// drops the queued snapshot.
void HttpTransferService::emitTasks() {
    if (stopped_) return;
    QList<TransferTask> snapshot = tasks_.values();
    std::stable_sort(snapshot.begin(), snapshot.end(),
                     [](const TransferTask &a, const TransferTask &b) { return a.createdAt > b.createdAt; });
    QMetaObject::invokeMethod(
        this, [this, snapshot = std::move(snapshot)] {
            if (!stopped_) Q_EMIT tasksChanged(snapshot);
        },
        Qt::QueuedConnection);
}

void HttpTransferService::saveMediaCopy(const QString &path) {
    QCoro::Task<void> copying = mediaLibrary_.saveMediaCopy(path);
    Q_UNUSED(copying);
}

} // namespace vexlor
