/*
 * Maps DevicePlatform values to and from the lower-case names used in announcements, and builds
 * NearbyDevice values from a parsed discovery announcement. devicePlatformFromName searches the
 * same values that devicePlatformName names, so every name round-trips and any other text falls
 * back to unknown. fromDiscoveryJson reads members through the json helpers, which throw
 * FormatError on a wrong type.
 */
#include "models/nearby_device.h"

#include "models/errors.h"
#include "models/json_fields.h"

namespace vexlor {

QString devicePlatformName(DevicePlatform platform) {
    switch (platform) {
    case DevicePlatform::android: return QStringLiteral("android");
    case DevicePlatform::ios: return QStringLiteral("ios");
    case DevicePlatform::macos: return QStringLiteral("macos");
    case DevicePlatform::windows: return QStringLiteral("windows");
    case DevicePlatform::linux: return QStringLiteral("linux");
    case DevicePlatform::unknown: return QStringLiteral("unknown");
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer; it
    // yields an empty name.
    return {};
}

QString toString(DevicePlatform platform) { return QStringLiteral("DevicePlatform.") + devicePlatformName(platform); }

DevicePlatform devicePlatformFromName(const QString &name) {
    for (auto platform : {DevicePlatform::android, DevicePlatform::ios, DevicePlatform::macos,
                          DevicePlatform::windows, DevicePlatform::linux, DevicePlatform::unknown}) {
        if (devicePlatformName(platform) == name) return platform;
    }
    // For example "Windows" with a capital letter, or an empty string, ends here, since the
    // comparison is exact.
    return DevicePlatform::unknown;
}

NearbyDevice NearbyDevice::copyWith(const std::optional<QString> &newPublicKey) const {
    NearbyDevice copy = *this;
    copy.publicKey = newPublicKey;
    return copy;
}

NearbyDevice NearbyDevice::fromDiscoveryJson(const nlohmann::ordered_json &object, const QString &host) {
    NearbyDevice device;
    const auto deviceId = json::optionalString(object, "deviceId");
    if (!deviceId) throw FormatError(QStringLiteral("announcement has no deviceId"));
    device.deviceId = *deviceId;
    device.name = json::optionalString(object, "name").value_or(QStringLiteral("Unknown Device"));
    device.platform = devicePlatformFromName(json::optionalString(object, "platform").value_or(QString()));
    device.host = host;
    // An absent or null port gives 0.
    device.port = int(json::optionalInteger(object, "port").value_or(0));
    // lastSeen is the local time at which the announcement was read, not a value taken from the
    // datagram.
    device.lastSeen = QDateTime::currentDateTime();
    device.fingerprint = json::optionalString(object, "fingerprint");
    device.publicKey = json::optionalString(object, "publicKey");
    return device;
}

} // namespace vexlor
