/*
 * Provides the Linux Platform: fixed platform names and an application folder under the generic
 * data location, shared as one immutable instance.
 */
#include "platform/platform.h"

#include <QStandardPaths>

namespace vexlor {

namespace {
class LinuxPlatform final : public Platform {
public:
    QString platformName() const override { return QStringLiteral("linux"); }
    QString deviceNameWord() const override { return QStringLiteral("Linux"); }
    QString applicationSupportDirectory() const override {
        // For example, a generic data location of ~/.local/share gives ~/.local/share/Vexlor.
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Vexlor");
    }
};
} // namespace

std::shared_ptr<const Platform> systemPlatform() {
    static const auto platform = std::make_shared<const LinuxPlatform>();
    return platform;
}

} // namespace vexlor
