/*
 * Maps a transfer failure to the text a transfer card shows, and sizes the wait for one chunk
 * answer. friendlyError checks the described error against known socket phrases in a fixed order;
 * a text that matches none is returned as the raw description.
 */
#include "services/transfer/transfer_errors.h"

#include "models/errors.h"
#include "services/security/encryption_service.h"

#include <algorithm>
#include <cmath>

namespace vexlor {

QString friendlyError(const std::exception &error) {
    const QString description = describeError(error);
    const QString timedOut =
        QStringLiteral("连接超时：没有连上对方 40446 接收服务，请重新添加手机当前 IP 或保持手机 Vexlor 在前台");
    if (description.contains(QStringLiteral("Connection refused")))
        return QStringLiteral("无法连接对方接收服务：请确认对方 Vexlor 在前台运行，且设备 IP 没有变化");
    if (description.contains(QStringLiteral("Connection timed out"))) return timedOut;
    // A TimeoutError is recognised by its type, so it gets the timeout text even when its
    // description holds neither timeout phrase.
    if (dynamic_cast<const TimeoutError *>(&error)) return timedOut;
    if (description.contains(QStringLiteral("Operation timed out"))) return timedOut;
    if (description.contains(QStringLiteral("No route to host"))) return QStringLiteral("无路由：两台设备可能不在同一可达网络");
    if (description.contains(QLatin1String(chunkAuthenticationErrorKind)))
        return QStringLiteral("加密校验失败：文件分片可能损坏，或对方设备密钥已变化，请重新发现设备后重试");
    return description;
}

std::chrono::seconds chunkResponseTimeout(qint64 plainChunkLength) {
    // Example: 1,048,577 bytes is just over two 512 KiB units, so ceil gives 3 s and the clamp
    // raises that to 30 s. Only chunks above 62,914,560 bytes reach the 120 s cap.
    const auto seconds = qint64(std::ceil(double(plainChunkLength) / 524288.0));
    return std::chrono::seconds(std::clamp<qint64>(seconds, 30, 120));
}

} // namespace vexlor
