/*
 * Gathers the IPv4 addresses of every interface the platform lists into one flat list.
 */
#include "features/settings/settings_panel.h"

namespace vexlor {

QStringList localIpv4Addresses(const Platform &platform) {
    QStringList addresses;
    for (const NetworkInterfaceAddresses &networkInterface : platform.ipv4Interfaces())
        addresses += networkInterface.ipv4Addresses;
    return addresses;
}

} // namespace vexlor
