/*
 * Runs the discovery, transfer and history services for one command-line invocation and turns
 * their snapshots into event lines. The constructor wires the services and subscribes to their
 * snapshot signals. Commands then call the start methods they need, wait on conditions with
 * waitFor, polled every 20 ms, and hand long work to launch, whose wrapper own counts it in
 * background_. handleDevices and handleTasks keep the latest lists and, when reporting is on,
 * print found and lost devices, task status changes and throttled progress. stop tears the
 * services down in a fixed order, and interrupt cancels running sends and makes every later wait
 * return false.
 */
#include "cli/cli_session.h"

#include "cli/cli_platform.h"
#include "models/errors.h"
#include "services/discovery/udp_discovery_service.h"
#include "services/history/received_history_service.h"
#include "services/transfer/http_transfer_service.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QTimer>
#include <qcoro/qcorotimer.h>

namespace vexlor::cli {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds pollInterval{20};

std::shared_ptr<const Platform> platformFor(const CliOptions &options) {
    // Without --state-dir the system platform is used as is; otherwise the folder is made absolute
    // at this point, so a later change of working directory does not move it.
    if (!options.stateDir) return systemPlatform();
    return std::make_shared<const StateDirPlatform>(systemPlatform(), QDir(*options.stateDir).absolutePath());
}

// Queued, connecting and transferring count as running; cancelRunningSends uses this to pick the
// sends it cancels.
bool isActive(TransferStatus status) {
    return status == TransferStatus::queued || status == TransferStatus::connecting || status == TransferStatus::transferring;
}

QString statusWord(const TransferTask &task) {
    // A send still queued is reported with the word offered; every other state uses its status
    // name.
    if (task.status == TransferStatus::queued && task.direction == TransferDirection::sending) return QStringLiteral("offered");
    return transferStatusName(task.status);
}

} // namespace

Session::Session(const CliOptions &options, Output &output, QObject *parent)
    : QObject(parent), options_(options), output_(output), platform_(platformFor(options)) {
    UdpDiscoveryOptions discoveryOptions;
    discoveryOptions.discoveryPort = options.discoveryPort;
    // Listening and announcing both use the --discovery-port value.
    discoveryOptions.announcePort = options.discoveryPort;
    discoveryOptions.transferPort = options.transferPort;
    discoveryOptions.platform = platform_;
    HttpTransferServiceOptions transferOptions;
    transferOptions.port = options.transferPort;
    transferOptions.platform = platform_;
    // Without --receive-dir the transfer service keeps whatever receive folder it uses by default.
    if (options.receiveDir) transferOptions.receiveDirectory = QDir(*options.receiveDir).absolutePath();

    // History is created first because the transfer service takes it as a constructor argument.
    history_ = new ReceivedHistoryService(platform_, nullptr, this);
    discovery_ = new UdpDiscoveryService(discoveryOptions, this);
    transfer_ = new HttpTransferService(history_, transferOptions, this);
    // Subscribed before anything starts, so no snapshot is missed.
    connect(discovery_, &DiscoveryService::devicesChanged, this, &Session::handleDevices);
    connect(transfer_, &HttpTransferService::tasksChanged, this, &Session::handleTasks);
}

Session::~Session() = default;

QCoro::Task<void> Session::startHistory() {
    // Folders are created before history starts, so a missing --receive-dir or --state-dir is made
    // on the fly; a path that exists but is not a folder makes mkpath fail and the start throws.
    if (options_.receiveDir && !QFileInfo(*options_.receiveDir).isDir() && !QDir().mkpath(*options_.receiveDir))
        throw StartError(QStringLiteral("cannot create the receive folder %1").arg(*options_.receiveDir));
    if (options_.stateDir && !QFileInfo(*options_.stateDir).isDir() && !QDir().mkpath(*options_.stateDir))
        throw StartError(QStringLiteral("cannot create the state folder %1").arg(*options_.stateDir));
    try {
        QCoro::Task<void> starting = history_->start();
        co_await std::move(starting);
    } catch (const std::exception &error) {
        throw StartError(QStringLiteral("cannot read the received history: ") + describeError(error));
    }
    // The started flags are set only after a successful start, so stop skips services that never
    // came up.
    historyStarted_ = true;
}

QCoro::Task<void> Session::startDiscovery() {
    try {
        QCoro::Task<void> starting = discovery_->start();
        co_await std::move(starting);
    } catch (const std::exception &error) {
        // VexlorError carries its own message; any other exception falls back to what().
        const QString reason = dynamic_cast<const VexlorError *>(&error)
                                   ? static_cast<const VexlorError &>(error).message()
                                   : QString::fromUtf8(error.what());
        throw StartError(QStringLiteral("cannot use discovery port %1 (UDP): %2").arg(options_.discoveryPort).arg(reason));
    }
    discoveryStarted_ = true;
}

QCoro::Task<void> Session::startReceiver() {
    try {
        QCoro::Task<void> starting = transfer_->start();
        co_await std::move(starting);
    } catch (const SocketError &error) {
        throw StartError(QStringLiteral("cannot use transfer port %1 (TCP): %2").arg(options_.transferPort).arg(error.message()));
    }
    receiverStarted_ = true;
}

QCoro::Task<void> Session::stop() {
    QPointer<Session> self(this);
    if (discoveryStarted_) {
        QCoro::Task<void> stopping = discovery_->stop();
        co_await std::move(stopping);
        discoveryStarted_ = false;
    }
    // Running sends are cancelled after discovery stops and before the receiver stops.
    cancelRunningSends();
    if (receiverStarted_) {
        QCoro::Task<void> stopping = transfer_->stop();
        co_await std::move(stopping);
        receiverStarted_ = false;
    }
    // Downloads and sends end at their next chunk boundary: the partial file only ever holds whole chunks,
    // so waiting for them is a courtesy with a bound, not a condition for a clean stop.
    QCoro::Task<bool> draining = waitFor([this] { return background_ == 0; }, Clock::now() + 5s);
    // After an interrupt this returns at once, since waitFor reports false on interruption;
    // otherwise it waits at most 5 s, and if launched work is still counted afterwards, main
    // leaves the session undeleted.
    co_await std::move(draining);
    if (historyStarted_) {
        // History stops last, after the bounded drain, so work that ended within the bound did so
        // with history still running.
        QCoro::Task<void> stopping = history_->stop();
        co_await std::move(stopping);
        historyStarted_ = false;
    }
}

void Session::interrupt() {
    // A repeated call does nothing; main decides on a second signal whether to exit at once.
    if (interrupted_) return;
    interrupted_ = true;
    cancelRunningSends();
}

void Session::cancelRunningSends() {
    // Reads the last task snapshot; a send that is not in a snapshot yet is caught by handleTasks
    // when its snapshot arrives.
    for (const TransferTask &task : std::as_const(tasks_)) {
        if (task.direction == TransferDirection::sending && isActive(task.status)) transfer_->cancel(task.id);
    }
}

// The condition is checked first, so one that already holds returns true even after an interrupt.
// Otherwise it sleeps in steps of at most 20 ms; with 7 ms left to the deadline the next sleep is
// 7 ms, and the following pass returns false.
QCoro::Task<bool> Session::waitFor(std::function<bool()> condition, std::optional<Clock::time_point> deadline) {
    QPointer<Session> self(this);
    while (true) {
        if (condition()) co_return true;
        if (interrupted_) co_return false;
        std::chrono::milliseconds step = pollInterval;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left <= 0ms) co_return false;
            step = std::min(step, left);
        }
        // Polled: conditions read snapshots that change between turns of the loop, and a signal awaiter
        // cannot be re-armed safely while further queued emissions of the same signal are pending.
        QCoro::Task<> sleeping = QCoro::sleepFor(step);
        co_await std::move(sleeping);
        // The session may be deleted during the sleep; the loop then ends without touching
        // members.
        if (!self) co_return false;
    }
}

// Posts a queued call and waits until it has run; queued signals posted earlier to this thread are
// delivered first, so snapshots already emitted have reached the handlers. If the run is
// interrupted, it returns without waiting.
QCoro::Task<void> Session::settle() {
    // Held in a shared pointer so the flag outlives this frame if the posted call runs after the
    // coroutine is gone.
    auto reached = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(this, [reached] { *reached = true; }, Qt::QueuedConnection);
    QCoro::Task<bool> waiting = waitFor([reached] { return *reached; }, std::nullopt);
    co_await std::move(waiting);
}

// Counts the task while it runs; a std::exception is printed on stderr rather than propagated, so
// the count comes back down in that case too.
QCoro::Task<void> Session::own(QCoro::Task<void> task) {
    ++background_;
    try {
        co_await std::move(task);
    } catch (const std::exception &error) {
        output_.error(describeError(error));
    }
    --background_;
}

void Session::launch(QCoro::Task<void> task) { own(std::move(task)); }

// Linear search of the latest snapshot; returns a copy, or nothing when the id is absent.
std::optional<TransferTask> Session::task(const QString &id) const {
    for (const TransferTask &task : tasks_) {
        if (task.id == id) return task;
    }
    return std::nullopt;
}

void Session::handleDevices(const QList<NearbyDevice> &devices) {
    // Devices are matched by id between the previous and the new list: ids only in the new list
    // print device-found, ids only in the old one print device-lost.
    if (reportDevices_) {
        QHash<QString, const NearbyDevice *> before;
        // The pointers into devices_ stay valid because devices_ is not replaced until the end of
        // the method.
        for (const NearbyDevice &device : std::as_const(devices_)) before.insert(device.deviceId, &device);
        QSet<QString> now;
        for (const NearbyDevice &device : devices) {
            now.insert(device.deviceId);
            if (before.contains(device.deviceId)) continue;
            output_.event(QStringLiteral("device-found"), Output::deviceJson(device),
                          QStringLiteral("device found: %1 (%2) %3:%4 id %5")
                              .arg(device.name, devicePlatformName(device.platform), device.host)
                              .arg(device.port)
                              .arg(device.deviceId));
        }
        for (const NearbyDevice &device : std::as_const(devices_)) {
            if (now.contains(device.deviceId)) continue;
            output_.event(QStringLiteral("device-lost"), Output::deviceJson(device),
                          QStringLiteral("device lost: %1 %2").arg(device.name, device.host));
        }
    }
    // The list is replaced even while reporting is off, so turning reporting on later reports only
    // changes from then on.
    devices_ = devices;
}

void Session::handleTasks(const QList<TransferTask> &tasks) {
    // Counted for every snapshot, reported or not; comparing the count before and after a wait
    // tells whether a new snapshot arrived.
    ++taskSnapshots_;
    tasks_ = tasks;
    for (const TransferTask &task : tasks) {
        const auto found = lastTasks_.constFind(task.id);
        // before is the task as last seen in any earlier snapshot; lastTasks_ keeps entries even
        // after a task leaves the list.
        const std::optional<TransferTask> before = found == lastTasks_.cend() ? std::nullopt : std::optional(*found);
        // reportTask runs before lastTasks_ is updated, so it compares against the previous state.
        if (reportTasks_) reportTask(task, before);
        lastTasks_.insert(task.id, task);
    }
    // A send that began between the signal and the cancel would otherwise run on.
    if (interrupted_) cancelRunningSends();
}

void Session::reportTask(const TransferTask &task, const std::optional<TransferTask> &before) {
    // A task seen for the first time counts as a status change, so every reported task gets one
    // transfer line on first sight.
    const bool statusChanged = !before || before->status != task.status;
    if (statusChanged) {
        // Dropping the progress state restarts the rate clock, so a task that starts transferring
        // again measures its rate from that point.
        progress_.remove(task.id);
        const bool sending = task.direction == TransferDirection::sending;
        QString text = QStringLiteral("%1 %2 %3 %4: %5")
                           .arg(sending ? QStringLiteral("send") : QStringLiteral("receive"), task.fileName,
                                sending ? QStringLiteral("to") : QStringLiteral("from"), task.peerName, statusWord(task));
        if (task.status == TransferStatus::completed) {
            text += QStringLiteral(" (%1)").arg(Output::formatBytes(task.totalBytes));
            if (task.savedPath) text += QStringLiteral(" -> ") + *task.savedPath;
        } else if (task.errorMessage && (task.status == TransferStatus::failed || task.status == TransferStatus::canceled ||
                                         task.status == TransferStatus::queued)) {
            text += QStringLiteral(" — ") + *task.errorMessage;
        }
        output_.event(QStringLiteral("transfer"), Output::taskJson(task), text);
    }
    if (task.status != TransferStatus::transferring) return;
    ProgressState &state = progress_[task.id];
    // The first transferring snapshot only starts the clock and records the byte baseline; nothing
    // is printed until bytes move in a later snapshot.
    if (!state.clock.isValid()) {
        state.clock.start();
        state.startBytes = task.transferredBytes;
        state.lastBytes = task.transferredBytes;
        return;
    }
    // A snapshot whose byte count equals the last printed one never prints.
    if (task.transferredBytes == state.lastBytes) return;
    const qint64 elapsed = state.clock.elapsed();
    // A few lines per second per task; the last step of a transfer is reported by its completion.
    const qint64 interval = output_.json() ? 250 : 500;
    // Example in text mode: printed at 1200 ms, a snapshot at 1500 ms is skipped and one at 1700
    // ms prints; lastBytes moves only when a line is printed.
    if (state.lastPrintedMs >= 0 && elapsed - state.lastPrintedMs < interval) return;
    state.lastPrintedMs = elapsed;
    state.lastBytes = task.transferredBytes;
    // Average rate since the clock started: 50 MB moved in 10000 ms gives 5242880 bytes per
    // second.
    const double rate = elapsed > 0 ? double(task.transferredBytes - state.startBytes) * 1000.0 / double(elapsed) : 0.0;
    output_.progress(task, rate);
}

} // namespace vexlor::cli
