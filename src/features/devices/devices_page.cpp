/*
 * Holds the state behind the desktop devices page. It owns the discovery, transfer and history
 * services, keeps the latest device, transfer, offer and received-file lists in their models, and
 * exposes a status message that most actions overwrite. start launches the startup steps side by
 * side, and a timer polls nearby devices for pull offers. User actions are request methods that
 * start a coroutine through launch, which logs what escapes; after each await the coroutines check
 * a QPointer and usually shown() before touching state. dispose stops the timers, drops the
 * subscriptions and stops the services, and runs once.
 */
#include "features/devices/devices_page.h"

#include "features/settings/settings_panel.h"
#include "models/errors.h"
#include "services/diagnostics/diagnostic_log_service.h"
#include "services/history/received_history_service.h"
#include "services/security/encryption_service.h"

#include <QFileInfo>
#include <QTimer>
#include <algorithm>
#include <cmath>

namespace vexlor {

namespace {

// A handler started by a control runs on its own; what it does not catch is logged, never lost.
QCoro::Task<void> runDetached(QCoro::Task<void> task, DiagnosticLogService *log) {
    // Awaits the task and logs any std::exception it throws instead of letting it escape.
    try {
        co_await std::move(task);
    } catch (const std::exception &error) {
        log->error(QStringLiteral("Action failed"), {{QStringLiteral("error"), describeError(error)}});
    }
}

UdpDiscoveryOptions discoveryOptions(const DevicesPageOptions &options, const std::shared_ptr<const Platform> &platform) {
    // Fields already set in the service options win; only an empty platform, encryption or log is
    // filled from the page-level values.
    UdpDiscoveryOptions result = options.discovery;
    if (!result.platform) result.platform = platform;
    if (!result.encryption) result.encryption = options.encryption;
    if (!result.log) result.log = options.log;
    return result;
}

HttpTransferServiceOptions transferOptions(const DevicesPageOptions &options, const std::shared_ptr<const Platform> &platform) {
    // The same filling rule as for discovery, applied to the transfer service options.
    HttpTransferServiceOptions result = options.transfer;
    if (!result.platform) result.platform = platform;
    if (!result.encryption) result.encryption = options.encryption;
    if (!result.log) result.log = options.log;
    return result;
}

// co_return of a non-const lvalue moves from it in this QCoro version; members are handed out as copies.
template <typename T>
T copyOf(const T &value) {
    return value;
}

// Waits for a service to start; the text of the failure when its socket could not be opened.
QCoro::Task<std::optional<QString>> socketFailureOf(QCoro::Task<void> starting) {
    // Only SocketError becomes a returned message; any other exception passes to the caller and,
    // through launch, ends in the log.
    std::optional<QString> failure;
    try {
        co_await std::move(starting);
    } catch (const SocketError &error) {
        failure = error.message();
    }
    co_return failure;
}

} // namespace

// The history service is built before the transfer service, which takes it; the clock defaults to
// the current time, the log falls back to the shared instance, and the share service asks the
// interaction object for folders.
DevicesPageState::DevicesPageState(UserInteraction *interaction, DevicesPageOptions options, QObject *parent)
    : QObject(parent), interaction_(interaction),
      platform_(options.platform ? options.platform : systemPlatform()),
      clock_(options.clock ? options.clock : [] { return QDateTime::currentDateTime(); }),
      discoveryHintDelay_(options.discoveryHintDelay), offerPollInterval_(options.offerPollInterval),
      startStepObserver_(std::move(options.startStepObserver)),
      discoveryService_(new UdpDiscoveryService(discoveryOptions(options, platform_), this)),
      historyService_(new ReceivedHistoryService(platform_, options.log, this)),
      transferService_(new HttpTransferService(historyService_, transferOptions(options, platform_), this)),
      fileOpenerService_(platform_, options.desktop),
      fileShareService_(platform_, options.desktop,
                        [interaction](QString title) { return interaction->chooseFolder(std::move(title)); }),
      receiveDirectoryService_(platform_), storageService_(receiveDirectoryService_),
      diagnosticLogService_(options.log ? options.log : &DiagnosticLogService::instance()),
      devicesModel_(this), transfersModel_(this), offersModel_(this), receivedFilesModel_(this) {
    // Subscribed before anything starts, so no snapshot is missed.
    deviceSubscription_ = connect(discoveryService_, &DiscoveryService::devicesChanged, this, &DevicesPageState::handleDevices);
    taskSubscription_ = connect(transferService_, &HttpTransferService::tasksChanged, this, &DevicesPageState::handleTasks);
    historySubscription_ = connect(historyService_, &ReceivedHistoryService::files, this, &DevicesPageState::handleHistory);
}

// Destruction also disposes; dispose returns at once if it already ran.
DevicesPageState::~DevicesPageState() { dispose(); }

// Every action goes through here, so its exceptions are logged rather than thrown to the caller.
void DevicesPageState::launch(QCoro::Task<void> task) { runDetached(std::move(task), diagnosticLogService_); }

// The optional observer sees the name of each start step as the step begins.
void DevicesPageState::traceStart(const QString &step) const {
    if (startStepObserver_) startStepObserver_(step);
}

void DevicesPageState::start() {
    // Called one after another without waiting: discovery and the receiver start side by side.
    launch(startHistory());
    launch(loadLocalIpAddresses());
    launch(loadReceiveDirectory());
    launch(refreshStorageUsage());
    launch(startDiscovery());
    launch(startReceiver());
    // Offer polling starts right away; a tick does nothing until a device has been found.
    startOfferPolling();
}

void DevicesPageState::dispose() {
    if (disposed_) return;
    // Timers are stopped and subscriptions cut before the services stop, so snapshots emitted
    // while stopping never reach the page; the stops are launched without waiting and finish after
    // dispose returns.
    disposed_ = true;
    // A timer exists only once its start step has run, so each is checked first.
    if (discoveryHintTimer_) discoveryHintTimer_->stop();
    if (offerPollTimer_) offerPollTimer_->stop();
    disconnect(deviceSubscription_);
    disconnect(taskSubscription_);
    disconnect(historySubscription_);
    launch(discoveryService_->stop());
    launch(transferService_->stop());
    launch(historyService_->stop());
}

// --- start operations ---

QCoro::Task<void> DevicesPageState::startHistory() {
    traceStart(QStringLiteral("startHistory"));
    QCoro::Task<void> starting = historyService_->start();
    co_await std::move(starting);
}

QCoro::Task<void> DevicesPageState::loadLocalIpAddresses() {
    traceStart(QStringLiteral("loadLocalIpAddresses"));
    QStringList collected;
    try {
        // Hidden addresses are dropped before choosing; an exception while reading interfaces
        // leaves the shown addresses unchanged.
        for (const NetworkInterfaceAddresses &networkInterface : platform_->ipv4Interfaces()) {
            for (const QString &address : networkInterface.ipv4Addresses)
                if (!isHiddenLocalAddress(address)) collected.append(address);
        }
    } catch (const std::exception &) {
        co_return; // the banner keeps reading "读取中"
    }
    // Only the single best address is shown: 192.168 first, then 172.16 to 172.31, then 10, then
    // any other.
    const std::optional<QString> best = bestLocalAddress(collected);
    if (!shown()) co_return;
    localAddresses_ = best ? QStringList{*best} : QStringList{};
    Q_EMIT localAddressesChanged();
}

QCoro::Task<void> DevicesPageState::loadReceiveDirectory() {
    traceStart(QStringLiteral("loadReceiveDirectory"));
    // The page may be destroyed during the await; the QPointer check ends the coroutine before any
    // member is touched.
    QPointer<DevicesPageState> self(this);
    QCoro::Task<std::optional<QString>> reading = receiveDirectoryService_.customDirectoryPath();
    const std::optional<QString> custom = co_await std::move(reading);
    if (!self || !shown()) co_return;
    // Nothing means no custom folder is stored.
    setCustomReceiveDirectory(custom);
}

QCoro::Task<void> DevicesPageState::refreshStorageUsage() {
    traceStart(QStringLiteral("refreshStorageUsage"));
    QPointer<DevicesPageState> self(this);
    QCoro::Task<StorageUsage> measuring = storageService_.usage();
    const StorageUsage usage = co_await std::move(measuring);
    if (!self || !shown()) co_return;
    setStorageUsage(usage);
}

QCoro::Task<void> DevicesPageState::startDiscovery() {
    traceStart(QStringLiteral("startDiscovery"));
    QPointer<DevicesPageState> self(this);
    // socketFailureOf turns a socket error into text, so it ends up in the status message instead
    // of the log.
    QCoro::Task<std::optional<QString>> starting = socketFailureOf(discoveryService_->start());
    const std::optional<QString> failure = co_await std::move(starting);
    if (!self || !shown()) co_return;
    if (failure) {
        setStatusMessage(QStringLiteral("无法启动 UDP 发现：") + *failure);
        co_return;
    }
    setStatusMessage(QStringLiteral("正在搜索附近设备"));
    // The hint timer starts only after discovery started; it is single-shot, so the hint is
    // checked once.
    discoveryHintTimer_ = new QTimer(this);
    discoveryHintTimer_->setSingleShot(true);
    connect(discoveryHintTimer_, &QTimer::timeout, this, &DevicesPageState::onDiscoveryHint);
    discoveryHintTimer_->start(discoveryHintDelay_);
}

void DevicesPageState::onDiscoveryHint() {
    // A device found before the delay leaves the status as it is.
    if (!shown() || !nearbyDevices_.isEmpty()) return;
    setStatusMessage(QStringLiteral("暂未发现附近设备，可手动输入对方 IP 连接"));
}

QCoro::Task<void> DevicesPageState::startReceiver() {
    traceStart(QStringLiteral("startReceiver"));
    QPointer<DevicesPageState> self(this);
    QCoro::Task<std::optional<QString>> starting = socketFailureOf(transferService_->start());
    const std::optional<QString> failure = co_await std::move(starting);
    // A successful start leaves the status alone, so the discovery message stays on screen.
    if (!self || !shown() || !failure) co_return;
    setStatusMessage(QStringLiteral("无法启动文件接收服务：") + *failure);
}

void DevicesPageState::startOfferPolling() {
    traceStart(QStringLiteral("startOfferPolling"));
    offerPollTimer_ = new QTimer(this);
    // Each tick launches a poll; pollOffers returns at once while an earlier poll is still
    // running.
    connect(offerPollTimer_, &QTimer::timeout, this, [this] { launch(pollOffers()); });
    offerPollTimer_->start(offerPollInterval_);
}

QCoro::Task<void> DevicesPageState::pollOffers() {
    // isPollingOffers_ keeps polls from overlapping, and with no nearby devices nothing is asked.
    if (isPollingOffers_ || nearbyDevices_.isEmpty()) co_return;
    isPollingOffers_ = true;
    QPointer<DevicesPageState> self(this);
    std::optional<QList<PullOffer>> offers;
    try {
        QCoro::Task<QList<PullOffer>> listing = transferService_->listPullOffers(nearbyDevices_);
        offers = co_await std::move(listing);
    } catch (const std::exception &error) {
        if (self) diagnosticLogService_->warning(QStringLiteral("Offer poll failed"), {{QStringLiteral("error"), describeError(error)}});
    }
    if (!self) co_return;
    // The flag is cleared after both success and failure, so the next tick can poll again.
    isPollingOffers_ = false;
    // A failed poll keeps the offers on screen until the next tick.
    if (!offers || !shown()) co_return;
    // Counts are keyed by the offering device's id and go to the devices model.
    const QHash<QString, int> counts = offerCountsByPeer(*offers);
    setIncomingOffers(*offers);
    setOfferCounts(counts);
    // An empty result still replaces the list but leaves the status as it was.
    if (!offers->isEmpty())
        setStatusMessage(QStringLiteral("发现 %1 个待接收文件，等待确认").arg(offers->size()));
}

// --- stream handlers ---

void DevicesPageState::handleDevices(const QList<NearbyDevice> &devices) {
    // While shown() is false, snapshots are dropped, not stored.
    if (!shown()) return;
    nearbyDevices_ = devices;
    devicesModel_.setDevices(devices);
    Q_EMIT devicesChanged();
    diagnosticLogService_->info(QStringLiteral("Device list updated"), {{QStringLiteral("count"), int(devices.size())}});
}

void DevicesPageState::handleTasks(const QList<TransferTask> &tasks) {
    if (!shown()) return;
    transfers_ = tasks;
    transfersModel_.setTasks(tasks);
    Q_EMIT transfersChanged();
    // Only the first receiving task that is connecting or transferring drives the status; progress
    // 0.426 shows as 43%.
    const auto receiving = std::find_if(tasks.cbegin(), tasks.cend(), [](const TransferTask &task) {
        return task.direction == TransferDirection::receiving &&
               (task.status == TransferStatus::connecting || task.status == TransferStatus::transferring);
    });
    if (receiving == tasks.cend()) return;
    setStatusMessage(QStringLiteral("正在接收 ") + receiving->fileName + QStringLiteral("：") +
                     QString::number(std::lround(receiving->progress() * 100)) + QLatin1Char('%'));
}

void DevicesPageState::handleHistory(const QList<ReceivedFile> &files) {
    if (!shown()) return;
    receivedFiles_ = files;
    receivedFilesModel_.setFiles(files);
    Q_EMIT receivedFilesChanged();
}

// --- state ---

QString DevicesPageState::statusMessage() const { return statusMessage_.value_or(QStringLiteral("准备启动发现服务")); }

// Each call emits the change signal, even when the text is unchanged.
void DevicesPageState::setStatusMessage(const QString &text) {
    statusMessage_ = text;
    Q_EMIT statusMessageChanged();
}

void DevicesPageState::setIncomingOffers(const QList<PullOffer> &offers) {
    incomingOffers_ = offers;
    offersModel_.setOffers(offers);
    Q_EMIT offersChanged();
}

// No change signal is emitted here; the devices model receives the counts directly.
void DevicesPageState::setOfferCounts(const QHash<QString, int> &counts) {
    offerCounts_ = counts;
    devicesModel_.setOfferCounts(counts);
}

void DevicesPageState::setStorageUsage(const std::optional<StorageUsage> &usage) {
    storageUsage_ = usage;
    Q_EMIT storageUsageChanged();
}

void DevicesPageState::setCustomReceiveDirectory(const std::optional<QString> &path) {
    customReceiveDirectory_ = path;
    Q_EMIT customReceiveDirectoryChanged();
}

// Empty map until a usage has been measured.
QVariantMap DevicesPageState::storageUsageMap() const {
    if (!storageUsage_) return {};
    return {{QStringLiteral("directoryPath"), storageUsage_->directoryPath},
            {QStringLiteral("fileBytes"), storageUsage_->fileBytes},
            {QStringLiteral("temporaryBytes"), storageUsage_->temporaryBytes},
            {QStringLiteral("fileCount"), storageUsage_->fileCount},
            {QStringLiteral("temporaryFileCount"), storageUsage_->temporaryFileCount}};
}

QString DevicesPageState::deviceName() const { return discoveryService_->deviceName(); }
QString DevicesPageState::deviceId() const { return discoveryService_->deviceId(); }

// Uses the injected clock, so the text depends only on that clock and lastSeen.
QString DevicesPageState::lastSeenTextFor(const QDateTime &lastSeen) const { return lastSeenText(lastSeen, clock_()); }

// An exception while reading interfaces gives an empty list.
QStringList DevicesPageState::localIpv4AddressesForSettings() const {
    try {
        return localIpv4Addresses(*platform_);
    } catch (const std::exception &) {
        return {};
    }
}

// --- send and offer actions ---

QList<FileFilter> DevicesPageState::sendFileFilters() {
    // Each filter pairs a label with its semicolon-separated patterns.
    return {{QStringLiteral("Videos (*.avi,*.flv,*.mkv,*.mov,*.mp4,*.mpeg,*.webm,*.wmv)"),
             QStringLiteral("*.avi;*.flv;*.mkv;*.mov;*.mp4;*.mpeg;*.webm;*.wmv")},
            {QStringLiteral("Images (*.bmp,*.gif,*.jpeg,*.jpg,*.png)"), QStringLiteral("*.bmp;*.gif;*.jpeg;*.jpg;*.png")}};
}

QCoro::Task<void> DevicesPageState::pickAndSend(NearbyDevice device) {
    QPointer<DevicesPageState> self(this);
    // The status is set before the picker opens, so it shows while the dialog is up.
    setStatusMessage(QStringLiteral("正在打开文件选择器"));
    std::optional<QString> failure;
    try {
        QCoro::Task<QStringList> picking = interaction_->pickFiles(sendFileFilters());
        QStringList paths = co_await std::move(picking);
        if (!self || !shown()) co_return;
        // Empty paths from the picker are dropped; if none remain, the pick counts as cancelled.
        paths.removeAll(QString());
        if (paths.isEmpty()) {
            setStatusMessage(QStringLiteral("已取消选择文件"));
            co_return;
        }
        // Paths that no longer exist or are not regular files add nothing to the total.
        const qint64 total = totalFileBytes(paths);
        // Batches of largeBatchThreshold files or more need a confirmation before anything is
        // queued.
        if (paths.size() >= largeBatchThreshold) {
            QCoro::Task<bool> asking = confirmLargeBatch(int(paths.size()), total);
            const bool proceed = co_await std::move(asking);
            if (!self || !shown()) co_return;
            if (!proceed) {
                setStatusMessage(QStringLiteral("已取消批量发送"));
                co_return;
            }
        }
        QCoro::Task<void> sending = transferService_->sendFiles(paths, device);
        co_await std::move(sending);
        if (!self || !shown()) co_return;
        // Example: three files totalling 1536 bytes report 3 files and 1.5 KB.
        setStatusMessage(QStringLiteral("已加入 %1 个文件到传输队列，共 ").arg(paths.size()) + formatBytes(total));
    } catch (const std::exception &error) {
        failure = describeError(error);
    }
    // A failure from any step, the picker included, becomes one status line, and only if the page
    // is still shown.
    if (failure && self && shown()) setStatusMessage(QStringLiteral("文件选择失败：") + *failure);
}

QCoro::Task<bool> DevicesPageState::confirmLargeBatch(int count, qint64 totalBytes) {
    // A page that is no longer shown answers no without asking.
    if (!shown()) co_return false;
    const QString content = QStringLiteral("已选择 %1 个图片或视频，共 ").arg(count) + formatBytes(totalBytes) +
                            QStringLiteral("。Vexlor 会逐个排队传输，过程中请尽量保持两个设备在前台并连接同一网络。");
    QCoro::Task<bool> asking =
        interaction_->confirm(QStringLiteral("发送大量文件？"), content, QStringLiteral("取消"), QStringLiteral("继续发送"));
    co_return co_await std::move(asking);
}

qint64 DevicesPageState::totalFileBytes(const QStringList &paths) {
    qint64 total = 0;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (info.isFile()) total += info.size();
    }
    return total;
}

QCoro::Task<void> DevicesPageState::retryFailedTransfers() {
    QPointer<DevicesPageState> self(this);
    // Works on a copy, since snapshots may replace transfers_ while resumes are awaited.
    const QList<TransferTask> tasks = transfers_;
    int count = 0;
    for (const TransferTask &task : tasks) {
        // Only failed or canceled sends are resumed, one after another; receives are not retried
        // here.
        if (task.direction != TransferDirection::sending) continue;
        if (task.status != TransferStatus::failed && task.status != TransferStatus::canceled) continue;
        ++count;
        QCoro::Task<void> resuming = transferService_->resume(task.id);
        co_await std::move(resuming);
        // Leaving midway skips the remaining tasks and the summary status.
        if (!self || !shown()) co_return;
    }
    setStatusMessage(count > 0 ? QStringLiteral("已重试 %1 个失败任务").arg(count)
                               : QStringLiteral("没有可重试的失败发送任务"));
}

QCoro::Task<void> DevicesPageState::acceptPullOffer(PullOffer offer) {
    QPointer<DevicesPageState> self(this);
    setStatusMessage(QStringLiteral("正在接收 ") + offer.name);
    std::optional<QString> failure;
    try {
        QCoro::Task<void> accepting = transferService_->acceptPullOffer(offer);
        co_await std::move(accepting);
    } catch (const std::exception &error) {
        failure = describeError(error);
    }
    // A failure leaves the offer listed; success removes it by id at once, without waiting for the
    // next poll.
    if (!self || !shown()) co_return;
    if (failure) {
        setStatusMessage(QStringLiteral("接收失败：") + *failure);
        co_return;
    }
    QList<PullOffer> remaining = incomingOffers_;
    remaining.removeIf([&offer](const PullOffer &held) { return held.id == offer.id; });
    setIncomingOffers(remaining);
    // Counts are recomputed from the trimmed list so they match it.
    setOfferCounts(offerCountsByPeer(remaining));
}

QCoro::Task<void> DevicesPageState::rejectPullOffer(PullOffer offer) {
    QPointer<DevicesPageState> self(this);
    // There is no try here: a failed rejection goes to launch, is logged, and leaves the offer
    // listed.
    QCoro::Task<void> rejecting = transferService_->rejectPullOffer(offer);
    co_await std::move(rejecting);
    if (!self || !shown()) co_return;
    QList<PullOffer> remaining = incomingOffers_;
    remaining.removeIf([&offer](const PullOffer &held) { return held.id == offer.id; });
    setIncomingOffers(remaining);
    setOfferCounts(offerCountsByPeer(remaining));
    setStatusMessage(QStringLiteral("已拒绝 ") + offer.name);
}

QCoro::Task<void> DevicesPageState::acceptOffersFromDevice(NearbyDevice device) {
    QPointer<DevicesPageState> self(this);
    setStatusMessage(QStringLiteral("正在从 ") + device.name + QStringLiteral(" 查询待接收文件"));
    QList<PullOffer> offers;
    std::optional<QString> failure;
    try {
        // Lists this one device's offers afresh and accepts them in order; the first failure stops
        // the rest.
        QCoro::Task<QList<PullOffer>> listing = transferService_->listPullOffers({device});
        offers = co_await std::move(listing);
        if (!self || !shown()) co_return;
        for (const PullOffer &offer : std::as_const(offers)) {
            QCoro::Task<void> accepting = transferService_->acceptPullOffer(offer);
            co_await std::move(accepting);
            if (!self || !shown()) co_return;
        }
    } catch (const std::exception &error) {
        failure = describeError(error);
    }
    if (!self || !shown()) co_return;
    if (failure) {
        setStatusMessage(QStringLiteral("接收失败：") + *failure);
        co_return;
    }
    QHash<QString, int> counts = offerCounts_;
    counts.remove(device.deviceId);
    // The device's entry is removed outright, and any count below one is dropped as well.
    counts.removeIf([](const QHash<QString, int>::iterator it) { return it.value() < 1; });
    QList<PullOffer> remaining = incomingOffers_;
    remaining.removeIf([&device](const PullOffer &held) { return held.device.deviceId == device.deviceId; });
    setOfferCounts(counts);
    setIncomingOffers(remaining);
    // With no offers, the status names the host and port that were asked.
    setStatusMessage(offers.isEmpty()
                         ? QStringLiteral("未在 %1:%2 找到待接收文件").arg(device.host).arg(device.port)
                         : QStringLiteral("已确认接收 %1 个文件，正在下载").arg(offers.size()));
}

// --- settings, history and diagnostics actions ---

void DevicesPageState::openSettings() { interaction_->openSettingsSheet(); }

QCoro::Task<void> DevicesPageState::openHistory() {
    QPointer<DevicesPageState> self(this);
    // Storage usage is refreshed before the sheet opens.
    QCoro::Task<void> refreshing = refreshStorageUsage();
    co_await std::move(refreshing);
    if (!self || !shown()) co_return;
    interaction_->openHistorySheet();
}

QCoro::Task<std::optional<StorageUsage>> DevicesPageState::deleteReceivedFile(ReceivedFile file) {
    QPointer<DevicesPageState> self(this);
    // Returns the refreshed usage, or nothing if the page went away during any step.
    QCoro::Task<bool> deleting = storageService_.deleteFile(file.path);
    const bool deleted = co_await std::move(deleting);
    if (!self) co_return std::nullopt;
    // The entry goes whether or not the file was still there.
    QCoro::Task<void> removing = historyService_->removeByPath(file.path);
    co_await std::move(removing);
    if (!self) co_return std::nullopt;
    QCoro::Task<void> refreshing = refreshStorageUsage();
    co_await std::move(refreshing);
    if (!self) co_return std::nullopt;
    if (shown()) setStatusMessage(deleted ? QStringLiteral("已删除 ") + file.fileName : QStringLiteral("文件已不存在"));
    co_return copyOf(storageUsage_);
}

QCoro::Task<std::optional<StorageUsage>> DevicesPageState::clearTemporaryFiles() {
    QPointer<DevicesPageState> self(this);
    QCoro::Task<int> clearing = storageService_.clearTemporaryFiles();
    // The number of files cleared appears only in the status; the returned value is the refreshed
    // usage.
    const int count = co_await std::move(clearing);
    if (!self) co_return std::nullopt;
    QCoro::Task<void> refreshing = refreshStorageUsage();
    co_await std::move(refreshing);
    if (!self) co_return std::nullopt;
    if (shown()) setStatusMessage(QStringLiteral("已清理 %1 个临时文件").arg(count));
    co_return copyOf(storageUsage_);
}

QCoro::Task<void> DevicesPageState::clearHistory() {
    QPointer<DevicesPageState> self(this);
    QCoro::Task<void> clearing = historyService_->clear();
    co_await std::move(clearing);
    if (!self) co_return;
    QCoro::Task<void> refreshing = refreshStorageUsage();
    co_await std::move(refreshing);
    if (!self || !shown()) co_return;
    // The sheet closes only after history is cleared and usage refreshed, and only while the page
    // is shown.
    interaction_->closeHistorySheet();
}

QCoro::Task<void> DevicesPageState::openTroubleshooting() {
    QCoro::Task<void> showing = interaction_->showTroubleshooting();
    co_await std::move(showing);
}

QCoro::Task<void> DevicesPageState::exportDiagnostics() {
    QPointer<DevicesPageState> self(this);
    std::optional<QString> failure;
    // Only VexlorError becomes a status message; other exceptions go to launch and are logged.
    try {
        QCoro::Task<QString> exporting = diagnosticLogService_->exportLog();
        const QString path = co_await std::move(exporting);
        if (!self) co_return;
        QCoro::Task<void> sharing = fileShareService_.share(path);
        co_await std::move(sharing);
    } catch (const VexlorError &error) {
        failure = error.description();
    }
    if (!self || !shown()) co_return;
    setStatusMessage(failure ? QStringLiteral("导出诊断日志失败：") + *failure : QStringLiteral("已导出诊断日志"));
}

QCoro::Task<void> DevicesPageState::chooseReceiveDirectory() {
    QPointer<DevicesPageState> self(this);
    QCoro::Task<std::optional<QString>> choosing = interaction_->chooseFolder(QStringLiteral("选择 Vexlor 接收目录"));
    const std::optional<QString> path = co_await std::move(choosing);
    // A cancelled or blank choice changes nothing.
    if (!self || !path || path->trimmed().isEmpty()) co_return;
    // The path is stored as chosen, untrimmed; the folder is then reloaded and usage remeasured
    // before the status confirms.
    QCoro::Task<void> storing = receiveDirectoryService_.setCustomDirectoryPath(*path);
    co_await std::move(storing);
    if (!self) co_return;
    QCoro::Task<void> loading = loadReceiveDirectory();
    co_await std::move(loading);
    if (!self) co_return;
    QCoro::Task<void> refreshing = refreshStorageUsage();
    co_await std::move(refreshing);
    if (!self || !shown()) co_return;
    setStatusMessage(QStringLiteral("接收目录已改为 ") + *path);
}

QCoro::Task<void> DevicesPageState::resetReceiveDirectory() {
    QPointer<DevicesPageState> self(this);
    // Clearing the custom path returns to the default folder; reload and remeasure follow as when
    // choosing.
    QCoro::Task<void> clearing = receiveDirectoryService_.clearCustomDirectoryPath();
    co_await std::move(clearing);
    if (!self) co_return;
    QCoro::Task<void> loading = loadReceiveDirectory();
    co_await std::move(loading);
    if (!self) co_return;
    QCoro::Task<void> refreshing = refreshStorageUsage();
    co_await std::move(refreshing);
    if (!self || !shown()) co_return;
    setStatusMessage(QStringLiteral("已恢复默认接收目录"));
}

QCoro::Task<void> DevicesPageState::openReceiveDirectory() {
    QPointer<DevicesPageState> self(this);
    // Uses the cached usage when present; otherwise it measures once to learn the folder path.
    std::optional<StorageUsage> usage = storageUsage_;
    if (!usage) {
        QCoro::Task<StorageUsage> measuring = storageService_.usage();
        usage = co_await std::move(measuring);
        if (!self) co_return;
    }
    QCoro::Task<void> revealing = fileOpenerService_.reveal(usage->directoryPath);
    co_await std::move(revealing);
}

QCoro::Task<void> DevicesPageState::showProbeDialog() {
    QPointer<DevicesPageState> self(this);
    QCoro::Task<std::optional<QString>> asking = interaction_->askProbeAddress();
    const std::optional<QString> text = co_await std::move(asking);
    if (!self || !text) co_return;
    // Surrounding spaces are trimmed; an empty address or a cancelled dialog does nothing.
    const QString address = text->trimmed();
    if (address.isEmpty()) co_return;
    std::optional<QString> status;
    // Format errors show their own message and socket errors get a prefix; other exceptions go to
    // launch and are logged.
    try {
        QCoro::Task<void> probing = discoveryService_->probeHost(address);
        co_await std::move(probing);
        status = QStringLiteral("已添加 ") + address + QStringLiteral("，并发送探测包");
    } catch (const FormatError &error) {
        status = error.message();
    } catch (const SocketError &error) {
        status = QStringLiteral("探测失败：") + error.message();
    }
    if (!self || !shown()) co_return;
    // status always holds a value here, since any exception not caught above leaves the coroutine
    // before this line.
    setStatusMessage(*status);
}

QCoro::Task<void> DevicesPageState::shareFile(QString path) {
    QPointer<DevicesPageState> self(this);
    std::optional<QString> failure;
    try {
        QCoro::Task<void> sharing = fileShareService_.share(path);
        co_await std::move(sharing);
    } catch (const VexlorError &error) {
        failure = error.description();
    }
    // Success leaves the status alone; only a failure is shown.
    if (!self || !shown() || !failure) co_return;
    setStatusMessage(QStringLiteral("导出失败：") + *failure);
}

QCoro::Task<void> DevicesPageState::revealFile(QString path) {
    QCoro::Task<void> revealing = fileOpenerService_.reveal(std::move(path));
    co_await std::move(revealing);
}

// --- controls ---

void DevicesPageState::requestOpenHistory() { launch(openHistory()); }
void DevicesPageState::requestPickAndSend(int row) {
    // Out-of-range rows are ignored; the row is checked against nearbyDevices_ but read from the
    // model, which handleDevices fills from the same list.
    if (row >= 0 && row < int(nearbyDevices_.size())) launch(pickAndSend(devicesModel_.devices().at(row)));
}
void DevicesPageState::requestAcceptOffersFromDevice(int row) {
    if (row >= 0 && row < int(nearbyDevices_.size())) launch(acceptOffersFromDevice(devicesModel_.devices().at(row)));
}
void DevicesPageState::requestAcceptPullOffer(int row) {
    // Offer rows are checked against the offers model itself.
    if (row >= 0 && row < offersModel_.count()) launch(acceptPullOffer(offersModel_.offers().at(row)));
}
void DevicesPageState::requestRejectPullOffer(int row) {
    if (row >= 0 && row < offersModel_.count()) launch(rejectPullOffer(offersModel_.offers().at(row)));
}
void DevicesPageState::requestRetryFailedTransfers() { launch(retryFailedTransfers()); }
void DevicesPageState::requestDeleteReceivedFile(int row) {
    if (row < 0 || row >= receivedFilesModel_.count()) return;
    // The wrapper only awaits the deletion and drops its usage result, giving the task type launch
    // takes.
    launch([](QCoro::Task<std::optional<StorageUsage>> deleting) -> QCoro::Task<void> {
        co_await std::move(deleting);
    }(deleteReceivedFile(receivedFilesModel_.files().at(row))));
}
void DevicesPageState::requestClearTemporaryFiles() {
    launch([](QCoro::Task<std::optional<StorageUsage>> clearing) -> QCoro::Task<void> {
        co_await std::move(clearing);
    }(clearTemporaryFiles()));
}
void DevicesPageState::requestClearHistory() { launch(clearHistory()); }
void DevicesPageState::requestExportDiagnostics() {
    // From the settings sheet: the sheet goes first, so the share window is not hidden behind it.
    interaction_->closeSettingsSheet();
    launch(exportDiagnostics());
}
void DevicesPageState::requestOpenTroubleshooting() {
    // As with exporting, the settings sheet closes first.
    interaction_->closeSettingsSheet();
    launch(openTroubleshooting());
}
void DevicesPageState::requestChooseReceiveDirectory() { launch(chooseReceiveDirectory()); }
void DevicesPageState::requestResetReceiveDirectory() { launch(resetReceiveDirectory()); }
void DevicesPageState::requestOpenReceiveDirectory() { launch(openReceiveDirectory()); }
void DevicesPageState::requestShowProbeDialog() { launch(showProbeDialog()); }
void DevicesPageState::requestShareFile(const QString &path) { launch(shareFile(path)); }
void DevicesPageState::requestRevealFile(const QString &path) { launch(revealFile(path)); }
// Pause and cancel act at once; resume is a coroutine and goes through launch.
void DevicesPageState::pauseTransfer(const QString &taskId) { transferService_->pause(taskId); }
void DevicesPageState::resumeTransfer(const QString &taskId) { launch(transferService_->resume(taskId)); }
void DevicesPageState::cancelTransfer(const QString &taskId) { transferService_->cancel(taskId); }

// --- pure rules ---

QString DevicesPageState::formatBytes(qint64 bytes) {
    if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
    // One decimal, a value exactly halfway rounding up (1.25 KB shows as 1.3 KB).
    const auto oneDecimal = [](double value, const char *unit) {
        // The unit is chosen before rounding: 1023.97 KB becomes 10240 tenths and prints as 1024.0
        // KB.
        const qint64 tenths = qint64(std::floor(value * 10 + 0.5));
        return QStringLiteral("%1.%2 ").arg(tenths / 10).arg(tenths % 10) + QLatin1String(unit);
    };
    // Units are powers of 1024: 1048576 bytes gives 1.0 MB.
    const double k = double(bytes) / 1024;
    if (k < 1024) return oneDecimal(k, "KB");
    const double m = k / 1024;
    if (m < 1024) return oneDecimal(m, "MB");
    return oneDecimal(m / 1024, "GB");
}

QString DevicesPageState::lastSeenText(const QDateTime &lastSeen, const QDateTime &now) {
    // Whole seconds are truncated: 1999 ms is 1 second and reads as just now, as does a lastSeen
    // in the future; from 60 s the minutes are truncated, so 119 s reads as 1 minute.
    const qint64 elapsedMs = lastSeen.msecsTo(now);
    const qint64 seconds = elapsedMs / 1000;
    if (seconds <= 1) return QStringLiteral("刚刚在线");
    if (seconds < 60) return QString::number(seconds) + QStringLiteral(" 秒前在线");
    return QString::number(elapsedMs / 60000) + QStringLiteral(" 分钟前在线");
}

bool DevicesPageState::isErrorStatus(const QString &text) {
    // True when the text contains any of the five marker words.
    for (const QString &word : {QStringLiteral("失败"), QStringLiteral("无法"), QStringLiteral("超时"),
                                QStringLiteral("权限"), QStringLiteral("拒绝")}) {
        if (text.contains(word)) return true;
    }
    return false;
}

QString DevicesPageState::platformLabel(DevicePlatform platform) {
    // unknown, and any value outside the listed cases, falls through to the generic label.
    switch (platform) {
    case DevicePlatform::android: return QStringLiteral("Android");
    case DevicePlatform::ios: return QStringLiteral("iPhone");
    case DevicePlatform::macos: return QStringLiteral("Mac");
    case DevicePlatform::windows: return QStringLiteral("Windows");
    case DevicePlatform::linux: return QStringLiteral("Linux");
    case DevicePlatform::unknown: break;
    }
    return QStringLiteral("未知设备");
}

int DevicesPageState::addressPriority(const QString &address) {
    const QStringList parts = address.split(QLatin1Char('.'));
    if (parts.size() != 4) return 99;
    int numbers[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        numbers[i] = parts[i].toInt(&ok);
        if (!ok) return 99;
    }
    if (numbers[0] == 192 && numbers[1] == 168) return 0;
    if (numbers[0] == 172 && numbers[1] >= 16 && numbers[1] <= 31) return 1;
    if (numbers[0] == 10) return 2;
    return 50;
}

bool DevicesPageState::isHiddenLocalAddress(const QString &address) {
    // Matches by prefix: 169.254, 198.18 and 198.19, plus the exact address 0.0.0.0.
    return address.startsWith(QStringLiteral("169.254.")) || address.startsWith(QStringLiteral("198.18.")) ||
           address.startsWith(QStringLiteral("198.19.")) || address == QStringLiteral("0.0.0.0");
}

std::optional<QString> DevicesPageState::bestLocalAddress(const QStringList &addresses) {
    if (addresses.isEmpty()) return std::nullopt;
    QStringList ordered = addresses;
    // stable_sort keeps the interface order among equal ranks, so of two 192.168 addresses the
    // first listed wins.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const QString &a, const QString &b) { return addressPriority(a) < addressPriority(b); });
    return ordered.first();
}

QHash<QString, int> DevicesPageState::offerCountsByPeer(const QList<PullOffer> &offers) {
    QHash<QString, int> counts;
    // Each offer adds one under its device id; devices without offers get no entry.
    for (const PullOffer &offer : offers) ++counts[offer.device.deviceId];
    return counts;
}

} // namespace vexlor
