#pragma once

#include "features/devices/snapshot_list_model.h"
#include "models/transfer_task.h"

#include <QList>
#include <QString>
#include <QVariantMap>

namespace vexlor {

// The summary of the whole transfer queue. Every status falls in exactly one of the four counts.
struct TransferQueueStats {
    int total = 0;
    int completed = 0;
    int failed = 0; // failed or canceled
    int queued = 0;
    int active = 0; // connecting, transferring or paused
    qint64 totalBytes = 0;
    qint64 transferredBytes = 0; // each task's share limited to 0..its totalBytes

    static TransferQueueStats from(const QList<TransferTask> &tasks);
    double progress() const;
    QVariantMap toVariantMap() const;
};

// How a file is pictured by its name: the text after the last "." (the whole name without one), lower-cased.
enum class MediaKind { image, video, other };
MediaKind mediaKindOf(const QString &fileName);
QString mediaKindName(MediaKind kind); // "image", "video", "other"

// The status text of a task card ("排队中", "37%", ...).
QString transferStatusText(const TransferTask &task);

bool sameTask(const TransferTask &a, const TransferTask &b);

// The transfer queue, newest first, for the transfer list.
class TransferListModel : public SnapshotListModel {
    Q_OBJECT
public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        FileNameRole,
        PeerNameRole,
        TotalBytesRole,
        TransferredBytesRole,
        DirectionRole,   // "sending" / "receiving"
        StatusRole,      // "queued", "connecting", ...
        StatusTextRole,
        ProgressRole,
        ErrorMessageRole, // empty when absent
        SavedPathRole,    // empty when absent
        PicturePathRole,  // savedPath, else sourcePath
        MediaKindRole,
        CanToggleRole,
        CanCancelRole,
    };
    Q_ENUM(Role)

    using SnapshotListModel::SnapshotListModel;

    void setTasks(const QList<TransferTask> &tasks);
    const QList<TransferTask> &tasks() const { return rows_; }
    int count() const override { return int(rows_.size()); }
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    QList<TransferTask> rows_;
};

} // namespace vexlor
