/*
 * Tests ReceiveDirectoryService, which chooses where received files go: a custom folder stored in
 * receive_directory.json under app support, or otherwise VexlorReceived under a default base
 * picked by platform rules. The static rules, joinPath and the Windows and Linux default bases,
 * are checked with plain values. The fixture roots a fake platform in a temporary folder. Tests
 * check that the default is computed without being created, that setting a folder creates it and
 * writes a compact JSON object, and that clearing removes the file. They also check that unusable
 * settings fall back to the default, and that a folder which cannot be made leaves the earlier
 * choice.
 */
#include "models/errors.h"
#include "services/storage/receive_directory_service.h"
#include "support/coro_test.h"
#include "support/fake_platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vexlor;
using namespace vexlor::test;

namespace {

using Service = ReceiveDirectoryService;

// Adds one backslash unless the base already ends in a backslash or slash. An empty base yields a
// leading backslash.
TEST(ReceiveDirectoryRules, JoinsWithOneBackslash) {
    EXPECT_EQ(Service::joinPath(QStringLiteral("C:\\Users\\me"), QStringLiteral("x")), QStringLiteral("C:\\Users\\me\\x"));
    EXPECT_EQ(Service::joinPath(QStringLiteral("C:\\Users\\me\\"), QStringLiteral("x")), QStringLiteral("C:\\Users\\me\\x"));
    EXPECT_EQ(Service::joinPath(QStringLiteral("D:/data/"), QStringLiteral("x")), QStringLiteral("D:/data/x"));
    EXPECT_EQ(Service::joinPath(QString(), QStringLiteral("x")), QStringLiteral("\\x"));
}

// The profile folder plus Downloads wins even when a known Downloads folder differs. Without a
// profile, the known Downloads and then Documents are tried, and with neither a FileSystemError is
// thrown.
TEST(ReceiveDirectoryRules, WindowsDefaultPrefersTheProfileThenDownloadsThenDocuments) {
    const QString downloads = QStringLiteral("D:\\Known\\Downloads");
    const QString documents = QStringLiteral("D:\\Known\\Documents");
    EXPECT_EQ(Service::windowsDefaultBaseDirectory(QStringLiteral("C:\\Users\\me"), downloads, documents),
              QStringLiteral("C:\\Users\\me\\Downloads"));
    EXPECT_EQ(Service::windowsDefaultBaseDirectory(QString(), downloads, documents), downloads);
    EXPECT_EQ(Service::windowsDefaultBaseDirectory(QString(), std::nullopt, documents), documents);
    EXPECT_THROW(Service::windowsDefaultBaseDirectory(QString(), std::nullopt, std::nullopt), FileSystemError);
}

// Downloads, then Documents, then home are tried, and with none of them a FileSystemError is
// thrown.
TEST(ReceiveDirectoryRules, LinuxDefaultPrefersDownloadsThenDocumentsThenHome) {
    const QString d = QStringLiteral("/home/me/Downloads"), o = QStringLiteral("/home/me/Documents"), h = QStringLiteral("/home/me");
    EXPECT_EQ(Service::linuxDefaultBaseDirectory(d, o, h), d);
    EXPECT_EQ(Service::linuxDefaultBaseDirectory(std::nullopt, o, h), o);
    EXPECT_EQ(Service::linuxDefaultBaseDirectory(QString(), std::nullopt, h), h);
    EXPECT_THROW(Service::linuxDefaultBaseDirectory(std::nullopt, std::nullopt, std::nullopt), FileSystemError);
}

class ReceiveDirectoryServiceTest : public ::testing::Test {
protected:
    ReceiveDirectoryServiceTest() {
        // The service member is built before this body runs, so these paths are set after it
        // exists.
        platform->appSupport = temp.path() + QStringLiteral("/app");
        platform->downloads = temp.path() + QStringLiteral("/Downloads");
        platform->home = temp.path();
    }
    QString settingsPath() const { return platform->appSupport + QStringLiteral("/receive_directory.json"); }
    void writeSettings(const QByteArray &text) {
        QDir().mkpath(platform->appSupport);
        QFile file(settingsPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    QString defaultDirectory() const { return *platform->downloads + QStringLiteral("/VexlorReceived"); }

    QTemporaryDir temp;
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    Service service{platform};
};

TEST_F(ReceiveDirectoryServiceTest, DefaultsToVexlorReceivedInTheUsersDownloads) {
    EXPECT_EQ(runTask(service.receiveDirectory()), defaultDirectory());
    EXPECT_FALSE(QFileInfo::exists(defaultDirectory())); // not created here

    // With USERPROFILE set, the result ignores the fake's downloads value and joins with
    // backslashes. Once the environment is cleared, the downloads value is used.
    auto windows = std::make_shared<FakePlatform>();
    windows->platform = QStringLiteral("windows");
    windows->appSupport = temp.path() + QStringLiteral("/win-app");
    windows->environment.insert(QStringLiteral("USERPROFILE"), QStringLiteral("C:\\Users\\me"));
    windows->downloads = QStringLiteral("D:\\Elsewhere");
    EXPECT_EQ(runTask(Service(windows).receiveDirectory()), QStringLiteral("C:\\Users\\me\\Downloads\\VexlorReceived"));
    windows->environment.clear();
    EXPECT_EQ(runTask(Service(windows).receiveDirectory()), QStringLiteral("D:\\Elsewhere\\VexlorReceived"));
}

TEST_F(ReceiveDirectoryServiceTest, StoresClearsAndReadsTheCustomFolder) {
    // A nested name with quotes and Chinese characters checks folder creation with parents,
    // escaping in the JSON and UTF-8 storage together.
    const QString chosen = temp.path() + QStringLiteral("/chosen/deep \"quoted\" 文件夹");
    runTask(service.setCustomDirectoryPath(chosen));
    EXPECT_TRUE(QFileInfo(chosen).isDir());
    QFile file(settingsPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The file is one compact object: only the quotes are escaped, and slashes and non-ASCII
    // characters are written as raw UTF-8.
    EXPECT_EQ(QString::fromUtf8(file.readAll()),
              QStringLiteral("{\"customReceiveDirectory\":\"") + QString(chosen).replace(QStringLiteral("\""), QStringLiteral("\\\"")) +
                  QStringLiteral("\"}"));
    EXPECT_EQ(runTask(service.customDirectoryPath()), chosen);
    EXPECT_EQ(runTask(service.receiveDirectory()), chosen);
    // Nothing is left behind by the atomic replace.
    EXPECT_EQ(QDir(platform->appSupport).entryList(QDir::Files), QStringList{QStringLiteral("receive_directory.json")});

    // Clearing deletes the settings file but keeps the chosen folder. A second clear with no file
    // must not throw.
    runTask(service.clearCustomDirectoryPath());
    EXPECT_FALSE(QFileInfo::exists(settingsPath()));
    EXPECT_TRUE(QFileInfo(chosen).isDir());
    EXPECT_EQ(runTask(service.receiveDirectory()), defaultDirectory());
    EXPECT_NO_THROW(runTask(service.clearCustomDirectoryPath()));
}

TEST_F(ReceiveDirectoryServiceTest, UnusableSettingsCountAsNoCustomFolder) {
    struct Case {
        QByteArray text;
        std::optional<QString> custom;
    };
    // An empty string reads back as a present but empty custom path, yet the receive folder still
    // falls back to the default. Other shapes, and null, read as no custom folder.
    const QList<Case> cases = {
        {"{\"customReceiveDirectory\":\"\"}", QString()},
        {"[\"/somewhere\"]", std::nullopt},
        {"not json at all", std::nullopt},
        {"", std::nullopt},
        {"{\"other\":1}", std::nullopt},
        {"{\"customReceiveDirectory\":null}", std::nullopt},
    };
    for (const Case &c : cases) {
        // WriteOnly truncates, so each case replaces the previous file's text.
        writeSettings(c.text);
        EXPECT_EQ(runTask(service.customDirectoryPath()), c.custom) << c.text.toStdString();
        EXPECT_EQ(runTask(service.receiveDirectory()), defaultDirectory()) << c.text.toStdString();
    }
    // A number where a path should be is a FormatError, not a missing value.
    writeSettings("{\"customReceiveDirectory\":42}");
    EXPECT_THROW(runTask(service.customDirectoryPath()), FormatError);
}

TEST_F(ReceiveDirectoryServiceTest, AFolderThatCannotBeCreatedKeepsThePreviousChoice) {
    const QString first = temp.path() + QStringLiteral("/first");
    runTask(service.setCustomDirectoryPath(first));
    QFile blocker(temp.path() + QStringLiteral("/blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The blocker is a regular file, so no folder can be made beneath it. The throw must leave the
    // first choice in place.
    EXPECT_THROW(runTask(service.setCustomDirectoryPath(blocker.fileName() + QStringLiteral("/sub"))), FileSystemError);
    EXPECT_EQ(runTask(service.receiveDirectory()), first);
}

} // namespace
