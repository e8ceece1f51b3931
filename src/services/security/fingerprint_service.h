#pragma once

#include <QString>

namespace vexlor {

class FingerprintService {
public:
    // The first 16 bytes of SHA-256("id:name") in upper-case hex, four groups of 8 joined by "-".
    static QString createDeviceFingerprint(const QString &id, const QString &name);
};

} // namespace vexlor
