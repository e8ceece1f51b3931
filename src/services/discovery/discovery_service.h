#pragma once

#include "models/nearby_device.h"
#include "services/discovery/discovery_diagnostics.h"

#include <QList>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

namespace vexlor {

// What the application controller and the headless companion need from discovery. Snapshots are
// delivered queued: a listener sees only what is published after it connected, and nothing after stop.
class DiscoveryService : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~DiscoveryService() override = default;

    // Binds the socket and begins announcing; fails with SocketError when the socket cannot be bound.
    virtual QCoro::Task<void> start() = 0;
    // Final: a stopped service is not started again.
    virtual QCoro::Task<void> stop() = 0;
    // Adds a device by its IPv4 address and announces to it. Fails with SocketError "Discovery service is
    // not running" or FormatError "请输入有效的 IPv4 地址".
    virtual QCoro::Task<void> probeHost(QString address) = 0;

    virtual QString deviceId() const = 0;
    virtual QString deviceName() const = 0;

Q_SIGNALS:
    // At most one device per address, sorted by name.
    void devicesChanged(const QList<vexlor::NearbyDevice> &devices);
    void diagnosticsChanged(const vexlor::DiscoveryDiagnostics &diagnostics);
};

} // namespace vexlor
