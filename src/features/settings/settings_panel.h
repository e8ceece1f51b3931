#pragma once

#include "platform/platform.h"

#include <QStringList>

namespace vexlor {

// Every IPv4 address of the interface listing, in order and unfiltered, for the device information box.
// Fails with SocketError when the interfaces cannot be listed.
QStringList localIpv4Addresses(const Platform &platform);

} // namespace vexlor
