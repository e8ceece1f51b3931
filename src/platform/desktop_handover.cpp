#include "platform/desktop_handover.h"

#include <QUrl>

namespace vexlor {

QStringList explorerRevealArguments(const QString &path, bool isFile) {
    if (isFile) return {QStringLiteral("/select,") + path};
    return {path};
}

QString quoteWindowsArgument(const QString &argument) {
    // An empty argument needs quotes so that it survives as an argument; text without blanks, tabs
    // or quotes passes through unchanged, backslashes included.
    const bool needsQuotes = argument.isEmpty() || argument.contains(QLatin1Char(' ')) ||
                             argument.contains(QLatin1Char('\t')) || argument.contains(QLatin1Char('"'));
    if (!needsQuotes) return argument;
    // Backslashes are literal unless they precede a quote; those before a quote (and before the closing
    // quote) are doubled so the quote keeps its meaning.
    QString quoted = QStringLiteral("\"");
    qsizetype backslashes = 0;
    for (const QChar c : argument) {
        if (c == QLatin1Char('\\')) {
            ++backslashes;
            continue;
        }
        if (c == QLatin1Char('"')) {
            // For example a, backslash, quote, b becomes a, three backslashes, quote, b: the first
            // two stand for the one backslash and the third escapes the quote.
            quoted += QString(backslashes * 2 + 1, QLatin1Char('\\'));
            quoted += c;
        } else {
            quoted += QString(backslashes, QLatin1Char('\\'));
            quoted += c;
        }
        backslashes = 0;
    }
    // Trailing backslashes are doubled so they cannot escape the closing quote; one trailing
    // backslash becomes two.
    quoted += QString(backslashes * 2, QLatin1Char('\\'));
    quoted += QLatin1Char('"');
    return quoted;
}

QString windowsCommandLine(const QStringList &arguments) {
    QStringList quoted;
    quoted.reserve(arguments.size());
    for (const QString &argument : arguments) quoted.append(quoteWindowsArgument(argument));
    return quoted.join(QLatin1Char(' '));
}

QString localFileUri(const QString &path) { return QString::fromUtf8(QUrl::fromLocalFile(path).toEncoded()); }

} // namespace vexlor
