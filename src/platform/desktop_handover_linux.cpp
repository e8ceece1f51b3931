/*
 * Implements DesktopHandover on Linux. Programs run through QProcess and are awaited with QCoro.
 * The file manager and the desktop portal's chooser are reached as asynchronous session-bus calls
 * that report only whether a non-error answer came back. The share window always throws here, and
 * one shared instance is created on first use.
 */
#include "platform/desktop_handover.h"

#include "models/errors.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>
#include <QFile>
#include <QProcess>
#include <QVariantMap>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>

namespace vexlor {

namespace {

constexpr int busTimeoutMs = 5000;

// One session-bus call; false when nothing answers or the call comes back as an error.
QCoro::Task<bool> callSessionBus(QDBusMessage message) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) co_return false;
    // The call is limited to busTimeoutMs, so a service that is not running ends the wait with an
    // error instead of hanging.
    QDBusPendingCallWatcher watcher(bus.asyncCall(message, busTimeoutMs));
    // The reply may already be in when the watcher is made; waiting for finished would then never
    // resume, so the wait happens only for a pending call.
    if (!watcher.isFinished()) {
        auto finished = qCoro(&watcher, &QDBusPendingCallWatcher::finished);
        co_await std::move(finished);
    }
    // A timeout and an error reply both give false; the reply's contents are not inspected.
    co_return !watcher.isError();
}

class LinuxDesktopHandover final : public DesktopHandover {
public:
    QCoro::Task<void> runProgram(QString program, QStringList arguments) override {
        QProcess process;
        process.setProgram(program);
        process.setArguments(arguments);
        // The child's output goes straight to this process's stdout and stderr, so nothing has to
        // be read from it.
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        QCoro::Task<bool> starting = qCoro(process).start(QIODevice::ReadOnly);
        if (!co_await std::move(starting))
            throw FileSystemError(QStringLiteral("Cannot start %1: %2").arg(program, process.errorString()));
        // A negative timeout waits without limit; the exit code and exit status are not checked.
        QCoro::Task<bool> finishing = qCoro(process).waitForFinished(std::chrono::milliseconds(-1));
        co_await std::move(finishing);
    }

    QCoro::Task<bool> showInFileManager(QString method, QStringList uris) override {
        QDBusMessage message = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), method);
        // The second argument is the startup id, passed empty.
        message << uris << QString();
        QCoro::Task<bool> calling = callSessionBus(message);
        co_return co_await std::move(calling);
    }

    QCoro::Task<bool> openWithChooser(QString path) override {
        // The portal takes the file as an open descriptor, so a sandboxed chooser can read it too.
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw FileSystemError(QStringLiteral("Cannot open %1: %2").arg(path, file.errorString()));
        QDBusMessage message = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
            QStringLiteral("org.freedesktop.portal.OpenURI"), QStringLiteral("OpenFile"));
        QVariantMap options;
        options.insert(QStringLiteral("ask"), true);
        // The empty first argument is the parent window identifier.
        message << QString() << QVariant::fromValue(QDBusUnixFileDescriptor(file.handle())) << options;
        QCoro::Task<bool> calling = callSessionBus(message);
        co_return co_await std::move(calling);
    }

    QCoro::Task<void> showShareWindow(QString) override {
        throw FileSystemError(QStringLiteral("The share window exists only on Windows"));
        co_return;
    }
};

} // namespace

std::shared_ptr<DesktopHandover> systemDesktopHandover() {
    // The function-local static is built once, with thread-safe initialization, and every caller
    // shares it.
    static const auto handover = std::make_shared<LinuxDesktopHandover>();
    return handover;
}

} // namespace vexlor
