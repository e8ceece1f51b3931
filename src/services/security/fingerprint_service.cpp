/*
 * Derives a short device fingerprint from an id and a name; SHA-256 is deterministic, so the same
 * pair always gives the same text.
 */
#include "services/security/fingerprint_service.h"

#include <QCryptographicHash>

namespace vexlor {

QString FingerprintService::createDeviceFingerprint(const QString &id, const QString &name) {
    const QByteArray digest =
        QCryptographicHash::hash((id + QLatin1Char(':') + name).toUtf8(), QCryptographicHash::Sha256);
    // Sixteen bytes make exactly 32 hex digits, so the four eight-digit slices at 0, 8, 16 and 24
    // cover the whole string.
    const QString hex = QString::fromLatin1(digest.left(16).toHex()).toUpper();
    return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 8) + QLatin1Char('-') + hex.mid(16, 8) + QLatin1Char('-') +
           hex.mid(24, 8);
}

} // namespace vexlor
