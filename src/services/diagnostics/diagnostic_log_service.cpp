/*
 * Keeps a bounded in-memory list of diagnostic entries and, after each addition, sends listeners a
 * copy of the list. On request it writes the list with a short header to a timestamped file in the
 * temporary folder. The platform, which defaults to the system one, supplies that folder and the
 * header details.
 */
#include "services/diagnostics/diagnostic_log_service.h"

#include "models/date_time_text.h"
#include "models/errors.h"
#include "platform/platform.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace vexlor {

QString DiagnosticLogEntry::format() const {
    QString line = QLatin1Char('[') + formatLocalIso(time) + QStringLiteral("] ") + level.toUpper() +
                   QLatin1Char(' ') + message;
    // Each data pair is appended as key=value in the container's iteration order, and a null value
    // prints as null.
    for (const auto &[key, value] : data) {
        line += QLatin1Char(' ') + key + QLatin1Char('=') + (value.isNull() ? QStringLiteral("null") : value.toString());
    }
    return line;
}

DiagnosticLogService &DiagnosticLogService::instance() {
    static DiagnosticLogService service;
    return service;
}

DiagnosticLogService::DiagnosticLogService(std::shared_ptr<const Platform> platform)
    : platform_(platform ? std::move(platform) : systemPlatform()) {}

void DiagnosticLogService::setPlatform(std::shared_ptr<const Platform> platform) {
    // A null argument restores the system platform, so platform_ is never null.
    platform_ = platform ? std::move(platform) : systemPlatform();
}

void DiagnosticLogService::add(const QString &level, const QString &message, const LogData &data) {
    entries_.append(DiagnosticLogEntry{QDateTime::currentDateTime(), level, message, data});
    // Only the oldest entries are dropped, so that exactly maxEntries remain once the limit is
    // passed.
    if (entries_.size() > maxEntries) entries_.remove(0, entries_.size() - maxEntries);
    QMetaObject::invokeMethod(
        this, [this, snapshot = entries_] { Q_EMIT entriesChanged(snapshot); }, Qt::QueuedConnection);
}

QCoro::Task<QString> DiagnosticLogService::exportLog() {
    const auto platform = platform_;
    const QString directory = platform->temporaryDirectory();
    if (directory.isEmpty()) throw FileSystemError(QStringLiteral("No temporary directory"));
    QString stamp = formatLocalIso(QDateTime::currentDateTime());
    // Colons and dots in the timestamp become dashes, so the file name has no colon, which Windows
    // forbids in names, and only the extension's dot.
    stamp.replace(QLatin1Char(':'), QLatin1Char('-')).replace(QLatin1Char('.'), QLatin1Char('-'));
    const QString path = directory + QStringLiteral("/vexlor-diagnostics-") + stamp + QStringLiteral(".log");

    QString text = QStringLiteral("Vexlor Diagnostic Log\n");
    text += QStringLiteral("Generated: ") + formatLocalIso(QDateTime::currentDateTime()) + QLatin1Char('\n');
    text += QStringLiteral("Platform: ") + platform->platformName() + QLatin1Char('\n');
    text += QStringLiteral("Version: ") + platform->osVersion() + QLatin1Char('\n');
    text += QLatin1Char('\n');
    for (const DiagnosticLogEntry &entry : entries_) text += entry.format() + QLatin1Char('\n');

    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw FileSystemError(QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + file.errorString());
    const QByteArray bytes = text.toUtf8();
    // A short write or a failed flush raises an error instead of reporting a partial log.
    if (file.write(bytes) != bytes.size() || !file.flush())
        throw FileSystemError(QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + file.errorString());
    file.close();
    co_return path;
}

} // namespace vexlor
