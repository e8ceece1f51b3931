#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace vexlor {

struct NetworkInterfaceAddresses {
    QString name;
    QStringList ipv4Addresses; // without loopback and link-local addresses, in the system's order
};

// The operating-system capabilities the engine needs. One implementation per platform is chosen at build
// time; tests subclass it to inject folders and interface listings.
class Platform {
public:
    virtual ~Platform() = default;

    virtual QString platformName() const = 0;   // "windows" / "linux", as announced to peers
    virtual QString deviceNameWord() const = 0; // "Windows" / "Linux", in the default device name
    virtual QString hostName() const;
    virtual QString osVersion() const;
    virtual QString temporaryDirectory() const;
    virtual QString applicationSupportDirectory() const = 0;
    virtual QString environmentVariable(const QString &name) const;
    virtual std::optional<QString> downloadsDirectory() const;
    virtual std::optional<QString> documentsDirectory() const;
    virtual std::optional<QString> homeDirectory() const;
    // Throws SocketError when the system cannot list its interfaces.
    virtual QList<NetworkInterfaceAddresses> ipv4Interfaces() const;
};

// The platform this build runs on; shared, stateless.
std::shared_ptr<const Platform> systemPlatform();

// Keeps IPv4 addresses that are neither loopback (127/8) nor link-local (169.254/16).
bool isListedIpv4Address(const QString &address);

} // namespace vexlor
