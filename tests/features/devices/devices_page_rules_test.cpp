/*
 * Unit tests for the pure rules behind the devices page: byte and last-seen formatting, ranking
 * and hiding local addresses, error-status detection, platform labels, queue statistics, media
 * kinds, per-device offer counts, and the list models' row-by-row snapshot updates. The
 * table-driven tests stream the failing input after each expectation, so a failure names its case.
 */
#include "features/devices/devices_page.h"
#include "features/settings/settings_panel.h"
#include "features/transfer/transfer_list.h"
#include "support/fake_platform.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace vexlor;
using Page = DevicesPageState;

namespace {

TEST(PageRules, FormatsByteCounts) {
    // The cases sit on unit boundaries. 1023 stays in bytes and 1024 switches to KB with one
    // decimal. 1048575 prints as 1024.0 KB, so the unit is picked from the raw byte count, not
    // from the rounded value. GB is the largest unit, so 2048 GiB still prints in GB.
    const std::pair<qint64, const char *> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1280, "1.3 KB"}, // exactly halfway rounds up
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741824, "1.0 GB"},
        {1024LL * 1073741824, "1024.0 GB"},
        {2048LL * 1073741824, "2048.0 GB"},
    };
    for (const auto &[bytes, text] : cases) EXPECT_EQ(Page::formatBytes(bytes), QString::fromUtf8(text)) << bytes;
}

TEST(PageRules, ChoosesTheLocalAddressMostLikelyReachable) {
    const auto best = [](std::initializer_list<const char *> list) {
        QStringList addresses;
        for (const char *a : list) addresses.append(QString::fromUtf8(a));
        return Page::bestLocalAddress(addresses).value_or(QStringLiteral("<none>"));
    };
    EXPECT_EQ(best({"10.0.0.5", "192.168.1.20"}), QStringLiteral("192.168.1.20"));
    EXPECT_EQ(best({"172.20.0.2", "10.1.1.1"}), QStringLiteral("172.20.0.2"));
    EXPECT_EQ(best({"172.32.0.2", "10.1.1.1"}), QStringLiteral("10.1.1.1"));
    EXPECT_EQ(best({"100.64.0.7", "8.8.4.4"}), QStringLiteral("100.64.0.7"));
    EXPECT_EQ(best({"fe80::1", "8.8.4.4"}), QStringLiteral("8.8.4.4"));
    EXPECT_EQ(best({}), QStringLiteral("<none>"));

    // The table fixes both ends of the 172 range: 172.16 and 172.31 get 1, but 172.15 gets the
    // public 50. Anything that is not four numeric parts, including the empty string, gets 99.
    const std::pair<const char *, int> priorities[] = {
        {"192.168.0.1", 0}, {"172.16.0.1", 1}, {"172.31.9.9", 1}, {"172.15.0.1", 50}, {"10.9.9.9", 2},
        {"8.8.8.8", 50},    {"1.2.3", 99},     {"1.2.3.4.5", 99}, {"a.b.c.d", 99},     {"", 99},
    };
    for (const auto &[address, priority] : priorities)
        EXPECT_EQ(Page::addressPriority(QString::fromUtf8(address)), priority) << address;

    for (const char *hidden : {"169.254.1.1", "198.18.0.1", "198.19.255.1", "0.0.0.0"})
        EXPECT_TRUE(Page::isHiddenLocalAddress(QString::fromUtf8(hidden))) << hidden;
    for (const char *shown : {"198.20.0.1", "192.168.1.1", "10.198.18.1"})
        EXPECT_FALSE(Page::isHiddenLocalAddress(QString::fromUtf8(shown))) << shown;
}

TEST(PageRules, SettingsListsEveryAddressUnfiltered) {
    // One hidden address and a duplicate are injected. The settings list keeps both, in interface
    // order, unlike the filtered banner list.
    test::FakePlatform platform;
    platform.interfaces = {{QStringLiteral("eth0"), {QStringLiteral("198.18.0.1")}},
                           {QStringLiteral("wlan0"), {QStringLiteral("192.168.1.2"), QStringLiteral("192.168.1.2")}}};
    EXPECT_EQ(localIpv4Addresses(platform),
              (QStringList{QStringLiteral("198.18.0.1"), QStringLiteral("192.168.1.2"), QStringLiteral("192.168.1.2")}));
}

TEST(PageRules, LastSeenTextCutsTowardsZero) {
    const QDateTime now = QDateTime::currentDateTime();
    // The age is in milliseconds and cuts towards zero. 1900 is under 2 s and still counts as
    // "just online", 59900 gives 59 s, and 60000 switches to minutes. 7200000 stays in minutes as
    // 120, with no hour unit. A negative age, a time in the future, also reads as just now.
    const std::pair<qint64, const char *> cases[] = {
        {-5000, "刚刚在线"}, {1900, "刚刚在线"}, {2000, "2 秒前在线"}, {59900, "59 秒前在线"},
        {60000, "1 分钟前在线"}, {7200000, "120 分钟前在线"},
    };
    for (const auto &[ago, text] : cases)
        EXPECT_EQ(Page::lastSeenText(now.addMSecs(-ago), now), QString::fromUtf8(text)) << ago;
}

TEST(PageRules, ErrorLookAndPlatformLabels) {
    // The first list must count as errors: failure prefixes, timeout, permission and refusal
    // texts. The second list holds neutral progress and validation texts that must not.
    for (const char *error : {"接收失败：x", "无法启动 UDP 发现：x", "连接超时", "没有权限", "已拒绝 a.jpg"})
        EXPECT_TRUE(Page::isErrorStatus(QString::fromUtf8(error))) << error;
    for (const char *plain : {"准备启动发现服务", "文件已不存在", "请输入有效的 IPv4 地址"})
        EXPECT_FALSE(Page::isErrorStatus(QString::fromUtf8(plain))) << plain;

    const std::pair<DevicePlatform, const char *> labels[] = {
        {DevicePlatform::android, "Android"}, {DevicePlatform::ios, "iPhone"},   {DevicePlatform::macos, "Mac"},
        {DevicePlatform::windows, "Windows"}, {DevicePlatform::linux, "Linux"}, {DevicePlatform::unknown, "未知设备"},
    };
    for (const auto &[platform, label] : labels) EXPECT_EQ(Page::platformLabel(platform), QString::fromUtf8(label));
}

// Builds a task whose file name is its id plus ".jpg". It defaults to sending, and createdAt is
// now.
TransferTask task(const QString &id, TransferStatus status, qint64 total, qint64 done,
                  TransferDirection direction = TransferDirection::sending) {
    return TransferTask{.id = id, .fileName = id + QStringLiteral(".jpg"), .totalBytes = total, .transferredBytes = done,
                        .direction = direction, .status = status, .createdAt = QDateTime::currentDateTime()};
}

TEST(TransferQueue, SummarisesTheQueue) {
    // The expected figures come from these rows. failed counts failed and canceled (2), and active
    // is the paused row. totalBytes is 5×100+0=500. transferred is 100+100+40+0+100+0=340, because
    // the paused 500 is capped at its size. Progress is 340/500=0.68.
    const QList<TransferTask> tasks{
        task("a", TransferStatus::completed, 100, 100), task("b", TransferStatus::completed, 100, 100),
        task("c", TransferStatus::failed, 100, 40),     task("d", TransferStatus::canceled, 100, 0),
        task("e", TransferStatus::paused, 100, 500), // more than its size counts only its size
        task("f", TransferStatus::queued, 0, 0),
    };
    const TransferQueueStats stats = TransferQueueStats::from(tasks);
    EXPECT_EQ(stats.total, 6);
    EXPECT_EQ(stats.completed, 2);
    EXPECT_EQ(stats.failed, 2);
    EXPECT_EQ(stats.queued, 1);
    EXPECT_EQ(stats.active, 1);
    EXPECT_EQ(stats.totalBytes, 500);
    EXPECT_EQ(stats.transferredBytes, 340);
    EXPECT_DOUBLE_EQ(stats.progress(), 0.68);
    // A queue whose sizes add up to zero reports 0.0 progress instead of dividing by zero.
    EXPECT_EQ(TransferQueueStats::from({task("z", TransferStatus::queued, 0, 0)}).progress(), 0.0);

    // A transferring task shows done/total as a percentage, here 37 of 100. A queued one shows the
    // queued text instead.
    EXPECT_EQ(transferStatusText(task("t", TransferStatus::transferring, 100, 37)), QStringLiteral("37%"));
    EXPECT_EQ(transferStatusText(task("q", TransferStatus::queued, 1, 0)), QStringLiteral("排队中"));
}

TEST(TransferQueue, PicturesFilesByTheirExtension) {
    // Matching ignores case. A bare "png" with no dot still counts as an image, and only the last
    // extension decides, so "archive.jpg.zip" is other.
    const std::pair<const char *, MediaKind> cases[] = {
        {"IMG_1.JPG", MediaKind::image}, {"photo.HEIC", MediaKind::image}, {"png", MediaKind::image},
        {"clip.MOV", MediaKind::video},  {"movie.mp4", MediaKind::video},  {"notes.txt", MediaKind::other},
        {"archive.jpg.zip", MediaKind::other},
    };
    for (const auto &[name, kind] : cases) EXPECT_EQ(mediaKindOf(QString::fromUtf8(name)), kind) << name;
}

// The list models follow snapshots row by row: unchanged rows are not touched.
TEST(SnapshotModels, AppliesOnlyWhatChanged) {
    TransferListModel model;
    // In Warning mode the tester reports any notification that leaves the model inconsistent, such
    // as a wrong row count after an insert or a move.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    QList<TransferTask> tasks;
    // 1000 rows make a full reset or a per-row update show up clearly in the signal counts.
    for (int i = 0; i < 1000; ++i) tasks.append(task(QString::number(i), TransferStatus::queued, 10, 0));
    model.setTasks(tasks);
    ASSERT_EQ(model.rowCount(), 1000);

    // One spy per notification kind. The expectations below require exactly one signal of each
    // kind and no reset.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

    // The next snapshot combines four edits: row 500 changes state, rows 10–12 go, a new row is
    // put in front, and the row now at 900 moves to index 1.
    QList<TransferTask> next = tasks;
    next[500] = task(QStringLiteral("500"), TransferStatus::transferring, 10, 5);
    next.remove(10, 3);
    next.prepend(task(QStringLiteral("new"), TransferStatus::queued, 10, 0));
    next.move(900, 1);
    model.setTasks(next);

    EXPECT_EQ(model.tasks().size(), next.size());
    for (int i = 0; i < int(next.size()); ++i) ASSERT_TRUE(sameTask(model.tasks()[i], next[i])) << i;
    EXPECT_EQ(changed.size(), 1);
    // The changed row has shifted: removing three rows puts it at 497, the prepend at 498, and the
    // move from 900 to 1 pushes it to 499.
    const auto changedRow = std::find_if(next.cbegin(), next.cend(), [](const TransferTask &t) { return t.id == QStringLiteral("500"); }) - next.cbegin();
    EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), changedRow);
    EXPECT_EQ(inserted.size(), 1);
    EXPECT_EQ(removed.size(), 1);
    EXPECT_EQ(moved.size(), 1);
    EXPECT_EQ(reset.size(), 0);
    // A transferring task with 5 of 10 bytes shows "50%" through the status role.
    EXPECT_EQ(model.data(model.index(int(changedRow)), TransferListModel::StatusTextRole).toString(), QStringLiteral("50%"));

    model.setTasks(next); // the same snapshot again changes nothing
    // The total is still the four signals from the first update, so an identical snapshot emits
    // nothing.
    EXPECT_EQ(changed.size() + inserted.size() + removed.size() + moved.size(), 4);
}

TEST(SnapshotModels, DeviceCardsFollowOfferCounts) {
    // Device a carries a port; the manual- device has none and no platform.
    DeviceListModel model;
    NearbyDevice a{.deviceId = QStringLiteral("a"), .name = QStringLiteral("A"), .host = QStringLiteral("10.0.0.1"), .port = 40446};
    NearbyDevice manual{.deviceId = QStringLiteral("manual-10.0.0.2"), .name = QStringLiteral("B"), .host = QStringLiteral("10.0.0.2")};
    model.setDevices({a, manual});
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // Counts given for one device produce a single dataChanged. A device missing from the hash
    // reads 0.
    model.setOfferCounts({{QStringLiteral("a"), 2}});
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(model.data(model.index(0), DeviceListModel::OfferCountRole).toInt(), 2);
    EXPECT_EQ(model.data(model.index(1), DeviceListModel::OfferCountRole).toInt(), 0);
    // The address role joins host and port. The portless manual- device is expected to be flagged
    // manual and to get the unknown-device label.
    EXPECT_EQ(model.data(model.index(0), DeviceListModel::AddressRole).toString(), QStringLiteral("10.0.0.1:40446"));
    EXPECT_TRUE(model.data(model.index(1), DeviceListModel::IsManualRole).toBool());
    EXPECT_EQ(model.data(model.index(1), DeviceListModel::PlatformLabelRole).toString(), QStringLiteral("未知设备"));
}

TEST(PageRules, CountsOffersPerDevice) {
    // Builds an offer that carries only its id and the device id, which are the fields the count
    // uses.
    const auto offer = [](const char *id, const char *device) {
        PullOffer result{.id = QString::fromUtf8(id)};
        result.device.deviceId = QString::fromUtf8(device);
        return result;
    };
    // Offers are grouped by device id, so the two offers from "a" add up to 2.
    const QHash<QString, int> counts = Page::offerCountsByPeer({offer("1", "a"), offer("2", "b"), offer("3", "a")});
    EXPECT_EQ(counts, (QHash<QString, int>{{QStringLiteral("a"), 2}, {QStringLiteral("b"), 1}}));
}

} // namespace
