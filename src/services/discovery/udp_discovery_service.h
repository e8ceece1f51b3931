#pragma once

#include "services/discovery/discovery_service.h"
#include "services/discovery/known_device_store.h"

#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QSet>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QTimer;
class QUdpSocket;

namespace vexlor {

class DiagnosticLogService;
class EncryptionService;
class Platform;

// Production values by default; tests replace the ports, the platform, the clock and the targets so that
// every datagram stays on loopback.
struct UdpDiscoveryOptions {
    quint16 discoveryPort = 40445; // bound; 0 asks for an ephemeral port
    quint16 announcePort = 40445;  // where announcements and answers are sent
    int transferPort = 40446;      // announced in "port"
    std::shared_ptr<const Platform> platform;     // null: the system platform
    EncryptionService *encryption = nullptr;      // null: the process-wide instance
    DiagnosticLogService *log = nullptr;          // null: the process-wide instance
    std::function<QDateTime()> clock;             // null: the current local time
    std::chrono::milliseconds broadcastInterval{3000};
    std::chrono::milliseconds scanInterval{30000};
    std::chrono::milliseconds expiryInterval{2000};
    // When set, used instead of the lists resolved from the interface listing.
    std::optional<QStringList> broadcastTargets;
    std::optional<QStringList> scanTargets;
};

// Announces this device over UDP and keeps the list of peers heard, remembered or added by address.
class UdpDiscoveryService final : public DiscoveryService {
    Q_OBJECT
public:
    static constexpr int expirySeconds = 300;

    explicit UdpDiscoveryService(UdpDiscoveryOptions options = {}, QObject *parent = nullptr);
    ~UdpDiscoveryService() override;

    QCoro::Task<void> start() override;
    QCoro::Task<void> stop() override;
    QCoro::Task<void> probeHost(QString address) override;

    QString deviceId() const override { return deviceId_; }
    QString deviceName() const override { return deviceName_; }

    // The bound port while running, else 0.
    quint16 boundPort() const;

private:
    enum class State { created, starting, running, stopped };

    static QString defaultDeviceName(const Platform &platform);
    static int devicePriority(const QString &deviceId);

    QByteArray announcement() const;
    void broadcast();
    void sendPayload(const QHostAddress &address);
    void handleSocketEvent();
    void handleDatagram(const QByteArray &payload, const QString &from);
    bool shouldAnswer(bool newPeer, const QString &host) const;
    void emitDevices();
    void removeExpired();
    void emitDiagnostics();
    QStringList resolveBroadcastTargets() const;
    QStringList resolveScanTargets() const;
    void scanSubnet();
    QCoro::Task<void> loadKnownDevices();
    void rememberDiscoveredPeer(const NearbyDevice &device);
    void addKnownHost(const QString &host);
    void putDevice(const QString &key, const NearbyDevice &device);
    const NearbyDevice *findDevice(const QString &key) const;
    void closeSocket();

    const QString deviceId_;
    const QString deviceName_;
    const quint16 discoveryPort_;
    const quint16 announcePort_;
    const int transferPort_;
    const std::chrono::milliseconds broadcastInterval_;
    const std::optional<QStringList> broadcastTargetsOverride_;
    const std::optional<QStringList> scanTargetsOverride_;
    std::shared_ptr<const Platform> platform_;
    EncryptionService *encryption_;
    DiagnosticLogService *log_;
    std::function<QDateTime()> clock_;
    std::shared_ptr<const KnownDeviceStore> knownDeviceStore_;

    State state_ = State::created;
    std::unique_ptr<QUdpSocket> socket_;
    QTimer *broadcastTimer_;
    QTimer *expiryTimer_;
    QTimer *scanTimer_;
    std::vector<std::pair<QString, NearbyDevice>> devices_; // insertion order matters to de-duplication
    QStringList broadcastTargets_;
    QStringList scanTargets_;
    QStringList knownHosts_;
    QSet<QString> knownHostSet_;
    // When each address was last sent an announcement, for limiting answers.
    QHash<QString, std::chrono::steady_clock::time_point> lastSentAt_;
    DiscoveryDiagnostics diagnostics_;
    std::optional<QString> publicKey_;
};

} // namespace vexlor
