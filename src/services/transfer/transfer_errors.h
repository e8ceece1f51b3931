#pragma once

#include <QString>
#include <chrono>
#include <exception>

namespace vexlor {

// The Chinese text a transfer card shows for a failure, found by the words in the error's description.
QString friendlyError(const std::exception &error);

// Time allowed for a peer's answer to one chunk post: one second per 512 KiB, between 30 s and 120 s.
std::chrono::seconds chunkResponseTimeout(qint64 plainChunkLength);

} // namespace vexlor
