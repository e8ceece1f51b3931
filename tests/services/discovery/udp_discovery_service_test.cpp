/*
 * Tests UdpDiscoveryService over loopback. The fixture injects broadcast and scan targets, free
 * ports, a clock that reads the member now (so a test moves time by assigning it), and a
 * FakePlatform whose support folder holds the known-devices file. create connects devicesChanged
 * and diagnosticsChanged to a Running record that keeps every published list and diagnostics
 * value, so tests can read the latest state or count publications; start also runs start() to
 * completion. Peer stands for another device on its own 127.x address: it sends to the service's
 * discovery port and collects what arrives on its own port. The fixture destructor stops every
 * service before the log and encryption members the services point to are destroyed.
 */
#include "services/discovery/udp_discovery_service.h"

#include "models/errors.h"
#include "models/json_fields.h"
#include "services/diagnostics/diagnostic_log_service.h"
#include "services/discovery/known_device_store.h"
#include "services/security/encryption_service.h"
#include "services/security/fingerprint_service.h"
#include "support/coro_test.h"
#include "support/fake_platform.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

using namespace vexlor;
using namespace std::chrono_literals;
using vexlor::test::processEvents;
using vexlor::test::runTask;
using vexlor::test::waitUntil;
using Json = json::Json;

// Every datagram here goes to 127.0.0.0/8: targets and interfaces are injected, ports are free loopback ports.
namespace {

// Binds to port 0 and reads back the port the system chose. The socket closes on return, so
// another socket can bind that port later.
quint16 freeUdpPort() {
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    return probe.localPort();
}

// Another device on its own loopback address.
class Peer {
public:
    Peer(const QString &address, quint16 port) : address(address) {
        // A failed bind is reported, but the Peer is still built, and later checks fail on it.
        EXPECT_TRUE(socket.bind(QHostAddress(address), port)) << socket.errorString().toStdString();
    }
    void send(const QByteArray &payload, quint16 port) { socket.writeDatagram(payload, QHostAddress::LocalHost, port); }
    void send(const Json &announcement, quint16 port) { send(json::dumpCompact(announcement), port); }
    // Datagrams received so far.
    const QList<QByteArray> &received() {
        while (socket.hasPendingDatagrams()) received_.append(socket.receiveDatagram().data());
        return received_;
    }

    const QString address;

private:
    QUdpSocket socket;
    QList<QByteArray> received_;
};

// A complete announcement; the tests drop or change single members of it.
Json announcement(const QString &deviceId, const QString &name) {
    Json object = Json::object();
    object["app"] = "vexlor";
    object["version"] = 1;
    object["deviceId"] = json::toStd(deviceId);
    object["name"] = json::toStd(name);
    object["platform"] = "android";
    object["port"] = 40446;
    object["fingerprint"] = "FP";
    object["publicKey"] = "KEY";
    return object;
}

// A started service with everything it published.
struct Running {
    std::unique_ptr<UdpDiscoveryService> service;
    // One element per devicesChanged emission, in order.
    QList<QList<NearbyDevice>> lists;
    QList<DiscoveryDiagnostics> diagnostics;

    // Empty until the service has published anything.
    QList<NearbyDevice> latest() const { return lists.isEmpty() ? QList<NearbyDevice>() : lists.last(); }
    DiscoveryDiagnostics latestDiagnostics() const { return diagnostics.isEmpty() ? DiscoveryDiagnostics() : diagnostics.last(); }
    std::optional<NearbyDevice> at(const QString &host) const {
        for (const NearbyDevice &device : latest()) {
            if (device.host == host) return device;
        }
        return std::nullopt;
    }
    QStringList hosts() const {
        QStringList result;
        for (const NearbyDevice &device : latest()) result.append(device.host);
        return result;
    }
};

template <typename E>
QString failureOf(QCoro::Task<void> task) {
    try {
        runTask(std::move(task));
    } catch (const E &error) {
        return error.message();
    }
    return QStringLiteral("(no failure)");
}

class UdpDiscoveryTest : public ::testing::Test {
protected:
    UdpDiscoveryTest() {
        platform->appSupport = temp.path() + QStringLiteral("/support");
        while (peerPort == servicePort) peerPort = freeUdpPort();
    }

    ~UdpDiscoveryTest() override {
        for (auto &running : services) runTask(running->service->stop());
    }

    UdpDiscoveryOptions options(QStringList broadcastTargets = {}, QStringList scanTargets = {}) {
        UdpDiscoveryOptions result;
        result.discoveryPort = servicePort;
        result.announcePort = peerPort;
        result.platform = platform;
        result.encryption = &encryption;
        result.log = &log;
        // Captures this, so the service always reads the current value of now.
        result.clock = [this] { return now; };
        // Hour-long intervals keep the timers quiet; a test shortens only the timer it exercises.
        result.broadcastInterval = 1h;
        result.scanInterval = 1h;
        result.expiryInterval = 1h;
        // Injected target lists, even empty ones, stand in for the platform's interface listing.
        // The listing test resets them to use the platform.
        result.broadcastTargets = std::move(broadcastTargets);
        result.scanTargets = std::move(scanTargets);
        return result;
    }

    Running &create(UdpDiscoveryOptions options) {
        auto running = std::make_unique<Running>();
        running->service = std::make_unique<UdpDiscoveryService>(std::move(options));
        // The Running object lives in a unique_ptr inside services, so raw stays valid for the
        // connections and the returned reference.
        Running *raw = running.get();
        QObject::connect(raw->service.get(), &DiscoveryService::devicesChanged, [raw](const QList<NearbyDevice> &list) { raw->lists.append(list); });
        QObject::connect(raw->service.get(), &DiscoveryService::diagnosticsChanged,
                         [raw](const DiscoveryDiagnostics &diagnostics) { raw->diagnostics.append(diagnostics); });
        services.push_back(std::move(running));
        return *raw;
    }

    Running &start(UdpDiscoveryOptions options) {
        Running &running = create(std::move(options));
        runTask(running.service->start());
        return running;
    }

    QList<DiagnosticLogEntry> logged(const QString &message) const {
        QList<DiagnosticLogEntry> result;
        for (const auto &entry : log.snapshot()) {
            if (entry.message == message) result.append(entry);
        }
        return result;
    }

    static QVariant field(const DiagnosticLogEntry &entry, const QString &key) {
        for (const auto &[name, value] : entry.data) {
            if (name == key) return value;
        }
        return {};
    }

    QList<KnownDeviceRecord> storedRecords() { return runTask(KnownDeviceStore(platform, &log).load()); }

    void writeKnownDevices(const QByteArray &bytes) {
        QDir().mkpath(platform->appSupport);
        QFile file(platform->appSupport + QStringLiteral("/known_devices.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QTemporaryDir temp;
    std::shared_ptr<vexlor::test::FakePlatform> platform = std::make_shared<vexlor::test::FakePlatform>();
    DiagnosticLogService log;
    EncryptionService encryption{QByteArray(32, '\x07')};
    QDateTime now{QDate(2026, 5, 6), QTime(12, 0), Qt::LocalTime};
    quint16 servicePort = freeUdpPort();
    quint16 peerPort = freeUdpPort();
    std::vector<std::unique_ptr<Running>> services;
};

} // namespace

TEST_F(UdpDiscoveryTest, NamesItselfAfterThePlatformAndHost) {
    struct Case {
        const char *word;
        QString host;
        QString name;
    };
    const Case cases[] = {
        {"Windows", "OFFICE-PC", "Vexlor Windows · OFFICE-PC"},
        {"Windows", "", "Vexlor Windows"},
        {"Linux", "主机", "Vexlor Linux · 主机"},
    };
    // Matches a version-4 UUID. The set must end with three ids, so no two services share one.
    const QRegularExpression uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    QSet<QString> ids;
    for (const Case &c : cases) {
        // The word and host are set before each service is built, since the device name is checked
        // right after construction.
        platform->word = QString::fromLatin1(c.word);
        platform->host = c.host;
        UdpDiscoveryService service(options());
        EXPECT_EQ(service.deviceName(), c.name);
        EXPECT_TRUE(uuid.match(service.deviceId()).hasMatch()) << service.deviceId().toStdString();
        ids.insert(service.deviceId());
    }
    EXPECT_EQ(ids.size(), 3);
}

TEST_F(UdpDiscoveryTest, AnnouncementIsCompactUtf8JsonInMemberOrder) {
    platform->host = QStringLiteral("主机");
    Peer peer("127.0.0.1", peerPort);
    Running &running = start(options({"127.0.0.1"}));
    ASSERT_TRUE(waitUntil([&] { return peer.received().size() == 1; }));

    const QString id = running.service->deviceId();
    const QString name = QStringLiteral("Vexlor Linux · 主机");
    const QString key = runTask(encryption.publicKeyBase64());
    // Exact expected bytes: compact, members in this order, the fingerprint computed from id and
    // name, and the public key taken from the encryption service.
    const QByteArray expected =
        QStringLiteral(R"({"app":"vexlor","version":1,"deviceId":"%1","name":"%2","platform":"linux","port":40446,)"
                       R"("fingerprint":"%3","publicKey":"%4"})")
            .arg(id, name, FingerprintService::createDeviceFingerprint(id, name), key)
            .toUtf8();
    EXPECT_EQ(peer.received().first(), expected);
    EXPECT_TRUE(expected.contains("\xC2\xB7")); // the middle dot travels as UTF-8, not escaped

    // Diagnostics are published separately from the datagram, so they are waited for on their own.
    ASSERT_TRUE(waitUntil([&] { return running.latestDiagnostics().sentPackets == 1; }));
    EXPECT_EQ(running.latestDiagnostics().lastSentTarget, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(running.latestDiagnostics().receivedPackets, 0);
    ASSERT_EQ(logged("Discovery started").size(), 1);
    EXPECT_EQ(field(logged("Discovery started").first(), "port").toInt(), servicePort);
    EXPECT_EQ(field(logged("Discovery started").first(), "device").toString(), name);
}

TEST_F(UdpDiscoveryTest, AcceptsOnlyWellFormedAnnouncementsOfOtherDevices) {
    Running &running = start(options());
    const quint16 port = servicePort;
    // Both helpers work on a copy of the announcement and return its compact bytes.
    auto without = [](Json object, const char *key) {
        object.erase(key);
        return json::dumpCompact(object);
    };
    auto with = [](Json object, const char *key, Json value) {
        object[key] = std::move(value);
        return json::dumpCompact(object);
    };
    const Json base = announcement("peer-id", "Peer");
    // accepted means listed. ignored means dropped without a log entry. foreign means dropped with
    // a warning and recorded as the last error.
    enum Outcome { accepted, ignored, foreign };
    struct Case {
        const char *label;
        QByteArray payload;
        Outcome outcome;
    };
    // In these cases name, port and platform text are optional. A wrong app, a wrong version or a
    // non-object is ignored. A wrong type for any other member, or bytes that are not UTF-8 JSON,
    // is foreign.
    const std::vector<Case> cases = {
        {"complete", json::dumpCompact(base), accepted},
        {"no name", without(base, "name"), accepted},
        {"null name", with(base, "name", nullptr), accepted},
        {"no port", without(base, "port"), accepted},
        {"capital platform", with(base, "platform", "Windows"), accepted},
        {"version 1.0", with(base, "version", 1.0), accepted},
        {"own id", with(base, "deviceId", json::toStd(running.service->deviceId())), ignored},
        {"other app", with(base, "app", "other"), ignored},
        {"no app", without(base, "app"), ignored},
        {"version 2", with(base, "version", 2), ignored},
        {"version as text", with(base, "version", "1"), ignored},
        {"no version", without(base, "version"), ignored},
        {"array", "[1,2]", ignored},
        {"not json", "hello", foreign},
        {"empty", "", foreign},
        {"not utf-8", R"({"app":"vexlor","version":1,"deviceId":"x","name":")" + QByteArray("\xff\xfe") + R"("})", foreign},
        {"no deviceId", without(base, "deviceId"), foreign},
        {"numeric deviceId", with(base, "deviceId", 7), foreign},
        {"port as text", with(base, "port", "40446"), foreign},
        {"fractional port", with(base, "port", 40446.5), foreign},
        {"numeric name", with(base, "name", 3), foreign},
        {"numeric platform", with(base, "platform", 4), foreign},
        {"boolean fingerprint", with(base, "fingerprint", true), foreign},
        {"object publicKey", with(base, "publicKey", Json::object()), foreign},
    };
    // Sent back to back so that they wait on the socket together; each from its own address.
    std::vector<std::unique_ptr<Peer>> peers;
    QSet<QString> acceptedHosts, foreignHosts;
    for (size_t i = 0; i < cases.size(); ++i) {
        peers.push_back(std::make_unique<Peer>(QStringLiteral("127.0.0.%1").arg(20 + i), 0));
        QByteArray payload = cases[i].payload;
        // Each accepted case gets its own id, peer-<i>, so each is listed as a separate device.
        // The complete case, at i = 0, becomes peer-0.
        if (cases[i].outcome == accepted) payload.replace("peer-id", QStringLiteral("peer-%1").arg(i).toUtf8());
        peers.back()->send(payload, port);
        if (cases[i].outcome == accepted) acceptedHosts.insert(peers.back()->address);
        if (cases[i].outcome == foreign) foreignHosts.insert(peers.back()->address);
    }
    // Sent after all the cases. Once this device is listed, the datagrams queued before it have
    // been read.
    Peer last("127.0.0.99", 0);
    last.send(announcement("last-id", "Last"), port);
    acceptedHosts.insert(last.address);

    ASSERT_TRUE(waitUntil([&] { return running.at(last.address).has_value(); }));
    const QStringList hosts = running.hosts();
    EXPECT_EQ(QSet<QString>(hosts.begin(), hosts.end()), acceptedHosts);

    auto device = [&](const char *label) {
        for (size_t i = 0; i < cases.size(); ++i) {
            if (QByteArray(cases[i].label) == label) return running.at(peers[i]->address).value_or(NearbyDevice());
        }
        return NearbyDevice();
    };
    const NearbyDevice complete = device("complete");
    EXPECT_EQ(complete.deviceId, "peer-0");
    EXPECT_EQ(complete.name, "Peer");
    EXPECT_EQ(complete.platform, DevicePlatform::android);
    EXPECT_EQ(complete.host, "127.0.0.20");
    EXPECT_EQ(complete.port, 40446);
    EXPECT_EQ(complete.lastSeen, now);
    EXPECT_EQ(complete.fingerprint, QStringLiteral("FP"));
    EXPECT_EQ(complete.publicKey, QStringLiteral("KEY"));
    // A missing or null name becomes "Unknown Device".
    EXPECT_EQ(device("no name").name, "Unknown Device");
    EXPECT_EQ(device("null name").name, "Unknown Device");
    // A missing port is listed as 0.
    EXPECT_EQ(device("no port").port, 0);
    // Platform text is matched case by case, so "Windows" is unknown.
    EXPECT_EQ(device("capital platform").platform, DevicePlatform::unknown);

    const int datagrams = int(cases.size()) + 1;
    // Every datagram is counted as received, whatever its outcome: 24 cases plus the last one.
    ASSERT_TRUE(waitUntil([&] { return running.latestDiagnostics().receivedPackets == datagrams; }));
    EXPECT_EQ(running.latestDiagnostics().lastReceivedFrom, last.address);
    // Answers sent after the foreign datagrams leave the error in place.
    EXPECT_EQ(running.latestDiagnostics().lastError, QStringLiteral("收到非 Vexlor UDP 包"));

    QSet<QString> warnedFrom, discovered;
    for (const auto &entry : logged("Ignored non Vexlor UDP packet")) {
        EXPECT_EQ(entry.level, "warning");
        warnedFrom.insert(field(entry, "from").toString());
    }
    for (const auto &entry : logged("Peer discovered")) discovered.insert(field(entry, "host").toString());
    EXPECT_EQ(warnedFrom, foreignHosts);
    EXPECT_EQ(discovered, acceptedHosts);
    // Ignored cases log nothing. The log holds only the start entry, one warning per foreign
    // sender and one discovery entry per accepted sender.
    EXPECT_EQ(log.snapshot().size(), 1 + foreignHosts.size() + acceptedHosts.size()); // plus "Discovery started"

    // Each accepted peer is remembered, the latest first.
    const auto records = storedRecords();
    ASSERT_EQ(records.size(), acceptedHosts.size());
    // The last accepted peer is stored first, with the fixture's time as savedAt.
    EXPECT_EQ(records.first().host, last.address);
    EXPECT_EQ(records.first().name, "Last");
    EXPECT_EQ(records.first().savedAt, now);
}

TEST_F(UdpDiscoveryTest, DropsDevicesSilentForMoreThanFiveMinutesButNeverManualOnes) {
    auto opts = options();
    // Expiry runs every 10 ms, and each pass publishes a list, which the case loop counts.
    opts.expiryInterval = 10ms;
    Running &running = start(std::move(opts));
    Peer peer("127.0.0.2", 0);
    peer.send(announcement("peer", "Peer"), servicePort);
    // The probe adds a manual entry for .3, which is never dropped however old.
    runTask(running.service->probeHost("127.0.0.3"));
    ASSERT_TRUE(waitUntil([&] { return running.latest().size() == 2; }));
    const QDateTime heard = now;

    struct Case {
        std::chrono::seconds age;
        QStringList hosts;
    };
    // A device heard 300 s ago is kept and one heard 301 s ago is dropped, so only ages over 300 s
    // expire.
    const Case cases[] = {
        {299s, {"127.0.0.2", "127.0.0.3"}},
        {300s, {"127.0.0.2", "127.0.0.3"}},
        {301s, {"127.0.0.3"}},
        {std::chrono::hours(24 * 10), {"127.0.0.3"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.age.count());
        now = heard.addSecs(c.age.count());
        const qsizetype seen = running.lists.size();
        // Two publications after the clock change guarantee at least one expiry pass that used the
        // new time.
        ASSERT_TRUE(waitUntil([&] { return running.lists.size() >= seen + 2; })); // a whole pass after the change
        QStringList hosts = running.hosts();
        hosts.sort();
        EXPECT_EQ(hosts, c.hosts);
    }
}

TEST_F(UdpDiscoveryTest, ListsOneDevicePerAddressSortedByCodeUnit) {
    Running &running = start(options());
    std::vector<std::unique_ptr<Peer>> peers;
    auto announce = [&](const QString &address, const QString &id, const QString &name) {
        peers.push_back(std::make_unique<Peer>(address, 0));
        peers.back()->send(announcement(id, name), servicePort);
    };
    auto listed = [&](const QString &host, const QString &name) {
        return waitUntil([&] { return running.at(host) && running.at(host)->name == name; });
    };

    // A manual entry gives way to the device that answers from its address.
    runTask(running.service->probeHost("127.0.0.2"));
    // The name checked is the fixed prefix followed by the probed address.
    ASSERT_TRUE(listed("127.0.0.2", "手动设备 127.0.0.2"));
    announce("127.0.0.2", "zeta-id", "zeta");
    ASSERT_TRUE(listed("127.0.0.2", "zeta"));

    // ...also when it is added after the device was heard.
    announce("127.0.0.4", "discovered-id", "discovered");
    ASSERT_TRUE(listed("127.0.0.4", "discovered"));
    // Probing an address that already has a discovered device does not replace it.
    runTask(running.service->probeHost("127.0.0.4"));

    // A peer that restarted under a new id: the first id stays listed until it expires.
    announce("127.0.0.3", "first-id", "first");
    ASSERT_TRUE(listed("127.0.0.3", "first"));
    // The second id from the same address is not listed. Only "first" shows up in the final order.
    announce("127.0.0.3", "second-id", "second");

    // Sorted by UTF-16 code unit: "A" (0x41) before "a" (0x61) and "b", Latin before 中 (0x4E2D),
    // and the emoji's high surrogate 0xD83D before ！ (0xFF01).
    const QStringList names = {"b", "A", "中文", "a", "😀", "！"};
    for (int i = 0; i < names.size(); ++i) announce(QStringLiteral("127.0.0.%1").arg(10 + i), QStringLiteral("n%1").arg(i), names[i]);

    // Ten announcements in all: zeta, discovered, first, second and the six names.
    ASSERT_TRUE(waitUntil([&] { return running.latestDiagnostics().receivedPackets == 10; }));
    // Lets a queued list publication arrive after the counter has reached ten.
    processEvents();
    QStringList order;
    for (const NearbyDevice &device : running.latest()) order.append(device.name);
    // U+1F600 is stored as surrogates (0xD83D...), which sort before U+FF01.
    EXPECT_EQ(order, QStringList({"A", "a", "b", "discovered", "first", "zeta", "中文", "😀", "！"}));
}

TEST_F(UdpDiscoveryTest, AnswersANewPeerAtOnceAndAgainOnlyAfterItExpired) {
    auto opts = options();
    opts.expiryInterval = 10ms;
    Running &running = start(std::move(opts));
    // The peer listens on the announce port, so it receives the service's answers.
    Peer peer("127.0.0.2", peerPort);
    peer.send(announcement("peer", "Peer"), servicePort);
    ASSERT_TRUE(waitUntil([&] { return peer.received().size() == 1; }));
    // The answer carries the service's own id.
    EXPECT_TRUE(peer.received().first().contains(running.service->deviceId().toUtf8()));

    peer.send(announcement("peer", "Peer"), servicePort);
    peer.send(announcement("peer", "Peer renamed"), servicePort);
    ASSERT_TRUE(waitUntil([&] { return running.latestDiagnostics().receivedPackets == 3; }));
    processEvents();
    // Repeats within the expiry interval get no answer, but the renamed announcement still updates
    // the listing.
    EXPECT_EQ(peer.received().size(), 1); // answered within the interval already
    EXPECT_EQ(running.latestDiagnostics().sentPackets, 1);
    ASSERT_TRUE(waitUntil([&] { return running.at("127.0.0.2") && running.at("127.0.0.2")->name == "Peer renamed"; }));

    // After 301 s the peer expires, and its next announcement is answered again.
    now = now.addSecs(301);
    ASSERT_TRUE(waitUntil([&] { return running.latest().isEmpty(); }));
    peer.send(announcement("peer", "Peer"), servicePort);
    ASSERT_TRUE(waitUntil([&] { return peer.received().size() == 2; }));
}

TEST_F(UdpDiscoveryTest, TwoServicesSettleIntoTheBroadcastRhythm) {
    constexpr auto interval = 100ms;
    const quint16 portA = servicePort, portB = peerPort;
    auto platformB = std::make_shared<vexlor::test::FakePlatform>();
    // A separate support folder keeps the two services' known-device files apart.
    platformB->appSupport = temp.path() + QStringLiteral("/support-b");
    auto optionsFor = [&](quint16 bind, quint16 announce, std::shared_ptr<vexlor::test::FakePlatform> own) {
        auto opts = options({"127.0.0.1"});
        opts.discoveryPort = bind;
        opts.announcePort = announce;
        opts.platform = std::move(own);
        opts.broadcastInterval = interval;
        return opts;
    };
    Running &a = start(optionsFor(portA, portB, platform));
    Running &b = start(optionsFor(portB, portA, platformB));
    const QString idA = a.service->deviceId(), idB = b.service->deviceId();
    auto lists = [](const Running &running, const QString &id) {
        for (const NearbyDevice &device : running.latest()) {
            if (device.deviceId == id) return true;
        }
        return false;
    };
    ASSERT_TRUE(waitUntil([&] { return lists(a, idB) && lists(b, idA); }));

    const int sentBefore = a.latestDiagnostics().sentPackets;
    const int receivedBefore = b.latestDiagnostics().receivedPackets;
    QElapsedTimer elapsed;
    elapsed.start();
    // Measures A's sends over the time B takes to receive 40 more packets.
    ASSERT_TRUE(waitUntil([&] { return b.latestDiagnostics().receivedPackets >= receivedBefore + 40; }, 30s));
    const int sent = a.latestDiagnostics().sentPackets - sentBefore;
    // Per tick: the broadcast target and the known peer, and now and then an answer when a tick came late.
    // Answering every announcement would send thousands in this time.
    const double ticks = double(elapsed.elapsed()) / (0.9 * double(interval.count())) + 2;
    EXPECT_LE(sent, int(3 * ticks)) << "in " << elapsed.elapsed() << " ms";
}

TEST_F(UdpDiscoveryTest, SweepsTheScanTargetsOnlyOnTheScanTimer) {
    // No broadcast targets, one scan target, and a scan every 50 ms.
    auto opts = options({}, {"127.0.0.2"});
    opts.scanInterval = 50ms;
    Peer peer("127.0.0.2", peerPort);
    Running &running = start(std::move(opts));
    ASSERT_TRUE(waitUntil([&] { return !running.diagnostics.isEmpty(); }));
    // The first diagnostics report no sends, so the scan does not run at start.
    EXPECT_EQ(running.diagnostics.first().sentPackets, 0); // nothing at start
    // A second datagram shows that the scan timer repeats.
    ASSERT_TRUE(waitUntil([&] { return peer.received().size() >= 2; }));
    EXPECT_EQ(running.latestDiagnostics().lastSentTarget, QStringLiteral("127.0.0.2"));
}

TEST_F(UdpDiscoveryTest, SendFailuresAreRecordedAndTheTickGoesOn) {
    platform->host = QString(70000, QLatin1Char('h')); // an announcement too large for one datagram
    Running &running = start(options({"127.0.0.1", "127.0.0.2"}));
    // Both targets have already failed once start returns, so the first broadcast tick runs during
    // start.
    const auto failures = logged("Discovery send failed");
    ASSERT_EQ(failures.size(), 2);
    EXPECT_EQ(failures[0].level, "error");
    EXPECT_EQ(field(failures[0], "target").toString(), "127.0.0.1");
    EXPECT_EQ(field(failures[1], "target").toString(), "127.0.0.2");
    const QString message = field(failures[1], "error").toString();
    EXPECT_FALSE(message.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return running.latestDiagnostics().lastError.has_value(); }));
    processEvents();
    // lastError holds the error of the last target that failed.
    EXPECT_EQ(running.latestDiagnostics().lastError, message);
    // Failed sends are not counted as sent.
    EXPECT_EQ(running.latestDiagnostics().sentPackets, 0);
    EXPECT_EQ(logged("Discovery started").size(), 1);
}

TEST_F(UdpDiscoveryTest, StartFailsWhenThePortIsHeldOrInterfacesCannotBeListed) {
    QUdpSocket holder;
    // DontShareAddress stops the service from binding the same port, so its start must throw.
    ASSERT_TRUE(holder.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress));
    auto held = options();
    held.discoveryPort = holder.localPort();
    Running &blocked = create(std::move(held));
    EXPECT_THROW(runTask(blocked.service->start()), SocketError);
    // A service whose start failed refuses probes as not running.
    EXPECT_EQ(failureOf<SocketError>(blocked.service->probeHost("127.0.0.2")), "Discovery service is not running");

    platform->failInterfaceListing = true;
    auto unlisted = options();
    // Without injected targets the service asks the platform for its interfaces, and the fake
    // platform is set to fail.
    unlisted.broadcastTargets.reset();
    unlisted.scanTargets.reset();
    Running &failing = create(std::move(unlisted));
    EXPECT_EQ(failureOf<SocketError>(failing.service->start()), "interface listing failed");
    // A start that fails during interface listing leaves no bound port.
    EXPECT_EQ(failing.service->boundPort(), 0);

    processEvents();
    // A failed start publishes nothing and does not log "Discovery started".
    EXPECT_TRUE(blocked.lists.isEmpty() && blocked.diagnostics.isEmpty());
    EXPECT_TRUE(failing.lists.isEmpty() && failing.diagnostics.isEmpty());
    EXPECT_TRUE(logged("Discovery started").isEmpty());
}

TEST_F(UdpDiscoveryTest, RemembersDevicesAcrossRuns) {
    // Four records: .5 with a name and time, .6 unnamed and without a time, and two hosts that are
    // not plain IPv4 and so are not listed.
    writeKnownDevices(R"([{"host":"127.0.0.5","name":"Remembered","savedAt":"2026-05-01T09:30:00.250"},)"
                      R"({"host":"127.0.0.6","name":""},)"
                      R"({"host":"127.0.0.1.5","name":"bad"},{"host":"::1","name":"six"}])");
    Peer peer("127.0.0.5", peerPort);
    Running &running = start(options());
    ASSERT_TRUE(waitUntil([&] { return !running.lists.isEmpty(); }));
    // The remembered devices are already in the first published list.
    ASSERT_EQ(running.lists.first().size(), 2); // the first list already holds them

    const auto remembered = running.at("127.0.0.5");
    ASSERT_TRUE(remembered);
    EXPECT_EQ(remembered->deviceId, "manual-127.0.0.5");
    EXPECT_EQ(remembered->name, "Remembered");
    EXPECT_EQ(remembered->platform, DevicePlatform::unknown);
    // A remembered device is listed as a manual entry on port 40446, with savedAt as lastSeen; a
    // missing time gives the epoch.
    EXPECT_EQ(remembered->port, 40446);
    EXPECT_EQ(remembered->lastSeen, QDateTime(QDate(2026, 5, 1), QTime(9, 30, 0, 250), Qt::LocalTime));
    EXPECT_FALSE(remembered->fingerprint || remembered->publicKey);
    const auto unnamed = running.at("127.0.0.6");
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->name, "手动设备 127.0.0.6");
    EXPECT_EQ(unnamed->lastSeen, QDateTime::fromMSecsSinceEpoch(0));

    // Remembered hosts are announced to at once.
    ASSERT_TRUE(waitUntil([&] { return peer.received().size() == 1; }));

    // A probe replaces the remembered name with the generic one, in the list and in the file...
    runTask(running.service->probeHost("127.0.0.5"));
    ASSERT_TRUE(waitUntil([&] { return running.at("127.0.0.5")->name == "手动设备 127.0.0.5"; }));
    EXPECT_EQ(storedRecords().first().name, "手动设备 127.0.0.5");
    // ...until the peer answers under its own identity.
    peer.send(announcement("five", "Five"), servicePort);
    ASSERT_TRUE(waitUntil([&] { return running.at("127.0.0.5")->deviceId == "five"; }));
    // The peer's announcement replaces the manual entry and updates the stored name.
    EXPECT_EQ(storedRecords().first().name, "Five");
    EXPECT_EQ(storedRecords().size(), 4); // .5, .6 and the two unusable records stay in the file
}

TEST_F(UdpDiscoveryTest, UnreadableKnownDevicesFileDoesNotStopDiscovery) {
    // A numeric host makes the file unreadable, so it is set aside and discovery starts with an
    // empty list.
    writeKnownDevices("[{\"host\": 127}]");
    Running &running = start(options());
    ASSERT_TRUE(waitUntil([&] { return !running.lists.isEmpty(); }));
    EXPECT_TRUE(running.lists.first().isEmpty());
    EXPECT_EQ(QDir(platform->appSupport).entryList({"known_devices.json.unreadable-*"}, QDir::Files).size(), 1);
    EXPECT_EQ(logged("Unreadable known devices file set aside").size(), 1);

    Peer peer("127.0.0.2", 0);
    peer.send(announcement("peer", "Peer"), servicePort);
    ASSERT_TRUE(waitUntil([&] { return running.at("127.0.0.2").has_value(); }));
    // The new file holds only the peer discovered afterwards.
    ASSERT_EQ(storedRecords().size(), 1);
    EXPECT_EQ(storedRecords().first().host, "127.0.0.2");
}

TEST_F(UdpDiscoveryTest, ProbeHostChecksItsInputAndAnnouncesToTheAddress) {
    Running &running = create(options());
    // Probing before start fails as not running.
    EXPECT_EQ(failureOf<SocketError>(running.service->probeHost("127.0.0.7")), "Discovery service is not running");
    runTask(running.service->start());

    for (const char *bad : {"192.168.1", "::1", "fe80::1", "host.local", "1.2.3.4.5", "256.1.1.1", "127.0.0.07"}) {
        EXPECT_EQ(failureOf<FormatError>(running.service->probeHost(QString::fromLatin1(bad))), "请输入有效的 IPv4 地址") << bad;
    }
    processEvents();
    EXPECT_TRUE(running.latest().isEmpty());
    EXPECT_FALSE(QFile::exists(platform->appSupport + QStringLiteral("/known_devices.json")));
    EXPECT_TRUE(logged("Manual probe requested").isEmpty());

    Peer peer("127.0.0.7", peerPort);
    // Whitespace around the address is trimmed before parsing.
    runTask(running.service->probeHost(" \t127.0.0.7  "));
    ASSERT_TRUE(waitUntil([&] { return peer.received().size() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return running.at("127.0.0.7").has_value(); }));
    const NearbyDevice manual = *running.at("127.0.0.7");
    EXPECT_EQ(manual.deviceId, "manual-127.0.0.7");
    EXPECT_EQ(manual.name, "手动设备 127.0.0.7");
    EXPECT_EQ(manual.platform, DevicePlatform::unknown);
    // A manual entry uses port 40446 and the current clock time.
    EXPECT_EQ(manual.port, 40446);
    EXPECT_EQ(manual.lastSeen, now);
    ASSERT_EQ(logged("Manual probe requested").size(), 1);
    EXPECT_EQ(field(logged("Manual probe requested").first(), "host").toString(), "127.0.0.7");
    const auto records = storedRecords();
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records.first().host, "127.0.0.7");
    EXPECT_EQ(records.first().name, "手动设备 127.0.0.7");
    EXPECT_EQ(records.first().savedAt, now);

    runTask(running.service->stop());
    // After stop, probes fail as not running again.
    EXPECT_EQ(failureOf<SocketError>(running.service->probeHost("127.0.0.7")), "Discovery service is not running");
}

TEST_F(UdpDiscoveryTest, PublishesNothingAfterStop) {
    auto opts = options();
    opts.expiryInterval = 10ms;
    Running &running = start(std::move(opts));
    ASSERT_TRUE(waitUntil([&] { return running.lists.size() >= 2; }));
    const qsizetype lists = running.lists.size();
    const qsizetype diagnostics = running.diagnostics.size();
    // The probe's list and diagnostics are still queued; stopping must keep them from being
    // delivered.
    runTask(running.service->probeHost("127.0.0.8")); // queues a list and diagnostics
    runTask(running.service->stop());
    processEvents();
    EXPECT_EQ(running.lists.size(), lists);
    EXPECT_EQ(running.diagnostics.size(), diagnostics);
    EXPECT_EQ(running.service->boundPort(), 0);
    // A second stop logs no second "Discovery stopped".
    runTask(running.service->stop());
    EXPECT_EQ(logged("Discovery stopped").size(), 1);
}
