/*
 * Runs the command-line commands on a Session. runCommand starts history and discovery, starts the
 * receiver only for serve and send, dispatches through runStarted to the command's coroutine, and
 * then stops the session. Commands that name a device resolve it with resolveTarget: an IPv4
 * target is probed and awaited, and if it is not heard it falls back to a device added by hand,
 * while an id or name falls back to a remembered device. send and pull record the task ids that
 * exist before they start, so the tasks they create can be found afterwards and followed through
 * settle, task and waitFor until those tasks finish. Each command yields one of the exit constants
 * as its status.
 */
#include "cli/cli_commands.h"

#include "cli/cli_session.h"
#include "models/errors.h"
#include "services/discovery/udp_discovery_service.h"
#include "services/transfer/http_transfer_service.h"

#include <QHostAddress>
#include <QSet>
#include <QTcpSocket>
#include <QTimer>
#include <qcoro/qcoroabstractsocket.h>
#include <algorithm>

namespace vexlor::cli {

namespace {

using namespace std::chrono_literals;
using Clock = Session::Clock;

// Converts fractional seconds into a deadline on the session clock. For example, 0.5 gives now
// plus 500 ms.
Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The "manual-" prefix is the one resolveTarget gives to devices it builds from a bare address.
bool isManual(const NearbyDevice &device) { return device.deviceId.startsWith(QStringLiteral("manual-")); }

// Paused and canceled count as finished, so waits on such a task end. A failed task may still be
// resumed by runSend's retry loop.
bool isFinished(TransferStatus status) {
    return status == TransferStatus::completed || status == TransferStatus::failed || status == TransferStatus::canceled ||
           status == TransferStatus::paused;
}

// Four decimal parts only: QHostAddress would also take "10.1" or a bare number.
std::optional<QString> ipv4Text(const QString &text) {
    // The dot count rejects short forms before setAddress sees them. toString() then gives the
    // address in normalized dotted form.
    if (text.count(QLatin1Char('.')) != 3) return std::nullopt;
    QHostAddress address;
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv4Protocol) return std::nullopt;
    return address.toString();
}

// Returns the first device that matches, or nullptr. The pointer refers into the list that was
// passed in.
const NearbyDevice *findDevice(const QList<NearbyDevice> &devices, const std::function<bool(const NearbyDevice &)> &matches) {
    for (const NearbyDevice &device : devices) {
        if (matches(device)) return &device;
    }
    return nullptr;
}

// A device id, a device name or an IPv4 address. An address is probed at once and waited for; an address
// not heard by the deadline is used as a device added by hand (platform unknown), as the desktop does.
QCoro::Task<std::optional<NearbyDevice>> resolveTarget(Session *session, QString target, double waitSeconds) {
    const std::optional<QString> address = ipv4Text(target);
    std::function<bool(const NearbyDevice &)> announced;
    if (address) {
        const QString host = *address;
        // A failed probe is reported but does not end resolution; the wait for an announcement
        // below still runs.
        try {
            QCoro::Task<void> probing = session->discovery()->probeHost(host);
            co_await std::move(probing);
        } catch (const std::exception &error) {
            session->output().error(QStringLiteral("cannot probe %1: %2").arg(host, describeError(error)));
        }
        // An address target matches any announced device at that host. Manual entries are
        // excluded, so only a real announcement ends the wait early.
        announced = [host](const NearbyDevice &device) { return !isManual(device) && device.host == host; };
    } else {
        announced = [target](const NearbyDevice &device) {
            return !isManual(device) && (device.deviceId == target || device.name == target);
        };
    }
    // The predicate is checked again against the current device list until it holds or the wait
    // deadline passes.
    QCoro::Task<bool> waiting = session->waitFor([&] { return findDevice(session->devices(), announced) != nullptr; },
                                                 after(waitSeconds));
    co_await std::move(waiting);
    if (const NearbyDevice *device = findDevice(session->devices(), announced)) co_return *device;
    // When interrupted, no fallback is tried, so commandTarget reports a failed transfer rather
    // than a missing target.
    if (session->interrupted()) co_return std::nullopt;
    if (address) {
        // The device is built from the address alone. Since nothing was announced, the port is the
        // local --transfer-port value and the platform is unknown.
        NearbyDevice manual;
        manual.deviceId = QStringLiteral("manual-") + *address;
        manual.name = QStringLiteral("手动设备 ") + *address;
        manual.platform = DevicePlatform::unknown;
        manual.host = *address;
        manual.port = session->options().transferPort;
        manual.lastSeen = QDateTime::currentDateTime();
        co_return manual;
    }
    // A device remembered from an earlier run and not heard again.
    const NearbyDevice *remembered = findDevice(session->devices(), [&target](const NearbyDevice &device) {
        return device.deviceId == target || device.name == target;
    });
    if (remembered) co_return *remembered;
    co_return std::nullopt;
}

// One connection attempt with a 1 s timeout, after which the socket is closed immediately. The
// result only tells whether something accepted a TCP connection on that port.
QCoro::Task<bool> acceptsConnections(QString host, int port) {
    QTcpSocket socket;
    socket.connectToHost(host, quint16(port));
    QCoro::Task<bool> connecting = qCoro(socket).waitForConnected(1000ms);
    const bool connected = co_await std::move(connecting);
    socket.abort();
    co_return connected;
}

// Tries a connection, then pauses until 500 ms later or the deadline, whichever is sooner, and
// tries again. The pause uses a predicate that never holds, so it lasts until that time passes.
QCoro::Task<bool> waitForReceiver(Session *session, QString host, int port, Clock::time_point deadline) {
    while (!session->interrupted() && Clock::now() < deadline) {
        QCoro::Task<bool> asking = acceptsConnections(host, port);
        if (co_await std::move(asking)) co_return true;
        QCoro::Task<bool> pausing = session->waitFor([] { return false; }, std::min(deadline, Clock::now() + 500ms));
        co_await std::move(pausing);
    }
    co_return false;
}

// Announces the ready event with the device name, id and both ports. It then idles, and optionally
// downloads what known devices offer.
QCoro::Task<int> runServe(Session *session) {
    const CliOptions &options = session->options();
    session->output().event(QStringLiteral("ready"),
                            json::Json{{"name", json::toStd(session->discovery()->deviceName())},
                                       {"id", json::toStd(session->discovery()->deviceId())},
                                       {"discoveryPort", options.discoveryPort},
                                       {"transferPort", session->transfer()->boundPort()}},
                            QStringLiteral("serving as %1 (id %2) on UDP %3 and TCP %4; Ctrl-C stops")
                                .arg(session->discovery()->deviceName(), session->discovery()->deviceId())
                                .arg(options.discoveryPort)
                                .arg(session->transfer()->boundPort()));
    QTimer *poll = nullptr;
    if (options.acceptOffers) {
        // Offers are polled every 3 s like the desktop does, skipping a tick while the previous poll runs.
        poll = new QTimer(session);
        // The busy flag and the set of seen offer ids live on the heap, because both the timer
        // slot and the coroutine use them. They are freed when the timer, which the session owns,
        // is destroyed.
        auto *polling = new bool(false);
        auto *seen = new QSet<QString>();
        QObject::connect(poll, &QTimer::destroyed, [polling, seen] {
            delete polling;
            delete seen;
        });
        QObject::connect(poll, &QTimer::timeout, session, [session, polling, seen] {
            // A tick is skipped while the previous listing is still running, while no devices are
            // known, or after an interrupt.
            if (*polling || session->devices().isEmpty() || session->interrupted()) return;
            *polling = true;
            // The coroutine lambda gets its values as parameters, not as captures, because
            // parameters are copied into the coroutine frame while the temporary lambda object is
            // gone after this call.
            session->launch([](Session *s, bool *busy, QSet<QString> *known) -> QCoro::Task<void> {
                // If the session was destroyed while the listing ran, the coroutine returns before
                // it touches the shared flag or set.
                QPointer<Session> self(s);
                QCoro::Task<QList<PullOffer>> listing = s->transfer()->listPullOffers(s->devices());
                const QList<PullOffer> offers = co_await std::move(listing);
                if (!self) co_return;
                *busy = false;
                for (const PullOffer &offer : offers) {
                    // Each offer id is reported and accepted at most once per run. The seen set
                    // keeps every id and is never pruned.
                    if (known->contains(offer.id) || s->interrupted()) continue;
                    known->insert(offer.id);
                    s->output().event(QStringLiteral("offer"), Output::offerJson(offer),
                                      QStringLiteral("offer seen: %1 (%2) from %3, id %4")
                                          .arg(offer.name, Output::formatBytes(offer.size), offer.device.name, offer.id));
                    // The download is launched, not awaited, so one poll can start several
                    // downloads at once.
                    s->launch(s->transfer()->acceptPullOffer(offer));
                }
            }(session, polling, seen));
        });
        poll->start(3000);
    }
    // The predicate never holds and there is no deadline, so serve runs until this wait is ended
    // by something other than the predicate.
    QCoro::Task<bool> waiting = session->waitFor([] { return false; }, std::nullopt);
    co_await std::move(waiting);
    if (poll) poll->stop();
    co_return exitOk;
}

QCoro::Task<int> runDevices(Session *session) {
    // Device reporting is turned off so that the list is printed once, after the wait, instead of
    // as devices appear.
    session->setReportDevices(false);
    QCoro::Task<bool> waiting = session->waitFor([] { return false; }, after(session->options().waitOrDefault()));
    co_await std::move(waiting);
    Output &output = session->output();
    QList<NearbyDevice> devices = session->devices();
    // In JSON mode an empty result prints nothing at all.
    if (devices.isEmpty() && !output.json()) output.event({}, {}, QStringLiteral("no devices found"));
    for (const NearbyDevice &device : std::as_const(devices)) {
        // Text mode prints one tab-separated line per device: name, platform, host:port and id.
        output.event(QStringLiteral("device"), Output::deviceJson(device),
                     QStringLiteral("%1\t%2\t%3:%4\t%5")
                         .arg(device.name, devicePlatformName(device.platform), device.host)
                         .arg(device.port)
                         .arg(device.deviceId));
    }
    co_return exitOk;
}

// The device the command names; when there is none, that has been reported and the exit status is set.
QCoro::Task<std::optional<NearbyDevice>> commandTarget(Session *session, int *exitStatus) {
    const CliOptions &options = session->options();
    QCoro::Task<std::optional<NearbyDevice>> resolving = resolveTarget(session, options.target, options.waitOrDefault());
    std::optional<NearbyDevice> device = co_await std::move(resolving);
    // An interrupt during resolution counts as a failed transfer, not as a missing target.
    if (session->interrupted()) {
        *exitStatus = exitTransferFailed;
        co_return std::nullopt;
    }
    if (!device) {
        session->output().error(QStringLiteral("target not found: %1").arg(options.target));
        *exitStatus = exitTargetNotFound;
    }
    co_return device;
}

QCoro::Task<int> runSend(Session *session) {
    const CliOptions &options = session->options();
    Output &output = session->output();
    int noTarget = exitOk;
    QCoro::Task<std::optional<NearbyDevice>> finding = commandTarget(session, &noTarget);
    const std::optional<NearbyDevice> device = co_await std::move(finding);
    if (!device) co_return noTarget;
    output.event(QStringLiteral("target"), Output::deviceJson(*device),
                 QStringLiteral("sending to %1 (%2) %3:%4")
                     .arg(device->name, devicePlatformName(device->platform), device->host)
                     .arg(device->port));

    // Task ids that exist before sending, so that only tasks created by this send are followed
    // afterwards.
    QSet<QString> before;
    for (const TransferTask &task : session->tasks()) before.insert(task.id);
    try {
        QCoro::Task<void> sending = session->transfer()->sendFiles(options.files, *device);
        co_await std::move(sending);
    } catch (const std::exception &error) {
        output.error(describeError(error));
        co_return exitTransferFailed;
    }
    // Lets task updates arrive before the new tasks are picked out.
    QCoro::Task<void> settling = session->settle();
    co_await std::move(settling);

    QStringList ids;
    for (const TransferTask &task : session->tasks()) {
        if (task.direction == TransferDirection::sending && !before.contains(task.id)) ids.append(task.id);
    }
    // Files that produced no task make the command fail at the end, but the tasks that were
    // created are still followed.
    if (ids.size() < options.files.size()) output.error(QStringLiteral("some files could not be sent"));

    // The offer deadline exists only when --timeout was given; otherwise an offer is waited on
    // without limit.
    const std::optional<Clock::time_point> offerDeadline =
        options.timeoutSeconds ? std::optional(after(*options.timeoutSeconds)) : std::nullopt;
    // One retry budget is shared by all files. For example, --retries 2 with three failed pushes
    // resumes at most two of them.
    int retriesLeft = options.retries;
    bool allCompleted = ids.size() == options.files.size();
    for (const QString &id : std::as_const(ids)) {
        while (!session->interrupted()) {
            const std::optional<TransferTask> task = session->task(id);
            if (!task) break;
            if (task->status == TransferStatus::failed && retriesLeft > 0) {
                // A resume only makes sense once the receiver is back; otherwise it would turn into an offer.
                // A restarted peer announces a new id that the device list hides behind its old entry, so
                // its receiver port is asked directly.
                --retriesLeft;
                output.event(QStringLiteral("retry"), Output::taskJson(*task),
                             QStringLiteral("waiting for %1 to come back to resume %2").arg(device->host, task->fileName));
                QCoro::Task<bool> back = waitForReceiver(session, device->host, device->port,
                                                         after(options.timeoutSeconds.value_or(60)));
                // If the receiver does not come back, this file stops here and counts as not
                // completed.
                if (!co_await std::move(back)) break;
                QCoro::Task<void> resuming = session->transfer()->resume(id);
                co_await std::move(resuming);
                QCoro::Task<void> settled = session->settle();
                co_await std::move(settled);
                // Loops back to read the resumed task's new status.
                continue;
            }
            // A failed task with no retries left also ends here.
            if (isFinished(task->status)) break;
            // An offer (queued, then served chunk by chunk) is kept until it is taken, refused or times out.
            QCoro::Task<bool> ending = session->waitFor(
                [session, id] {
                    const auto current = session->task(id);
                    return !current || isFinished(current->status);
                },
                offerDeadline);
            // After completion, the code waits up to 3 s for one more task snapshot, which carries
            // the peer's completion report. Then the loop sees a finished task and breaks.
            if (co_await std::move(ending)) {
                const auto current = session->task(id);
                if (current && current->status == TransferStatus::completed) {
                    // The last chunk completes the task; the peer's completion report follows right after.
                    const quint64 seen = session->taskSnapshots();
                    QCoro::Task<bool> report = session->waitFor([session, seen] { return session->taskSnapshots() > seen; },
                                                                after(3));
                    co_await std::move(report);
                }
                continue;
            }
            // A false result without an interrupt can only come from the deadline passing, which
            // needs --timeout to be set, so dereferencing timeoutSeconds is valid here.
            if (!session->interrupted()) {
                output.error(QStringLiteral("offer of %1 was not taken within %2 s").arg(task->fileName).arg(*options.timeoutSeconds));
                session->transfer()->cancel(id);
            }
            break;
        }
        // A task that has disappeared or ended in any status other than completed makes the
        // command fail.
        const std::optional<TransferTask> task = session->task(id);
        if (!task || task->status != TransferStatus::completed) allCompleted = false;
    }
    // An interrupt makes the command fail whatever the tasks reached.
    if (session->interrupted()) co_return exitTransferFailed;
    co_return allCompleted ? exitOk : exitTransferFailed;
}

// With pull false, it lists the target's offers. With pull true, it downloads the chosen offers
// one after another and reports failure if any one does not complete.
QCoro::Task<int> runOffers(Session *session, bool pull) {
    const CliOptions &options = session->options();
    Output &output = session->output();
    int noTarget = exitOk;
    QCoro::Task<std::optional<NearbyDevice>> finding = commandTarget(session, &noTarget);
    const std::optional<NearbyDevice> device = co_await std::move(finding);
    if (!device) co_return noTarget;
    // Only the resolved target is asked, not every known device.
    QCoro::Task<QList<PullOffer>> listing = session->transfer()->listPullOffers({*device});
    const QList<PullOffer> offers = co_await std::move(listing);
    if (!pull) {
        if (offers.isEmpty() && !output.json()) output.event({}, {}, QStringLiteral("no offers from %1").arg(device->name));
        for (const PullOffer &offer : offers) {
            output.event(QStringLiteral("offer"), Output::offerJson(offer),
                         QStringLiteral("%1\t%2\t%3\t%4").arg(offer.id, offer.name, Output::formatBytes(offer.size), offer.device.name));
        }
        co_return exitOk;
    }

    QList<PullOffer> chosen;
    // Every requested id must be among the listed offers. One unknown id ends the command before
    // anything is downloaded.
    for (const QString &id : options.offerIds) {
        const auto found = std::find_if(offers.cbegin(), offers.cend(), [&id](const PullOffer &offer) { return offer.id == id; });
        if (found == offers.cend()) {
            output.error(QStringLiteral("no offer %1 from %2").arg(id, device->name));
            co_return exitTransferFailed;
        }
        chosen.append(*found);
    }
    // With no ids given, every listed offer is pulled.
    if (options.offerIds.isEmpty()) chosen = offers;
    if (chosen.isEmpty() && !output.json()) output.event({}, {}, QStringLiteral("no offers from %1").arg(device->name));

    bool allCompleted = true;
    for (const PullOffer &offer : std::as_const(chosen)) {
        if (session->interrupted()) break;
        // A separate snapshot for each offer, so that only the task this accept created is
        // checked.
        QSet<QString> before;
        for (const TransferTask &task : session->tasks()) before.insert(task.id);
        try {
            QCoro::Task<void> accepting = session->transfer()->acceptPullOffer(offer);
            co_await std::move(accepting);
        } catch (const std::exception &error) {
            output.error(QStringLiteral("%1: %2").arg(offer.name, describeError(error)));
            allCompleted = false;
            continue;
        }
        QCoro::Task<void> settling = session->settle();
        co_await std::move(settling);
        bool completed = false;
        // The outcome is the status of the last new receiving task in list order. If the accept
        // created no new task, the offer counts as not completed.
        for (const TransferTask &task : session->tasks()) {
            if (task.direction == TransferDirection::receiving && !before.contains(task.id))
                completed = task.status == TransferStatus::completed;
        }
        // A failed offer does not stop the loop; the remaining offers are still pulled.
        allCompleted = allCompleted && completed;
    }
    if (session->interrupted()) co_return exitTransferFailed;
    co_return allCompleted ? exitOk : exitTransferFailed;
}

QCoro::Task<int> runStarted(Session *session) {
    switch (session->options().command) {
    case Command::serve: return runServe(session);
    case Command::devices: return runDevices(session);
    case Command::send: return runSend(session);
    case Command::offers: return runOffers(session, false);
    case Command::pull: return runOffers(session, true);
    case Command::help: break;
    }
    // help, or any command not handled above, gets exitUsage. An immediately called coroutine is
    // used because the function must return a Task.
    return []() -> QCoro::Task<int> { co_return exitUsage; }();
}

} // namespace

// Any StartError, whether from a start step or from a command, is printed and turns into
// exitTransferFailed. Stopping the session then runs in both cases.
QCoro::Task<int> runCommand(Session *session) {
    const Command command = session->options().command;
    int status = exitTransferFailed;
    try {
        QCoro::Task<void> history = session->startHistory();
        co_await std::move(history);
        QCoro::Task<void> discovery = session->startDiscovery();
        co_await std::move(discovery);
        // Listing devices needs no receiver; offers and pulls ask the peer and never answer it.
        if (command == Command::serve || command == Command::send) {
            // Started after discovery, so the transfer port is bound before serve prints it and
            // before send's peer might answer.
            QCoro::Task<void> receiver = session->startReceiver();
            co_await std::move(receiver);
        }
        QCoro::Task<int> running = runStarted(session);
        status = co_await std::move(running);
    } catch (const StartError &error) {
        session->output().error(QString::fromStdString(error.what()));
        status = exitTransferFailed;
    }
    // Stopping runs after the command, so its status is returned only after the services are
    // stopped.
    QCoro::Task<void> stopping = session->stop();
    co_await std::move(stopping);
    co_return status;
}

} // namespace vexlor::cli
