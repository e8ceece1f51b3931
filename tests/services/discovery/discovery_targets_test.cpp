#include "services/discovery/discovery_targets.h"

#include <gtest/gtest.h>

using namespace vexlor;

namespace {

// Lists .1 through .254 of a /24 in ascending order, skipping the numbers in except. With no
// exceptions it gives 254 hosts.
QStringList hostsOf(const QString &prefix, std::initializer_list<int> except = {}) {
    QStringList hosts;
    for (int n = 1; n <= 254; ++n) {
        if (std::find(except.begin(), except.end(), n) == except.end()) hosts.append(prefix + QLatin1Char('.') + QString::number(n));
    }
    return hosts;
}

// Wraps the addresses in a single interface named eth0.
QList<NetworkInterfaceAddresses> oneInterface(QStringList addresses) { return {{QStringLiteral("eth0"), addresses}}; }

} // namespace

TEST(DiscoveryTargets, BroadcastAddressAndPrefixPerAddress) {
    struct Case {
        const char *address;
        std::optional<QString> broadcast;
        std::optional<QString> prefix;
    };
    // The 172 cases test both edges of 172.16–172.31, since 172.15 and 172.32 fall outside.
    // 169.253 sits just below the excluded 169.254 block and so still gets a prefix. Malformed
    // text and IPv6 get neither value.
    const Case cases[] = {
        {"192.168.1.37", "192.168.1.255", "192.168.1"},
        {"10.1.2.3", "10.1.2.255", "10.1.2"}, // a /8 network still gets its /24 broadcast address
        {"172.16.0.5", "172.16.0.255", "172.16.0"},
        {"172.31.9.5", "172.31.9.255", "172.31.9"},
        {"172.15.0.5", std::nullopt, "172.15.0"},
        {"172.32.0.5", std::nullopt, "172.32.0"},
        {"100.64.3.9", std::nullopt, "100.64.3"},
        {"8.8.4.4", std::nullopt, "8.8.4"},
        {"192.169.1.1", std::nullopt, "192.169.1"},
        {"127.0.0.1", std::nullopt, std::nullopt},
        {"169.254.10.20", std::nullopt, std::nullopt},
        {"169.253.10.20", std::nullopt, "169.253.10"},
        {"192.168.1", std::nullopt, std::nullopt},
        {"192.168.1.2.3", std::nullopt, std::nullopt},
        {"192.168.x.1", std::nullopt, std::nullopt},
        {"fe80::1", std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(broadcastAddressFor(QString::fromLatin1(c.address)), c.broadcast);
        EXPECT_EQ(classCSubnetPrefix(QString::fromLatin1(c.address)), c.prefix);
    }
}

TEST(DiscoveryTargets, OneHomeNetworkAddress) {
    const auto interfaces = oneInterface({QStringLiteral("192.168.1.37")});
    EXPECT_EQ(broadcastTargetsFor(interfaces), QStringList({"255.255.255.255", "192.168.1.255"}));
    const QStringList scan = scanTargetsFor(interfaces);
    // 254 hosts minus the machine's own address .37 leaves 253.
    EXPECT_EQ(scan.size(), 253);
    EXPECT_EQ(scan, hostsOf("192.168.1", {37}));
}

TEST(DiscoveryTargets, NonPrivateAddressesAreScannedButNotBroadcast) {
    for (const char *address : {"172.15.0.5", "172.32.0.5", "100.64.3.9"}) {
        SCOPED_TRACE(address);
        const QString text = QString::fromLatin1(address);
        const auto interfaces = oneInterface({text});
        EXPECT_EQ(broadcastTargetsFor(interfaces), QStringList({"255.255.255.255"}));
        const QString prefix = text.left(text.lastIndexOf(QLatin1Char('.')));
        const QStringList scan = scanTargetsFor(interfaces);
        EXPECT_EQ(scan.size(), 253);
        EXPECT_EQ(scan.first(), prefix + ".1");
        EXPECT_EQ(scan.last(), prefix + ".254");
        EXPECT_FALSE(scan.contains(text));
    }
}

TEST(DiscoveryTargets, LoopbackLinkLocalAndNoAddressGiveOnlyTheGlobalBroadcast) {
    const QList<QList<NetworkInterfaceAddresses>> listings = {
        {},
        oneInterface({QStringLiteral("127.0.0.1"), QStringLiteral("169.254.10.20")}),
    };
    for (const auto &interfaces : listings) {
        EXPECT_EQ(broadcastTargetsFor(interfaces), QStringList({"255.255.255.255"}));
        EXPECT_TRUE(scanTargetsFor(interfaces).isEmpty());
    }
}

TEST(DiscoveryTargets, SharedSubnetsCountOnceAndOwnAddressesAreNeverScanned) {
    const QList<NetworkInterfaceAddresses> interfaces = {
        {QStringLiteral("eth0"), {QStringLiteral("192.168.1.37"), QStringLiteral("10.0.0.2")}},
        {QStringLiteral("wlan0"), {QStringLiteral("192.168.1.40")}},
        {QStringLiteral("tun0"), {QStringLiteral("100.64.3.9")}},
    };
    // Two addresses in 192.168.1 yield one broadcast entry. Subnets appear in the order they are
    // first met across interfaces.
    EXPECT_EQ(broadcastTargetsFor(interfaces), QStringList({"255.255.255.255", "192.168.1.255", "10.0.0.255"}));
    // The shared subnet is scanned once, skipping both own addresses (254 − 2 = 252 hosts). tun0's
    // 100.64 subnet is scanned even though it has no broadcast entry.
    const QStringList expected = hostsOf("192.168.1", {37, 40}) + hostsOf("10.0.0", {2}) + hostsOf("100.64.3", {9});
    EXPECT_EQ(scanTargetsFor(interfaces), expected);
}

TEST(DiscoveryTargets, StrictIpv4Parsing) {
    for (const char *good : {"192.168.1.7", "0.0.0.0", "255.255.255.255", "10.0.0.1"}) {
        const auto parsed = parseIpv4Address(QString::fromLatin1(good));
        ASSERT_TRUE(parsed) << good;
        // A parsed address must print back exactly as written.
        EXPECT_EQ(parsed->toString(), QString::fromLatin1(good));
    }
    // The socket layer would read several of these as shorthand addresses.
    for (const char *bad : {"192.168.1", "1", "192.168.001.7", "0x7f.0.0.1", "256.1.1.1", "1.2.3.4.5", "::1",
                            "::ffff:1.2.3.4", "1.2.3.", " 1.2.3.4", "1.2.3.-4", "1.2.3.+4", ""}) {
        // Rejects too few or too many parts, leading zeros, hex, signs, surrounding spaces,
        // out-of-range octets, IPv6 forms and empty text.
        EXPECT_FALSE(parseIpv4Address(QString::fromLatin1(bad))) << bad;
    }
}
