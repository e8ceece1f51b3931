/*
 * Hands one existing file to the desktop: Windows gets its share window; elsewhere the handover's
 * chooser is tried first and, failing that, an injected folder chooser picks where freeCopyPath
 * places a copy.
 */
#include "services/files/file_share_service.h"

#include "models/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace vexlor {

FileShareService::FileShareService(std::shared_ptr<const Platform> platform, std::shared_ptr<DesktopHandover> desktop,
                                   FolderChooser chooseFolder)
    : platform_(platform ? std::move(platform) : systemPlatform()),
      desktop_(desktop ? std::move(desktop) : systemDesktopHandover()), chooseFolder_(std::move(chooseFolder)) {}

// Example: a folder holding "a.tar.gz" and "a.tar (1).gz" gives "a.tar (2).gz", because
// completeBaseName keeps every dot but the last; "notes" without a suffix becomes "notes (1)".
QString FileShareService::freeCopyPath(const QString &folder, const QString &fileName) {
    const QDir dir(folder);
    QString candidate = dir.filePath(fileName);
    const QFileInfo name(fileName);
    const QString base = name.completeBaseName();
    const QString suffix = name.suffix().isEmpty() ? QString() : QLatin1Char('.') + name.suffix();
    for (int n = 1; QFileInfo::exists(candidate); ++n)
        candidate = dir.filePath(QStringLiteral("%1 (%2)%3").arg(base).arg(n).arg(suffix));
    return candidate;
}

QCoro::Task<void> FileShareService::share(QString path) const {
    const QFileInfo info(path);
    if (!info.exists() || info.isDir()) throw FileSystemError(QStringLiteral("File does not exist"));
    if (platform_->platformName() == QStringLiteral("windows")) {
        QCoro::Task<void> showing = desktop_->showShareWindow(path);
        co_await std::move(showing);
        co_return;
    }
    QCoro::Task<bool> asking = desktop_->openWithChooser(path);
    if (co_await std::move(asking)) co_return;
    if (!chooseFolder_) throw FileSystemError(QStringLiteral("No share facility is available"));
    const QString title = QString::fromUtf16(saveCopyTitle);
    QCoro::Task<std::optional<QString>> choosing = chooseFolder_(title);
    const std::optional<QString> folder = co_await std::move(choosing);
    // A cancelled dialog or a blank folder ends quietly, without copying or failing.
    if (!folder || folder->trimmed().isEmpty()) co_return;
    const QString target = freeCopyPath(*folder, info.fileName());
    QFile source(path);
    // QFile::copy does not overwrite, so a file created at the target after freeCopyPath looked
    // makes this fail with the copy's error text.
    if (!source.copy(target))
        throw FileSystemError(QStringLiteral("Cannot copy %1 to %2: %3").arg(path, target, source.errorString()));
}

} // namespace vexlor
