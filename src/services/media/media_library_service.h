#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

namespace vexlor {

// The hook that copies received photos and videos into the device's photo library. Desktops have no such
// library: the received file in the receive folder is the copy, so this completes at once and does nothing.
class MediaLibraryService {
public:
    QCoro::Task<void> saveMediaCopy(QString path) const;
};

} // namespace vexlor
