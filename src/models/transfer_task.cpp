/*
 * Names the transfer status and direction values, and derives modified copies and a progress
 * fraction from a TransferTask.
 */
#include "models/transfer_task.h"

#include <algorithm>

namespace vexlor {

QString transferStatusName(TransferStatus status) {
    switch (status) {
    case TransferStatus::queued: return QStringLiteral("queued");
    case TransferStatus::connecting: return QStringLiteral("connecting");
    case TransferStatus::transferring: return QStringLiteral("transferring");
    case TransferStatus::paused: return QStringLiteral("paused");
    case TransferStatus::completed: return QStringLiteral("completed");
    case TransferStatus::failed: return QStringLiteral("failed");
    case TransferStatus::canceled: return QStringLiteral("canceled");
    }
    // Reached only for a value outside the enumerators; it gives an empty name.
    return {};
}

QString toString(TransferStatus status) { return QStringLiteral("TransferStatus.") + transferStatusName(status); }

QString transferDirectionName(TransferDirection direction) {
    // Any value other than sending is named receiving.
    return direction == TransferDirection::sending ? QStringLiteral("sending") : QStringLiteral("receiving");
}

QString toString(TransferDirection direction) {
    return QStringLiteral("TransferDirection.") + transferDirectionName(direction);
}

TransferTask TransferTask::copyWith(TransferStatus newStatus, const Changes &changes) const {
    TransferTask copy = *this;
    // The status is always replaced, unlike the optional members below it.
    copy.status = newStatus;
    if (changes.errorMessage) copy.errorMessage = changes.errorMessage;
    if (changes.savedPath) copy.savedPath = changes.savedPath;
    if (changes.totalBytes) copy.totalBytes = *changes.totalBytes;
    if (changes.transferredBytes) copy.transferredBytes = *changes.transferredBytes;
    return copy;
}

double TransferTask::progress() const {
    // A zero or negative total gives 0 instead of dividing by it.
    if (totalBytes <= 0) return 0.0;
    // The clamp keeps the result in 0..1: with a 100-byte total, 150 transferred bytes give 1.0
    // and -5 give 0.0.
    return double(std::clamp<qint64>(transferredBytes, 0, totalBytes)) / double(totalBytes);
}

} // namespace vexlor
