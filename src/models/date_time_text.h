#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

namespace vexlor {

// Local ISO 8601 text without a zone designator: milliseconds always, microseconds only when not zero
// (QDateTime holds milliseconds, so times made here never carry microseconds).
QString formatLocalIso(const QDateTime &time);

// Parses ISO 8601 date-time text with or without a zone designator ("Z" or "+hh:mm"); fractions of any
// length are accepted and cut to milliseconds. The result is in local time.
std::optional<QDateTime> parseIsoDateTime(const QString &text);

} // namespace vexlor
