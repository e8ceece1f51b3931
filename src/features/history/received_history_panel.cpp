/*
 * Feeds the received-file history into a snapshot list model and exposes each entry's fields to
 * QML by role name, plus a media kind derived from the file name.
 */
#include "features/history/received_history_panel.h"

#include "features/transfer/transfer_list.h"

namespace vexlor {

// All six fields count, and any difference makes a kept row send dataChanged.
bool sameReceivedFile(const ReceivedFile &a, const ReceivedFile &b) {
    return a.id == b.id && a.fileName == b.fileName && a.path == b.path && a.bytes == b.bytes &&
           a.receivedAt == b.receivedAt && a.peerName == b.peerName;
}

void ReceivedFileListModel::setFiles(const QList<ReceivedFile> &files) {
    // A pull accepted twice records the same id twice; the saved path tells the entries apart.
    applySnapshot(rows_, files, [](const ReceivedFile &file) { return file.id + QLatin1Char('\n') + file.path; },
                  sameReceivedFile);
}

QVariant ReceivedFileListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= int(rows_.size())) return {};
    const ReceivedFile &file = rows_[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case FileNameRole: return file.fileName;
    case IdRole: return file.id;
    case PathRole: return file.path;
    case BytesRole: return file.bytes;
    case ReceivedAtRole: return file.receivedAt;
    case PeerNameRole: return file.peerName;
    // Derived on each read from the extension, so "IMG_1.HEIC" gives "image".
    case MediaKindRole: return mediaKindName(mediaKindOf(file.fileName));
    default: return {};
    }
}

QHash<int, QByteArray> ReceivedFileListModel::roleNames() const {
    // The id is exposed as "fileId"; Qt::DisplayRole has no name here and mirrors the file name.
    return {{IdRole, "fileId"},       {FileNameRole, "fileName"}, {PathRole, "path"},
            {BytesRole, "bytes"},     {ReceivedAtRole, "receivedAt"}, {PeerNameRole, "peerName"},
            {MediaKindRole, "mediaKind"}};
}

} // namespace vexlor
