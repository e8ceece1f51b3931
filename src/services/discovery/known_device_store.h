#pragma once

#include "models/json_fields.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

namespace vexlor {

class DiagnosticLogService;
class Platform;

// One remembered peer: its address and the name it had when it was last stored.
struct KnownDeviceRecord {
    QString host;
    QString name;
    QDateTime savedAt;

    // Absent or null members give "" (and the epoch for "savedAt"); a member of another type throws FormatError.
    static KnownDeviceRecord fromJson(const json::Json &object);
    json::Json toJson() const;
};

// known_devices.json in the application-support folder: the most recently stored peer first, at most 50,
// one record per host. Keeps no state; every call reads the file again.
class KnownDeviceStore {
public:
    static constexpr int maxRecords = 50;

    explicit KnownDeviceStore(std::shared_ptr<const Platform> platform = {}, DiagnosticLogService *log = nullptr);

    // Records in file order. A file that is not JSON or holds a member of the wrong type is moved aside
    // ("known_devices.json.unreadable-<time>") with a warning, and the result is empty, so one bad file
    // never keeps discovery from starting or from remembering peers again.
    QCoro::Task<QList<KnownDeviceRecord>> load() const;
    // Puts the record first, drops any other record for its host and keeps the first 50.
    QCoro::Task<void> upsert(KnownDeviceRecord record) const;

    QString storagePath() const;

private:
    QList<KnownDeviceRecord> loadNow() const;
    void saveNow(const QList<KnownDeviceRecord> &records) const;
    void setAside(const QString &path, const QString &reason) const;

    std::shared_ptr<const Platform> platform_;
    DiagnosticLogService *log_;
};

} // namespace vexlor
