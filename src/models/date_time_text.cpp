/*
 * Writes and reads ISO 8601 date-time text, and always returns local time.
 */
#include "models/date_time_text.h"

#include <QRegularExpression>
#include <QTimeZone>

namespace vexlor {

QString formatLocalIso(const QDateTime &time) {
    const QDateTime local = time.toLocalTime();
    // Writes local wall-clock time with milliseconds and no zone suffix, so a reader must assume
    // local time.
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

std::optional<QDateTime> parseIsoDateTime(const QString &text) {
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?(Z|[+-]\d{2}(?::?\d{2})?)?$)"));
    const auto match = pattern.match(text.trimmed());
    if (!match.hasMatch()) return std::nullopt;
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    int msec = 0;
    if (const QString fraction = match.captured(7); !fraction.isEmpty())
        msec = (fraction + QStringLiteral("00")).left(3).toInt();
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(),
                     match.captured(6).isEmpty() ? 0 : match.captured(6).toInt(), msec);
    // Numbers the pattern accepts can still be out of range, such as month 13 or hour 25, and
    // those give nullopt.
    if (!date.isValid() || !time.isValid()) return std::nullopt;
    const QString zone = match.captured(8);
    if (zone.isEmpty()) return QDateTime(date, time, Qt::LocalTime);
    int offsetSeconds = 0;
    if (zone != QStringLiteral("Z")) {
        const QString digits = QString(zone).remove(QLatin1Char(':'));
        // With colons removed, hours sit at 1..2 and minutes at 3..4: "+05:30" gives 19800
        // seconds, and "+05" has no minutes and gives 18000.
        offsetSeconds = digits.mid(1, 2).toInt() * 3600 + digits.mid(3, 2).toInt() * 60;
        if (zone.startsWith(QLatin1Char('-'))) offsetSeconds = -offsetSeconds;
    }
    return QDateTime(date, time, QTimeZone(offsetSeconds)).toLocalTime();
}

} // namespace vexlor
