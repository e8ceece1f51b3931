/*
 * Wraps another platform and forwards every query to it unchanged except the application-support
 * folder, which returns the folder given at construction, so services built on it keep their
 * stored state there.
 */
#pragma once

#include "platform/platform.h"

#include <memory>

namespace vexlor::cli {

// The system platform with the application-support folder moved to --state-dir.
class StateDirPlatform final : public Platform {
public:
    // The wrapped platform is held through a shared pointer; stateDir is returned exactly as
    // given, so the caller resolves it to an absolute path first.
    StateDirPlatform(std::shared_ptr<const Platform> system, QString stateDir)
        : system_(std::move(system)), stateDir_(std::move(stateDir)) {}

    QString platformName() const override { return system_->platformName(); }
    QString deviceNameWord() const override { return system_->deviceNameWord(); }
    QString hostName() const override { return system_->hostName(); }
    QString osVersion() const override { return system_->osVersion(); }
    QString temporaryDirectory() const override { return system_->temporaryDirectory(); }
    QString applicationSupportDirectory() const override { return stateDir_; }
    QString environmentVariable(const QString &name) const override { return system_->environmentVariable(name); }
    std::optional<QString> downloadsDirectory() const override { return system_->downloadsDirectory(); }
    std::optional<QString> documentsDirectory() const override { return system_->documentsDirectory(); }
    std::optional<QString> homeDirectory() const override { return system_->homeDirectory(); }
    QList<NetworkInterfaceAddresses> ipv4Interfaces() const override { return system_->ipv4Interfaces(); }

private:
    std::shared_ptr<const Platform> system_;
    QString stateDir_;
};

} // namespace vexlor::cli
