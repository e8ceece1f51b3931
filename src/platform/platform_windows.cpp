/*
 * Provides the Windows Platform: fixed platform names and an application folder taken from
 * APPDATA, shared as one immutable instance.
 */
#include "platform/platform.h"

#include <QStandardPaths>

namespace vexlor {

namespace {
class WindowsPlatform final : public Platform {
public:
    QString platformName() const override { return QStringLiteral("windows"); }
    QString deviceNameWord() const override { return QStringLiteral("Windows"); }
    QString applicationSupportDirectory() const override {
        const QString roaming = environmentVariable(QStringLiteral("APPDATA"));
        // An APPDATA of C:\Users\x\AppData\Roaming gives C:\Users\x\AppData\Roaming\Vexlor; when
        // APPDATA is unset or empty, the generic data location with "/Vexlor" is used instead.
        if (!roaming.isEmpty()) return roaming + QStringLiteral("\\Vexlor");
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Vexlor");
    }
};
} // namespace

std::shared_ptr<const Platform> systemPlatform() {
    static const auto platform = std::make_shared<const WindowsPlatform>();
    return platform;
}

} // namespace vexlor
