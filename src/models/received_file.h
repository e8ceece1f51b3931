#pragma once

#include "models/json_fields.h"

#include <QDateTime>

namespace vexlor {

// One entry of the history of received files.
struct ReceivedFile {
    QString id;
    QString fileName;
    QString path;
    qint64 bytes = 0;
    QDateTime receivedAt;
    QString peerName;

    json::Json toJson() const;
    // Every member is required with its JSON type; anything else fails with FormatError.
    static ReceivedFile fromJson(const json::Json &object);
};

} // namespace vexlor
