#pragma once

#include "models/json_fields.h"
#include "models/nearby_device.h"
#include "models/pull_offer.h"
#include "models/transfer_task.h"

#include <QString>
#include <optional>

namespace vexlor::cli {

// Everything the companion prints: one line per event on stdout (text, or one JSON object with --json),
// a redrawn progress bar when stdout is a terminal, and errors as one line on stderr.
class Output {
public:
    explicit Output(bool json);

    bool json() const { return json_; }
    // A line of text or its JSON form; the object gets "event" first.
    void event(const QString &name, json::Json fields, const QString &text);
    void progress(const TransferTask &task, double bytesPerSecond);
    void error(const QString &message);

    static json::Json deviceJson(const NearbyDevice &device);
    static json::Json offerJson(const PullOffer &offer);
    static json::Json taskJson(const TransferTask &task);
    static QString formatBytes(qint64 bytes);
    static QString formatDuration(double seconds);

private:
    void clearBar();
    void writeLine(const QByteArray &line);

    const bool json_;
    const bool terminal_;
    bool barShown_ = false;
};

} // namespace vexlor::cli
