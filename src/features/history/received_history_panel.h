/*
 * Declares the history list model, which keeps its rows in rows_, hands them to applySnapshot from
 * setFiles and reports its count from them.
 */
#pragma once

#include "features/devices/snapshot_list_model.h"
#include "models/received_file.h"

namespace vexlor {

bool sameReceivedFile(const ReceivedFile &a, const ReceivedFile &b);

// The history of received files, newest first, for the history panel.
class ReceivedFileListModel : public SnapshotListModel {
    Q_OBJECT
public:
    // Roles start after Qt::UserRole so they cannot clash with Qt's built-in roles.
    enum Role { IdRole = Qt::UserRole + 1, FileNameRole, PathRole, BytesRole, ReceivedAtRole, PeerNameRole, MediaKindRole };
    Q_ENUM(Role)

    using SnapshotListModel::SnapshotListModel;

    void setFiles(const QList<ReceivedFile> &files);
    const QList<ReceivedFile> &files() const { return rows_; }
    int count() const override { return int(rows_.size()); }
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    QList<ReceivedFile> rows_;
};

} // namespace vexlor
