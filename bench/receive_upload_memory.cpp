// Peak resident memory of a receiver while a large plain upload streams into it.
//
//   receive_upload_memory receive <work-dir>        starts a receiver on an ephemeral port, prints "port N",
//                                                   and when the upload completes prints its memory figures
//   receive_upload_memory send <port> <bytes>       streams <bytes> of data to /upload on 127.0.0.1:<port>
//
// bench/receive_upload_memory.sh runs both as separate processes.

#include "platform/platform.h"
#include "services/diagnostics/diagnostic_log_service.h"
#include "services/history/received_history_service.h"
#include "services/security/encryption_service.h"
#include "services/transfer/http_transfer_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTimer>
#include <cstdio>
#include <qcoro/qcorotask.h>

using namespace vexlor;

namespace {

// Test platform that puts the application support folder and the downloads folder under the given
// work directory, so the receiver's state and the received file stay in that directory. The
// platform name is fixed to "linux".
class BenchPlatform : public Platform {
public:
    explicit BenchPlatform(QString root) : root_(std::move(root)) {}
    QString platformName() const override { return QStringLiteral("linux"); }
    QString deviceNameWord() const override { return QStringLiteral("Linux"); }
    QString applicationSupportDirectory() const override { return root_ + QStringLiteral("/app"); }
    std::optional<QString> downloadsDirectory() const override { return root_ + QStringLiteral("/Downloads"); }

private:
    QString root_;
};

// VmHWM (peak) and VmRSS (current) of this process, in KiB.
QString memoryLine() {
    // Reads the whole status file and keeps only the two memory rows. When /proc cannot be opened,
    // as on systems without it, a marker string is returned instead of figures.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return QStringLiteral("(no /proc)");
    QString line;
    for (const QByteArray &row : status.readAll().split('\n')) {
        // simplified() collapses the tab and space run inside each row, so "VmHWM:\t  1234 kB"
        // becomes "VmHWM: 1234 kB". Rows are joined with single spaces, and the trailing space is
        // trimmed on return.
        if (row.startsWith("VmHWM:") || row.startsWith("VmRSS:")) line += QString::fromLatin1(row.simplified()) + QLatin1Char(' ');
    }
    return line.trimmed();
}

// Sets the flag only after start() has finished. The poll timer in receive waits for this flag
// before it reads the bound port.
QCoro::Task<void> startService(HttpTransferService *service, bool *started) {
    QCoro::Task<void> starting = service->start();
    co_await std::move(starting);
    *started = true;
}

// Runs the receiver until the first task reaches completed or failed. Port 0 lets the system
// choose the port, and the history and diagnostics use the bench platform's directories under
// root.
int receive(const QString &root) {
    auto platform = std::make_shared<BenchPlatform>(root);
    DiagnosticLogService log(platform);
    EncryptionService keys;
    ReceivedHistoryService history(platform, &log);
    HttpTransferService service(&history, {.port = 0, .encryption = &keys, .log = &log, .platform = platform});
    // Memory is sampled at the moment the task ends, so VmHWM includes the peak reached while the
    // upload streamed. The exit code is 0 for completed and 1 for failed.
    QObject::connect(&service, &HttpTransferService::tasksChanged, [&](const QList<TransferTask> &tasks) {
        for (const TransferTask &task : tasks) {
            if (task.status == TransferStatus::completed || task.status == TransferStatus::failed) {
                std::printf("done status=%s bytes=%lld %s\n", qPrintable(transferStatusName(task.status)),
                            static_cast<long long>(task.transferredBytes), qPrintable(memoryLine()));
                std::fflush(stdout);
                QCoreApplication::exit(task.status == TransferStatus::completed ? 0 : 1);
                return;
            }
        }
    });
    bool started = false;
    // Deferred with a zero timer so that start runs inside the event loop that exec() starts
    // below.
    QTimer::singleShot(0, [&] {
        QCoro::Task<void> running = startService(&service, &started);
        Q_UNUSED(running);
    });
    QTimer::singleShot(0, [&] {
        // Checks every 5 ms until the service has started, then prints once and stops. The "port
        // N" line is what the sender side reads, and "idle" gives the memory baseline before any
        // upload.
        QTimer *poll = new QTimer(qApp);
        QObject::connect(poll, &QTimer::timeout, [&, poll] {
            if (!started) return;
            poll->stop();
            std::printf("port %u\nidle %s\n", unsigned(service.boundPort()), qPrintable(memoryLine()));
            std::fflush(stdout);
        });
        poll->start(5);
    });
    return QCoreApplication::exec();
}

// Blocking client with no event loop. It returns 1 on a connect failure, a write stall or any
// answer other than HTTP 200.
int send(quint16 port, qint64 total) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(5000)) {
        std::fprintf(stderr, "connect failed: %s\n", qPrintable(socket.errorString()));
        return 1;
    }
    // The id is made unique with the current millisecond time. The size in the query and
    // Content-Length both equal total, and offset=0 asks for the file from its start.
    const QByteArray head = "POST /upload?id=bench-" + QByteArray::number(QDateTime::currentMSecsSinceEpoch()) +
                            "&name=bench.bin&size=" + QByteArray::number(total) + "&offset=0 HTTP/1.1\r\nContent-Length: " +
                            QByteArray::number(total) + "\r\n\r\n";
    socket.write(head);
    // Writes 1 MiB slices, the last one shortened. For example, total = 2621440 (2.5 MiB) is sent
    // as 1 MiB, 1 MiB and 0.5 MiB.
    const QByteArray block(1024 * 1024, 'v');
    QElapsedTimer clock;
    clock.start();
    qint64 sent = 0;
    while (sent < total) {
        const qint64 n = std::min<qint64>(block.size(), total - sent);
        socket.write(block.constData(), n);
        sent += n;
        // Keep at most a few MiB queued here; the rest waits for the receiver.
        while (socket.bytesToWrite() > 4 * 1024 * 1024) {
            // A 30 s wait with no bytes written is treated as a stall and ends the run.
            if (!socket.waitForBytesWritten(30000)) {
                std::fprintf(stderr, "write stalled: %s\n", qPrintable(socket.errorString()));
                return 1;
            }
        }
    }
    // Drains whatever is still queued after the last slice, before waiting for the answer.
    while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(30000)) {
    }
    QByteArray answer;
    while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(60000)) answer += socket.readAll();
    const double seconds = clock.elapsed() / 1000.0;
    // Only the status line is printed, meaning the text before the first CR. The rate covers the
    // time from the first write to the answer.
    std::printf("answer %s sent=%lld seconds=%.2f MiB/s=%.0f\n", answer.left(answer.indexOf('\r')).constData(),
                static_cast<long long>(sent), seconds, sent / 1048576.0 / seconds);
    return answer.startsWith("HTTP/1.1 200") ? 0 : 1;
}

} // namespace

// Chooses the mode by argument count and the first word. Anything else prints usage and exits with
// 2.
int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 3 && args[1] == QStringLiteral("receive")) return receive(args[2]);
    if (args.size() == 4 && args[1] == QStringLiteral("send")) return send(quint16(args[2].toUInt()), args[3].toLongLong());
    std::fprintf(stderr, "usage: %s receive <work-dir> | send <port> <bytes>\n", argv[0]);
    return 2;
}
