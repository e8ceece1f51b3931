#pragma once

#include "services/storage/receive_directory_service.h"

#include <QString>
#include <qcoro/qcorotask.h>

namespace vexlor {

// What the receive folder holds: finished files and the ".part"/".meta" files of unfinished receives.
struct StorageUsage {
    QString directoryPath;
    qint64 fileBytes = 0;
    qint64 temporaryBytes = 0;
    int fileCount = 0;
    int temporaryFileCount = 0;

    bool operator==(const StorageUsage &) const = default;
};

// Measures and cleans the receive folder. Only files lying directly in it count; subfolders are left alone.
class StorageManagementService {
public:
    explicit StorageManagementService(ReceiveDirectoryService directories = ReceiveDirectoryService());

    QCoro::Task<StorageUsage> usage() const;
    // Not created here.
    QCoro::Task<QString> receiveDirectory() const;
    // True when a file was deleted, false when none was there; a file that cannot be deleted fails it.
    QCoro::Task<bool> deleteFile(QString path) const;
    // The number of temporary files deleted. A failure stops the clean-up; earlier deletions stay done.
    QCoro::Task<int> clearTemporaryFiles() const;

    // The name after the last backslash, or after the last "/" when there is no backslash.
    static QString fileNameOf(const QString &path);
    // Case-sensitive ".part" / ".meta" suffix test.
    static bool isTemporaryName(const QString &name);

private:
    ReceiveDirectoryService directories_;
};

} // namespace vexlor
