/*
 * Turns an interface listing into announcement targets and checks typed IPv4 text. dottedNumbers
 * splits an address into four integers for broadcastAddressFor and classCSubnetPrefix, which feed
 * broadcastTargetsFor and scanTargetsFor in turn. appendOnce keeps those lists free of duplicates
 * in first-seen order. parseIpv4Address stands apart: it checks the characters of each part before
 * handing the text to QHostAddress.
 */
#include "services/discovery/discovery_targets.h"

#include <QSet>
#include <array>

namespace vexlor {

namespace {

// The four numbers of a text of the form a.b.c.d with integer parts.
std::optional<std::array<int, 4>> dottedNumbers(const QString &address) {
    // Each part only has to parse as an integer; its range is not checked here, so callers get the
    // numbers as written.
    const QStringList parts = address.split(QLatin1Char('.'));
    if (parts.size() != 4) return std::nullopt;
    std::array<int, 4> numbers{};
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        numbers[size_t(i)] = parts[i].toInt(&ok);
        if (!ok) return std::nullopt;
    }
    return numbers;
}

void appendOnce(QStringList &list, QSet<QString> &seen, const QString &text) {
    if (seen.contains(text)) return;
    seen.insert(text);
    list.append(text);
}

} // namespace

std::optional<QString> broadcastAddressFor(const QString &address) {
    const auto numbers = dottedNumbers(address);
    if (!numbers) return std::nullopt;
    const auto [a, b, c, d] = *numbers;
    Q_UNUSED(d);
    const bool isPrivate = a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
    if (!isPrivate) return std::nullopt;
    return QStringLiteral("%1.%2.%3.255").arg(a).arg(b).arg(c);
}

std::optional<QString> classCSubnetPrefix(const QString &address) {
    const auto numbers = dottedNumbers(address);
    if (!numbers) return std::nullopt;
    const auto [a, b, c, d] = *numbers;
    Q_UNUSED(d);
    if (a == 127 || (a == 169 && b == 254)) return std::nullopt;
    return QStringLiteral("%1.%2.%3").arg(a).arg(b).arg(c);
}

QStringList broadcastTargetsFor(const QList<NetworkInterfaceAddresses> &interfaces) {
    QStringList targets;
    QSet<QString> seen;
    // The limited broadcast goes in first, so it is present even when no interface is private. A
    // second interface on the same /24 adds nothing new.
    appendOnce(targets, seen, QStringLiteral("255.255.255.255"));
    for (const auto &networkInterface : interfaces) {
        for (const QString &address : networkInterface.ipv4Addresses) {
            if (const auto target = broadcastAddressFor(address)) appendOnce(targets, seen, *target);
        }
    }
    return targets;
}

QStringList scanTargetsFor(const QList<NetworkInterfaceAddresses> &interfaces) {
    QSet<QString> own;
    QStringList targets;
    QSet<QString> seen;
    for (const auto &networkInterface : interfaces) {
        for (const QString &address : networkInterface.ipv4Addresses) {
            own.insert(address);
            const auto prefix = classCSubnetPrefix(address);
            if (!prefix) continue;
            for (int n = 1; n <= 254; ++n) appendOnce(targets, seen, *prefix + QLatin1Char('.') + QString::number(n));
        }
    }
    targets.removeIf([&](const QString &target) { return own.contains(target); });
    return targets;
}

std::optional<QHostAddress> parseIpv4Address(const QString &text) {
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4) return std::nullopt;
    for (const QString &part : parts) {
        if (part.isEmpty() || part.size() > 3) return std::nullopt;
        for (const QChar ch : part) {
            if (ch < QLatin1Char('0') || ch > QLatin1Char('9')) return std::nullopt;
        }
        // "0" is allowed but "01" is not. With the digit and length checks, every part is 0–999
        // here, and the next check narrows it to 0–255.
        if (part.size() > 1 && part.front() == QLatin1Char('0')) return std::nullopt;
        if (part.toInt() > 255) return std::nullopt;
    }
    QHostAddress address;
    // Callers use the returned address's toString() as the host key, so every accepted text maps
    // to one canonical form.
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv4Protocol) return std::nullopt;
    return address;
}

} // namespace vexlor
