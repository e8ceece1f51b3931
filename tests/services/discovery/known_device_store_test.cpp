/*
 * Tests KnownDeviceStore, which keeps remembered devices in known_devices.json in the platform's
 * application support folder. upsert puts a record first and removes the older record for the same
 * host. It keeps at most 50 records and writes indented JSON by renaming a temporary file into
 * place. load returns records in file order, skips elements that are not objects and fills gaps
 * with defaults. A file it cannot read is moved aside under an "unreadable-" name, with one
 * warning logged. The fixture points appSupport into a temporary folder, and the store is built
 * from the platform and log members declared before it.
 */
#include "services/discovery/known_device_store.h"

#include "models/date_time_text.h"
#include "models/errors.h"
#include "services/diagnostics/diagnostic_log_service.h"
#include "support/coro_test.h"
#include "support/fake_platform.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <vector>

using namespace vexlor;
using vexlor::test::runTask;

namespace {

class KnownDeviceStoreTest : public ::testing::Test {
protected:
    KnownDeviceStoreTest() {
        // The support folder sits two levels inside the temporary folder, so a test can check that
        // it is absent or block its creation.
        platform->appSupport = temp.path() + QStringLiteral("/support/Vexlor");
    }

    // Built from the current appSupport on every call, so it follows the folder when a test
    // changes it.
    QString path() const { return platform->appSupport + QStringLiteral("/known_devices.json"); }

    void writeFile(const QByteArray &bytes) {
        QDir().mkpath(platform->appSupport);
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QByteArray readFile(const QString &name) const {
        QFile file(name);
        if (!file.open(QIODevice::ReadOnly)) return {};
        return file.readAll();
    }

    QStringList hostsInFile() {
        QStringList hosts;
        // Reads the file back through store.load, so the check uses the store's own parser.
        for (const auto &record : runTask(store.load())) hosts.append(record.host);
        return hosts;
    }

    // A fixed local time makes the written savedAt text predictable.
    static KnownDeviceRecord record(const QString &host, const QString &name = QStringLiteral("peer")) {
        return {host, name, QDateTime(QDate(2026, 5, 6), QTime(7, 8, 9, 10), Qt::LocalTime)};
    }

    QTemporaryDir temp;
    std::shared_ptr<vexlor::test::FakePlatform> platform = std::make_shared<vexlor::test::FakePlatform>();
    DiagnosticLogService log;
    KnownDeviceStore store{platform, &log};
};

} // namespace

TEST_F(KnownDeviceStoreTest, UpsertPutsTheRecordFirstInTheTwoBlankLayout) {
    // The compact file is rewritten with two-space indentation and keys in the order host, name,
    // savedAt. The old "old five" record is replaced by the new one at the front.
    writeFile(R"([{"host":"192.168.1.9","name":"nine","savedAt":"2026-05-01T10:00:00.000"},)"
              R"({"host":"192.168.1.5","name":"old five","savedAt":"2026-05-01T09:00:00.000"}])");
    runTask(store.upsert(record("192.168.1.5", "Vexlor Linux · 五")));
    // The text ends at "]" with no final line feed.
    EXPECT_EQ(QString::fromUtf8(readFile(path())),
              QStringLiteral("[\n"
                             "  {\n"
                             "    \"host\": \"192.168.1.5\",\n"
                             "    \"name\": \"Vexlor Linux · 五\",\n"
                             "    \"savedAt\": \"2026-05-06T07:08:09.010\"\n"
                             "  },\n"
                             "  {\n"
                             "    \"host\": \"192.168.1.9\",\n"
                             "    \"name\": \"nine\",\n"
                             "    \"savedAt\": \"2026-05-01T10:00:00.000\"\n"
                             "  }\n"
                             "]"));
}

TEST_F(KnownDeviceStoreTest, KeepsTheFiftyMostRecentlyStored) {
    // Each upsert goes to the front, so the file lists newest first: .50 down to .1.
    for (int n = 1; n <= 50; ++n) runTask(store.upsert(record(QStringLiteral("10.0.0.%1").arg(n))));
    QStringList hosts = hostsInFile();
    ASSERT_EQ(hosts.size(), 50);
    EXPECT_EQ(hosts.first(), "10.0.0.50");
    EXPECT_EQ(hosts.last(), "10.0.0.1");

    // The 51st record pushes out the one stored first, .1.
    runTask(store.upsert(record("10.0.0.51")));
    hosts = hostsInFile();
    ASSERT_EQ(hosts.size(), 50);
    EXPECT_EQ(hosts.first(), "10.0.0.51");
    EXPECT_EQ(hosts.last(), "10.0.0.2"); // the one stored longest ago fell out

    // The known host only moves, so the count stays at 50 and .3 becomes the last.
    runTask(store.upsert(record("10.0.0.2"))); // known host: moves to the front, nothing is dropped
    hosts = hostsInFile();
    EXPECT_EQ(hosts.size(), 50);
    EXPECT_EQ(hosts.mid(0, 2), QStringList({"10.0.0.2", "10.0.0.51"}));
    EXPECT_EQ(hosts.last(), "10.0.0.3");
}

TEST_F(KnownDeviceStoreTest, UpdatesRequestedTogetherAreAppliedInOrder) {
    std::vector<QCoro::Task<void>> updates;
    // All 60 updates are requested before any runs. The result shows them applied in request
    // order, with .60 first, and only the 50 newest kept, down to .11.
    for (int n = 1; n <= 60; ++n) updates.push_back(store.upsert(record(QStringLiteral("10.0.1.%1").arg(n))));
    for (auto &update : updates) runTask(std::move(update));
    const QStringList hosts = hostsInFile();
    ASSERT_EQ(hosts.size(), 50);
    // Position i holds host 60 − i.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(hosts[i], QStringLiteral("10.0.1.%1").arg(60 - i));
    // Replaced through a temporary file that is renamed over it: nothing else is left beside it.
    EXPECT_EQ(QDir(platform->appSupport).entryList(QDir::Files | QDir::Hidden), QStringList({"known_devices.json"}));
}

TEST_F(KnownDeviceStoreTest, LoadRules) {
    // A missing file reads as an empty list.
    EXPECT_TRUE(runTask(store.load()).isEmpty());
    EXPECT_FALSE(QDir(platform->appSupport).exists()); // reading creates nothing

    // A top-level object instead of an array reads as empty.
    writeFile(R"({"host":"192.168.1.5"})");
    EXPECT_TRUE(runTask(store.load()).isEmpty());

    // Non-object elements, including the nested array, are skipped. Objects are kept even with a
    // null or missing string (read as "") or a missing or unparsable savedAt (read as the epoch).
    writeFile(R"([1, "x", null, [], {"host":"192.168.1.5","name":null},)"
              R"({"name":"named","savedAt":"not a time"},)"
              R"({"host":"192.168.1.7","savedAt":"2026-05-06T07:08:09Z"}])");
    const auto records = runTask(store.load());
    ASSERT_EQ(records.size(), 3);
    const QDateTime epoch = QDateTime::fromMSecsSinceEpoch(0);
    EXPECT_EQ(records[0].host, "192.168.1.5");
    EXPECT_EQ(records[0].name, "");
    EXPECT_EQ(records[0].savedAt, epoch);
    EXPECT_EQ(records[1].host, "");
    EXPECT_EQ(records[1].name, "named");
    EXPECT_EQ(records[1].savedAt, epoch);
    // A UTC stamp is read as the same instant expressed in local time.
    EXPECT_EQ(records[2].savedAt.toUTC(), QDateTime(QDate(2026, 5, 6), QTime(7, 8, 9), Qt::UTC));
    EXPECT_EQ(records[2].savedAt.timeSpec(), Qt::LocalTime);
    // None of these files counts as unreadable, so nothing is logged.
    EXPECT_TRUE(log.snapshot().isEmpty());
}

TEST_F(KnownDeviceStoreTest, UnreadableFileIsSetAsideAndTheStoreStartsAfresh) {
    // A wrong-typed member such as a numeric host or savedAt makes the whole file unreadable,
    // while a null name in the LoadRules case does not.
    const QByteArray contents[] = {
        QByteArray(R"([{"host":"192.168.1.5")"),                           // cut short
        QByteArray("[{\"host\":\"192.168.1.5\",\"name\":\"\xff\xfe\"}]"),  // not UTF-8
        QByteArray(R"([{"host":"192.168.1.5"},{"host":5}])"),            // a member of the wrong type
        QByteArray(R"([{"host":"192.168.1.5","savedAt":17}])"),
    };
    for (const QByteArray &content : contents) {
        SCOPED_TRACE(content.toStdString());
        QTemporaryDir folder;
        // Each case uses a fresh folder, so exactly one set-aside file can appear in it.
        platform->appSupport = folder.path();
        const qsizetype logged = log.snapshot().size();
        writeFile(content);

        EXPECT_TRUE(runTask(store.load()).isEmpty());
        // The unreadable file is moved away rather than left in place.
        EXPECT_FALSE(QFile::exists(path()));
        const QStringList aside = QDir(folder.path()).entryList({"known_devices.json.unreadable-*"}, QDir::Files);
        ASSERT_EQ(aside.size(), 1);
        EXPECT_EQ(readFile(folder.path() + QLatin1Char('/') + aside.first()), content);
        // Exactly one warning is added per unreadable file.
        ASSERT_EQ(log.snapshot().size(), logged + 1);
        const DiagnosticLogEntry warning = log.snapshot().last();
        EXPECT_EQ(warning.level, "warning");
        // The second data field of the warning holds the full path of the set-aside file.
        EXPECT_EQ(warning.data.at(1).second.toString(), folder.path() + QLatin1Char('/') + aside.first());

        // After a set-aside, the next upsert starts a new file holding only its own record.
        runTask(store.upsert(record("192.168.1.8")));
        EXPECT_EQ(hostsInFile(), QStringList({"192.168.1.8"}));
    }
}

TEST_F(KnownDeviceStoreTest, WriteFailureReachesTheCaller) {
    // The support folder cannot be made because a file holds its place.
    QFile blocker(temp.path() + QStringLiteral("/support"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_THROW(runTask(store.upsert(record("192.168.1.8"))), FileSystemError);
}
