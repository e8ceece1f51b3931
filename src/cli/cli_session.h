#pragma once

#include "cli/cli_options.h"
#include "cli/cli_output.h"
#include "models/nearby_device.h"
#include "models/transfer_task.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace vexlor {
class HttpTransferService;
class Platform;
class ReceivedHistoryService;
class UdpDiscoveryService;
} // namespace vexlor

namespace vexlor::cli {

// A service that could not start; the message is the one line shown on stderr.
struct StartError : std::runtime_error {
    explicit StartError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// The services of one run, wired as the desktop controller wires them, with the latest snapshots and the
// event lines they produce. Commands wait on it with waitFor; background work is owned through launch.
class Session : public QObject {
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;

    Session(const CliOptions &options, Output &output, QObject *parent = nullptr);
    ~Session() override;

    // Each throws StartError; the ports are named in the message.
    QCoro::Task<void> startHistory();
    QCoro::Task<void> startDiscovery();
    QCoro::Task<void> startReceiver();
    // Stops in order: discovery, sends of this run, the receiver, background work (bounded), history.
    QCoro::Task<void> stop();

    // A termination signal arrived: running sends are cancelled and every wait returns.
    void interrupt();
    bool interrupted() const { return interrupted_; }

    // Waits until the condition holds (true), the deadline passes or the run is interrupted (false).
    QCoro::Task<bool> waitFor(std::function<bool()> condition, std::optional<Clock::time_point> deadline);
    // Lets snapshots published so far arrive.
    QCoro::Task<void> settle();
    // Runs a task in the background; the session outlives it (see stop).
    void launch(QCoro::Task<void> task);
    int backgroundTasks() const { return background_; }

    void setReportDevices(bool report) { reportDevices_ = report; }
    void setReportTasks(bool report) { reportTasks_ = report; }

    const QList<NearbyDevice> &devices() const { return devices_; }
    const QList<TransferTask> &tasks() const { return tasks_; }
    std::optional<TransferTask> task(const QString &id) const;
    quint64 taskSnapshots() const { return taskSnapshots_; }

    UdpDiscoveryService *discovery() const { return discovery_; }
    HttpTransferService *transfer() const { return transfer_; }
    Output &output() const { return output_; }
    const CliOptions &options() const { return options_; }

private:
    struct ProgressState {
        QElapsedTimer clock;      // since the task was first seen moving in this run
        qint64 startBytes = 0;
        qint64 lastPrintedMs = -1;
        qint64 lastBytes = -1;
    };

    void handleDevices(const QList<NearbyDevice> &devices);
    void handleTasks(const QList<TransferTask> &tasks);
    void reportTask(const TransferTask &task, const std::optional<TransferTask> &before);
    void cancelRunningSends();
    QCoro::Task<void> own(QCoro::Task<void> task);

    const CliOptions options_;
    Output &output_;
    std::shared_ptr<const Platform> platform_;
    ReceivedHistoryService *history_;
    UdpDiscoveryService *discovery_;
    HttpTransferService *transfer_;
    bool historyStarted_ = false;
    bool discoveryStarted_ = false;
    bool receiverStarted_ = false;
    bool interrupted_ = false;
    bool reportDevices_ = true;
    bool reportTasks_ = true;
    int background_ = 0;
    quint64 taskSnapshots_ = 0;
    QList<NearbyDevice> devices_;
    QList<TransferTask> tasks_;
    QHash<QString, TransferTask> lastTasks_;
    QHash<QString, ProgressState> progress_;
};

} // namespace vexlor::cli
