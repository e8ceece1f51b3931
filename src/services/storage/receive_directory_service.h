#pragma once

#include "platform/platform.h"

#include <QString>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace vexlor {

// Where received files go: a "VexlorReceived" folder in the user's Downloads folder, or the folder the user
// chose, remembered in receive_directory.json in the application-support folder. Nothing is cached: every
// call reads the settings file again.
class ReceiveDirectoryService {
public:
    // A fixed folder replaces the stored and default ones for this instance's life and is never written to
    // the settings file (the headless companion's per-run --receive-dir).
    explicit ReceiveDirectoryService(std::shared_ptr<const Platform> platform = systemPlatform(),
                                     std::optional<QString> fixedDirectory = std::nullopt);

    // The directory to receive into; not created here.
    QCoro::Task<QString> receiveDirectory() const;
    // The stored custom folder; nothing when none is stored or the settings file is not a JSON object.
    QCoro::Task<std::optional<QString>> customDirectoryPath() const;
    // Creates the folder when needed and stores it.
    QCoro::Task<void> setCustomDirectoryPath(QString path) const;
    // Deletes the settings file so the default applies again.
    QCoro::Task<void> clearCustomDirectoryPath() const;

    // Joins with a backslash unless the base already ends with a separator.
    static QString joinPath(const QString &base, const QString &name);
    // USERPROFILE + "\Downloads", else the Downloads known folder, else the documents folder.
    static QString windowsDefaultBaseDirectory(const QString &userProfile, const std::optional<QString> &downloads,
                                               const std::optional<QString> &documents);
    // The XDG Downloads folder, else Documents, else home.
    static QString linuxDefaultBaseDirectory(const std::optional<QString> &downloads,
                                             const std::optional<QString> &documents,
                                             const std::optional<QString> &home);

private:
    bool windowsRules() const;
    QString join(const QString &base, const QString &name) const;
    QString defaultBaseDirectory() const;
    QString settingsFile() const;

    std::shared_ptr<const Platform> platform_;
    std::optional<QString> fixedDirectory_;
};

} // namespace vexlor
