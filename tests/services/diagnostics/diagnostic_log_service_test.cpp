/*
 * Tests DiagnosticLogService on four points: the 600-entry limit, a snapshot that is a separate
 * list while entriesChanged arrives later, the one-line text form of an entry, and export to a
 * timestamped file in the platform's temp folder. The export tests give the service a FakePlatform
 * whose temp path points into a QTemporaryDir. The other tests use the default constructor and
 * only log and read back.
 */
#include "services/diagnostics/diagnostic_log_service.h"
#include "support/coro_test.h"
#include "support/fake_platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vexlor;

TEST(DiagnosticLog, KeepsTheLast600Entries) {
    DiagnosticLogService log;
    // The 601st entry pushes out only the first, so the oldest kept is "2". After 1000 entries in
    // all, the oldest kept is 1000 − 600 + 1 = 401.
    for (int i = 1; i <= 601; ++i) log.info(QString::number(i));
    EXPECT_EQ(log.snapshot().size(), 600);
    EXPECT_EQ(log.snapshot().first().message, QStringLiteral("2"));
    for (int i = 602; i <= 1000; ++i) log.info(QString::number(i));
    EXPECT_EQ(log.snapshot().first().message, QStringLiteral("401"));
    EXPECT_EQ(log.snapshot().last().message, QStringLiteral("1000"));
}

TEST(DiagnosticLog, SnapshotIsACopyAndPublishedLater) {
    DiagnosticLogService log;
    QSignalSpy spy(&log, &DiagnosticLogService::entriesChanged);
    log.info("one");
    const auto before = log.snapshot();
    // Neither log call emits at once. The spy must later reach two emissions, and the second
    // carries both entries while the earlier snapshot still holds one.
    EXPECT_EQ(spy.count(), 0); // delivered on a later turn of the loop
    log.warning("two");
    EXPECT_EQ(before.size(), 1);
    ASSERT_TRUE(vexlor::test::waitUntil([&] { return spy.count() == 2; }));
    EXPECT_EQ(spy.at(1).at(0).value<QList<DiagnosticLogEntry>>().size(), 2);
}

TEST(DiagnosticLog, FormatsLines) {
    // Ten milliseconds show up as ".010" in the bracketed stamp, so the fraction is padded to
    // three digits.
    const QDateTime time(QDate(2026, 5, 6), QTime(7, 8, 9, 10), Qt::LocalTime);
    const DiagnosticLogEntry plain{time, "info", "Discovery stopped", {}};
    EXPECT_EQ(plain.format(), QStringLiteral("[2026-05-06T07:08:09.010] INFO Discovery stopped"));
    // Fields follow the message as key=value in the given order, separated by spaces. Text is not
    // quoted, integers print plainly and a null QVariant prints as null.
    const DiagnosticLogEntry fields{time, "error", "Send file failed",
                                    {{"peer", QStringLiteral("Vexlor Linux · pc")}, {"bytes", qint64(42)}, {"error", QVariant()}}};
    EXPECT_EQ(fields.format(),
              QStringLiteral("[2026-05-06T07:08:09.010] ERROR Send file failed peer=Vexlor Linux · pc bytes=42 error=null"));
}

TEST(DiagnosticLog, ExportWritesHeaderAndEntries) {
    QTemporaryDir temp;
    auto platform = std::make_shared<vexlor::test::FakePlatform>();
    platform->temp = temp.path();
    DiagnosticLogService log(platform);

    const QString emptyPath = vexlor::test::runTask(log.exportLog());
    const QString name = QFileInfo(emptyPath).fileName();
    // The name carries the time with hyphens instead of colons, with optional extra microsecond
    // digits. The only dot left is the one before the extension.
    EXPECT_TRUE(QRegularExpression("^vexlor-diagnostics-\\d{4}-\\d{2}-\\d{2}T\\d{2}-\\d{2}-\\d{2}-\\d{3}(\\d{3})?\\.log$")
                    .match(name).hasMatch()) << name.toStdString();
    EXPECT_EQ(name.count(QLatin1Char('.')), 1);
    EXPECT_FALSE(name.contains(QLatin1Char(':')));
    QFile empty(emptyPath);
    ASSERT_TRUE(empty.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(empty.readAll()).split(QLatin1Char('\n'));
    // Splitting on '\n' gives an empty string for the blank line after the header and another
    // after the final line feed.
    ASSERT_EQ(lines.size(), 6); // four header lines, the empty line, and the final line feed
    EXPECT_EQ(lines[0], QStringLiteral("Vexlor Diagnostic Log"));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Generated: 20")));
    EXPECT_EQ(lines[2], QStringLiteral("Platform: linux"));
    EXPECT_EQ(lines[3], QStringLiteral("Version: Test OS 1.0"));
    EXPECT_EQ(lines[4], QString());
    EXPECT_EQ(lines[5], QString());

    // Non-ASCII field text must come back as UTF-8, with lines ending in a plain '\n'.
    log.info("Discovery started", {{"port", 40445}, {"device", QStringLiteral("Vexlor Linux · 主机")}});
    QFile full(vexlor::test::runTask(log.exportLog()));
    ASSERT_TRUE(full.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(full.readAll());
    EXPECT_TRUE(text.endsWith(QStringLiteral("] INFO Discovery started port=40445 device=Vexlor Linux · 主机\n")));
    EXPECT_FALSE(text.contains(QLatin1Char('\r')));
    // Exporting reads the entries without clearing them.
    EXPECT_EQ(log.snapshot().size(), 1);
}

TEST(DiagnosticLog, ExportFailureReachesTheCaller) {
    auto platform = std::make_shared<vexlor::test::FakePlatform>();
    // A temp folder that cannot exist makes the export fail, and the exception comes out of the
    // task.
    platform->temp = QStringLiteral("/nonexistent/vexlor-test");
    DiagnosticLogService log(platform);
    EXPECT_THROW(vexlor::test::runTask(log.exportLog()), std::exception);
}
