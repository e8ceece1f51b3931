/*
 * Renders the command-line companion's events, progress and errors. Each event goes through
 * writeLine, which first erases any progress bar drawn in place and flushes after the line.
 * progress picks one of three forms: a JSON progress event, a plain status line when stdout is not
 * a terminal, or a bar redrawn on a single terminal line. The barShown_ flag ties these together:
 * progress sets it after drawing, and clearBar, called before other output to stdout or stderr,
 * wipes the line and resets the flag. The static helpers turn devices, offers and tasks into JSON
 * objects and format sizes and durations.
 */
#include "cli/cli_output.h"

#include "models/date_time_text.h"

#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace vexlor::cli {

// Terminal mode needs both text output and an interactive stdout; with --json or a pipe the bar is
// never drawn, so captured output holds only whole lines.
Output::Output(bool json) : json_(json), terminal_(!json && ::isatty(STDOUT_FILENO) == 1) {}

void Output::writeLine(const QByteArray &line) {
    clearBar();
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    // Line by line, so a script reading a pipe sees each event as it happens.
    std::fflush(stdout);
}

void Output::clearBar() {
    if (!barShown_) return;
    // Carriage return goes back to column zero and ESC[K erases to the end of the line, removing
    // the unterminated bar before a full line is written over it.
    std::fputs("\r\033[K", stdout);
    barShown_ = false;
}

// In text mode the fields are ignored and only the text is printed; in JSON mode the text is
// dropped. Fields are copied in after event and time, so a field with either of those names
// replaces it.
void Output::event(const QString &name, json::Json fields, const QString &text) {
    if (!json_) {
        writeLine(text.toUtf8());
        return;
    }
    json::Json object = json::Json::object();
    object["event"] = json::toStd(name);
    object["time"] = QDateTime::currentMSecsSinceEpoch();
    for (auto it = fields.begin(); it != fields.end(); ++it) object[it.key()] = it.value();
    writeLine(json::dumpCompact(object));
}

void Output::progress(const TransferTask &task, double bytesPerSecond) {
    // Clamped at zero so a task reporting more than its total never gives a negative time left.
    const qint64 left = std::max<qint64>(0, task.totalBytes - task.transferredBytes);
    // Example: 30 MB left at 10 MB/s gives 3 s; a rate of zero or less gives no estimate, shown as
    // --:-- in text and left out of the JSON.
    const std::optional<double> secondsLeft =
        bytesPerSecond > 0 ? std::optional<double>(double(left) / bytesPerSecond) : std::nullopt;
    // Floored, so 99.9% shows as 99 and 100 appears only once every byte is reported.
    const int percent = int(std::floor(task.progress() * 100));
    if (json_) {
        json::Json fields = taskJson(task);
        fields["bytesPerSecond"] = std::llround(bytesPerSecond);
        // Rounded to tenths: 12.345 s becomes 12.3.
        if (secondsLeft) fields["secondsLeft"] = std::round(*secondsLeft * 10) / 10;
        event(QStringLiteral("progress"), std::move(fields), {});
        return;
    }
    const QString rate = formatBytes(qint64(bytesPerSecond)) + QStringLiteral("/s");
    const QString eta = secondsLeft ? formatDuration(*secondsLeft) : QStringLiteral("--:--");
    if (!terminal_) {
        writeLine(QStringLiteral("%1 %2: %3% %4/%5 %6 %7 left")
                      .arg(task.direction == TransferDirection::sending ? QStringLiteral("sending") : QStringLiteral("receiving"),
                           task.fileName)
                      .arg(percent)
                      .arg(formatBytes(task.transferredBytes), formatBytes(task.totalBytes), rate, eta)
                      .toUtf8());
        return;
    }
    constexpr int width = 30;
    // Example: progress 0.5 on the 30-column bar fills 15 '#' and 15 '-'; the clamp keeps a
    // progress outside 0..1 from giving a negative or oversized count.
    const int filled = std::clamp(int(task.progress() * width), 0, width);
    const QString bar = QString(filled, QLatin1Char('#')) + QString(width - filled, QLatin1Char('-'));
    // The percent is padded to width 3 so the bar keeps its position as the number grows from 5 to
    // 100.
    const QString line = QStringLiteral("%1 [%2] %3% %4/%5 %6 %7 left")
                             .arg(task.fileName, bar)
                             .arg(percent, 3)
                             .arg(formatBytes(task.transferredBytes), formatBytes(task.totalBytes), rate, eta);
    // No newline is written: the next redraw overwrites this line, and barShown_ makes writeLine
    // and error erase it first.
    std::fputs("\r\033[K", stdout);
    std::fputs(line.toUtf8().constData(), stdout);
    std::fflush(stdout);
    barShown_ = true;
}

// stdout is flushed before stderr is written, so the error line cannot land inside buffered output
// when both go to the same terminal.
void Output::error(const QString &message) {
    clearBar();
    std::fflush(stdout);
    const QByteArray line = QStringLiteral("vexlor-cli: %1\n").arg(message).toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

json::Json Output::deviceJson(const NearbyDevice &device) {
    json::Json object = json::Json::object();
    object["id"] = json::toStd(device.deviceId);
    object["name"] = json::toStd(device.name);
    object["platform"] = json::toStd(devicePlatformName(device.platform));
    object["host"] = json::toStd(device.host);
    object["port"] = device.port;
    object["lastSeen"] = json::toStd(formatLocalIso(device.lastSeen));
    // The fingerprint key appears only when the device has one, so JSON readers must treat it as
    // optional.
    if (device.fingerprint) object["fingerprint"] = json::toStd(*device.fingerprint);
    return object;
}

json::Json Output::offerJson(const PullOffer &offer) {
    json::Json object = json::Json::object();
    object["id"] = json::toStd(offer.id);
    object["name"] = json::toStd(offer.name);
    object["size"] = offer.size;
    object["createdAt"] = json::toStd(formatLocalIso(offer.createdAt));
    object["from"] = json::toStd(offer.device.name);
    object["host"] = json::toStd(offer.device.host);
    return object;
}

json::Json Output::taskJson(const TransferTask &task) {
    json::Json object = json::Json::object();
    object["id"] = json::toStd(task.id);
    object["direction"] = json::toStd(transferDirectionName(task.direction));
    object["status"] = json::toStd(transferStatusName(task.status));
    object["peer"] = json::toStd(task.peerName);
    object["file"] = json::toStd(task.fileName);
    object["transferredBytes"] = task.transferredBytes;
    object["totalBytes"] = task.totalBytes;
    // message and savedPath are present only when the task carries them.
    if (task.errorMessage) object["message"] = json::toStd(*task.errorMessage);
    if (task.savedPath) object["savedPath"] = json::toStd(*task.savedPath);
    return object;
}

// Binary units with one decimal: 1536 gives 1.5 KB and 1048576 gives 1.0 MB; anything from 1024 GB
// up stays in GB.
QString Output::formatBytes(qint64 bytes) {
    if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
    const double kb = bytes / 1024.0;
    if (kb < 1024) return QString::number(kb, 'f', 1) + QStringLiteral(" KB");
    const double mb = kb / 1024.0;
    if (mb < 1024) return QString::number(mb, 'f', 1) + QStringLiteral(" MB");
    return QString::number(mb / 1024.0, 'f', 1) + QStringLiteral(" GB");
}

// Rounds up to whole seconds: 61.2 s gives 01:02. From 3600 s on, hours are added unpadded, so
// 3725 s gives 1:02:05.
QString Output::formatDuration(double seconds) {
    const qint64 total = qint64(std::ceil(seconds));
    if (total >= 3600)
        return QStringLiteral("%1:%2:%3").arg(total / 3600).arg(total / 60 % 60, 2, 10, QLatin1Char('0')).arg(total % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(total / 60, 2, 10, QLatin1Char('0')).arg(total % 60, 2, 10, QLatin1Char('0'));
}

} // namespace vexlor::cli
