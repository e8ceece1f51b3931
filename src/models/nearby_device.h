#pragma once

#include <QDateTime>

// moc and GNU dialects predefine `linux`; the platform value is spelled the same.
#ifdef linux
#undef linux
#endif
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace vexlor {

enum class DevicePlatform { android, ios, macos, windows, linux, unknown };

QString devicePlatformName(DevicePlatform platform); // "windows", travels in announcements
QString toString(DevicePlatform platform);           // "DevicePlatform.windows"
// The first platform whose name equals the text exactly; anything else is unknown.
DevicePlatform devicePlatformFromName(const QString &name);

struct NearbyDevice {
    QString deviceId;
    QString name;
    DevicePlatform platform = DevicePlatform::unknown;
    QString host;
    int port = 0;
    QDateTime lastSeen;
    std::optional<QString> fingerprint;
    std::optional<QString> publicKey;

    // Replaces the public key only (a key learned later from the health endpoint or an offer).
    NearbyDevice copyWith(const std::optional<QString> &newPublicKey) const;

    // Builds a peer from an accepted announcement; throws FormatError when a member has the wrong type
    // or "deviceId" is missing, so that no device is made from such a datagram.
    static NearbyDevice fromDiscoveryJson(const nlohmann::ordered_json &object, const QString &host);
};

} // namespace vexlor
