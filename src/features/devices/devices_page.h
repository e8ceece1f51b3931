#pragma once

#include "features/devices/snapshot_list_model.h"
#include "features/history/received_history_panel.h"
#include "features/transfer/transfer_list.h"
#include "models/nearby_device.h"
#include "models/pull_offer.h"
#include "models/received_file.h"
#include "models/transfer_task.h"
#include "platform/desktop_handover.h"
#include "services/discovery/udp_discovery_service.h"
#include "services/files/file_opener_service.h"
#include "services/files/file_share_service.h"
#include "services/storage/receive_directory_service.h"
#include "services/storage/storage_management_service.h"
#include "services/transfer/http_transfer_service.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QTimer;

namespace vexlor {

class DiagnosticLogService;
class EncryptionService;
class ReceivedHistoryService;

// One filter of the open-file dialog: its label and the patterns it matches ("*.avi;*.flv").
struct FileFilter {
    QString label;
    QString patterns;
    bool operator==(const FileFilter &) const = default;
};

// Everything that needs the person in front of the window. The window implements it with its dialogs and
// sheets; tests script it.
class UserInteraction {
public:
    virtual ~UserInteraction() = default;

    // The open-file dialog with multiple selection, no title of its own and the first filter preselected.
    // The chosen paths; empty when cancelled.
    virtual QCoro::Task<QStringList> pickFiles(QList<FileFilter> filters) = 0;
    // A modal question with a plain cancel button and a filled confirm button, in that order. True only when
    // closed with the confirm button.
    virtual QCoro::Task<bool> confirm(QString title, QString content, QString cancelLabel, QString confirmLabel) = 0;
    // The choose-folder dialog; nothing when cancelled.
    virtual QCoro::Task<std::optional<QString>> chooseFolder(QString title) = 0;
    // The manual-connection dialog: the text exactly as typed, nothing when cancelled.
    virtual QCoro::Task<std::optional<QString>> askProbeAddress() = 0;
    // The help dialog for a device that finds no peers; completes when it is closed.
    virtual QCoro::Task<void> showTroubleshooting() = 0;
    // The settings and history sheets read the controller's properties and models; these only show and
    // hide them. Closing a sheet that is not open does nothing.
    virtual void openSettingsSheet() = 0;
    virtual void closeSettingsSheet() = 0;
    virtual void openHistorySheet() = 0;
    virtual void closeHistorySheet() = 0;
};

// Seams of the controller; every default is the production value.
struct DevicesPageOptions {
    std::shared_ptr<const Platform> platform;     // folders and interfaces; null: the system platform
    EncryptionService *encryption = nullptr;      // null: the process-wide instance
    DiagnosticLogService *log = nullptr;          // null: the process-wide instance
    UdpDiscoveryOptions discovery;                // its platform, encryption and log default to the ones above
    HttpTransferServiceOptions transfer;          // likewise
    std::shared_ptr<DesktopHandover> desktop;     // null: the system's file manager and share facility
    std::function<QDateTime()> clock;             // null: the current local time (last-seen texts)
    std::chrono::milliseconds discoveryHintDelay{8000};
    std::chrono::milliseconds offerPollInterval{3000};
    // Told the name of each start operation as it is called ("startHistory", ...).
    std::function<void(const QString &)> startStepObserver;
};

// Pending offers keyed by device, for the device cards' receive buttons.
class DeviceListModel : public SnapshotListModel {
    Q_OBJECT
public:
    enum Role {
        DeviceIdRole = Qt::UserRole + 1,
        NameRole,
        PlatformRole,      // "windows", ...
        PlatformLabelRole, // "Windows", "未知设备", ...
        HostRole,
        PortRole,
        AddressRole,       // host:port
        LastSeenRole,
        IsManualRole,
        OfferCountRole,
    };
    Q_ENUM(Role)

    using SnapshotListModel::SnapshotListModel;

    void setDevices(const QList<NearbyDevice> &devices);
    void setOfferCounts(const QHash<QString, int> &counts);
    const QList<NearbyDevice> &devices() const { return rows_; }
    int count() const override { return int(rows_.size()); }
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    Q_INVOKABLE QVariantMap get(int row) const;

private:
    QList<NearbyDevice> rows_;
    QHash<QString, int> offerCounts_;
};

class IncomingOfferListModel : public SnapshotListModel {
    Q_OBJECT
public:
    enum Role { OfferIdRole = Qt::UserRole + 1, NameRole, SizeRole, CreatedAtRole, DeviceIdRole, DeviceNameRole };
    Q_ENUM(Role)

    using SnapshotListModel::SnapshotListModel;

    void setOffers(const QList<PullOffer> &offers);
    const QList<PullOffer> &offers() const { return rows_; }
    int count() const override { return int(rows_.size()); }
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    QList<PullOffer> rows_;
};

// The application controller: creates, wires, starts and stops every service and keeps what the main
// screen shows. Handlers report in the one status line; the last writer wins.
class DevicesPageState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(bool statusIsError READ statusIsError NOTIFY statusMessageChanged)
    Q_PROPERTY(QStringList localAddresses READ localAddresses NOTIFY localAddressesChanged)
    Q_PROPERTY(QVariantMap storageUsage READ storageUsageMap NOTIFY storageUsageChanged)
    Q_PROPERTY(QString customReceiveDirectory READ customReceiveDirectoryText NOTIFY customReceiveDirectoryChanged)
    Q_PROPERTY(int deviceCount READ deviceCount NOTIFY devicesChanged)
    Q_PROPERTY(int offerCount READ offerCount NOTIFY offersChanged)
    Q_PROPERTY(bool showDiscoveryHint READ showDiscoveryHint NOTIFY devicesChanged)
    Q_PROPERTY(QVariantMap transferStats READ transferStatsMap NOTIFY transfersChanged)
    Q_PROPERTY(QString deviceName READ deviceName CONSTANT)
    Q_PROPERTY(QString deviceId READ deviceId CONSTANT)
    Q_PROPERTY(QObject *devices READ devicesModel CONSTANT)
    Q_PROPERTY(QObject *transfers READ transfersModel CONSTANT)
    Q_PROPERTY(QObject *incomingOffers READ incomingOffersModel CONSTANT)
    Q_PROPERTY(QObject *receivedFiles READ receivedFilesModel CONSTANT)

public:
    static constexpr int largeBatchThreshold = 100;

    explicit DevicesPageState(UserInteraction *interaction, DevicesPageOptions options = {}, QObject *parent = nullptr);
    ~DevicesPageState() override;

    // Start-up: runs the start operations in their order without waiting for one before the next.
    void start();
    // Shutdown: timers, subscriptions, then the services; afterwards nothing changes the state.
    void dispose();

    // --- state the screens read ---
    std::optional<QString> statusMessageValue() const { return statusMessage_; }
    QString statusMessage() const; // "准备启动发现服务" until the first status
    bool statusIsError() const { return isErrorStatus(statusMessage()); }
    QStringList localAddresses() const { return localAddresses_; }
    std::optional<StorageUsage> storageUsage() const { return storageUsage_; }
    QVariantMap storageUsageMap() const;
    std::optional<QString> customReceiveDirectory() const { return customReceiveDirectory_; }
    QString customReceiveDirectoryText() const { return customReceiveDirectory_.value_or(QString()); }
    const QList<NearbyDevice> &nearbyDevices() const { return nearbyDevices_; }
    const QList<TransferTask> &transfers() const { return transfers_; }
    const QList<ReceivedFile> &receivedFiles() const { return receivedFiles_; }
    const QList<PullOffer> &incomingOffers() const { return incomingOffers_; }
    const QHash<QString, int> &offerCounts() const { return offerCounts_; }
    int deviceCount() const { return int(nearbyDevices_.size()); }
    int offerCount() const { return int(incomingOffers_.size()); }
    bool showDiscoveryHint() const { return nearbyDevices_.isEmpty(); }
    TransferQueueStats transferStats() const { return TransferQueueStats::from(transfers_); }
    QVariantMap transferStatsMap() const { return transferStats().toVariantMap(); }
    QString deviceName() const;
    QString deviceId() const;
    DeviceListModel *devicesModel() { return &devicesModel_; }
    TransferListModel *transfersModel() { return &transfersModel_; }
    IncomingOfferListModel *incomingOffersModel() { return &offersModel_; }
    ReceivedFileListModel *receivedFilesModel() { return &receivedFilesModel_; }
    bool isPollingOffers() const { return isPollingOffers_; }

    UdpDiscoveryService &discoveryService() { return *discoveryService_; }
    HttpTransferService &transferService() { return *transferService_; }
    ReceivedHistoryService &historyService() { return *historyService_; }

    // --- handlers; each completes when its work has ended ---
    QCoro::Task<void> pickAndSend(NearbyDevice device);
    QCoro::Task<void> acceptOffersFromDevice(NearbyDevice device);
    QCoro::Task<void> acceptPullOffer(PullOffer offer);
    QCoro::Task<void> rejectPullOffer(PullOffer offer);
    QCoro::Task<void> retryFailedTransfers();
    // The history sheet's actions; each returns the fresh scan for the open panel.
    QCoro::Task<void> openHistory();
    QCoro::Task<std::optional<StorageUsage>> deleteReceivedFile(ReceivedFile file);
    QCoro::Task<std::optional<StorageUsage>> clearTemporaryFiles();
    QCoro::Task<void> clearHistory();
    QCoro::Task<void> openTroubleshooting();
    QCoro::Task<void> exportDiagnostics();
    QCoro::Task<void> chooseReceiveDirectory();
    QCoro::Task<void> resetReceiveDirectory();
    QCoro::Task<void> openReceiveDirectory();
    QCoro::Task<void> showProbeDialog();
    QCoro::Task<void> shareFile(QString path);
    QCoro::Task<void> revealFile(QString path);

    // --- the same, for the window's controls (started, not awaited) ---
    Q_INVOKABLE void openSettings();
    Q_INVOKABLE void requestOpenHistory();
    Q_INVOKABLE void requestPickAndSend(int deviceRow);
    Q_INVOKABLE void requestAcceptOffersFromDevice(int deviceRow);
    Q_INVOKABLE void requestAcceptPullOffer(int offerRow);
    Q_INVOKABLE void requestRejectPullOffer(int offerRow);
    Q_INVOKABLE void requestRetryFailedTransfers();
    Q_INVOKABLE void requestDeleteReceivedFile(int fileRow);
    Q_INVOKABLE void requestClearTemporaryFiles();
    Q_INVOKABLE void requestClearHistory();
    Q_INVOKABLE void requestExportDiagnostics();
    Q_INVOKABLE void requestOpenTroubleshooting();
    Q_INVOKABLE void requestChooseReceiveDirectory();
    Q_INVOKABLE void requestResetReceiveDirectory();
    Q_INVOKABLE void requestOpenReceiveDirectory();
    Q_INVOKABLE void requestShowProbeDialog();
    Q_INVOKABLE void requestShareFile(const QString &path);
    Q_INVOKABLE void requestRevealFile(const QString &path);
    Q_INVOKABLE void pauseTransfer(const QString &taskId);
    Q_INVOKABLE void resumeTransfer(const QString &taskId);
    Q_INVOKABLE void cancelTransfer(const QString &taskId);
    Q_INVOKABLE QString lastSeenTextFor(const QDateTime &lastSeen) const;
    Q_INVOKABLE QString formatBytesText(qint64 bytes) const { return formatBytes(bytes); }
    Q_INVOKABLE QStringList localIpv4AddressesForSettings() const;

    // --- pure rules the screens share ---
    static QString formatBytes(qint64 bytes);
    static QString lastSeenText(const QDateTime &lastSeen, const QDateTime &now);
    static bool isErrorStatus(const QString &text);
    static QString platformLabel(DevicePlatform platform);
    static int addressPriority(const QString &address);
    static bool isHiddenLocalAddress(const QString &address);
    static std::optional<QString> bestLocalAddress(const QStringList &addresses);
    static QHash<QString, int> offerCountsByPeer(const QList<PullOffer> &offers);
    static qint64 totalFileBytes(const QStringList &paths);
    static QList<FileFilter> sendFileFilters();

Q_SIGNALS:
    void statusMessageChanged();
    void localAddressesChanged();
    void storageUsageChanged();
    void customReceiveDirectoryChanged();
    void devicesChanged();
    void offersChanged();
    void transfersChanged();
    void receivedFilesChanged();

private:
    QCoro::Task<void> startHistory();
    QCoro::Task<void> loadLocalIpAddresses();
    QCoro::Task<void> loadReceiveDirectory();
    QCoro::Task<void> refreshStorageUsage();
    QCoro::Task<void> startDiscovery();
    QCoro::Task<void> startReceiver();
    void startOfferPolling();
    QCoro::Task<void> pollOffers();
    QCoro::Task<bool> confirmLargeBatch(int count, qint64 totalBytes);

    void handleDevices(const QList<NearbyDevice> &devices);
    void handleTasks(const QList<TransferTask> &tasks);
    void handleHistory(const QList<ReceivedFile> &files);
    void onDiscoveryHint();

    bool shown() const { return !disposed_; }
    void setStatusMessage(const QString &text);
    void setIncomingOffers(const QList<PullOffer> &offers);
    void setOfferCounts(const QHash<QString, int> &counts);
    void setStorageUsage(const std::optional<StorageUsage> &usage);
    void setCustomReceiveDirectory(const std::optional<QString> &path);
    void traceStart(const QString &step) const;
    // Starts a handler from a control; it owns itself and checks `disposed_` after every wait.
    void launch(QCoro::Task<void> task);

    UserInteraction *interaction_;
    std::shared_ptr<const Platform> platform_;
    std::function<QDateTime()> clock_;
    std::chrono::milliseconds discoveryHintDelay_;
    std::chrono::milliseconds offerPollInterval_;
    std::function<void(const QString &)> startStepObserver_;

    UdpDiscoveryService *discoveryService_;
    ReceivedHistoryService *historyService_;
    HttpTransferService *transferService_;
    FileOpenerService fileOpenerService_;
    FileShareService fileShareService_;
    ReceiveDirectoryService receiveDirectoryService_;
    StorageManagementService storageService_;
    DiagnosticLogService *diagnosticLogService_;
    QMetaObject::Connection deviceSubscription_;
    QMetaObject::Connection taskSubscription_;
    QMetaObject::Connection historySubscription_;

    QTimer *discoveryHintTimer_ = nullptr;
    QTimer *offerPollTimer_ = nullptr;
    bool isPollingOffers_ = false;
    bool disposed_ = false;
    QList<NearbyDevice> nearbyDevices_;
    QList<TransferTask> transfers_;
    QList<ReceivedFile> receivedFiles_;
    QList<PullOffer> incomingOffers_;
    QHash<QString, int> offerCounts_;
    std::optional<StorageUsage> storageUsage_;
    std::optional<QString> statusMessage_;
    QStringList localAddresses_;
    std::optional<QString> customReceiveDirectory_;

    DeviceListModel devicesModel_;
    TransferListModel transfersModel_;
    IncomingOfferListModel offersModel_;
    ReceivedFileListModel receivedFilesModel_;
};

} // namespace vexlor
