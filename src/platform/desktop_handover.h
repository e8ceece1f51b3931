#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <qcoro/qcorotask.h>

namespace vexlor {

// The desktop's own programs that take a file from us: the file manager and the share facility. Tests
// replace it so that nothing is launched; the services above it decide what to ask for.
class DesktopHandover {
public:
    virtual ~DesktopHandover() = default;

    // Starts the program directly, never through a shell, and waits until it exits. Fails with
    // FileSystemError when it cannot be started.
    virtual QCoro::Task<void> runProgram(QString program, QStringList arguments) = 0;
    // org.freedesktop.FileManager1 on the session bus: "ShowItems" (files) or "ShowFolders" with file URIs.
    // False when no file manager answers.
    virtual QCoro::Task<bool> showInFileManager(QString method, QStringList uris) = 0;
    // The desktop portal's "open with" chooser for one file (OpenURI.OpenFile, ask = true). False when no
    // portal answers.
    virtual QCoro::Task<bool> openWithChooser(QString path) = 0;
    // The Windows share window for one file.
    virtual QCoro::Task<void> showShareWindow(QString path) = 0;
};

// The implementation of this build's platform; shared.
std::shared_ptr<DesktopHandover> systemDesktopHandover();

// The single explorer.exe argument: "/select,<path>" for a file, which opens its folder with it selected,
// otherwise the path itself.
QStringList explorerRevealArguments(const QString &path, bool isFile);
// One argument quoted for a Windows command line as CommandLineToArgvW reads it back.
QString quoteWindowsArgument(const QString &argument);
// The arguments of a Windows command line, each quoted where needed, joined with blanks.
QString windowsCommandLine(const QStringList &arguments);
// A file:// URI for a local path, with every special character percent-encoded.
QString localFileUri(const QString &path);

} // namespace vexlor
