/*
 * Completes at once and ignores the path; no copy is made.
 */
#include "services/media/media_library_service.h"

namespace vexlor {

QCoro::Task<void> MediaLibraryService::saveMediaCopy(QString path) const {
    Q_UNUSED(path);
    co_return;
}

} // namespace vexlor
