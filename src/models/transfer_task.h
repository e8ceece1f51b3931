#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

namespace vexlor {

// The order matters: the window tests ranges of the index.
enum class TransferStatus { queued, connecting, transferring, paused, completed, failed, canceled };
enum class TransferDirection { sending, receiving };

QString transferStatusName(TransferStatus status);
QString toString(TransferStatus status);       // "TransferStatus.queued"
QString transferDirectionName(TransferDirection direction);
QString toString(TransferDirection direction); // "TransferDirection.sending"

struct TransferTask {
    QString id;
    QString peerName;
    QString fileName;
    qint64 totalBytes = 0;
    qint64 transferredBytes = 0;
    TransferDirection direction = TransferDirection::sending;
    TransferStatus status = TransferStatus::queued;
    QDateTime createdAt;
    std::optional<QString> errorMessage;
    std::optional<QString> savedPath;
    std::optional<QString> sourcePath;

    // The optional values of copyWith: an absent value keeps the current one, so nothing is ever cleared.
    struct Changes {
        std::optional<QString> errorMessage;
        std::optional<QString> savedPath;
        std::optional<qint64> totalBytes;
        std::optional<qint64> transferredBytes;
    };

    TransferTask copyWith(TransferStatus newStatus, const Changes &changes = {}) const;
    double progress() const;
};

} // namespace vexlor
