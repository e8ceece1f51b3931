/*
 * Shows a path in the desktop's file manager through the injected DesktopHandover, choosing the
 * route by platform name: explorer.exe on Windows, elsewhere a bus request with xdg-open as the
 * fallback.
 */
#include "services/files/file_opener_service.h"

#include <QFileInfo>

namespace vexlor {

// Null arguments fall back to the system platform and handover, so either can be replaced alone.
FileOpenerService::FileOpenerService(std::shared_ptr<const Platform> platform, std::shared_ptr<DesktopHandover> desktop)
    : platform_(platform ? std::move(platform) : systemPlatform()),
      desktop_(desktop ? std::move(desktop) : systemDesktopHandover()) {}

QCoro::Task<void> FileOpenerService::reveal(QString path) const {
    const QFileInfo info(path);
    // A missing path counts as a folder, so it is shown with ShowFolders or opened directly.
    const bool isFile = info.exists() && !info.isDir();
    if (platform_->platformName() == QStringLiteral("windows")) {
        const QString program = QStringLiteral("explorer.exe");
        const QStringList arguments = explorerRevealArguments(path, isFile);
        QCoro::Task<void> running = desktop_->runProgram(program, arguments);
        co_await std::move(running);
        co_return;
    }
    const QStringList uris{localFileUri(path)};
    const QString method = isFile ? QStringLiteral("ShowItems") : QStringLiteral("ShowFolders");
    QCoro::Task<bool> asking = desktop_->showInFileManager(method, uris);
    if (co_await std::move(asking)) co_return;
    // No file manager on the bus: open the folder with the desktop's default program for folders.
    const QString folder = isFile ? info.absolutePath() : path;
    const QString program = QStringLiteral("xdg-open");
    const QStringList arguments{folder};
    QCoro::Task<void> running = desktop_->runProgram(program, arguments);
    co_await std::move(running);
}

} // namespace vexlor
