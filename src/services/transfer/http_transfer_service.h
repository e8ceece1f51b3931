#pragma once

#include "models/nearby_device.h"
#include "models/pull_offer.h"
#include "models/transfer_task.h"
#include "platform/platform.h"
#include "services/media/media_library_service.h"
#include "services/storage/receive_directory_service.h"
#include "services/transfer/insertion_ordered_map.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace vexlor {

class DiagnosticLogService;
class EncryptionService;
class HttpClient;
struct HttpRequest;
class HttpServer;
class HttpServerRequest;
class ReceivedHistoryService;

// The seams of HttpTransferService; every default is the production value.
struct HttpTransferServiceOptions {
    quint16 port = 40446;                          // 0 asks for an ephemeral port (see boundPort)
    EncryptionService *encryption = nullptr;       // the process-wide instance
    DiagnosticLogService *log = nullptr;           // the process-wide instance
    std::shared_ptr<const Platform> platform;      // the system platform (receive folder, app-support folder)
    std::chrono::milliseconds idleTimeout{60000};  // a peer silent this long loses its connection
    std::optional<QString> receiveDirectory;       // a folder used as it is instead of the stored or default one
};

// The one transfer service: the HTTP receiver on port 40446 (health, plain and chunked uploads, the offers
// this device publishes), the map of every transfer this process has seen, and its snapshot signal.
//
// The sending side and the pulling side live in http_transfer_service_send.cpp and
// http_transfer_service_pull.cpp as further members of this class; they share the storage rules, the task
// map and the history below.
class HttpTransferService : public QObject {
    Q_OBJECT
public:
    static constexpr quint16 defaultPort = 40446;
    // Plain data per offered chunk, and the largest chunk request body accepted (a chunk plus its envelope).
    static constexpr qint64 chunkSize = 4 * 1024 * 1024;
    static constexpr qint64 maxChunkRequestBytes = chunkSize + 28;

    explicit HttpTransferService(ReceivedHistoryService *history, HttpTransferServiceOptions options = {},
                                 QObject *parent = nullptr);
    ~HttpTransferService() override;

    // Opens the IPv4 listener (its failure fails start) and, where the host has IPv6, the IPv6-only one.
    QCoro::Task<void> start();
    // Cuts every connection; no snapshot is published afterwards.
    QCoro::Task<void> stop();
    // The port the listeners are bound to once started.
    quint16 boundPort() const { return boundPort_; }

    // Publishes a pull offer of a local file for one peer and parks the send task as queued with the message.
    // Only the peer's address (device.host) can list, fetch or complete the offer.
    void publishPullOffer(const QString &filePath, const QString &fileName, const QString &id, const QString &message,
                          const NearbyDevice &device, const TransferTask &task, qint64 size);

    // --- sending ---
    // Sends the files one after another; a file turns into a pull offer where the peer cannot be pushed to.
    QCoro::Task<void> sendFiles(QStringList filePaths, NearbyDevice device);
    // Take effect at the next chunk boundary of a running send.
    void pause(const QString &taskId);
    void cancel(const QString &taskId);
    // Restarts a failed, paused or cancelled send under its id, once an earlier run of it has ended.
    QCoro::Task<void> resume(QString taskId);

    // --- pulling ---
    QCoro::Task<QList<PullOffer>> listPullOffers(QList<NearbyDevice> devices);
    QCoro::Task<void> acceptPullOffer(PullOffer offer);
    QCoro::Task<void> rejectPullOffer(PullOffer offer);

Q_SIGNALS:
    // Every task, newest createdAt first; delivered queued after every change.
    void tasksChanged(const QList<TransferTask> &tasks);
    // A run of a send ended (whatever the outcome); a resume of the same id waits for it.
    void sendRunEnded(const QString &taskId);

private:
    struct ReceivePaths {
        QString partialPath;
        QString finalPath;
        QString reservationPath;
    };

    // One published offer; it answers only the address of the peer it was published for.
    struct PublishedOffer {
        QString id;
        QString name;
        qint64 size = 0;
        QString filePath;
        QDateTime createdAt;
        QString peerHost;
    };

    // Marks a transfer's partial file as being written by one request; released when the request ends.
    class ReceiveClaim {
    public:
        ReceiveClaim(HttpTransferService *service, QString partialPath);
        ~ReceiveClaim();
        ReceiveClaim(const ReceiveClaim &) = delete;
        ReceiveClaim &operator=(const ReceiveClaim &) = delete;

    private:
        QPointer<HttpTransferService> service_;
        QString partialPath_;
    };

    // --- router and receiving handlers ---
    QCoro::Task<void> handleRequest(std::shared_ptr<HttpServerRequest> request);
    QCoro::Task<void> handleHealth(std::shared_ptr<HttpServerRequest> request);
    QCoro::Task<void> handleUpload(std::shared_ptr<HttpServerRequest> request);
    QCoro::Task<void> handleChunkUpload(std::shared_ptr<HttpServerRequest> request);
    QCoro::Task<void> handleUploadStatus(std::shared_ptr<HttpServerRequest> request);
    // --- offering side ---
    QCoro::Task<void> handleOffers(std::shared_ptr<HttpServerRequest> request);
    QCoro::Task<void> handleOfferChunk(std::shared_ptr<HttpServerRequest> request);
    QCoro::Task<void> handleOfferComplete(std::shared_ptr<HttpServerRequest> request);
    const PublishedOffer *offerFor(const QString &id, const QHostAddress &peer) const;
    // Pullers ask for chunks one after another, so the chunk after the one just served is read and sealed
    // for the same puller while that one travels. Sealed bytes, or nothing when the file cannot be read.
    struct PreparedOfferChunk {
        qint64 offset = 0;
        qint64 end = 0;
        QString receiverKey;
        qint64 fileLength = 0;   // the file as it was when the chunk was read
        QDateTime fileModified;
        quint64 serial = 0;
        QCoro::Task<std::optional<QByteArray>> sealing;
    };
    // A puller that went away does not hold a prepared chunk for long.
    static constexpr std::chrono::seconds preparedOfferChunkLifetime{15};
    QCoro::Task<std::optional<QByteArray>> readAndSealOfferChunk(QString filePath, qint64 offset, qint64 end,
                                                                 QString receiverKey, QString offerId);

    // --- sending ---
    struct SendJob {
        NearbyDevice device;
        QString filePath;
    };
    QCoro::Task<void> sendFile(QString filePath, NearbyDevice device, std::optional<QString> existingTaskId);
    QCoro::Task<NearbyDevice> ensurePeerReachable(HttpClient &client, NearbyDevice device);
    QCoro::Task<qint64> remoteResumeOffset(HttpClient &client, QString fileName, NearbyDevice device, qint64 totalBytes,
                                           QString taskId);
    // Posting a chunk is split in two so the next chunk can be read and sealed while the current one is in
    // flight. An empty plain length means the file ended early.
    struct SealedChunk {
        qint64 plainLength = 0;
        QByteArray sealed;
    };
    QCoro::Task<SealedChunk> readAndSealChunk(std::shared_ptr<QFile> file, qint64 offset, NearbyDevice device,
                                              QString taskId);
    QCoro::Task<QByteArray> sealChunk(QByteArray chunk, qint64 offset, NearbyDevice device, QString taskId);
    QCoro::Task<void> postSealedChunk(QByteArray sealed, qint64 plainLength, HttpClient &client, QString fileName,
                                      qint64 offset, NearbyDevice device, qint64 totalBytes, QString taskId);

    // --- pulling ---
    QCoro::Task<QList<PullOffer>> fetchPullOffers(NearbyDevice device);
    static HttpRequest offerChunkRequest(const NearbyDevice &device, const QString &id, qint64 offset, const QString &ownKey);
    QCoro::Task<void> downloadOffer(NearbyDevice device, QString id, QString name, qint64 size);
    QCoro::Task<void> completeOffer(HttpClient &client, QString id, NearbyDevice device, bool rejected);

    // --- storage rules shared by every receiving path ---
    // The receive directory, created with missing parents when absent.
    QCoro::Task<QString> receiveDirectory();
    // The partial, final and reservation paths of a transfer; the reservation fixes the final name at the
    // first request and is written when missing.
    QCoro::Task<ReceivePaths> resumableReceivePaths(QString directory, QString fileName, QString transferId);
    // Both in one step; fails when the service goes away while the directory is being resolved.
    QCoro::Task<ReceivePaths> receivePaths(QString fileName, QString transferId);
    // Moves the partial file into place. A name taken meanwhile is never replaced: the file gets a fresh
    // unique name and the reservation follows it. Returns the final path.
    QCoro::Task<QString> finalizePartialFile(QString finalPath, QString partialPath, QString reservationPath);
    // Every receiving path ends here: the partial file moves into place and the history records it.
    // Returns the final path.
    QCoro::Task<QString> storeReceivedFile(ReceivePaths paths, QString taskId, QString fileName, qint64 bytes,
                                           QString peerName);
    // This device's key as peers see it: cached at start, asked for when not cached yet.
    QCoro::Task<QString> ownPublicKey();
    static QString uniquePath(const QString &directory, const QString &fileName);
    static QString safeFileName(const QString &name);
    static QString safeTransferId(const std::optional<QString> &id);
    bool isReceiving(const QString &partialPath) const { return activeReceives_.contains(partialPath); }

    // --- task map and snapshots ---
    // The stable local task id of a chunked upload or a pull ("pull-" + offer id).
    QString receiveTaskIdFor(const QString &receiveKey);
    void putTask(const TransferTask &task);
    // A receiving task as every receiving path first creates it.
    static TransferTask newReceivingTask(QString id, QString peerName, QString fileName, qint64 totalBytes);
    std::optional<TransferTask> taskById(const QString &id) const;
    // Publishes a snapshot of every task (`emit` itself is a Qt keyword).
    void emitTasks();
    // Started after a completed receive and not awaited.
    void saveMediaCopy(const QString &path);

    ReceivedHistoryService *history_;
    EncryptionService *encryption_;
    DiagnosticLogService *log_;
    std::shared_ptr<const Platform> platform_;
    ReceiveDirectoryService directoryService_;
    MediaLibraryService mediaLibrary_;
    quint16 port_;
    quint16 boundPort_ = 0;
    std::chrono::milliseconds idleTimeout_;

    InsertionOrderedMap<QString, TransferTask> tasks_;
    QHash<QString, QString> receiveTaskIds_;
    InsertionOrderedMap<QString, PublishedOffer> pullOffers_;
    std::map<QString, PreparedOfferChunk> preparedOfferChunks_; // at most one per offer
    quint64 preparedOfferChunkSerial_ = 0;
    QSet<QString> activeReceives_;
    QHash<QString, SendJob> sendJobs_;
    QSet<QString> runningSends_;
    QSet<QString> activePulls_;
    QList<QPointer<HttpServer>> servers_;
    std::optional<QString> publicKeyBase64_;
    bool stopped_ = false;
};

} // namespace vexlor
