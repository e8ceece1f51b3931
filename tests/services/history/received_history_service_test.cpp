/*
 * Exercises ReceivedHistoryService, which keeps a newest-first list of received files, saves it as
 * indented JSON in the platform's app-support folder and publishes each new list through its files
 * signal. The fixture points a fake platform at a temporary folder, records every published list
 * and offers helpers to read or plant the storage file. Tests drive start, add, removeByPath,
 * clear and stop through runTask. They then check the published lists, which arrive queued and so
 * are waited for, the exact file text, and what a second service reloads from the same file.
 * Unreadable files must be copied aside with a warning in the diagnostic log.
 */
#include "models/date_time_text.h"
#include "services/diagnostics/diagnostic_log_service.h"
#include "services/history/received_history_service.h"
#include "support/coro_test.h"
#include "support/fake_platform.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vexlor;
using namespace vexlor::test;

namespace {

// Builds a distinct record for n, with non-ASCII names so that saving and reloading covers UTF-8.
// The millisecond field n % 1000 gives each entry below 1000 its own receivedAt, and the peer
// suffix wraps at 250.
ReceivedFile entry(int n) {
    return ReceivedFile{.id = QStringLiteral("id-%1").arg(n),
                        .fileName = QStringLiteral("文件-%1.txt").arg(n),
                        .path = QStringLiteral("/r/文件-%1.txt").arg(n),
                        .bytes = n,
                        .receivedAt = QDateTime(QDate(2026, 3, 1), QTime(10, 0, 0, n % 1000)),
                        .peerName = QStringLiteral("192.168.1.%1").arg(n % 250)};
}

// Reduces lists to their ids so that order comparisons fail with a readable diff.
QStringList ids(const QList<ReceivedFile> &files) {
    QStringList result;
    for (const ReceivedFile &file : files) result << file.id;
    return result;
}

class ReceivedHistoryTest : public ::testing::Test {
protected:
    ReceivedHistoryTest() {
        platform->appSupport = temp.path() + QStringLiteral("/app");
        // Each emission is stored as its own snapshot, so a later test can check that earlier
        // lists were not changed by later adds.
        QObject::connect(&service, &ReceivedHistoryService::files, [this](const QList<ReceivedFile> &files) {
            published << files;
        });
    }
    QString path() const { return service.storageFile(); }
    QByteArray fileText() const {
        QFile file(path());
        // A marker instead of empty bytes makes a missing file fail any comparison with real
        // content, including "[]".
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    // Creates the folder and plants raw text before a service starts. ASSERT_TRUE in a void helper
    // returns only from the helper, not from the test.
    void writeFile(const QByteArray &text) {
        QDir().mkpath(platform->appSupport);
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    // Members are built in this order: the log exists before the service that takes its address.
    // They are destroyed in reverse, so the service goes before the log and the temporary folder.
    QTemporaryDir temp;
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    DiagnosticLogService log{platform};
    ReceivedHistoryService service{platform, &log};
    QList<QList<ReceivedFile>> published;
};

TEST_F(ReceivedHistoryTest, StartPublishesOnceEvenWhenEmpty) {
    runTask(service.start());
    EXPECT_TRUE(published.isEmpty()); // delivered queued
    // One publication from start, even with nothing stored, and starting on an empty store creates
    // no file.
    ASSERT_TRUE(waitUntil([&] { return published.size() == 1; }));
    EXPECT_TRUE(published.first().isEmpty());
    EXPECT_FALSE(QFile::exists(path()));
}

TEST_F(ReceivedHistoryTest, KeepsThe200NewestNewestFirstInTwoBlankLayout) {
    runTask(service.start());
    // 201 adds after start give 1 + 201 = 202 publications, and the cap of 200 drops id-1, the
    // oldest.
    for (int n = 1; n <= 201; ++n) runTask(service.add(entry(n)));
    ASSERT_TRUE(waitUntil([&] { return published.size() == 202; }));
    const QList<ReceivedFile> last = published.last();
    ASSERT_EQ(last.size(), 200);
    EXPECT_EQ(last.first().id, QStringLiteral("id-201"));
    EXPECT_EQ(last.last().id, QStringLiteral("id-2"));
    EXPECT_EQ(published[1].size(), 1); // an earlier snapshot is not changed by later adds

    // The file must equal the two-space indented dump of the published list byte for byte, with no
    // trailing newline after the closing bracket.
    json::Json expected = json::Json::array();
    for (const ReceivedFile &file : last) expected.push_back(file.toJson());
    EXPECT_EQ(fileText(), QByteArray::fromStdString(expected.dump(2)));
    EXPECT_TRUE(fileText().startsWith("[\n  {\n    \"id\": \"id-201\",\n    \"fileName\": \"文件-201.txt\",\n"));
    EXPECT_TRUE(fileText().endsWith("\n  }\n]"));

    // A second service on the same file must restore the order and the millisecond part of
    // receivedAt (201 ms for id-201).
    ReceivedHistoryService reloaded(platform, &log);
    runTask(reloaded.start());
    EXPECT_EQ(ids(reloaded.entries()), ids(last));
    EXPECT_EQ(reloaded.entries().first().receivedAt, last.first().receivedAt);
}

TEST_F(ReceivedHistoryTest, RemoveByPathAndClear) {
    runTask(service.start());
    runTask(service.add(entry(1)));
    runTask(service.add(entry(2)));
    // A third entry reuses entry 1's path: add keeps both, as the three ids at the end show.
    ReceivedFile duplicate = entry(3);
    duplicate.path = entry(1).path;
    runTask(service.add(duplicate));
    const QByteArray before = fileText();

    // Removing a path that matches nothing leaves the file untouched, yet it still publishes:
    // start, three adds and this call make 5.
    runTask(service.removeByPath(QStringLiteral("/not/there")));
    EXPECT_EQ(fileText(), before);
    ASSERT_TRUE(waitUntil([&] { return published.size() == 5; }));
    EXPECT_EQ(ids(published.last()), (QStringList{QStringLiteral("id-3"), QStringLiteral("id-2"), QStringLiteral("id-1")}));

    // Both entries sharing the path go, so only id-2 is left.
    runTask(service.removeByPath(entry(1).path));
    EXPECT_EQ(ids(service.entries()), QStringList{QStringLiteral("id-2")});

    runTask(service.clear());
    // Clearing rewrites the file as an empty array rather than deleting it.
    EXPECT_EQ(fileText(), "[]");
    ASSERT_TRUE(waitUntil([&] { return published.size() == 7; }));
    EXPECT_TRUE(published.last().isEmpty());
}

TEST_F(ReceivedHistoryTest, UnreadableFilesAreKeptAsideAndWhatCanBeReadIsLoaded) {
    // One valid entry, one without peerName, a bare number and another valid entry: only id-1 and
    // id-3 should load, and the file counts as unreadable because something was dropped.
    json::Json broken = json::Json::array();
    broken.push_back(entry(1).toJson());
    json::Json missingPeer = entry(2).toJson();
    missingPeer.erase("peerName");
    broken.push_back(missingPeer);
    broken.push_back(5);
    broken.push_back(entry(3).toJson());
    struct Case {
        QByteArray text;
        QStringList loaded;
        bool keptAside;
    };
    const QList<Case> cases = {
        {QByteArray::fromStdString(broken.dump(2)), {QStringLiteral("id-1"), QStringLiteral("id-3")}, true},
        {"[{\"id\": \"x\", \"fileName\"", {}, true},
        {"{\"id\": \"not a list\"}", {}, true},
        {"[]", {}, false},
    };
    for (const Case &c : cases) {
        QTemporaryDir caseDir;
        // Each case gets its own folder and log, so copies and warnings from an earlier case
        // cannot satisfy a later one.
        platform->appSupport = caseDir.path();
        DiagnosticLogService caseLog(platform);
        writeFile(c.text);
        ReceivedHistoryService history(platform, &caseLog);
        EXPECT_NO_THROW(runTask(history.start())) << c.text.toStdString();
        EXPECT_EQ(ids(history.entries()), c.loaded) << c.text.toStdString();
        const QStringList aside =
            QDir(caseDir.path()).entryList({QStringLiteral("received_history.json.unreadable-*")}, QDir::Files);
        // A readable empty array is neither copied aside nor warned about. Every other case leaves
        // exactly one copy.
        EXPECT_EQ(aside.size(), c.keptAside ? 1 : 0) << c.text.toStdString();
        bool warning = false;
        for (const DiagnosticLogEntry &e : caseLog.snapshot()) warning = warning || e.level == QStringLiteral("warning");
        EXPECT_EQ(warning, c.keptAside) << c.text.toStdString();
        if (!aside.isEmpty()) {
            QFile copy(caseDir.path() + QLatin1Char('/') + aside.first());
            ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
            EXPECT_EQ(copy.readAll(), c.text);
        }
        // The next change rewrites the file from what was loaded; the original survives in the copy.
        runTask(history.add(entry(9)));
        ReceivedHistoryService reloaded(platform, &caseLog);
        runTask(reloaded.start());
        // The add rewrites the file from the loaded entries plus entry 9, so a reload sees one
        // more than was loaded.
        EXPECT_EQ(reloaded.entries().size(), c.loaded.size() + 1);
    }
}

TEST_F(ReceivedHistoryTest, AFailedWriteFailsTheChangeButKeepsItInMemory) {
    runTask(service.start());
    // A file where the folder should be: the save cannot create its directory.
    QFile blocker(platform->appSupport);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_THROW(runTask(service.add(entry(1))), FileSystemError);
    // The change stays in memory even though saving it threw.
    EXPECT_EQ(ids(service.entries()), QStringList{QStringLiteral("id-1")});
}

TEST_F(ReceivedHistoryTest, NothingIsPublishedAfterStop) {
    runTask(service.start());
    ASSERT_TRUE(waitUntil([&] { return published.size() == 1; }));
    runTask(service.add(entry(1)));
    runTask(service.stop());
    // The add's queued publication must not reach the slot once stop has run, so only the start
    // publication remains.
    processEvents();
    EXPECT_EQ(published.size(), 1);
}

} // namespace
