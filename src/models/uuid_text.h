#pragma once

#include <QString>
#include <QUuid>

namespace vexlor {

// A random version-4 UUID in its usual 36-character lower-case form.
inline QString newUuidV4() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

} // namespace vexlor
