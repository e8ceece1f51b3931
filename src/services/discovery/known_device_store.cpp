/*
 * Persists remembered peers as a JSON array in one file. load and upsert both go through loadNow,
 * which reads and parses the file on every call. upsert builds the new list and hands it to
 * saveNow, which replaces the file through QSaveFile. When parsing fails, loadNow calls setAside
 * to rename the bad file, so the next save starts from an empty list. Platform supplies the folder
 * and the log receives warnings; both default to process-wide instances.
 */
#include "services/discovery/known_device_store.h"

#include "models/date_time_text.h"
#include "models/errors.h"
#include "platform/platform.h"
#include "services/diagnostics/diagnostic_log_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace vexlor {

KnownDeviceRecord KnownDeviceRecord::fromJson(const json::Json &object) {
    KnownDeviceRecord record;
    record.host = json::optionalString(object, "host").value_or(QString());
    record.name = json::optionalString(object, "name").value_or(QString());
    std::optional<QDateTime> savedAt;
    if (const auto text = json::optionalString(object, "savedAt")) savedAt = parseIsoDateTime(*text);
    // A record without a savedAt text gets the epoch shown in local time, so toJson can still
    // format it like any other stamp.
    record.savedAt = savedAt.value_or(QDateTime::fromMSecsSinceEpoch(0).toLocalTime());
    return record;
}

json::Json KnownDeviceRecord::toJson() const {
    json::Json object = json::Json::object();
    object["host"] = json::toStd(host);
    object["name"] = json::toStd(name);
    object["savedAt"] = json::toStd(formatLocalIso(savedAt));
    return object;
}

KnownDeviceStore::KnownDeviceStore(std::shared_ptr<const Platform> platform, DiagnosticLogService *log)
    : platform_(platform ? std::move(platform) : systemPlatform()), log_(log ? log : &DiagnosticLogService::instance()) {}

QString KnownDeviceStore::storagePath() const {
    const QString folder = platform_->applicationSupportDirectory();
    // An empty folder means there is nowhere to store: loadNow then returns no records and saveNow
    // throws.
    if (folder.isEmpty()) return {};
    return folder + QStringLiteral("/known_devices.json");
}

QCoro::Task<QList<KnownDeviceRecord>> KnownDeviceStore::load() const { co_return loadNow(); }

// The read-modify-write runs without suspending, so on the single event loop updates are applied one at a
// time in the order requested and two writes of the file never overlap.
QCoro::Task<void> KnownDeviceStore::upsert(KnownDeviceRecord record) const {
    // Example: for a file [B, A, C], upserting A' gives [A', B, C]. The size check runs before
    // each append, so the list never exceeds 50 including the new record.
    const QList<KnownDeviceRecord> existing = loadNow();
    QList<KnownDeviceRecord> updated{record};
    for (const KnownDeviceRecord &other : existing) {
        if (updated.size() >= maxRecords) break;
        if (other.host != record.host) updated.append(other);
    }
    saveNow(updated);
    co_return;
}

QList<KnownDeviceRecord> KnownDeviceStore::loadNow() const {
    const QString path = storagePath();
    // A missing file is the first-run case and gives an empty list. An existing file that cannot
    // be opened throws FileSystemError instead of counting as empty.
    if (path.isEmpty() || !QFileInfo::exists(path)) return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("Cannot read ") + path + QStringLiteral(": ") + file.errorString());
    const QByteArray bytes = file.readAll();
    file.close();

    QList<KnownDeviceRecord> records;
    try {
        const json::Json document = json::parse(bytes);
        // JSON that parses but is not an array gives an empty list and is left in place. Elements
        // that are not objects are skipped.
        if (!document.is_array()) return {};
        for (const auto &element : document) {
            if (element.is_object()) records.append(KnownDeviceRecord::fromJson(element));
        }
    } catch (const FormatError &error) {
        setAside(path, error.message());
        return {};
    }
    return records;
}

void KnownDeviceStore::setAside(const QString &path, const QString &reason) const {
    QString stamp = formatLocalIso(QDateTime::currentDateTime());
    // Colons are not allowed in Windows file names, so the stamp's colons and dots become dashes.
    stamp.replace(QLatin1Char(':'), QLatin1Char('-')).replace(QLatin1Char('.'), QLatin1Char('-'));
    QString aside = path + QStringLiteral(".unreadable-") + stamp;
    // If the name is taken, suffixes -2, -3 and so on are tried until one is free, so an earlier
    // aside file is never overwritten.
    for (int n = 2; QFileInfo::exists(aside); ++n)
        aside = path + QStringLiteral(".unreadable-") + stamp + QLatin1Char('-') + QString::number(n);
    if (QFile::rename(path, aside)) {
        log_->warning(QStringLiteral("Unreadable known devices file set aside"),
                      {{QStringLiteral("path"), path}, {QStringLiteral("movedTo"), aside}, {QStringLiteral("error"), reason}});
    } else {
        // The next update replaces the file; its content could not be read anyway.
        log_->warning(QStringLiteral("Unreadable known devices file could not be set aside"),
                      {{QStringLiteral("path"), path}, {QStringLiteral("error"), reason}});
    }
}

void KnownDeviceStore::saveNow(const QList<KnownDeviceRecord> &records) const {
    const QString path = storagePath();
    if (path.isEmpty()) throw FileSystemError(QStringLiteral("No application-support directory"));
    const QString folder = QFileInfo(path).absolutePath();
    // mkpath also returns true when the folder already exists, so this throws only when the folder
    // cannot be created.
    if (!QDir().mkpath(folder)) throw FileSystemError(QStringLiteral("Cannot create ") + folder);

    json::Json document = json::Json::array();
    for (const KnownDeviceRecord &record : records) document.push_back(record.toJson());
    const QByteArray bytes = json::dumpPretty(document);

    // Written beside the file and renamed over it, so a crash never leaves half a list behind.
    QSaveFile file(path);
    // A failed open, a short write and a failed commit all throw. QSaveFile discards its temporary
    // file when commit is not reached, so the previous list stays on disk.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw FileSystemError(QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + file.errorString());
}

} // namespace vexlor
