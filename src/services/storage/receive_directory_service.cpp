/*
 * Resolves the receive folder on each call: a fixed folder wins outright, then the path stored in
 * the settings file, then a default built from platform folders plus "VexlorReceived". The
 * platform name alone picks Windows or non-Windows rules for both path joining and default lookup.
 * Choosing a folder creates it before writing the settings file as a whole; clearing deletes that
 * file. Failures surface as FileSystemError, except an unparsable settings file, which counts as
 * no choice.
 */
#include "services/storage/receive_directory_service.h"

#include "models/errors.h"
#include "models/json_fields.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace vexlor {

namespace {
const QString folderName = QStringLiteral("VexlorReceived");
const QString settingsName = QStringLiteral("receive_directory.json");
constexpr char customKey[] = "customReceiveDirectory";
} // namespace

// A null platform falls back to the system one, so every later platform_ call has an object to
// use.
ReceiveDirectoryService::ReceiveDirectoryService(std::shared_ptr<const Platform> platform,
                                                 std::optional<QString> fixedDirectory)
    : platform_(platform ? std::move(platform) : systemPlatform()), fixedDirectory_(std::move(fixedDirectory)) {}

QString ReceiveDirectoryService::joinPath(const QString &base, const QString &name) {
    // Either separator counts as a trailing one: "C:\" + "x" gives "C:\x", and "C:\Users\a" + "x"
    // gives "C:\Users\a\x".
    if (base.endsWith(QLatin1Char('/')) || base.endsWith(QLatin1Char('\\'))) return base + name;
    return base + QLatin1Char('\\') + name;
}

QString ReceiveDirectoryService::windowsDefaultBaseDirectory(const QString &userProfile,
                                                             const std::optional<QString> &downloads,
                                                             const std::optional<QString> &documents) {
    // A non-empty USERPROFILE wins even when the known Downloads folder lies elsewhere; whether
    // that subfolder exists is not checked.
    if (!userProfile.isEmpty()) return userProfile + QStringLiteral("\\Downloads");
    if (downloads && !downloads->isEmpty()) return *downloads;
    if (documents && !documents->isEmpty()) return *documents;
    throw FileSystemError(QStringLiteral("Neither the Downloads nor the Documents folder is available"));
}

QString ReceiveDirectoryService::linuxDefaultBaseDirectory(const std::optional<QString> &downloads,
                                                           const std::optional<QString> &documents,
                                                           const std::optional<QString> &home) {
    // Pointers avoid copying the optionals; the first present, non-empty candidate wins, in the
    // order downloads, documents, home.
    for (const auto *candidate : {&downloads, &documents, &home}) {
        if (*candidate && !(*candidate)->isEmpty()) return **candidate;
    }
    throw FileSystemError(QStringLiteral("Neither the Downloads, the Documents nor the home folder is available"));
}

// Every Windows-versus-other choice in this class goes through this one comparison.
bool ReceiveDirectoryService::windowsRules() const { return platform_->platformName() == QStringLiteral("windows"); }

QString ReceiveDirectoryService::join(const QString &base, const QString &name) const {
    if (windowsRules()) return joinPath(base, name);
    // Outside Windows only "/" counts as a trailing separator, so "/home/a" + "x" gives
    // "/home/a/x".
    return base.endsWith(QLatin1Char('/')) ? base + name : base + QLatin1Char('/') + name;
}

QString ReceiveDirectoryService::defaultBaseDirectory() const {
    if (windowsRules()) {
        return windowsDefaultBaseDirectory(platform_->environmentVariable(QStringLiteral("USERPROFILE")),
                                           platform_->downloadsDirectory(), platform_->documentsDirectory());
    }
    return linuxDefaultBaseDirectory(platform_->downloadsDirectory(), platform_->documentsDirectory(),
                                     platform_->homeDirectory());
}

QString ReceiveDirectoryService::settingsFile() const {
    return join(platform_->applicationSupportDirectory(), settingsName);
}

QCoro::Task<QString> ReceiveDirectoryService::receiveDirectory() const {
    // The settings file is not read at all while a fixed folder is set, even if it stores a
    // choice.
    if (fixedDirectory_) co_return *fixedDirectory_;
    QCoro::Task<std::optional<QString>> reading = customDirectoryPath();
    const std::optional<QString> custom = co_await std::move(reading);
    // A stored empty string counts as no choice, so {"customReceiveDirectory": ""} falls back to
    // the default folder.
    if (!custom || custom->isEmpty()) co_return join(defaultBaseDirectory(), folderName);
    co_return *custom;
}

QCoro::Task<std::optional<QString>> ReceiveDirectoryService::customDirectoryPath() const {
    const QString path = settingsFile();
    // A missing file means no choice, but a file that exists and cannot be opened throws.
    if (!QFileInfo::exists(path)) co_return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    const QByteArray text = file.readAll();
    json::Json parsed;
    try {
        parsed = json::parse(text);
    } catch (const FormatError &) {
        // Malformed JSON is treated as no stored choice rather than an error, so a damaged file
        // falls back to the default.
        co_return std::nullopt;
    }
    if (!parsed.is_object()) co_return std::nullopt;
    co_return json::optionalString(parsed, customKey);
}

QCoro::Task<void> ReceiveDirectoryService::setCustomDirectoryPath(QString path) const {
    // The chosen folder must exist or be creatable before anything is stored; a failure here
    // leaves the settings file untouched.
    if (!QFileInfo(path).isDir() && !QDir().mkpath(path))
        throw FileSystemError(QStringLiteral("Cannot create directory: %1").arg(path));
    const QString settings = settingsFile();
    const QString parent = QFileInfo(settings).absolutePath();
    // The application-support folder may not exist yet on first use, so it is created before the
    // save.
    if (!QDir().mkpath(parent)) throw FileSystemError(QStringLiteral("Cannot create directory: %1").arg(parent));
    // A fresh object holds only this key, so any other keys in the old file are dropped.
    json::Json object = json::Json::object();
    object[customKey] = json::toStd(path);
    // Replaced as a whole, so a crash mid-write never leaves half a file.
    QSaveFile file(settings);
    // The checks short-circuit, so commit runs only after a successful write; without a commit the
    // old file stays.
    if (!file.open(QIODevice::WriteOnly) || file.write(json::dumpCompact(object)) < 0 || !file.commit())
        throw FileSystemError(QStringLiteral("Cannot write %1: %2").arg(settings, file.errorString()));
    co_return;
}

QCoro::Task<void> ReceiveDirectoryService::clearCustomDirectoryPath() const {
    const QString settings = settingsFile();
    QFile file(settings);
    // A missing settings file is not an error: clearing twice succeeds.
    if (file.exists() && !file.remove())
        throw FileSystemError(QStringLiteral("Cannot delete %1: %2").arg(settings, file.errorString()));
    co_return;
}

} // namespace vexlor
