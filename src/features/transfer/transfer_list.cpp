/*
 * Derives queue statistics, media kinds and status text from transfer tasks, and serves the task
 * queue as a snapshot list model keyed by task id. TransferQueueStats::from folds the tasks into
 * counts and byte totals, and progress and toVariantMap read only those totals. The model's data
 * calls transferStatusText and mediaKindOf for each row, so these values are recomputed on every
 * read rather than stored.
 */
#include "features/transfer/transfer_list.h"

#include <algorithm>
#include <cmath>

namespace vexlor {

TransferQueueStats TransferQueueStats::from(const QList<TransferTask> &tasks) {
    TransferQueueStats stats;
    stats.total = int(tasks.size());
    for (const TransferTask &task : tasks) {
        switch (task.status) {
        case TransferStatus::completed: ++stats.completed; break;
        case TransferStatus::failed:
        case TransferStatus::canceled: ++stats.failed; break;
        case TransferStatus::queued: ++stats.queued; break;
        case TransferStatus::connecting:
        case TransferStatus::transferring:
        case TransferStatus::paused: ++stats.active; break;
        }
        stats.totalBytes += task.totalBytes;
        // A task's bytes count only up to its own size: with a total of 100, 150 transferred adds
        // 100, -5 transferred adds 0, and a negative total clamps the share to 0.
        stats.transferredBytes += std::clamp<qint64>(task.transferredBytes, 0, std::max<qint64>(task.totalBytes, 0));
    }
    return stats;
}

double TransferQueueStats::progress() const {
    // An empty queue, or one whose sizes sum to zero or less, reports 0 instead of dividing by
    // zero.
    if (totalBytes <= 0) return 0.0;
    // For example, 300 of 400 bytes gives 0.75; the clamp keeps the result within 0..1.
    return double(std::clamp<qint64>(transferredBytes, 0, totalBytes)) / double(totalBytes);
}

QVariantMap TransferQueueStats::toVariantMap() const {
    return {{QStringLiteral("total"), total},
            {QStringLiteral("completed"), completed},
            {QStringLiteral("failed"), failed},
            {QStringLiteral("queued"), queued},
            {QStringLiteral("active"), active},
            {QStringLiteral("totalBytes"), totalBytes},
            {QStringLiteral("transferredBytes"), transferredBytes},
            {QStringLiteral("progress"), progress()}};
}

MediaKind mediaKindOf(const QString &fileName) {
    // lastIndexOf gives -1 when there is no dot, so mid(0) takes the whole name. "clip.tar.MP4"
    // gives "mp4", and a trailing dot leaves an empty extension, which falls to other.
    const QString extension = fileName.mid(fileName.lastIndexOf(QLatin1Char('.')) + 1).toLower();
    static const QStringList images{QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
                                    QStringLiteral("gif"), QStringLiteral("heic"), QStringLiteral("webp")};
    static const QStringList videos{QStringLiteral("mov"), QStringLiteral("mp4"), QStringLiteral("m4v")};
    if (images.contains(extension)) return MediaKind::image;
    if (videos.contains(extension)) return MediaKind::video;
    return MediaKind::other;
}

QString mediaKindName(MediaKind kind) {
    switch (kind) {
    case MediaKind::image: return QStringLiteral("image");
    case MediaKind::video: return QStringLiteral("video");
    case MediaKind::other: break;
    }
    return QStringLiteral("other");
}

QString transferStatusText(const TransferTask &task) {
    switch (task.status) {
    case TransferStatus::queued: return QStringLiteral("排队中");
    case TransferStatus::connecting: return QStringLiteral("连接中");
    // Rounded to the nearest whole percent, so a progress of 0.374 shows "37%".
    case TransferStatus::transferring: return QString::number(std::lround(task.progress() * 100)) + QLatin1Char('%');
    case TransferStatus::paused: return QStringLiteral("已暂停");
    case TransferStatus::completed: return QStringLiteral("已完成");
    case TransferStatus::failed: return QStringLiteral("失败");
    case TransferStatus::canceled: return QStringLiteral("已取消");
    }
    // Reached when the status matches none of the listed cases, and gives empty text.
    return {};
}

// All eleven fields count, so each progress tick changes transferredBytes and makes the kept row
// send dataChanged.
bool sameTask(const TransferTask &a, const TransferTask &b) {
    return a.id == b.id && a.peerName == b.peerName && a.fileName == b.fileName && a.totalBytes == b.totalBytes &&
           a.transferredBytes == b.transferredBytes && a.direction == b.direction && a.status == b.status &&
           a.createdAt == b.createdAt && a.errorMessage == b.errorMessage && a.savedPath == b.savedPath &&
           a.sourcePath == b.sourcePath;
}

void TransferListModel::setTasks(const QList<TransferTask> &tasks) {
    // Task ids are the keys, and duplicate ids are told apart by the order in which they occur.
    applySnapshot(rows_, tasks, [](const TransferTask &task) { return task.id; }, sameTask);
}

QVariant TransferListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= int(rows_.size())) return {};
    const TransferTask &task = rows_[index.row()];
    const bool sending = task.direction == TransferDirection::sending;
    switch (role) {
    case Qt::DisplayRole:
    case FileNameRole: return task.fileName;
    case IdRole: return task.id;
    case PeerNameRole: return task.peerName;
    case TotalBytesRole: return task.totalBytes;
    case TransferredBytesRole: return task.transferredBytes;
    case DirectionRole: return transferDirectionName(task.direction);
    case StatusRole: return transferStatusName(task.status);
    case StatusTextRole: return transferStatusText(task);
    case ProgressRole: return task.progress();
    case ErrorMessageRole: return task.errorMessage.value_or(QString());
    case SavedPathRole: return task.savedPath.value_or(QString());
    // Prefers the saved file, then the source file, and otherwise gives empty text.
    case PicturePathRole: return task.savedPath.value_or(task.sourcePath.value_or(QString()));
    case MediaKindRole: return mediaKindName(mediaKindOf(task.fileName));
    case CanToggleRole:
        // Only sending tasks that are transferring, paused, failed or canceled can be toggled;
        // receiving tasks never can.
        return sending && (task.status == TransferStatus::transferring || task.status == TransferStatus::paused ||
                           task.status == TransferStatus::failed || task.status == TransferStatus::canceled);
    case CanCancelRole:
        // Any task that has not ended (queued, connecting, transferring or paused) can be
        // canceled.
        return task.status != TransferStatus::completed && task.status != TransferStatus::canceled &&
               task.status != TransferStatus::failed;
    default: return {};
    }
}

QHash<int, QByteArray> TransferListModel::roleNames() const {
    return {{IdRole, "taskId"},
            {FileNameRole, "fileName"},
            {PeerNameRole, "peerName"},
            {TotalBytesRole, "totalBytes"},
            {TransferredBytesRole, "transferredBytes"},
            {DirectionRole, "direction"},
            {StatusRole, "status"},
            {StatusTextRole, "statusText"},
            {ProgressRole, "progress"},
            {ErrorMessageRole, "errorMessage"},
            {SavedPathRole, "savedPath"},
            {PicturePathRole, "picturePath"},
            {MediaKindRole, "mediaKind"},
            {CanToggleRole, "canToggle"},
            {CanCancelRole, "canCancel"}};
}

} // namespace vexlor
