// vexlor-cli: the engine of the desktop app driven from a terminal, for headless machines and scripts.

#include "cli/cli_commands.h"
#include "cli/cli_options.h"
#include "cli/cli_output.h"
#include "cli/cli_session.h"
#include "platform/process_tuning.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using namespace vexlor::cli;

namespace {

int signalPipe[2] = {-1, -1};

// Only async-signal-safe work here: the event loop reads the pipe and stops the run in order.
void onTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

bool installSignalPipe() {
    if (::pipe(signalPipe) != 0) return false;
    for (int fd : signalPipe) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

QCoro::Task<void> runAndQuit(Session *session, int *status, bool *finished) {
    QCoro::Task<int> running = runCommand(session);
    *status = co_await std::move(running);
    *finished = true;
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char *argv[]) {
    vexlor::keepTransferBuffersMapped();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Vexlor"));

    CliOptions options;
    try {
        options = parseArguments(QCoreApplication::arguments().mid(1));
    } catch (const UsageError &error) {
        std::fprintf(stderr, "vexlor-cli: %s (see vexlor-cli --help)\n", error.what());
        return exitUsage;
    }
    if (options.command == Command::help) {
        std::fputs(usageText().toUtf8().constData(), stdout);
        return exitOk;
    }
    for (const QString &file : std::as_const(options.files)) {
        if (!QFileInfo(file).isFile()) {
            std::fprintf(stderr, "vexlor-cli: no such file: %s\n", file.toLocal8Bit().constData());
            return exitUsage;
        }
    }

    Output output(options.json);
    if (!installSignalPipe()) {
        output.error(QStringLiteral("cannot install the signal handlers"));
        return exitTransferFailed;
    }
    auto *session = new Session(options, output);
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    int signalCount = 0;
    QObject::connect(&notifier, &QSocketNotifier::activated, session, [session, &signalCount] {
        char buffer[16];
        while (::read(signalPipe[0], buffer, sizeof buffer) > 0) ++signalCount;
        // A second signal while stopping gives up on the orderly stop.
        if (session->interrupted() && signalCount > 1) {
            std::fflush(stdout);
            ::_exit(exitTransferFailed);
        }
        session->interrupt();
    });

    int status = exitTransferFailed;
    bool finished = false;
    QCoro::Task<void> run = runAndQuit(session, &status, &finished);
    if (!finished) app.exec();
    std::fflush(stdout);
    // Work that outlived the stop's bound may still refer to the services; the process ends instead.
    if (session->backgroundTasks() == 0) delete session;
    return status;
}
