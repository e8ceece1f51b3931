/*
 * Tests how file reveal and share requests reach the desktop. The Windows command-line helpers are
 * checked directly against quoting cases. The fixture creates a file whose folder and name hold
 * shell metacharacters, and builds services over a FakePlatform and a FakeDesktopHandover so each
 * test can compare the recorded calls. Tests switch platforms by assigning platform->platform, and
 * they flip the fake's answer flags to drive fallbacks.
 */
#include "models/errors.h"
#include "platform/desktop_handover.h"
#include "services/files/fake_desktop_handover.h"
#include "services/files/file_opener_service.h"
#include "services/files/file_share_service.h"
#include "support/coro_test.h"
#include "support/fake_platform.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

using namespace vexlor;
using namespace vexlor::test;
using Call = FakeDesktopHandover::Call;

namespace {

// With a blank in the path, the select switch and the path form one argument, so the whole string
// is quoted once. A folder (false) is passed bare with no switch.
TEST(WindowsCommandLine, QuotesTheRevealArgumentAsOneWhenItHasBlanks) {
    const QStringList arguments = explorerRevealArguments(QStringLiteral("D:\\r\\a b.txt"), true);
    EXPECT_EQ(arguments, QStringList{QStringLiteral("/select,D:\\r\\a b.txt")});
    EXPECT_EQ(windowsCommandLine(arguments), QStringLiteral("\"/select,D:\\r\\a b.txt\""));
    EXPECT_EQ(explorerRevealArguments(QStringLiteral("D:\\r"), false), QStringList{QStringLiteral("D:\\r")});
}

// Backslashes matter only before a quote. For a\"b, the single backslash is doubled and one more
// escapes the quote, giving three backslashes before it.
TEST(WindowsCommandLine, FollowsTheBackslashAndQuoteRules) {
    const std::pair<const char *, const char *> cases[] = {
        {"D:\\r\\a.txt", "D:\\r\\a.txt"},           // nothing to quote; backslashes stay literal
        {"", "\"\""},                               // an empty argument still counts
        {"D:\\my dir\\", "\"D:\\my dir\\\\\""},     // a trailing backslash is doubled before the closing quote
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},               // backslash before a quote: doubled, plus the quote's own
        {"tab\there", "\"tab\there\""},
    };
    for (const auto &[argument, quoted] : cases)
        EXPECT_EQ(quoteWindowsArgument(QString::fromUtf8(argument)), QString::fromUtf8(quoted)) << argument;
    // Arguments are joined by single spaces, and only the one with a blank gets quotes.
    EXPECT_EQ(windowsCommandLine({QStringLiteral("a"), QStringLiteral("b c")}), QStringLiteral("a \"b c\""));
}

class FileHandoverTest : public ::testing::Test {
protected:
    FileHandoverTest() {
        // A name a shell would act on: it must reach the desktop exactly as written.
        QDir().mkpath(temp.path() + QStringLiteral("/dir; rm -rf $(x)"));
        // The file name also has a blank, a semicolon and $(...), so both quoting and URI
        // conversion must keep it intact.
        file = temp.path() + QStringLiteral("/dir; rm -rf $(x)/a b;$(touch y).txt");
        QFile out(file);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("data");
    }

    QTemporaryDir temp;
    QString file;
    // Tests named for Linux leave the platform at its default.
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    std::shared_ptr<FakeDesktopHandover> desktop = std::make_shared<FakeDesktopHandover>();
};

TEST_F(FileHandoverTest, WindowsRevealStartsExplorerWithOneArgument) {
    platform->platform = QStringLiteral("windows");
    FileOpenerService opener(platform, desktop);
    runTask(opener.reveal(file));
    const QString folder = temp.path();
    runTask(opener.reveal(folder));
    runTask(opener.reveal(temp.path() + QStringLiteral("/gone.txt")));
    // Only the file gets the /select, prefix. The folder and the missing path are both handed to
    // explorer.exe bare rather than refused.
    EXPECT_EQ(desktop->calls, (QList<Call>{
                                  {"run", "explorer.exe", {QStringLiteral("/select,") + file}},
                                  {"run", "explorer.exe", {folder}},
                                  {"run", "explorer.exe", {temp.path() + QStringLiteral("/gone.txt")}},
                              }));
}

TEST_F(FileHandoverTest, LinuxRevealAsksTheFileManagerThenFallsBackToXdgOpenWithoutAShell) {
    FileOpenerService opener(platform, desktop);
    runTask(opener.reveal(file));
    ASSERT_EQ(desktop->calls.size(), 1);
    EXPECT_EQ(desktop->calls[0].name, QStringLiteral("ShowItems"));
    ASSERT_EQ(desktop->calls[0].arguments.size(), 1);
    // The file is sent as a URI, and decoding it must give back exactly the original path.
    EXPECT_EQ(QUrl(desktop->calls[0].arguments[0]).toLocalFile(), file);

    desktop->calls.clear();
    runTask(opener.reveal(temp.path()));
    // A folder goes through ShowFolders, while a file goes through ShowItems.
    EXPECT_EQ(desktop->calls[0].name, QStringLiteral("ShowFolders"));

    desktop->fileManagerAnswers = false;
    desktop->calls.clear();
    runTask(opener.reveal(file));
    ASSERT_EQ(desktop->calls.size(), 2);
    // The first call is the unanswered file-manager request. The fallback then opens the file's
    // containing folder with xdg-open as one raw argument.
    EXPECT_EQ(desktop->calls[1], (Call{"run", "xdg-open", {temp.path() + QStringLiteral("/dir; rm -rf $(x)")}}));
}

TEST_F(FileHandoverTest, ShareUsesTheWindowOnWindowsAndThePortalOnLinux) {
    platform->platform = QStringLiteral("windows");
    runTask(FileShareService(platform, desktop).share(file));
    platform->platform = QStringLiteral("linux");
    runTask(FileShareService(platform, desktop).share(file));
    // Each platform gets the path unchanged.
    EXPECT_EQ(desktop->calls, (QList<Call>{{"shareWindow", "", {file}}, {"chooser", "", {file}}}));
}

TEST_F(FileHandoverTest, WithoutAPortalShareSavesACopyIntoTheChosenFolder) {
    desktop->portalAnswers = false;
    const QString target = temp.path() + QStringLiteral("/out");
    QDir().mkpath(target);
    QStringList titles;
    std::optional<QString> answer = target;
    // The folder-picker callback records each dialog title and resolves to whatever answer holds
    // at that moment, so resetting answer later acts as a cancelled dialog.
    FileShareService service(platform, desktop, [&](QString title) -> QCoro::Task<std::optional<QString>> {
        titles.append(title);
        return [](std::optional<QString> value) -> QCoro::Task<std::optional<QString>> { co_return value; }(answer);
    });
    runTask(service.share(file));
    runTask(service.share(file));
    EXPECT_EQ(titles, (QStringList{QStringLiteral("保存副本到…"), QStringLiteral("保存副本到…")}));
    // The second copy meets a name clash and gets " (1)" inserted before the extension.
    EXPECT_EQ(QDir(target).entryList(QDir::Files, QDir::Name),
              (QStringList{QStringLiteral("a b;$(touch y) (1).txt"), QStringLiteral("a b;$(touch y).txt")}));

    answer.reset(); // cancelled: nothing copied, no failure
    runTask(service.share(file));
    EXPECT_EQ(QDir(target).entryList(QDir::Files).size(), 2);
}

TEST_F(FileHandoverTest, SharingAMissingFileFailsBeforeAnyWindowOpens) {
    QFile::remove(file);
    for (const char *name : {"windows", "linux"}) {
        platform->platform = QString::fromUtf8(name);
        try {
            // The missing file must be reported on both platforms.
            runTask(FileShareService(platform, desktop).share(file));
            // Reached only if share returned without throwing.
            ADD_FAILURE() << "no failure on " << name;
        } catch (const FileSystemError &error) {
            EXPECT_EQ(error.description(), QStringLiteral("FileSystemException: File does not exist"));
        }
    }
    // The existence check comes before any handover, so no share window or chooser call is
    // recorded.
    EXPECT_TRUE(desktop->calls.isEmpty());
}

} // namespace
