#include "services/transfer/receive_names.h"

#include "models/uuid_text.h"
#include "services/transfer/http/http_server.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>

namespace vexlor {

namespace {

qsizetype utf8Length(const QString &text) { return text.toUtf8().size(); }

// Cuts whole characters off the end until the text fits into the given number of UTF-8 bytes.
QString cutToBytes(QString text, qsizetype maxBytes) {
    while (!text.isEmpty() && utf8Length(text) > maxBytes) {
        text.chop(text.size() >= 2 && text.back().isLowSurrogate() ? 2 : 1);
    }
    return text;
}

// Stem and extension as the unique-name rule splits them: at the last dot unless it is the first character.
std::pair<QString, QString> splitExtension(const QString &name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0) return {name, QString()};
    return {name.left(dot), name.mid(dot)};
}

// stem + tail, the stem shortened so the whole name fits; an extension too long to keep is cut as well.
QString fitName(const QString &stem, const QString &tail) {
    if (utf8Length(stem) + utf8Length(tail) <= maxFileNameBytes) return stem + tail;
    if (utf8Length(tail) > maxFileNameBytes / 2) return cutToBytes(stem + tail, maxFileNameBytes);
    return cutToBytes(stem, maxFileNameBytes - utf8Length(tail)) + tail;
}

bool isWindowsDeviceName(const QString &name) {
    static const QSet<QString> reserved = [] {
        QSet<QString> names{QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"), QStringLiteral("NUL"),
                            QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
        for (const QString &prefix : {QStringLiteral("COM"), QStringLiteral("LPT")}) {
            for (const QString &digit : {QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"),
                                         QStringLiteral("4"), QStringLiteral("5"), QStringLiteral("6"), QStringLiteral("7"),
                                         QStringLiteral("8"), QStringLiteral("9"), QStringLiteral("¹"), QStringLiteral("²"),
                                         QStringLiteral("³")})
                names.insert(prefix + digit);
        }
        return names;
    }();
    // Windows ignores the extension and blanks before it: "con.txt" and "NUL .log" name devices too.
    const QString base = name.section(QLatin1Char('.'), 0, 0).trimmed().toUpper();
    return reserved.contains(base);
}

QString stripTrailingDotsAndBlanks(QString name) {
    while (!name.isEmpty() && (name.back() == QLatin1Char('.') || name.back() == QLatin1Char(' '))) name.chop(1);
    return name;
}

} // namespace

QString safeFileName(const QString &name, bool windowsRules) {
    static const QString fallback = QStringLiteral("received-file");
    QString text = name;
    // One more decoding; a name that is not valid percent-encoded UTF-8 is kept as it came.
    if (const auto decoded = percentDecodeStrict(name.toUtf8())) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString candidate = decoder.decode(*decoded);
        if (!decoder.hasError()) text = candidate;
    }
    QString cleaned;
    cleaned.reserve(text.size());
    for (const QChar c : text) {
        // Control characters (a NUL from "%00", escapes, ...) never reach a file name; white space ones are
        // blanks below.
        if (c.category() == QChar::Other_Control && !c.isSpace()) continue;
        switch (c.unicode()) {
        case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
            cleaned += QLatin1Char('_');
            break;
        default: cleaned += c;
        }
    }
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    cleaned.replace(whiteSpace, QStringLiteral(" "));
    cleaned = cleaned.trimmed();
    if (windowsRules) {
        cleaned = stripTrailingDotsAndBlanks(cleaned);
        if (isWindowsDeviceName(cleaned)) cleaned.prepend(QLatin1Char('_'));
    }
    if (cleaned.isEmpty() || cleaned == QStringLiteral(".") || cleaned == QStringLiteral("..")) return fallback;
    if (utf8Length(cleaned) > maxFileNameBytes) {
        const auto [stem, extension] = splitExtension(cleaned);
        cleaned = fitName(stem, extension);
        if (windowsRules) cleaned = stripTrailingDotsAndBlanks(cleaned);
        if (cleaned.isEmpty()) return fallback;
    }
    return cleaned;
}

QString safeTransferId(const std::optional<QString> &id) {
    if (!id) return newUuidV4();
    static const QRegularExpression disallowed(QStringLiteral("[^A-Za-z0-9_-]"));
    QString cleaned = *id;
    cleaned.remove(disallowed);
    if (cleaned.isEmpty()) return newUuidV4();
    return cleaned;
}

bool pathTaken(const QString &path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

QString uniquePath(const QString &directory, const QString &fileName) {
    const QString prefix = directory + QLatin1Char('/');
    QString candidate = prefix + fileName;
    const auto [stem, extension] = splitExtension(fileName);
    for (qint64 n = 1; pathTaken(candidate); ++n) {
        candidate = prefix + fitName(stem, QLatin1Char('-') + QString::number(n) + extension);
    }
    return candidate;
}

QString peerLabel(const QHostAddress &address) {
    if (address.isNull()) return QStringLiteral("Unknown");
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    if (isIpv4) return QHostAddress(ipv4).toString();
    return address.toString();
}

bool sameHostAddress(const QString &host, const QHostAddress &address) {
    QHostAddress bound;
    if (!bound.setAddress(host)) return false;
    return bound.isEqual(address, QHostAddress::ConvertV4MappedToIPv4 | QHostAddress::ConvertV4CompatToIPv4);
}

} // namespace vexlor
