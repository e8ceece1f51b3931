/*
 * Keeps the received-file list in memory, loads it from JSON on start, rewrites the whole file
 * after each change and then queues a copy of the list onto the files signal. stop only blocks
 * further publishing; changes made after it are still saved to disk.
 */
#include "services/history/received_history_service.h"

#include "models/errors.h"
#include "services/diagnostics/diagnostic_log_service.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace vexlor {

// Null arguments fall back to the system platform and the process-wide log.
ReceivedHistoryService::ReceivedHistoryService(std::shared_ptr<const Platform> platform, DiagnosticLogService *log,
                                               QObject *parent)
    : QObject(parent), platform_(platform ? std::move(platform) : systemPlatform()),
      log_(log ? log : &DiagnosticLogService::instance()) {}

QString ReceivedHistoryService::storageFile() const {
    return platform_->applicationSupportDirectory() + QStringLiteral("/received_history.json");
}

QCoro::Task<void> ReceivedHistoryService::start() {
    load();
    publish();
    co_return;
}

QCoro::Task<void> ReceivedHistoryService::stop() {
    stopped_ = true;
    co_return;
}

QCoro::Task<void> ReceivedHistoryService::add(ReceivedFile file) {
    entries_.prepend(std::move(file));
    // The newest entry goes first, so trimming to maxEntries drops the oldest: adding a 201st
    // entry discards the last one.
    if (entries_.size() > maxEntries) entries_.resize(maxEntries);
    save();
    publish();
    co_return;
}

QCoro::Task<void> ReceivedHistoryService::removeByPath(QString path) {
    // Removes every entry with that path; the file is rewritten even when none matched.
    entries_.removeIf([&path](const ReceivedFile &entry) { return entry.path == path; });
    save();
    publish();
    co_return;
}

QCoro::Task<void> ReceivedHistoryService::clear() {
    entries_.clear();
    save();
    publish();
    co_return;
}

// Reads what it can. A file that cannot be read whole is copied aside first, so the next save, which
// rewrites the file from the entries that were read, loses nothing without a trace.
void ReceivedHistoryService::load() {
    const QString path = storageFile();
    // A missing file leaves entries_ as it is, empty on a first start.
    if (!QFileInfo::exists(path)) return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        log_->warning(QStringLiteral("Received history could not be read"),
                      {{QStringLiteral("file"), path}, {QStringLiteral("error"), file.errorString()}});
        return;
    }
    const QByteArray text = file.readAll();
    file.close();
    json::Json parsed;
    try {
        // On a parse failure or a non-list top level, entries_ is not replaced and nothing is
        // loaded.
        parsed = json::parse(text);
    } catch (const FormatError &error) {
        keepUnreadableCopy(error.description());
        return;
    }
    if (!parsed.is_array()) {
        keepUnreadableCopy(QStringLiteral("the top level is not a list"));
        return;
    }
    QList<ReceivedFile> loaded;
    qsizetype skipped = 0;
    QString firstError;
    for (const json::Json &element : parsed) {
        try {
            loaded.append(ReceivedFile::fromJson(element));
        } catch (const VexlorError &error) {
            // Only the first failing element's message is kept; later ones just raise the count.
            // Example: three bad elements log "3 entries could not be read, the first: " followed
            // by the first one's description.
            if (skipped++ == 0) firstError = error.description();
        }
    }
    // Readable entries replace the list even when some were skipped, so the next save drops the
    // skipped ones from the file; the copy made by keepUnreadableCopy still holds them.
    entries_ = loaded;
    if (skipped > 0)
        keepUnreadableCopy(QStringLiteral("%1 entries could not be read, the first: %2").arg(skipped).arg(firstError));
}

void ReceivedHistoryService::keepUnreadableCopy(const QString &reason) {
    const QString path = storageFile();
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString copy = path + QStringLiteral(".unreadable-") + stamp;
    // Copies made within the same second get "-1", "-2" and so on after the stamp instead of
    // overwriting each other.
    for (int n = 1; QFileInfo::exists(copy); ++n) copy = path + QStringLiteral(".unreadable-%1-%2").arg(stamp).arg(n);
    // A failed copy is only logged as "(copy failed)"; loading goes on either way.
    const bool kept = QFile::copy(path, copy);
    log_->warning(QStringLiteral("Received history could not be read whole"),
                  {{QStringLiteral("file"), path},
                   {QStringLiteral("keptAs"), kept ? copy : QStringLiteral("(copy failed)")},
                   {QStringLiteral("error"), reason}});
}

// Written synchronously through a temporary file and a rename: two saves never overlap, each writes the
// list as it is when it starts, and a crash mid-write leaves the previous file intact.
void ReceivedHistoryService::save() {
    const QString path = storageFile();
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(parent)) throw FileSystemError(QStringLiteral("Cannot create directory: %1").arg(parent));
    json::Json array = json::Json::array();
    for (const ReceivedFile &entry : entries_) array.push_back(entry.toJson());
    QSaveFile file(path);
    // QSaveFile writes to a temporary that commit renames over the target; any failing step throws
    // with its error text.
    if (!file.open(QIODevice::WriteOnly) || file.write(json::dumpPretty(array)) < 0 || !file.commit())
        throw FileSystemError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
}

void ReceivedHistoryService::publish() {
    if (stopped_) return;
    QMetaObject::invokeMethod(
        this, [this, snapshot = entries_] {
            if (!stopped_) Q_EMIT files(snapshot);
        },
        Qt::QueuedConnection);
}

} // namespace vexlor
