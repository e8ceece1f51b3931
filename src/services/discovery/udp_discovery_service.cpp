/*
 * Runs discovery over one UDP socket. start prepares the public key, binds the socket, resolves
 * the broadcast and scan targets and loads remembered devices, then starts three timers; stop is
 * final and tears all of this down. Announcements go out to broadcast targets plus known hosts on
 * each broadcast tick, to scan targets on each scan tick, and in answer to received announcements.
 * Received datagrams become NearbyDevice entries in devices_, keyed by device id. Probes and the
 * store add "manual-" entries keyed by host. Changes are published through queued signals that are
 * dropped once the socket is gone.
 */
#include "services/discovery/udp_discovery_service.h"

#include "models/errors.h"
#include "models/json_fields.h"
#include "models/uuid_text.h"
#include "platform/platform.h"
#include "services/diagnostics/diagnostic_log_service.h"
#include "services/discovery/discovery_targets.h"
#include "services/security/encryption_service.h"
#include "services/security/fingerprint_service.h"

#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>
#include <algorithm>

namespace vexlor {

namespace {

const QString manualPrefix = QStringLiteral("manual-");
const QString foreignPacketText = QStringLiteral("收到非 Vexlor UDP 包");
// A peer added by address is assumed to listen on the standard transfer port.
constexpr int manualDevicePort = 40446;

NearbyDevice manualDevice(const QString &host, const QString &name, const QDateTime &lastSeen) {
    NearbyDevice device;
    // The "manual-" key marks entries added by address. removeExpired never drops them, and
    // emitDevices lets a discovered device on the same host replace them.
    device.deviceId = manualPrefix + host;
    device.name = name;
    device.platform = DevicePlatform::unknown;
    device.host = host;
    device.port = manualDevicePort;
    device.lastSeen = lastSeen;
    return device;
}

QString genericManualName(const QString &host) { return QStringLiteral("手动设备 ") + host; }

// Runs on after the datagram that started it has been handled; owns what it needs so that it may outlive
// the service.
QCoro::Task<void> rememberPeer(std::shared_ptr<const KnownDeviceStore> store, DiagnosticLogService *log,
                               KnownDeviceRecord record) {
    // The store is held by shared_ptr and the record by value inside the coroutine frame. Failures
    // are only logged because no caller awaits this task.
    try {
        auto update = store->upsert(record);
        co_await std::move(update);
    } catch (const std::exception &error) {
        log->warning(QStringLiteral("Remembering peer failed"),
                     {{QStringLiteral("host"), record.host}, {QStringLiteral("error"), describeError(error)}});
    }
}

} // namespace

// Each instance gets a fresh UUID as its device id. Every option left null falls back to a system
// default. The timers are children of this object and run only after start(). broadcastTargets_
// holds just the limited broadcast until start resolves the real list.
UdpDiscoveryService::UdpDiscoveryService(UdpDiscoveryOptions options, QObject *parent)
    : DiscoveryService(parent),
      deviceId_(newUuidV4()),
      deviceName_(defaultDeviceName(options.platform ? *options.platform : *systemPlatform())),
      discoveryPort_(options.discoveryPort),
      announcePort_(options.announcePort),
      transferPort_(options.transferPort),
      broadcastInterval_(options.broadcastInterval),
      broadcastTargetsOverride_(std::move(options.broadcastTargets)),
      scanTargetsOverride_(std::move(options.scanTargets)),
      platform_(options.platform ? std::move(options.platform) : systemPlatform()),
      encryption_(options.encryption ? options.encryption : &EncryptionService::instance()),
      log_(options.log ? options.log : &DiagnosticLogService::instance()),
      clock_(options.clock ? std::move(options.clock) : [] { return QDateTime::currentDateTime(); }),
      knownDeviceStore_(std::make_shared<const KnownDeviceStore>(platform_, log_)),
      broadcastTimer_(new QTimer(this)),
      expiryTimer_(new QTimer(this)),
      scanTimer_(new QTimer(this)),
      broadcastTargets_{QStringLiteral("255.255.255.255")} {
    // broadcastInterval_ also paces shouldAnswer, so answers and broadcast ticks share one
    // interval.
    broadcastTimer_->setInterval(options.broadcastInterval);
    expiryTimer_->setInterval(options.expiryInterval);
    scanTimer_->setInterval(options.scanInterval);
    connect(broadcastTimer_, &QTimer::timeout, this, &UdpDiscoveryService::broadcast);
    connect(expiryTimer_, &QTimer::timeout, this, &UdpDiscoveryService::removeExpired);
    connect(scanTimer_, &QTimer::timeout, this, &UdpDiscoveryService::scanSubnet);
}

UdpDiscoveryService::~UdpDiscoveryService() = default;

QString UdpDiscoveryService::defaultDeviceName(const Platform &platform) {
    const QString base = QStringLiteral("Vexlor ") + platform.deviceNameWord();
    const QString host = platform.hostName();
    if (host.isEmpty()) return base;
    // Example: the word "Desktop" with host "studio" gives "Vexlor Desktop · studio". An empty
    // host name leaves "Vexlor Desktop".
    return base + QStringLiteral(" · ") + host;
}

quint16 UdpDiscoveryService::boundPort() const { return socket_ ? socket_->localPort() : 0; }

QCoro::Task<void> UdpDiscoveryService::start() {
    // Only the first call does any work. A call while starting, while running or after stop
    // returns at once.
    if (state_ != State::created) co_return;
    state_ = State::starting;
    try {
        auto ensure = encryption_->ensureInitialized();
        co_await std::move(ensure);
        auto key = encryption_->publicKeyBase64();
        publicKey_ = co_await std::move(key);
    } catch (...) {
        // If stop ran during the await, the state stays stopped, so the service cannot be started
        // later.
        if (state_ == State::starting) state_ = State::created;
        throw;
    }
    if (state_ != State::starting) co_return; // stopped while the key was made

    auto socket = std::make_unique<QUdpSocket>();
    // Qt enables SO_BROADCAST on every UDP socket, so broadcast addresses can be sent to as they are.
    if (!socket->bind(QHostAddress::AnyIPv4, discoveryPort_, QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint)) {
        // Going back to created lets a later start() try the bind again.
        state_ = State::created;
        throw SocketError(socket->errorString());
    }
    // The TTL of 1 applies only to multicast sends. Unicast and broadcast announcements are
    // unaffected.
    socket->setSocketOption(QAbstractSocket::MulticastTtlOption, 1);
    connect(socket.get(), &QUdpSocket::readyRead, this, &UdpDiscoveryService::handleSocketEvent);
    // socket_ must be set before loadKnownDevices runs, because emitDevices publishes nothing
    // while there is no socket.
    socket_ = std::move(socket);

    try {
        broadcastTargets_ = resolveBroadcastTargets();
        scanTargets_ = resolveScanTargets();
        auto loading = loadKnownDevices();
        co_await std::move(loading);
    } catch (...) {
        // A service that failed to start holds no socket, so it neither answers nor publishes.
        closeSocket();
        if (state_ == State::starting) state_ = State::created;
        throw;
    }
    // A stop during the load has already closed the socket. Returning here keeps the timers off
    // and the state stopped.
    if (state_ != State::starting) co_return;

    emitDiagnostics();
    broadcastTimer_->start();
    scanTimer_->start();
    expiryTimer_->start();
    state_ = State::running;
    // The first round of announcements goes out at once instead of one interval later.
    broadcast();
    log_->info(QStringLiteral("Discovery started"),
               {{QStringLiteral("port"), int(socket_->localPort())}, {QStringLiteral("device"), deviceName_}});
}

QCoro::Task<void> UdpDiscoveryService::stop() {
    if (state_ == State::stopped) co_return;
    // The state is set first, so a start() suspended in an await sees stopped when it resumes and
    // neither binds nor starts the timers.
    state_ = State::stopped;
    broadcastTimer_->stop();
    expiryTimer_->stop();
    scanTimer_->stop();
    closeSocket();
    log_->info(QStringLiteral("Discovery stopped"));
}

void UdpDiscoveryService::closeSocket() {
    if (!socket_) return;
    // Disconnecting before close keeps readyRead from reaching handleSocketEvent during teardown.
    // The reset then makes every send and publish path see no socket.
    socket_->disconnect(this);
    socket_->close();
    socket_.reset();
}

// The announcement is rebuilt for each send. publicKey_ is fetched in start before the socket
// exists, and sends need the socket, so a sent announcement never lacks the key.
QByteArray UdpDiscoveryService::announcement() const {
    json::Json object = json::Json::object();
    object["app"] = "vexlor";
    object["version"] = 1;
    object["deviceId"] = json::toStd(deviceId_);
    object["name"] = json::toStd(deviceName_);
    object["platform"] = json::toStd(platform_->platformName());
    object["port"] = transferPort_;
    object["fingerprint"] = json::toStd(FingerprintService::createDeviceFingerprint(deviceId_, deviceName_));
    object["publicKey"] = json::toStd(publicKey_.value_or(QString()));
    return json::dumpCompact(object);
}

void UdpDiscoveryService::broadcast() {
    if (!socket_) return;
    // A host that is both a broadcast target and a known host is sent to twice per tick. Texts
    // that QHostAddress cannot parse, such as a bad override entry, are skipped.
    const QStringList targets = broadcastTargets_ + knownHosts_;
    for (const QString &target : targets) {
        const QHostAddress address(target);
        if (!address.isNull()) sendPayload(address);
    }
}

void UdpDiscoveryService::scanSubnet() {
    if (!socket_) return;
    const QStringList targets = scanTargets_;
    for (const QString &target : targets) {
        const QHostAddress address(target);
        if (!address.isNull()) sendPayload(address);
    }
}

void UdpDiscoveryService::sendPayload(const QHostAddress &address) {
    const QByteArray payload = announcement();
    const QString target = address.toString();
    // The time is recorded before the write, so a failed send also holds off the next answer for
    // one interval.
    lastSentAt_.insert(target, std::chrono::steady_clock::now());
    if (socket_->writeDatagram(payload, address, announcePort_) < 0) {
        const QString message = socket_->errorString();
        // A failed send sets only lastError; sentPackets and lastSentTarget keep their values.
        diagnostics_ = diagnostics_.copyWith({.lastError = message});
        log_->error(QStringLiteral("Discovery send failed"), {{QStringLiteral("target"), target}, {QStringLiteral("error"), message}});
        emitDiagnostics();
        return;
    }
    diagnostics_ = diagnostics_.copyWith({.sentPackets = diagnostics_.sentPackets + 1, .lastSentTarget = target});
    emitDiagnostics();
}

void UdpDiscoveryService::handleSocketEvent() {
    while (socket_ && socket_->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket_->receiveDatagram();
        // All pending datagrams are drained in one readyRead; an invalid one ends the loop.
        if (!datagram.isValid()) break;
        handleDatagram(datagram.data(), datagram.senderAddress().toString());
    }
}

void UdpDiscoveryService::handleDatagram(const QByteArray &payload, const QString &from) {
    // Every datagram counts as received, including foreign packets and this device's own
    // announcements heard back.
    diagnostics_ = diagnostics_.copyWith({.receivedPackets = diagnostics_.receivedPackets + 1, .lastReceivedFrom = from});
    emitDiagnostics();

    NearbyDevice device;
    try {
        const json::Json object = json::parse(payload);
        // Valid JSON that is not a Vexlor version 1 announcement is dropped without setting
        // lastError. Only a parse or field error, caught below, sets it.
        if (!object.is_object()) return;
        const auto app = object.find("app");
        if (app == object.end() || *app != "vexlor") return;
        const auto version = object.find("version");
        if (version == object.end() || !version->is_number() || *version != 1) return;
        const auto id = object.find("deviceId");
        // When the announce port equals the bound discovery port, this device's own broadcasts
        // come back to it; they are dropped here by id.
        if (id != object.end() && id->is_string() && json::toQString(id->get<std::string>()) == deviceId_) return;
        // Also refuses a well-formed announcement with a missing id or a member of the wrong type.
        device = NearbyDevice::fromDiscoveryJson(object, from);
    } catch (const FormatError &) {
        diagnostics_ = diagnostics_.copyWith({.lastError = foreignPacketText});
        log_->warning(QStringLiteral("Ignored non Vexlor UDP packet"), {{QStringLiteral("from"), from}});
        emitDiagnostics();
        return;
    }
    // lastSeen comes from clock_, the same source removeExpired compares against.
    device.lastSeen = clock_();

    const bool newPeer = findDevice(device.deviceId) == nullptr;
    putDevice(device.deviceId, device);
    // The sender joins knownHosts_, so later broadcast ticks also reach it by unicast. It stays
    // there after its device expires.
    addKnownHost(from);
    log_->info(QStringLiteral("Peer discovered"), {{QStringLiteral("name"), device.name},
                                                   {QStringLiteral("host"), device.host},
                                                   {QStringLiteral("platform"), devicePlatformName(device.platform)}});
    // Every accepted announcement rewrites the store, so the host's latest name wins.
    rememberDiscoveredPeer(device);
    emitDevices();
    // Example: B first hears A, finds A new and answers. A then finds B new and answers in turn. B
    // now knows A and sent to it within the interval, so it stays silent and the exchange ends.
    if (shouldAnswer(newPeer, from)) sendPayload(QHostAddress(from));
}

// Answering every announcement would make two devices answer each other without end. A peer new to the
// map (first heard, or heard again after it expired) is answered at once; any other only when it has not
// been sent an announcement within the last broadcast interval, which the ticks keep up anyway.
bool UdpDiscoveryService::shouldAnswer(bool newPeer, const QString &host) const {
    if (newPeer) return true;
    const auto it = lastSentAt_.constFind(host);
    if (it == lastSentAt_.constEnd()) return true;
    // steady_clock is used here, not clock_, so wall-clock changes do not affect answer pacing.
    return std::chrono::steady_clock::now() - *it >= broadcastInterval_;
}

const NearbyDevice *UdpDiscoveryService::findDevice(const QString &key) const {
    // devices_ is searched linearly and keeps insertion order, which emitDevices uses to break
    // ties between devices on the same host.
    for (const auto &[entryKey, device] : devices_) {
        if (entryKey == key) return &device;
    }
    return nullptr;
}

void UdpDiscoveryService::putDevice(const QString &key, const NearbyDevice &device) {
    for (auto &[entryKey, entry] : devices_) {
        if (entryKey == key) {
            entry = device;
            return;
        }
    }
    devices_.emplace_back(key, device);
}

void UdpDiscoveryService::addKnownHost(const QString &host) {
    if (knownHostSet_.contains(host)) return;
    knownHostSet_.insert(host);
    knownHosts_.append(host);
}

// Manual entries rank 0 and discovered ones rank 1, so only a discovered device can replace a
// manual entry on the same host.
int UdpDiscoveryService::devicePriority(const QString &deviceId) { return deviceId.startsWith(manualPrefix) ? 0 : 1; }

void UdpDiscoveryService::emitDevices() {
    if (!socket_) return;
    QList<NearbyDevice> list;
    QHash<QString, qsizetype> indexByHost;
    for (const auto &[key, device] : devices_) {
        const auto held = indexByHost.constFind(device.host);
        if (held == indexByHost.constEnd()) {
            indexByHost.insert(device.host, list.size());
            list.append(device);
        } else if (devicePriority(key) > devicePriority(list[*held].deviceId)) {
            list[*held] = device;
        }
    }
    // QString orders by UTF-16 code unit.
    std::stable_sort(list.begin(), list.end(), [](const NearbyDevice &a, const NearbyDevice &b) { return a.name < b.name; });
    // The list is captured by value, so later changes do not alter what was posted. The socket
    // check inside drops lists posted before stop.
    QMetaObject::invokeMethod(
        this, [this, list] {
            if (socket_) Q_EMIT devicesChanged(list);
        },
        Qt::QueuedConnection);
}

void UdpDiscoveryService::removeExpired() {
    const QDateTime now = clock_();
    // Manual entries never expire. If expirySeconds were 30, an entry seen 30001 ms ago would go
    // and one seen exactly 30000 ms ago would stay. The list is republished even when nothing was
    // removed.
    std::erase_if(devices_, [&](const auto &entry) {
        return !entry.first.startsWith(manualPrefix) && entry.second.lastSeen.msecsTo(now) > qint64(expirySeconds) * 1000;
    });
    emitDevices();
}

void UdpDiscoveryService::emitDiagnostics() {
    if (!socket_) return;
    QMetaObject::invokeMethod(
        this, [this, snapshot = diagnostics_] {
            if (socket_) Q_EMIT diagnosticsChanged(snapshot);
        },
        Qt::QueuedConnection);
}

QStringList UdpDiscoveryService::resolveBroadcastTargets() const {
    if (broadcastTargetsOverride_) return *broadcastTargetsOverride_;
    return broadcastTargetsFor(platform_->ipv4Interfaces());
}

QStringList UdpDiscoveryService::resolveScanTargets() const {
    if (scanTargetsOverride_) return *scanTargetsOverride_;
    return scanTargetsFor(platform_->ipv4Interfaces());
}

QCoro::Task<void> UdpDiscoveryService::loadKnownDevices() {
    QList<KnownDeviceRecord> records;
    try {
        auto loading = knownDeviceStore_->load();
        records = co_await std::move(loading);
    } catch (const std::exception &error) {
        // Remembered devices are a convenience; without them discovery still works.
        log_->warning(QStringLiteral("Known devices could not be loaded"), {{QStringLiteral("error"), describeError(error)}});
    }
    for (const KnownDeviceRecord &record : records) {
        // Stored hosts that fail the strict parse are skipped. The canonical text becomes the key,
        // and savedAt becomes lastSeen.
        const auto address = parseIpv4Address(record.host);
        if (!address) continue;
        const QString host = address->toString();
        addKnownHost(host);
        // The host is added to knownHosts_ even when a manual entry already exists. Because the
        // store keeps the newest record first, a repeated host keeps its most recent name.
        if (findDevice(manualPrefix + host)) continue;
        const QString name = record.name.isEmpty() ? genericManualName(host) : record.name;
        putDevice(manualPrefix + host, manualDevice(host, name, record.savedAt));
    }
    emitDevices();
}

void UdpDiscoveryService::rememberDiscoveredPeer(const NearbyDevice &device) {
    // clock_() is stored as savedAt, so the next start shows this peer with the time it was last
    // heard.
    auto running = rememberPeer(knownDeviceStore_, log_, KnownDeviceRecord{device.host, device.name, clock_()});
    Q_UNUSED(running); // the task finishes on its own
}

QCoro::Task<void> UdpDiscoveryService::probeHost(QString text) {
    if (!socket_) throw SocketError(QStringLiteral("Discovery service is not running"));
    const auto address = parseIpv4Address(text.trimmed());
    if (!address) throw FormatError(QStringLiteral("请输入有效的 IPv4 地址"));
    const QString host = address->toString();
    addKnownHost(host);
    log_->info(QStringLiteral("Manual probe requested"), {{QStringLiteral("host"), host}});
    const QString name = genericManualName(host);
    const QDateTime now = clock_();
    putDevice(manualPrefix + host, manualDevice(host, name, now));

    auto update = knownDeviceStore_->upsert(KnownDeviceRecord{host, name, now});
    // A store failure reaches the caller, and the publish and send below are then skipped. The
    // host still stays in knownHosts_ and devices_.
    co_await std::move(update);
    emitDevices();
    // socket_ is checked again because stop may have run during the await.
    if (socket_) sendPayload(*address);
}

} // namespace vexlor
