/*
 * Serves nearby devices and incoming offers to QML as snapshot list models. Each setter passes a
 * whole list to applySnapshot with a key function, which decides which rows persist across
 * snapshots, and an equality function, which decides whether a kept row sends dataChanged. Offer
 * counts sit in their own hash keyed by device id, so they can change without a new device
 * snapshot.
 */
#include "features/devices/devices_page.h"

namespace vexlor {

namespace {
// Every field counts, so a changed lastSeen alone is enough to send dataChanged for that row.
bool sameDevice(const NearbyDevice &a, const NearbyDevice &b) {
    return a.deviceId == b.deviceId && a.name == b.name && a.platform == b.platform && a.host == b.host &&
           a.port == b.port && a.lastSeen == b.lastSeen && a.fingerprint == b.fingerprint && a.publicKey == b.publicKey;
}

// The embedded device is compared too, so an offer row refreshes when its sender's name or address
// changes even if the offer itself did not.
bool sameOffer(const PullOffer &a, const PullOffer &b) {
    return a.id == b.id && a.name == b.name && a.size == b.size && a.createdAt == b.createdAt &&
           sameDevice(a.device, b.device);
}
} // namespace

void DeviceListModel::setDevices(const QList<NearbyDevice> &devices) {
    // Keyed by host and device id joined by a newline, so one id seen at two hosts makes two rows;
    // an exact repeat gets a "#1" suffix on its key.
    applySnapshot(rows_, devices, [](const NearbyDevice &device) { return device.host + QLatin1Char('\n') + device.deviceId; },
                  sameDevice);
}

void DeviceListModel::setOfferCounts(const QHash<QString, int> &counts) {
    // QHash::value gives 0 for a missing id, so dropping an id and setting it to 0 look the same
    // and send nothing; counts for ids with no row are kept but never signalled.
    const QHash<QString, int> previous = std::exchange(offerCounts_, counts);
    for (int row = 0; row < int(rows_.size()); ++row) {
        const QString &id = rows_[row].deviceId;
        if (previous.value(id) != offerCounts_.value(id)) Q_EMIT dataChanged(index(row), index(row), {OfferCountRole});
    }
}

QVariant DeviceListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= int(rows_.size())) return {};
    const NearbyDevice &device = rows_[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case NameRole: return device.name;
    case DeviceIdRole: return device.deviceId;
    case PlatformRole: return devicePlatformName(device.platform);
    case PlatformLabelRole: return DevicesPageState::platformLabel(device.platform);
    case HostRole: return device.host;
    case PortRole: return device.port;
    case AddressRole: return device.host + QLatin1Char(':') + QString::number(device.port);
    case LastSeenRole: return device.lastSeen;
    case IsManualRole: return device.deviceId.startsWith(QStringLiteral("manual-"));
    case OfferCountRole: return offerCounts_.value(device.deviceId);
    default: return {};
    }
}

QHash<int, QByteArray> DeviceListModel::roleNames() const {
    return {{DeviceIdRole, "deviceId"}, {NameRole, "name"},       {PlatformRole, "platform"},
            {PlatformLabelRole, "platformLabel"}, {HostRole, "host"}, {PortRole, "port"},
            {AddressRole, "address"},   {LastSeenRole, "lastSeen"}, {IsManualRole, "isManual"},
            {OfferCountRole, "offerCount"}};
}

// Every named role of the row, keyed by its QML name; for a row out of range index() is invalid,
// so each key maps to an empty QVariant.
QVariantMap DeviceListModel::get(int row) const {
    QVariantMap result;
    const QHash<int, QByteArray> roles = roleNames();
    for (auto it = roles.cbegin(); it != roles.cend(); ++it)
        result.insert(QString::fromUtf8(it.value()), data(index(row), it.key()));
    return result;
}

void IncomingOfferListModel::setOffers(const QList<PullOffer> &offers) {
    applySnapshot(rows_, offers, [](const PullOffer &offer) { return offer.device.deviceId + QLatin1Char('\n') + offer.id; },
                  sameOffer);
}

QVariant IncomingOfferListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= int(rows_.size())) return {};
    const PullOffer &offer = rows_[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case NameRole: return offer.name;
    case OfferIdRole: return offer.id;
    case SizeRole: return offer.size;
    case CreatedAtRole: return offer.createdAt;
    case DeviceIdRole: return offer.device.deviceId;
    case DeviceNameRole: return offer.device.name;
    default: return {};
    }
}

QHash<int, QByteArray> IncomingOfferListModel::roleNames() const {
    return {{OfferIdRole, "offerId"},   {NameRole, "name"},         {SizeRole, "size"},
            {CreatedAtRole, "createdAt"}, {DeviceIdRole, "deviceId"}, {DeviceNameRole, "deviceName"}};
}

} // namespace vexlor
