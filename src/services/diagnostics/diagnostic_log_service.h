#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <memory>
#include <qcoro/qcorotask.h>
#include <utility>

namespace vexlor {

class Platform;

// Key/value fields in insertion order; a null QVariant is written as the word null.
using LogData = QList<std::pair<QString, QVariant>>;

struct DiagnosticLogEntry {
    QDateTime time;
    QString level;
    QString message;
    LogData data;

    QString format() const;
};

// The process-wide in-memory event log (last 600 entries), exportable as a text file.
class DiagnosticLogService : public QObject {
    Q_OBJECT
public:
    static constexpr int maxEntries = 600;

    static DiagnosticLogService &instance();

    explicit DiagnosticLogService(std::shared_ptr<const Platform> platform = {});

    void add(const QString &level, const QString &message, const LogData &data = {});
    void info(const QString &message, const LogData &data = {}) { add(QStringLiteral("info"), message, data); }
    void warning(const QString &message, const LogData &data = {}) { add(QStringLiteral("warning"), message, data); }
    void error(const QString &message, const LogData &data = {}) { add(QStringLiteral("error"), message, data); }

    QList<DiagnosticLogEntry> snapshot() const { return entries_; }

    // Writes "vexlor-diagnostics-<stamp>.log" into the temporary folder and returns its path.
    QCoro::Task<QString> exportLog();

    // Test seam: where exports go and which OS version the header names.
    void setPlatform(std::shared_ptr<const Platform> platform);

Q_SIGNALS:
    void entriesChanged(const QList<DiagnosticLogEntry> &entries);

private:
    std::shared_ptr<const Platform> platform_;
    QList<DiagnosticLogEntry> entries_;
};

} // namespace vexlor
