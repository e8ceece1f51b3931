/*
 * Pulls files that a peer has offered to this device. listPullOffers polls each device's GET
 * /offers in turn and merges the valid entries newest first. acceptPullOffer runs downloadOffer,
 * which asks /offer-chunk for encrypted chunks starting from the size of any partial file. It
 * opens each chunk with the peer's public key, appends it, stores the finished file and reports to
 * /offer-complete. rejectPullOffer sends only that report, with rejected=1. activePulls_ keeps one
 * offer from being pulled twice at once, and the receive task id derives from "pull-" plus the
 * offer id so a retry finds its earlier task.
 */
#include "services/transfer/http_transfer_service.h"

#include "models/errors.h"
#include "models/json_fields.h"
#include "models/uuid_text.h"
#include "services/diagnostics/diagnostic_log_service.h"
#include "services/history/received_history_service.h"
#include "services/security/encryption_service.h"
#include "services/transfer/http/http_client.h"
#include "services/transfer/transfer_errors.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>

namespace vexlor {

namespace {

using namespace std::chrono_literals;

// An offer list is small; anything far larger is not an offer list.
constexpr qint64 maxOfferListBytes = 4 * 1024 * 1024;
// Set as maxBodyBytes on every /offer-chunk request, limiting how large one chunk answer may be.
constexpr qint64 maxChunkAnswerBytes = 4194304 + 28;

} // namespace

// Devices are asked one after another, and a device that fails adds nothing. stable_sort puts the
// newest createdAt first and keeps the fetched order among equal times.
QCoro::Task<QList<PullOffer>> HttpTransferService::listPullOffers(QList<NearbyDevice> devices) {
    QList<PullOffer> offers;
    for (const NearbyDevice &device : devices) {
        QCoro::Task<QList<PullOffer>> fetch = fetchPullOffers(device);
        offers += co_await std::move(fetch);
    }
    std::stable_sort(offers.begin(), offers.end(),
                     [](const PullOffer &a, const PullOffer &b) { return a.createdAt > b.createdAt; });
    co_return offers;
}

// A non-200 answer or a body that is not a JSON array yields no offers. Elements that are not
// objects, or whose id is empty or size is not positive, are skipped. A VexlorError anywhere in
// the exchange discards even offers already parsed from this device.
QCoro::Task<QList<PullOffer>> HttpTransferService::fetchPullOffers(NearbyDevice device) {
    HttpClient client(3s);
    QList<PullOffer> offers;
    try {
        HttpRequest request = requestTo(device.host, device.port, "GET", QStringLiteral("/offers"));
        request.openTimeout = 3s;
        request.responseTimeout = 4s;
        request.maxBodyBytes = maxOfferListBytes;
        QCoro::Task<HttpResponse> sending = client.send(request);
        const HttpResponse response = co_await std::move(sending);
        if (response.status == 200) {
            const json::Json list = json::parse(decodeUtf8Strict(response.body).toUtf8());
            if (list.is_array()) {
                for (const json::Json &element : list) {
                    if (!element.is_object()) continue;
                    PullOffer offer = PullOffer::fromJson(element, device);
                    if (!offer.id.isEmpty() && offer.size > 0) offers.append(offer);
                }
            }
        }
    } catch (const VexlorError &) {
        offers.clear();
    }
    client.close();
    co_return offers;
}

QCoro::Task<void> HttpTransferService::acceptPullOffer(PullOffer offer) {
    QCoro::Task<void> download = downloadOffer(offer.device, offer.id, offer.name, offer.size);
    co_await std::move(download);
}

// completeOffer absorbs VexlorErrors, so a rejection that never reaches the peer still finishes
// quietly here.
QCoro::Task<void> HttpTransferService::rejectPullOffer(PullOffer offer) {
    HttpClient client(4s);
    QCoro::Task<void> report = completeOffer(client, offer.id, offer.device, true);
    co_await std::move(report);
    client.close();
}

// Tells the peer the offer is finished, adding rejected=1 for a refusal; the response status is
// not examined.
QCoro::Task<void> HttpTransferService::completeOffer(HttpClient &client, QString id, NearbyDevice device, bool rejected) {
    try {
        HttpRequest request = requestTo(device.host, device.port, "POST", QStringLiteral("/offer-complete"));
        request.query = {{QStringLiteral("id"), id}};
        if (rejected) request.query.append({QStringLiteral("rejected"), QStringLiteral("1")});
        request.openTimeout = 4s;
        request.responseTimeout = 4s;
        QCoro::Task<HttpResponse> sending = client.send(request);
        co_await std::move(sending);
    } catch (const VexlorError &) {
        // A lost report leaves the offer listed on the peer; nothing to tell the user.
    }
}

// Asks for the sealed chunk at offset and sends this device's public key as receiverKey, which the
// peer seals the chunk for. The long response timeout leaves the peer time to read and encrypt a
// chunk.
HttpRequest HttpTransferService::offerChunkRequest(const NearbyDevice &device, const QString &id, qint64 offset,
                                                  const QString &ownKey) {
    HttpRequest request = requestTo(device.host, device.port, "GET", QStringLiteral("/offer-chunk"));
    request.query = {{QStringLiteral("id"), id},
                     {QStringLiteral("offset"), QString::number(offset)},
                     {QStringLiteral("encrypted"), QStringLiteral("1")},
                     {QStringLiteral("receiverKey"), ownKey}};
    request.openTimeout = 8s;
    request.responseTimeout = 30s;
    request.maxBodyBytes = maxChunkAnswerBytes;
    return request;
}

// Does nothing for an empty id, a non-positive size or an id already in activePulls_. A peer
// without a public key makes it throw before any task is touched. In that case activePulls_ is
// cleared by hand, because the scope guard is created only afterwards; from then on the guard
// releases the id on every exit.
QCoro::Task<void> HttpTransferService::downloadOffer(NearbyDevice device, QString id, QString name, qint64 size) {
    if (id.isEmpty() || size <= 0) co_return;
    if (activePulls_.contains(id)) co_return;
    activePulls_.insert(id);
    if (!device.publicKey || device.publicKey->isEmpty()) {
        activePulls_.remove(id);
        throw TransferError(QStringLiteral("对方版本不支持加密传输，请更新 Vexlor 或重新发现设备"));
    }
    const QString safeName = safeFileName(name.isEmpty() ? QStringLiteral("received-file") : name);
    const QString receiveKey = QStringLiteral("pull-") + id;
    const QString taskId = receiveTaskIdFor(receiveKey);
    auto releasePull = qScopeGuard([this, id] { activePulls_.remove(id); });

    // Reusing a stored task keeps its creation time and shown progress when a failed pull is
    // retried.
    const auto stored = taskById(taskId);
    const TransferTask start = stored ? *stored : newReceivingTask(taskId, device.name, safeName, size);
    const QString downloading = QStringLiteral("正在下载到 VexlorReceived");
    putTask(start.copyWith(TransferStatus::connecting,
                                         {.errorMessage = QStringLiteral("正在连接 %1:%2").arg(device.host).arg(device.port),
                                          .transferredBytes = stored ? stored->transferredBytes : 0}));
    emitTasks();

    HttpClient client(8s);
    // The next chunk is asked for as soon as the current one has arrived, so it travels while the current one
    // is decrypted and written. Requests still go one after another on the client.
    std::optional<QCoro::Task<HttpResponse>> fetching;
    try {
        log_->info(QStringLiteral("Pull download started"),
                   {{QStringLiteral("peer"), device.name}, {QStringLiteral("file"), safeName}, {QStringLiteral("bytes"), size}});
        QCoro::Task<ReceivePaths> pathsTask = receivePaths(safeName, safeTransferId(receiveKey));
        const ReceivePaths paths = co_await std::move(pathsTask);
        const QFileInfo heldPart(paths.partialPath);
        // The partial file's size is the resume point: if it already holds 3 MiB from an earlier
        // attempt, the first request asks for offset 3 MiB.
        qint64 offset = heldPart.exists() ? heldPart.size() : 0;
        putTask(start.copyWith(TransferStatus::transferring, {.errorMessage = downloading, .transferredBytes = offset}));
        emitTasks();

        while (offset < size) {
            if (!fetching) {
                QCoro::Task<QString> ownKeyTask = encryption_->publicKeyBase64();
                const QString ownKey = co_await std::move(ownKeyTask);
                fetching.emplace(client.send(offerChunkRequest(device, id, offset, ownKey)));
            }
            const HttpResponse response = co_await std::move(*fetching);
            fetching.reset();
            if (response.status < 200 || response.status > 299)
                throw TransferError(QStringLiteral("Offer chunk failed: %1 %2").arg(response.status).arg(decodeUtf8Strict(response.body)));
            // What the answer holds once opened; anything that does not open fails below and the request
            // made ahead is dropped. The last chunk is never asked for ahead: serving it completes the
            // sender's task, which must not happen before every earlier chunk has opened and been written.
            const qint64 carried = response.body.size() - EncryptionService::overhead;
            // With size 3C for chunkSize C: at offset 0, 0+C+C is below 3C, so the chunk at C is
            // asked for ahead. At offset C, C+C+C is not below 3C, so the last chunk at 2C is
            // requested only after this turn has written its chunk.
            if (carried > 0 && offset + carried + chunkSize < size) {
                QCoro::Task<QString> ownKeyTask = encryption_->publicKeyBase64();
                const QString ownKey = co_await std::move(ownKeyTask);
                fetching.emplace(client.send(offerChunkRequest(device, id, offset + carried, ownKey)));
            }
            // Opening needs the same offset and offer id that the sender used when sealing, plus
            // the peer's key from discovery. Any VexlorError raised here ends the download through
            // the catch below.
            QCoro::Task<QByteArray> opening = encryption_->decryptChunk(response.body, offset, *device.publicKey, id);
            const QByteArray plain = co_await std::move(opening);
            QFile partial(paths.partialPath);
            if (!partial.open(QIODevice::WriteOnly | QIODevice::Append) || partial.write(plain) != plain.size())
                throw FileSystemError(QStringLiteral("Cannot write ") + paths.partialPath + QStringLiteral(": ") + partial.errorString());
            putTask(start.copyWith(TransferStatus::transferring,
                                                 {.errorMessage = downloading, .transferredBytes = offset + plain.size()}));
            emitTasks();
            if (!partial.flush()) throw FileSystemError(QStringLiteral("Cannot write ") + paths.partialPath);
            partial.close();
            // An empty chunk would leave offset unchanged and the loop repeating the same request,
            // so it counts as a failure.
            if (plain.isEmpty()) throw TransferError(QStringLiteral("Offer returned empty chunk"));
            offset += plain.size();
        }

        // The peer is told the offer is complete only after the file is stored; a lost report is
        // absorbed by completeOffer and does not fail the download.
        QCoro::Task<QString> storing = storeReceivedFile(paths, taskId, safeName, offset, device.name);
        const QString finalPath = co_await std::move(storing);
        putTask(start.copyWith(TransferStatus::completed, {.savedPath = finalPath, .transferredBytes = offset}));
        emitTasks();
        saveMediaCopy(finalPath);
        QCoro::Task<void> report = completeOffer(client, id, device, false);
        co_await std::move(report);
        log_->info(QStringLiteral("Pull download completed"),
                   {{QStringLiteral("peer"), device.name}, {QStringLiteral("file"), safeName}, {QStringLiteral("bytes"), offset}});
    } catch (const VexlorError &error) {
        const QString friendly = friendlyError(error);
        const auto current = taskById(taskId);
        const qint64 held = current ? current->transferredBytes : 0;
        putTask(start.copyWith(TransferStatus::failed, {.errorMessage = friendly, .transferredBytes = held}));
        log_->error(QStringLiteral("Pull download failed"),
                    {{QStringLiteral("peer"), device.name}, {QStringLiteral("file"), safeName}, {QStringLiteral("error"), friendly}});
        emitTasks();
    }
    client.close();
    // A request made ahead still refers to the client: let it end (closing aborts it) before the client goes.
    if (fetching) {
        QCoro::Task<HttpResponse> ahead = std::move(*fetching);
        fetching.reset();
        try {
            // The aborted answer or its error is discarded; only its end matters.
            const HttpResponse dropped = co_await std::move(ahead);
            Q_UNUSED(dropped);
        } catch (const VexlorError &) {
        }
    }
}

} // namespace vexlor
