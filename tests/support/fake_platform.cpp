/*
 * Returns the interfaces the test set, or throws SocketError when the test asks listing to fail.
 */
#include "support/fake_platform.h"

#include "models/errors.h"

namespace vexlor::test {

QList<NetworkInterfaceAddresses> FakePlatform::ipv4Interfaces() const {
    if (failInterfaceListing) throw SocketError(QStringLiteral("interface listing failed"));
    return interfaces;
}

} // namespace vexlor::test
