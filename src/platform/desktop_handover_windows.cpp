#include "platform/desktop_handover.h"

#include "models/errors.h"

#include <QFileInfo>
#include <QProcess>
#include <optional>
#include <qcoro/qcoroprocess.h>

#include <windows.h>
#include <shobjidl_core.h>
#include <winrt/Windows.ApplicationModel.DataTransfer.h>
#include <winrt/Windows.Foundation.Collections.h>
#include <winrt/Windows.Storage.h>

namespace vexlor {

namespace {

namespace dt = winrt::Windows::ApplicationModel::DataTransfer;

class WindowsDesktopHandover final : public DesktopHandover {
public:
    QCoro::Task<void> runProgram(QString program, QStringList arguments) override {
        QProcess process;
        process.setProgram(program);
        // Quoted by our own rules so what explorer.exe reads is exactly what the tests pin.
        process.setNativeArguments(windowsCommandLine(arguments));
        QCoro::Task<bool> starting = qCoro(process).start(QIODevice::ReadOnly);
        if (!co_await std::move(starting))
            throw FileSystemError(QStringLiteral("Cannot start %1: %2").arg(program, process.errorString()));
        QCoro::Task<bool> finishing = qCoro(process).waitForFinished(std::chrono::milliseconds(-1));
        co_await std::move(finishing);
    }

    QCoro::Task<bool> showInFileManager(QString, QStringList) override { co_return false; }
    QCoro::Task<bool> openWithChooser(QString) override { co_return false; }

    // The system share window for the active window, offering the one file. The file is handed over from
    // the window's request with a deferral, so the event loop never blocks on WinRT.
    QCoro::Task<void> showShareWindow(QString path) override {
        const HWND window = GetActiveWindow();
        auto interop = winrt::get_activation_factory<dt::DataTransferManager, IDataTransferManagerInterop>();
        dt::DataTransferManager manager{nullptr};
        winrt::check_hresult(interop->GetForWindow(window, winrt::guid_of<dt::DataTransferManager>(),
                                                   winrt::put_abi(manager)));
        if (token_) manager.DataRequested(*token_);
        const std::wstring filePath = path.toStdWString();
        const std::wstring name = QFileInfo(path).fileName().toStdWString();
        token_ = manager.DataRequested([filePath, name](const auto &, const dt::DataRequestedEventArgs &args) {
            const dt::DataRequest request = args.Request();
            request.Data().Properties().Title(name); // the window refuses a package without a title
            const dt::DataRequestDeferral deferral = request.GetDeferral();
            winrt::Windows::Storage::StorageFile::GetFileFromPathAsync(filePath).Completed(
                [request, deferral](const auto &operation, auto) {
                    request.Data().SetStorageItems({operation.GetResults()});
                    deferral.Complete();
                });
        });
        winrt::check_hresult(interop->ShowShareUIForWindow(window));
        co_return;
    }

private:
    std::optional<winrt::event_token> token_;
};

} // namespace

std::shared_ptr<DesktopHandover> systemDesktopHandover() {
    static const auto handover = std::make_shared<WindowsDesktopHandover>();
    return handover;
}

} // namespace vexlor
