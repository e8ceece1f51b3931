#pragma once

#include <qcoro/qcorotask.h>

namespace vexlor::cli {

class Session;

// Starts what the session's command needs, runs it, stops the services and gives the exit status.
QCoro::Task<int> runCommand(Session *session);

} // namespace vexlor::cli
