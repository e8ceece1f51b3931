/*
 * Reports and trims the contents of the receive folder, which is resolved again through
 * ReceiveDirectoryService on every call. Both usage() and clearTemporaryFiles() list only the
 * regular files directly in that folder and sort them by name suffix into finished files and
 * temporary ".part"/".meta" files. A missing folder counts as empty, while an unreadable one or a
 * failed deletion throws FileSystemError.
 */
#include "services/storage/storage_management_service.h"

#include "models/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace vexlor {

namespace {
// The files directly inside a folder, in listing order; an unreadable folder fails.
QFileInfoList filesIn(const QString &directory) {
    // An unreadable folder throws instead of returning an empty list, so a permission problem does
    // not report zero usage.
    QDir dir(directory);
    if (!dir.isReadable())
        throw FileSystemError(QStringLiteral("Directory listing failed: %1").arg(directory));
    // Hidden and system entries are included, so temporary files that the platform marks hidden
    // still count.
    return dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
}
} // namespace

StorageManagementService::StorageManagementService(ReceiveDirectoryService directories)
    : directories_(std::move(directories)) {}

QString StorageManagementService::fileNameOf(const QString &path) {
    // The backslash is tried first: "a/b\c" gives "c". With no separator at all, lastIndexOf gives
    // -1 and mid(0) returns the whole string.
    const qsizetype backslash = path.lastIndexOf(QLatin1Char('\\'));
    if (backslash >= 0) return path.mid(backslash + 1);
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

bool StorageManagementService::isTemporaryName(const QString &name) {
    // Only the exact lower-case suffixes match: "x.PART" counts as a finished file.
    return name.endsWith(QStringLiteral(".part")) || name.endsWith(QStringLiteral(".meta"));
}

QCoro::Task<QString> StorageManagementService::receiveDirectory() const {
    QCoro::Task<QString> resolving = directories_.receiveDirectory();
    co_return co_await std::move(resolving);
}

QCoro::Task<StorageUsage> StorageManagementService::usage() const {
    QCoro::Task<QString> resolving = receiveDirectory();
    const QString directory = co_await std::move(resolving);
    StorageUsage result{.directoryPath = directory};
    // A missing folder still reports its path, with every count and total zero.
    if (!QFileInfo(directory).isDir()) co_return result;
    for (const QFileInfo &entry : filesIn(directory)) {
        // Symbolic links to folders are not files of the receive folder.
        if (!entry.isFile()) continue;
        const qint64 size = entry.size();
        // For example, "movie.mp4.part" of 700 bytes adds 700 to temporaryBytes and 1 to
        // temporaryFileCount.
        if (isTemporaryName(fileNameOf(entry.filePath()))) {
            result.temporaryBytes += size;
            ++result.temporaryFileCount;
        } else {
            result.fileBytes += size;
            ++result.fileCount;
        }
    }
    co_return result;
}

QCoro::Task<bool> StorageManagementService::deleteFile(QString path) const {
    QFileInfo info(path);
    // A missing path or a directory gives false instead of throwing; only a failed removal throws.
    if (!info.exists() || info.isDir()) co_return false;
    QFile file(path);
    if (!file.remove()) throw FileSystemError(QStringLiteral("Cannot delete %1: %2").arg(path, file.errorString()));
    co_return true;
}

QCoro::Task<int> StorageManagementService::clearTemporaryFiles() const {
    QCoro::Task<QString> resolving = receiveDirectory();
    const QString directory = co_await std::move(resolving);
    // A missing folder has nothing to clear, so zero is returned without listing.
    if (!QFileInfo(directory).isDir()) co_return 0;
    int deleted = 0;
    for (const QFileInfo &entry : filesIn(directory)) {
        if (!entry.isFile() || !isTemporaryName(fileNameOf(entry.filePath()))) continue;
        QFile file(entry.filePath());
        // The first failure throws at once, so files after it in listing order stay in place.
        if (!file.remove())
            throw FileSystemError(QStringLiteral("Cannot delete %1: %2").arg(entry.filePath(), file.errorString()));
        ++deleted;
    }
    co_return deleted;
}

} // namespace vexlor
