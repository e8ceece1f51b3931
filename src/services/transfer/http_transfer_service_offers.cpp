// The offering side of pull offers: what this device publishes for a peer to pull, and the three endpoints
// that serve it.

#include "services/transfer/http_transfer_service.h"

#include "models/date_time_text.h"
#include "models/errors.h"
#include "models/json_fields.h"
#include "models/nearby_device.h"
#include "services/diagnostics/diagnostic_log_service.h"
#include "services/security/encryption_service.h"
#include "services/transfer/http/http_server.h"
#include "services/transfer/receive_names.h"

#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QTimer>
#include <QtConcurrent/QtConcurrent>
#include <qcoro/qcorofuture.h>

namespace vexlor {

namespace {

// Missing or unparsable text counts as offset 0; a negative number such as -5 comes through
// unchanged and is turned away by the 416 check in handleOfferChunk.
qint64 offsetValue(const std::optional<QString> &text) {
    if (!text) return 0;
    bool ok = false;
    const qint64 value = text->toLongLong(&ok);
    return ok ? value : 0;
}

// The offered bytes from offset to end; nothing when the file cannot be read (gone, locked, shortened).
std::optional<QByteArray> readRange(const QString &path, qint64 offset, qint64 end) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset)) return std::nullopt;
    // The span is at most one chunk long, because the caller caps end at offset plus chunkSize.
    QByteArray bytes = file.read(end - offset);
    if (bytes.size() != end - offset) return std::nullopt;
    return bytes;
}

} // namespace

// Replaces any earlier offer under the same id after dropping a chunk prepared for it, so a later
// pull never gets bytes sealed for the old publication. The id is the sending task's id, which
// lets chunk requests update that task. The message becomes the queued task's status text.
void HttpTransferService::publishPullOffer(const QString &filePath, const QString &fileName, const QString &id,
                                           const QString &message, const NearbyDevice &device, const TransferTask &task,
                                           qint64 size) {
    preparedOfferChunks_.erase(id);
    pullOffers_.insert(id, PublishedOffer{.id = id,
                                          .name = fileName,
                                          .size = size,
                                          .filePath = filePath,
                                          .createdAt = task.createdAt,
                                          .peerHost = device.host});
    putTask(task.copyWith(TransferStatus::queued, {.errorMessage = message}));
    log_->info(QStringLiteral("Pull offer published"), {{QStringLiteral("peer"), device.name},
                                                        {QStringLiteral("file"), fileName},
                                                        {QStringLiteral("bytes"), size}});
    emitTasks();
}

// Returns a pointer into pullOffers_ that stays valid only until that map changes, so callers that
// await afterwards copy the offer first.
const HttpTransferService::PublishedOffer *HttpTransferService::offerFor(const QString &id, const QHostAddress &peer) const {
    const PublishedOffer *offer = pullOffers_.find(id);
    // An offer made for another device is unknown to everyone else.
    if (!offer || !sameHostAddress(offer->peerHost, peer)) return nullptr;
    return offer;
}

// Answers GET /offers with a JSON array holding only the requesting host's offers, each carrying
// this device's public key; a host with none gets an empty array. The key is awaited first, and
// the QPointer check stops here if the service was destroyed meanwhile.
QCoro::Task<void> HttpTransferService::handleOffers(std::shared_ptr<HttpServerRequest> request) {
    QPointer<HttpTransferService> self(this);
    QCoro::Task<QString> asking = ownPublicKey();
    const QString publicKey = co_await std::move(asking);
    if (!self) co_return;
    json::Json list = json::Json::array();
    for (const PublishedOffer &offer : pullOffers_.values()) {
        if (!sameHostAddress(offer.peerHost, request->remoteAddress())) continue;
        json::Json object = json::Json::object();
        object["id"] = json::toStd(offer.id);
        object["name"] = json::toStd(offer.name);
        object["size"] = offer.size;
        object["createdAt"] = json::toStd(formatLocalIso(offer.createdAt));
        object["senderPublicKey"] = json::toStd(publicKey);
        list.push_back(std::move(object));
    }
    request->respond(200, "application/json; charset=utf-8", json::dumpCompact(list));
}

// Serves one sealed chunk. Checks run in this order: an unknown or foreign offer gives 404, a
// vanished file 410, an offset outside 0..length 416, and a missing receiver key 400. It then uses
// the chunk prepared by the previous request when that fits, or seals one now. It answers with the
// chunk, prepares the next one and records progress.
QCoro::Task<void> HttpTransferService::handleOfferChunk(std::shared_ptr<HttpServerRequest> request) {
    QPointer<HttpTransferService> self(this);
    const std::optional<QString> id = request->queryValue(QStringLiteral("id"));
    const qint64 offset = offsetValue(request->queryValue(QStringLiteral("offset")));
    const QString receiverKey = request->queryValue(QStringLiteral("receiverKey")).value_or(QString());

    const PublishedOffer *found = id ? offerFor(*id, request->remoteAddress()) : nullptr;
    if (!found) {
        request->respondText(404, QStringLiteral("offer not found"));
        co_return;
    }
    // A copy: the map may change while the chunk is sealed.
    const PublishedOffer offer = *found;
    const QFileInfo info(offer.filePath);
    if (!info.isFile()) {
        request->respondText(410, QStringLiteral("offer file unavailable"));
        co_return;
    }
    const qint64 length = info.size();
    if (offset < 0 || offset > length) {
        request->respondText(416, QStringLiteral("invalid offset"));
        co_return;
    }
    if (receiverKey.isEmpty()) {
        request->respondText(400, QStringLiteral("missing receiver key"));
        co_return;
    }
    // For a file of 2.5 × chunkSize, offset 2 × chunkSize gives end 2.5 × chunkSize, which is the
    // short last chunk.
    const qint64 end = std::min(offset + chunkSize, length);
    std::optional<QCoro::Task<std::optional<QByteArray>>> sealing;
    // A prepared chunk counts only if offset, end, receiver key, file length and modification time
    // all match, so a changed file or another receiver never gets stale bytes. The entry is erased
    // either way, which drops a mismatched prefetch.
    if (const auto prepared = preparedOfferChunks_.find(offer.id); prepared != preparedOfferChunks_.end()) {
        const PreparedOfferChunk &ready = prepared->second;
        if (ready.offset == offset && ready.end == end && ready.receiverKey == receiverKey && ready.fileLength == length &&
            ready.fileModified == info.lastModified())
            sealing.emplace(std::move(prepared->second.sealing));
        preparedOfferChunks_.erase(prepared);
    }
    if (!sealing) sealing.emplace(readAndSealOfferChunk(offer.filePath, offset, end, receiverKey, offer.id));

    std::optional<QByteArray> sealed;
    bool invalidKey = false;
    QString failure;
    try {
        sealed = co_await std::move(*sealing);
    } catch (const VexlorError &error) {
        // The encryption service names a key that is not a usable X25519 public key an ArgumentError.
        if (error.kind() == QStringLiteral("ArgumentError")) invalidKey = true;
        else failure = error.description();
    } catch (const std::exception &error) {
        failure = describeError(error);
    }
    // Members are touched again only after this check, since the awaits above can outlast the
    // service.
    if (!self) co_return;
    if (invalidKey) {
        request->respondText(400, QStringLiteral("invalid receiver key"));
        co_return;
    }
    if (!failure.isEmpty()) {
        request->respondText(500, failure);
        co_return;
    }
    // An empty result means the byte range could not be read in full.
    if (!sealed) {
        request->respondText(410, QStringLiteral("offer file unavailable"));
        co_return;
    }
    request->respond(200, "application/octet-stream", *sealed);
    sealed.reset();
    // The next chunk is prepared only if bytes remain and the offer was not completed or rejected
    // during sealing. It starts at this end, which is the offset the receiver asks for next.
    if (end < length && pullOffers_.contains(offer.id)) {
        const qint64 nextEnd = std::min(end + chunkSize, length);
        QCoro::Task<std::optional<QByteArray>> next = readAndSealOfferChunk(offer.filePath, end, nextEnd, receiverKey, offer.id);
        // The serial ties the expiry timer to this entry: if a later request replaces it, the old
        // timer sees a different serial and leaves the newer chunk alone.
        const quint64 serial = ++preparedOfferChunkSerial_;
        preparedOfferChunks_.erase(offer.id);
        preparedOfferChunks_.emplace(offer.id, PreparedOfferChunk{.offset = end,
                                                                  .end = nextEnd,
                                                                  .receiverKey = receiverKey,
                                                                  .fileLength = length,
                                                                  .fileModified = info.lastModified(),
                                                                  .serial = serial,
                                                                  .sealing = std::move(next)});
        // An unused prefetch is dropped after preparedOfferChunkLifetime; with this as the context
        // object, Qt does not run the lambda once the service is gone.
        QTimer::singleShot(preparedOfferChunkLifetime, this, [this, id = offer.id, serial] {
            const auto prepared = preparedOfferChunks_.find(id);
            if (prepared != preparedOfferChunks_.end() && prepared->second.serial == serial) preparedOfferChunks_.erase(prepared);
        });
    }

    // Progress is the end of the served chunk; serving the chunk that reaches the file length
    // marks the sending task completed.
    if (const std::optional<TransferTask> task = taskById(offer.id)) {
        const TransferStatus status = end >= length ? TransferStatus::completed : TransferStatus::transferring;
        putTask(task->copyWith(status, {.transferredBytes = end}));
        emitTasks();
    }
}

// Reads the range on a worker thread, then encrypts it for receiverKey, bound to its offset and
// the offer id. Arguments are taken by value because the task may be stored and resumed after its
// caller's frame is gone. A short read or a destroyed service gives an empty result, and
// encryption errors reach whoever awaits the task.
QCoro::Task<std::optional<QByteArray>> HttpTransferService::readAndSealOfferChunk(QString filePath, qint64 offset,
                                                                                 qint64 end, QString receiverKey,
                                                                                 QString offerId) {
    QPointer<HttpTransferService> self(this);
    QFuture<std::optional<QByteArray>> reading =
        QtConcurrent::run([filePath, offset, end] { return readRange(filePath, offset, end); });
    std::optional<QByteArray> plain = co_await reading;
    if (!plain || !self) co_return std::nullopt;
    QCoro::Task<QByteArray> sealing = encryption_->encryptChunk(offset, std::move(*plain), receiverKey, offerId);
    plain.reset();
    QByteArray sealed = co_await std::move(sealing);
    co_return sealed;
}

// A known offer for this host is withdrawn along with its prepared chunk. With rejected=1 its task
// becomes canceled and keeps its progress; otherwise it is completed at the full size. Every
// request, matched or not, gets 200 ok.
QCoro::Task<void> HttpTransferService::handleOfferComplete(std::shared_ptr<HttpServerRequest> request) {
    const std::optional<QString> id = request->queryValue(QStringLiteral("id"));
    const PublishedOffer *found = id ? offerFor(*id, request->remoteAddress()) : nullptr;
    if (found) {
        const PublishedOffer offer = *found;
        pullOffers_.remove(offer.id);
        preparedOfferChunks_.erase(offer.id);
        if (const std::optional<TransferTask> task = taskById(offer.id)) {
            if (request->queryValue(QStringLiteral("rejected")) == QStringLiteral("1")) {
                putTask(task->copyWith(TransferStatus::canceled, {.errorMessage = QStringLiteral("对方已拒绝接收"),
                                                                   .transferredBytes = task->transferredBytes}));
            } else {
                putTask(task->copyWith(TransferStatus::completed, {.transferredBytes = offer.size}));
            }
            emitTasks();
        }
    }
    request->respondText(200, QStringLiteral("ok"));
    co_return;
}

} // namespace vexlor
