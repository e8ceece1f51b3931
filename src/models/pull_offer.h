#pragma once

#include "models/json_fields.h"
#include "models/nearby_device.h"

namespace vexlor {

// An offer that another device published for this device.
struct PullOffer {
    QString id;
    QString name;
    qint64 size = 0;
    QDateTime createdAt;
    NearbyDevice device;

    // One element of an offer list and the device that served it; a member of the wrong JSON type
    // fails with FormatError.
    static PullOffer fromJson(const json::Json &object, const NearbyDevice &device);
};

} // namespace vexlor
