/*
 * Serializes a history entry to JSON and reads it back, writing receivedAt as local ISO text and
 * parsing it on the way in. fromJson rejects any missing, null or mistyped member with
 * FormatError.
 */
#include "models/received_file.h"

#include "models/date_time_text.h"

namespace vexlor {

json::Json ReceivedFile::toJson() const {
    json::Json object = json::Json::object();
    object["id"] = json::toStd(id);
    object["fileName"] = json::toStd(fileName);
    object["path"] = json::toStd(path);
    object["bytes"] = bytes;
    object["receivedAt"] = json::toStd(formatLocalIso(receivedAt));
    object["peerName"] = json::toStd(peerName);
    return object;
}

ReceivedFile ReceivedFile::fromJson(const json::Json &object) {
    if (!object.is_object()) throw FormatError(QStringLiteral("history entry is not an object"));
    ReceivedFile file;
    file.id = json::requiredString(object, "id");
    file.fileName = json::requiredString(object, "fileName");
    file.path = json::requiredString(object, "path");
    file.bytes = json::requiredInteger(object, "bytes");
    const QString receivedAt = json::requiredString(object, "receivedAt");
    const auto parsed = parseIsoDateTime(receivedAt);
    // Text that parseIsoDateTime cannot read fails the whole entry rather than leaving receivedAt
    // invalid, and the bad text is included in the message.
    if (!parsed) throw FormatError(QStringLiteral("\"receivedAt\" is not a date-time: ") + receivedAt);
    file.receivedAt = *parsed;
    file.peerName = json::requiredString(object, "peerName");
    return file;
}

} // namespace vexlor
