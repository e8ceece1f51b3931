#pragma once

#include "platform/desktop_handover.h"
#include "platform/platform.h"

#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

namespace vexlor {

// Shows a received file (selected in its folder) or a folder in the desktop's file manager.
class FileOpenerService {
public:
    explicit FileOpenerService(std::shared_ptr<const Platform> platform = systemPlatform(),
                               std::shared_ptr<DesktopHandover> desktop = systemDesktopHandover());

    // Completes when the file manager has been handed the path (on Windows: when explorer.exe has exited).
    // A missing path is not reported; the file manager shows what it can.
    QCoro::Task<void> reveal(QString path) const;

private:
    std::shared_ptr<const Platform> platform_;
    std::shared_ptr<DesktopHandover> desktop_;
};

} // namespace vexlor
