/*
 * Turns one JSON offer element into a PullOffer, filling defaults for absent members and attaching
 * the serving device. When the offer names a sender key, that key replaces the device's own.
 */
#include "models/pull_offer.h"

#include "models/date_time_text.h"

namespace vexlor {

PullOffer PullOffer::fromJson(const json::Json &object, const NearbyDevice &device) {
    PullOffer offer;
    offer.id = json::optionalString(object, "id").value_or(QString());
    offer.name = json::optionalString(object, "name").value_or(QStringLiteral("received-file"));
    offer.size = json::optionalInteger(object, "size").value_or(0);
    const auto createdAt = json::optionalString(object, "createdAt");
    const auto parsed = createdAt ? parseIsoDateTime(*createdAt) : std::nullopt;
    offer.createdAt = parsed.value_or(QDateTime::currentDateTime());
    const auto senderKey = json::optionalString(object, "senderPublicKey");
    // An empty senderPublicKey is treated like an absent one, so the device keeps its existing
    // key.
    offer.device = senderKey && !senderKey->isEmpty() ? device.copyWith(senderKey) : device;
    return offer;
}

} // namespace vexlor
