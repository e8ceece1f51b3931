/*
 * Supplies the shared parts of Platform from Qt's system information, standard paths and
 * environment, and lists IPv4 addresses per network interface after dropping loopback and
 * link-local ones. Directory lookups that Qt reports as empty become nullopt, while
 * temporaryDirectory returns Qt's value as it is.
 */
#include "platform/platform.h"

#include "models/errors.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QSysInfo>

namespace vexlor {

namespace {
std::optional<QString> standardLocation(QStandardPaths::StandardLocation location) {
    const QString path = QStandardPaths::writableLocation(location);
    if (path.isEmpty()) return std::nullopt;
    return path;
}
} // namespace

QString Platform::hostName() const { return QSysInfo::machineHostName(); }

QString Platform::osVersion() const { return QSysInfo::prettyProductName() + QStringLiteral(" (") + QSysInfo::kernelVersion() + QLatin1Char(')'); }

QString Platform::temporaryDirectory() const { return QStandardPaths::writableLocation(QStandardPaths::TempLocation); }

// The name is passed as UTF-8; an unset variable gives an empty string.
QString Platform::environmentVariable(const QString &name) const { return qEnvironmentVariable(name.toUtf8().constData()); }

std::optional<QString> Platform::downloadsDirectory() const { return standardLocation(QStandardPaths::DownloadLocation); }

std::optional<QString> Platform::documentsDirectory() const { return standardLocation(QStandardPaths::DocumentsLocation); }

std::optional<QString> Platform::homeDirectory() const { return standardLocation(QStandardPaths::HomeLocation); }

bool isListedIpv4Address(const QString &address) {
    QHostAddress parsed;
    // Text that does not parse as an address, or that is an IPv6 address, is never listed.
    if (!parsed.setAddress(address) || parsed.protocol() != QAbstractSocket::IPv4Protocol) return false;
    const quint32 value = parsed.toIPv4Address();
    if ((value >> 24) == 127) return false;
    if ((value >> 16) == ((169u << 8) | 254u)) return false;
    return true;
}

QList<NetworkInterfaceAddresses> Platform::ipv4Interfaces() const {
    QList<NetworkInterfaceAddresses> result;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &networkInterface : interfaces) {
        NetworkInterfaceAddresses entry{networkInterface.humanReadableName(), {}};
        for (const QNetworkAddressEntry &address : networkInterface.addressEntries()) {
            const QString text = address.ip().toString();
            if (isListedIpv4Address(text)) entry.ipv4Addresses.append(text);
        }
        // An interface left with no listed address, such as a loopback-only one, is left out
        // entirely.
        if (!entry.ipv4Addresses.isEmpty()) result.append(entry);
    }
    return result;
}

} // namespace vexlor
