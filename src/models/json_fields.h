/*
 * Helpers that read typed members out of ordered nlohmann JSON objects and convert between
 * std::string and QString as UTF-8. The optional readers give nothing for an absent or null member
 * and throw FormatError on a wrong type. The required readers build on them and add a FormatError
 * for a missing member. Parsing wraps the library's exceptions in FormatError, and the two dump
 * helpers turn a value back into bytes.
 */
#pragma once

#include "models/errors.h"

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace vexlor::json {

using Json = nlohmann::ordered_json;

// The size is passed explicitly, so NUL bytes inside the std::string are kept.
inline QString toQString(const std::string &text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }
inline std::string toStd(const QString &text) { return text.toUtf8().toStdString(); }

// A member that is absent or null gives nothing; a member of another JSON type fails with FormatError.
inline std::optional<QString> optionalString(const Json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw FormatError(QStringLiteral("\"%1\" is not a string").arg(QLatin1String(key)));
    return toQString(it->get<std::string>());
}

inline std::optional<qint64> optionalInteger(const Json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_number_integer()) throw FormatError(QStringLiteral("\"%1\" is not an integer").arg(QLatin1String(key)));
    return it->get<qint64>();
}

inline QString requiredString(const Json &object, const char *key) {
    auto value = optionalString(object, key);
    // A null member counts as missing here, since optionalString maps null to nullopt.
    if (!value) throw FormatError(QStringLiteral("\"%1\" is missing").arg(QLatin1String(key)));
    return *value;
}

inline qint64 requiredInteger(const Json &object, const char *key) {
    auto value = optionalInteger(object, key);
    if (!value) throw FormatError(QStringLiteral("\"%1\" is missing").arg(QLatin1String(key)));
    return *value;
}

// Parses UTF-8 JSON text; malformed UTF-8 and syntax errors fail with FormatError.
inline Json parse(const QByteArray &bytes) {
    try {
        return Json::parse(bytes.constBegin(), bytes.constEnd());
    } catch (const Json::exception &error) {
        throw FormatError(QString::fromUtf8(error.what()));
    }
}

// Two-blank indentation, non-ASCII written as it is.
inline QByteArray dumpPretty(const Json &value) { return QByteArray::fromStdString(value.dump(2)); }
// With no indent argument, dump() writes the whole value on one line without added whitespace.
inline QByteArray dumpCompact(const Json &value) { return QByteArray::fromStdString(value.dump()); }

} // namespace vexlor::json
