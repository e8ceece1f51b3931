#pragma once

#include "platform/platform.h"

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace vexlor {

// Where announcements go besides the hosts already known: the /24 broadcast addresses of the private
// networks this machine is on, and every host of each local /24 for the periodic sweep. Pure functions of
// the interface listing, so they are the same on every platform.

// The /24 broadcast address of a private (10/8, 172.16/12, 192.168/16) address, whatever the real prefix.
std::optional<QString> broadcastAddressFor(const QString &address);
// The first three numbers of any address except loopback and link-local.
std::optional<QString> classCSubnetPrefix(const QString &address);
// "255.255.255.255" first, then each distinct /24 broadcast address in interface order.
QStringList broadcastTargetsFor(const QList<NetworkInterfaceAddresses> &interfaces);
// Hosts .1 to .254 of each local /24, in interface order, without this machine's own addresses.
QStringList scanTargetsFor(const QList<NetworkInterfaceAddresses> &interfaces);

// Strict dotted-quad IPv4 text (four decimal numbers 0-255 without leading zeros); shorthand forms such as
// "192.168.1" or "0x7f.0.0.1", which the socket layer would accept, are refused.
std::optional<QHostAddress> parseIpv4Address(const QString &text);

} // namespace vexlor
