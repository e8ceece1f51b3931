#pragma once

#include "platform/desktop_handover.h"
#include "platform/platform.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace vexlor {

// Asks the person for a folder (given the dialog title); nothing when they cancel.
using FolderChooser = std::function<QCoro::Task<std::optional<QString>>(QString title)>;

// Hands one file to the desktop's share facility: the share window on Windows; elsewhere the portal's
// "open with" chooser, or, where no portal answers, a copy saved into a folder the person picks.
class FileShareService {
public:
    static constexpr char16_t saveCopyTitle[] = u"保存副本到…";

    explicit FileShareService(std::shared_ptr<const Platform> platform = systemPlatform(),
                              std::shared_ptr<DesktopHandover> desktop = systemDesktopHandover(),
                              FolderChooser chooseFolder = {});

    // Fails with FileSystemError "File does not exist" for a missing file; other failures pass through.
    QCoro::Task<void> share(QString path) const;

    // A name in the folder not taken yet: "a.txt", then "a (1).txt", "a (2).txt", ...
    static QString freeCopyPath(const QString &folder, const QString &fileName);

private:
    std::shared_ptr<const Platform> platform_;
    std::shared_ptr<DesktopHandover> desktop_;
    FolderChooser chooseFolder_;
};

} // namespace vexlor
