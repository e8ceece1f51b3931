/*
 * Integration tests that drive DevicesPageState with real discovery and transfer services over
 * loopback. A scripted UserInteraction answers the page's dialogs, OfferingPeer runs a second real
 * transfer service that publishes pull offers, and HeldPeer is a bare TCP server that holds
 * requests until the test releases them. The fixture points a fake platform at a temporary
 * directory, injects interface addresses, and sets the expiry, hint and poll intervals to an hour,
 * so only tests that shorten them see timer effects. Tests start the page with startPage, then
 * emit service signals or run page coroutines with runTask, and wait on results with waitUntil.
 */
#include "features/devices/devices_page.h"
#include "models/date_time_text.h"
#include "models/errors.h"
#include "services/diagnostics/diagnostic_log_service.h"
#include "services/files/fake_desktop_handover.h"
#include "services/history/received_history_service.h"
#include "services/security/encryption_service.h"
#include "support/coro_test.h"
#include "support/fake_platform.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QUrl>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace vexlor;
using namespace vexlor::test;
using namespace std::chrono_literals;

// Every service runs on loopback: ephemeral ports, injected interfaces, and discovery targets of 127.0.0.1 only.
namespace {

quint16 freeUdpPort() {
    // Binding port 0 lets the system pick a free port. The probe closes on return, which releases
    // the port for the announce option.
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    return probe.localPort();
}

void writeFile(const QString &path, const QByteArray &bytes) {
    // Creates missing parent folders first, then overwrites the file.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// The person in front of the window, scripted.
class ScriptedInteraction : public UserInteraction {
public:
    // Holds the filters of every pickFiles call, in call order.
    QList<QList<FileFilter>> pickRequests;
    QStringList pickAnswer;
    // When set, pickFiles throws a FileSystemError, which reaches the caller when the task is
    // awaited.
    bool pickFails = false;
    QStringList confirmations; // title | content | cancel | confirm
    bool confirmAnswer = false;
    QStringList folderTitles;
    // An empty optional is how the scripted user cancels the folder or probe dialog.
    std::optional<QString> folderAnswer;
    std::optional<QString> probeAnswer;
    // Sheet and troubleshooting calls in the order the page made them; several tests compare the
    // whole sequence.
    QStringList events;

    QCoro::Task<QStringList> pickFiles(QList<FileFilter> filters) override {
        pickRequests.append(filters);
        if (pickFails) throw FileSystemError(QStringLiteral("dialog unavailable"));
        co_return pickAnswer;
    }
    QCoro::Task<bool> confirm(QString title, QString content, QString cancel, QString ok) override {
        confirmations.append(QStringList{title, content, cancel, ok}.join(QStringLiteral(" | ")));
        co_return confirmAnswer;
    }
    QCoro::Task<std::optional<QString>> chooseFolder(QString title) override {
        folderTitles.append(title);
        co_return folderAnswer;
    }
    QCoro::Task<std::optional<QString>> askProbeAddress() override { co_return probeAnswer; }
    QCoro::Task<void> showTroubleshooting() override {
        events.append(QStringLiteral("troubleshooting"));
        co_return;
    }
    void openSettingsSheet() override { events.append(QStringLiteral("openSettings")); }
    void closeSettingsSheet() override { events.append(QStringLiteral("closeSettings")); }
    void openHistorySheet() override { events.append(QStringLiteral("openHistory")); }
    void closeHistorySheet() override { events.append(QStringLiteral("closeHistory")); }
};

// Another device that offers files to 127.0.0.1 from a real transfer service.
class OfferingPeer {
public:
    // The peer gets its own temporary folder and fake platform, so its history and offered files
    // never mix with the page's. Its service binds port 0 and has started before the constructor
    // returns.
    OfferingPeer(const QString &deviceId, const QString &name) : deviceId_(deviceId), name_(name) {
        platform_->appSupport = temp_.path() + QStringLiteral("/app");
        platform_->downloads = temp_.path() + QStringLiteral("/Downloads");
        history_ = std::make_unique<ReceivedHistoryService>(platform_, &log_);
        service_ = std::make_unique<HttpTransferService>(
            history_.get(), HttpTransferServiceOptions{.port = 0, .encryption = &keys_, .log = &log_, .platform = platform_});
        runTask(service_->start());
    }
    // Stopping inside the destructor body ends the service while its history and keys still exist.
    ~OfferingPeer() { runTask(service_->stop()); }

    NearbyDevice device() const {
        // Reports loopback and the port the service actually bound.
        return NearbyDevice{.deviceId = deviceId_, .name = name_, .platform = DevicePlatform::android,
                            .host = QStringLiteral("127.0.0.1"), .port = service_->boundPort(),
                            .lastSeen = QDateTime::currentDateTime()};
    }

    // Writes the content under offered/<id> and publishes it as a pull offer addressed to a local
    // receiver. createdAt is set minutesAgo minutes back, which lets tests check offer order by
    // age.
    void offer(const QString &id, const QString &name, const QByteArray &content, qint64 minutesAgo = 0) {
        const QString path = temp_.path() + QStringLiteral("/offered/") + id;
        writeFile(path, content);
        NearbyDevice receiver{.deviceId = QStringLiteral("me"), .name = QStringLiteral("Me"),
                              .host = QStringLiteral("127.0.0.1"), .port = 40446};
        const TransferTask task{.id = id, .peerName = QStringLiteral("Me"), .fileName = name, .totalBytes = content.size(),
                                .direction = TransferDirection::sending, .status = TransferStatus::connecting,
                                .createdAt = QDateTime::currentDateTime().addSecs(-60 * minutesAgo), .sourcePath = path};
        service_->publishPullOffer(path, name, id, QStringLiteral("waiting"), receiver, task, content.size());
    }

private:
    // Declaration order matters. log_ is built from platform_, which must come first. service_
    // holds a pointer into history_ and, declared last, is destroyed first.
    QString deviceId_, name_;
    QTemporaryDir temp_;
    std::shared_ptr<FakePlatform> platform_ = std::make_shared<FakePlatform>();
    DiagnosticLogService log_{platform_};
    EncryptionService keys_;
    std::unique_ptr<ReceivedHistoryService> history_;
    std::unique_ptr<HttpTransferService> service_;
};

// A peer whose /offers answer waits until the test lets it go.
class HeldPeer {
public:
    // Listens on loopback at a system-chosen port. Every accepted connection is kept unanswered in
    // held, and the loop takes all pending connections on each signal.
    HeldPeer() {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) held.append(socket);
        });
    }
    NearbyDevice device(const QString &id) const {
        return NearbyDevice{.deviceId = id, .name = id, .platform = DevicePlatform::android,
                            .host = QStringLiteral("127.0.0.1"), .port = server.serverPort()};
    }
    // Writes one complete HTTP/1.1 response with Content-Length and Connection: close to each held
    // socket, then forgets them. That way, a size of 1 afterwards means a new request has arrived.
    void answer(const QByteArray &body) {
        for (QTcpSocket *socket : std::as_const(held)) {
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            socket->flush();
        }
        held.clear();
    }
    QTcpServer server;
    // The sockets are not deleted here; nextPendingConnection makes each one a child of the
    // server, which frees them.
    QList<QTcpSocket *> held;
};

QByteArray offersJson(const QStringList &ids) {
    // Each offer gets id, name "<id>.jpg", size 10 and a local ISO createdAt, the fields the page
    // reads from an offers answer.
    QJsonArray array;
    for (const QString &id : ids)
    {
        QJsonObject offer;
        offer.insert(QStringLiteral("id"), id);
        offer.insert(QStringLiteral("name"), id + QStringLiteral(".jpg"));
        offer.insert(QStringLiteral("size"), 10);
        offer.insert(QStringLiteral("createdAt"), formatLocalIso(QDateTime::currentDateTime()));
        array.append(offer);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

class DevicesPageTest : public ::testing::Test {
protected:
    DevicesPageTest() {
        platform->appSupport = temp.path() + QStringLiteral("/app");
        platform->downloads = temp.path() + QStringLiteral("/Downloads");
        platform->temp = temp.path() + QStringLiteral("/tmp");
        QDir().mkpath(platform->temp);
        platform->interfaces = {{QStringLiteral("test0"), {QStringLiteral("198.18.0.1"), QStringLiteral("10.0.0.5"),
                                                           QStringLiteral("192.168.1.20")}}};
    }
    // Dispose, then let queued callbacks run while the fixture's services, log and temporary
    // folder still exist.
    ~DevicesPageTest() override {
        if (page) {
            page->dispose();
            processEvents();
        }
    }

    DevicesPageOptions options() {
        DevicesPageOptions result;
        result.platform = platform;
        result.encryption = &keys;
        result.log = &log;
        result.desktop = desktop;
        result.discovery.discoveryPort = 0;
        result.discovery.announcePort = freeUdpPort();
        result.discovery.broadcastTargets = QStringList{QStringLiteral("127.0.0.1")};
        result.discovery.scanTargets = QStringList{};
        result.discovery.expiryInterval = 1h; // injected device lists stay as the test set them
        result.transfer.port = 0;
        result.discoveryHintDelay = 1h;
        result.offerPollInterval = 1h;
        // Records each start step's name, in order, for the start-up test.
        result.startStepObserver = [this](const QString &step) { steps.append(step); };
        return result;
    }

    // Creates and starts the page, and waits until both listeners are up (or have failed).
    void startPage(DevicesPageOptions options) {
        page = std::make_unique<DevicesPageState>(&interaction, std::move(options));
        page->start();
        // start() loads storage usage and local addresses; both must be present before any test
        // step.
        ASSERT_TRUE(waitUntil([&] { return page->storageUsage().has_value() && !page->localAddresses().isEmpty(); }));
        // Bound ports are waited on for at most 2 s without asserting, because the port-in-use
        // tests expect one listener never to bind.
        waitUntil([&] { return page->transferService().boundPort() != 0 && page->discoveryService().boundPort() != 0; }, 2s);
        processEvents();
    }
    void startPage() { startPage(options()); }

    // Plays the discovery service's snapshot stream.
    void showDevices(const QList<NearbyDevice> &devices) {
        // Emits the service's signal directly, as discovery would. The size check right after
        // requires the page to handle it synchronously.
        Q_EMIT page->discoveryService().devicesChanged(devices);
        ASSERT_EQ(page->nearbyDevices().size(), devices.size());
    }

    // The default receive folder is VexlorReceived inside the platform's downloads folder.
    QString receiveDir() const { return *platform->downloads + QStringLiteral("/VexlorReceived"); }
    QString status() const { return page->statusMessage(); }
    bool waitForStatus(const QString &text) {
        return waitUntil([&] { return page->statusMessage() == text; });
    }
    QByteArray historyFile() const {
        QFile file(platform->appSupport + QStringLiteral("/received_history.json"));
        // A missing or unreadable file yields "<missing>" rather than an empty array, so it never
        // passes a content check.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    QTemporaryDir temp;
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    DiagnosticLogService log{platform};
    EncryptionService keys;
    std::shared_ptr<FakeDesktopHandover> desktop = std::make_shared<FakeDesktopHandover>();
    ScriptedInteraction interaction;
    QStringList steps;
    std::unique_ptr<DevicesPageState> page;
};

// --- start-up, status texts, timers ---

TEST_F(DevicesPageTest, StartsEveryServiceInOrderWithSubscriptionsFirst) {
    // A history entry and its file are written before start, so the page's first history publish
    // holds exactly one file.
    const ReceivedFile earlier{.id = QStringLiteral("r1"), .fileName = QStringLiteral("old.jpg"),
                               .path = receiveDir() + QStringLiteral("/old.jpg"), .bytes = 3,
                               .receivedAt = QDateTime::currentDateTime(), .peerName = QStringLiteral("Phone")};
    writeFile(platform->appSupport + QStringLiteral("/received_history.json"),
              "[" + QByteArray::fromStdString(earlier.toJson().dump()) + "]");
    writeFile(receiveDir() + QStringLiteral("/old.jpg"), "abc");

    // A page that is constructed but not started shows only the initial status. The temporary page
    // is destroyed before startPage.
    EXPECT_EQ(DevicesPageState(&interaction, options()).statusMessage(), QStringLiteral("准备启动发现服务"));
    steps.clear();
    startPage();
    // The order shows that history starts first and that offer polling starts last, after both
    // listeners.
    EXPECT_EQ(steps, (QStringList{"startHistory", "loadLocalIpAddresses", "loadReceiveDirectory", "refreshStorageUsage",
                                  "startDiscovery", "startReceiver", "startOfferPolling"}));
    // The history published at its start arrived: the subscription existed before.
    ASSERT_TRUE(waitUntil([&] { return page->receivedFiles().size() == 1; }));
    EXPECT_EQ(page->receivedFilesModel()->rowCount(), 1);
    EXPECT_EQ(page->localAddresses(), QStringList{QStringLiteral("192.168.1.20")});
    EXPECT_EQ(page->storageUsage()->fileCount, 1);
    EXPECT_EQ(page->customReceiveDirectory(), std::nullopt);
    EXPECT_NE(page->transferService().boundPort(), 0);
    EXPECT_NE(page->discoveryService().boundPort(), 0);
    EXPECT_EQ(status(), QStringLiteral("正在搜索附近设备"));
}

TEST_F(DevicesPageTest, OnlyHiddenAddressesLeaveTheBannerEmpty) {
    // The only injected address is hidden. The wait therefore uses storage usage alone, since
    // localAddresses stays empty.
    platform->interfaces = {{QStringLiteral("test0"), {QStringLiteral("198.18.0.1")}}};
    page = std::make_unique<DevicesPageState>(&interaction, options());
    page->start();
    ASSERT_TRUE(waitUntil([&] { return page->storageUsage().has_value(); }));
    processEvents();
    EXPECT_TRUE(page->localAddresses().isEmpty());
    EXPECT_EQ(page->localIpv4AddressesForSettings(), QStringList{QStringLiteral("198.18.0.1")});
}

TEST_F(DevicesPageTest, TheHintShowsOnlyWhenNoDeviceWasFound) {
    // With a 300 ms hint delay and no device ever shown, the searching text is replaced by the
    // hint to enter an IP manually.
    auto quick = options();
    quick.discoveryHintDelay = 300ms;
    startPage(std::move(quick));
    EXPECT_EQ(status(), QStringLiteral("正在搜索附近设备"));
    EXPECT_TRUE(waitForStatus(QStringLiteral("暂未发现附近设备，可手动输入对方 IP 连接")));
}

TEST_F(DevicesPageTest, ADeviceFoundInTimeKeepsTheLaterStatus) {
    auto quick = options();
    quick.discoveryHintDelay = 300ms;
    startPage(std::move(quick));
    // Blanks around the address are trimmed, and the device id becomes "manual-" plus the address.
    interaction.probeAnswer = QStringLiteral("  127.0.0.2 ");
    runTask(page->showProbeDialog());
    EXPECT_EQ(status(), QStringLiteral("已添加 127.0.0.2，并发送探测包"));
    ASSERT_TRUE(waitUntil([&] { return page->deviceCount() == 1; }));
    EXPECT_EQ(page->nearbyDevices()[0].deviceId, QStringLiteral("manual-127.0.0.2"));
    // Past the hint's time the text is still the probe's.
    EXPECT_FALSE(waitUntil([&] { return status() != QStringLiteral("已添加 127.0.0.2，并发送探测包"); }, 800ms));
}

TEST_F(DevicesPageTest, AReceiverPortInUseIsReportedAndDiscoveryStillRuns) {
    // Holding the TCP port on every IPv4 interface makes the receiver's bind fail. The status must
    // carry a reason after its prefix.
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::AnyIPv4, 0));
    auto held = options();
    held.transfer.port = holder.serverPort();
    startPage(std::move(held));
    ASSERT_TRUE(waitUntil([&] { return status().startsWith(QStringLiteral("无法启动文件接收服务：")); })) << status().toStdString();
    EXPECT_GT(status().size(), QStringLiteral("无法启动文件接收服务：").size());
    EXPECT_NE(page->discoveryService().boundPort(), 0);
}

TEST_F(DevicesPageTest, ADiscoveryPortInUseIsReportedAndProbesFail) {
    QUdpSocket holder;
    // DontShareAddress keeps the discovery service from binding the same port. The error is
    // already set when startPage returns, and probing then fails with the service's not-running
    // text.
    ASSERT_TRUE(holder.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress));
    auto held = options();
    held.discovery.discoveryPort = holder.localPort();
    held.discoveryHintDelay = 200ms;
    startPage(std::move(held));
    ASSERT_TRUE(status().startsWith(QStringLiteral("无法启动 UDP 发现："))) << status().toStdString();
    EXPECT_NE(page->transferService().boundPort(), 0);
    // No hint timer was started.
    EXPECT_FALSE(waitUntil([&] { return status().contains(QStringLiteral("暂未发现")); }, 600ms));

    interaction.probeAnswer = QStringLiteral("127.0.0.2");
    runTask(page->showProbeDialog());
    EXPECT_EQ(status(), QStringLiteral("探测失败：Discovery service is not running"));
}

TEST_F(DevicesPageTest, ReceivingProgressIsShownForTheNewestReceivingTask) {
    startPage();
    // Builds receiving tasks of 1000 bytes so the percentage is easy to read.
    const auto receiving = [](const char *name, qint64 done, TransferStatus status) {
        return TransferTask{.id = QString::fromUtf8(name), .fileName = QString::fromUtf8(name), .totalBytes = 1000,
                            .transferredBytes = done, .direction = TransferDirection::receiving, .status = status};
    };
    const TransferTask sending{.id = QStringLiteral("s"), .fileName = QStringLiteral("s.jpg"), .totalBytes = 10,
                               .transferredBytes = 5, .status = TransferStatus::transferring};
    // The sending task is ignored, and a.jpg is reported as the first receiving task in the
    // snapshot. 424 of 1000 shows 42%.
    Q_EMIT page->transferService().tasksChanged(
        {sending, receiving("a.jpg", 424, TransferStatus::transferring), receiving("b.jpg", 10, TransferStatus::connecting)});
    EXPECT_EQ(status(), QStringLiteral("正在接收 a.jpg：42%"));
    // 996 of 1000 is 99.6% and shows 100%, so the percentage is rounded to the nearest integer,
    // not cut.
    Q_EMIT page->transferService().tasksChanged({receiving("a.jpg", 996, TransferStatus::transferring)});
    EXPECT_EQ(status(), QStringLiteral("正在接收 a.jpg：100%"));
    // A completed task leaves the receiving text as it was. The transfer model still mirrors both
    // rows.
    Q_EMIT page->transferService().tasksChanged({receiving("a.jpg", 1000, TransferStatus::completed), sending});
    EXPECT_EQ(status(), QStringLiteral("正在接收 a.jpg：100%")); // unchanged
    EXPECT_EQ(page->transfersModel()->rowCount(), 2);
}

// --- the offer poll ---

TEST_F(DevicesPageTest, PollsEveryDeviceAndCountsItsOffers) {
    // Two real peers. Their offers are 3, 1 and 2 minutes old, so newest first gives two, three,
    // one.
    OfferingPeer a(QStringLiteral("peer-a"), QStringLiteral("A"));
    OfferingPeer b(QStringLiteral("peer-b"), QStringLiteral("B"));
    a.offer(QStringLiteral("a1"), QStringLiteral("one.jpg"), "1111", 3);
    a.offer(QStringLiteral("a2"), QStringLiteral("two.jpg"), "2222", 1);
    b.offer(QStringLiteral("b1"), QStringLiteral("three.jpg"), "3333", 2);
    auto quick = options();
    quick.offerPollInterval = 100ms;
    startPage(std::move(quick));
    showDevices({a.device(), b.device()});

    ASSERT_TRUE(waitForStatus(QStringLiteral("发现 3 个待接收文件，等待确认")));
    EXPECT_EQ(page->offerCounts(), (QHash<QString, int>{{QStringLiteral("peer-a"), 2}, {QStringLiteral("peer-b"), 1}}));
    QStringList names;
    for (const PullOffer &offer : page->incomingOffers()) names.append(offer.name);
    // The device model's first row is peer-a, and its badge carries peer-a's two offers.
    EXPECT_EQ(names, (QStringList{"two.jpg", "three.jpg", "one.jpg"})); // newest first
    EXPECT_EQ(page->devicesModel()->data(page->devicesModel()->index(0), DeviceListModel::OfferCountRole).toInt(), 2);
    EXPECT_EQ(page->offerCount(), 3);
}

TEST_F(DevicesPageTest, APollStillWaitingBlocksLaterTicksAndItsLateResultIsDroppedAfterDispose) {
    HeldPeer peer;
    auto quick = options();
    quick.offerPollInterval = 50ms;
    startPage(std::move(quick));
    showDevices({peer.device(QStringLiteral("held"))});

    // One request is held, so the page is mid-poll. At 50 ms ticks, 400 ms without a second
    // request shows the ticks are skipped while a poll waits.
    ASSERT_TRUE(waitUntil([&] { return peer.held.size() == 1; }));
    EXPECT_TRUE(page->isPollingOffers());
    // Several ticks pass while the first request waits: no second request.
    EXPECT_FALSE(waitUntil([&] { return peer.held.size() > 1; }, 400ms));
    peer.answer(offersJson({QStringLiteral("x1"), QStringLiteral("x2")}));
    ASSERT_TRUE(waitForStatus(QStringLiteral("发现 2 个待接收文件，等待确认")));
    EXPECT_EQ(page->offerCounts().value(QStringLiteral("held")), 2);

    // The next poll is in flight when the window goes; its answer changes nothing.
    ASSERT_TRUE(waitUntil([&] { return peer.held.size() == 1; }));
    page->dispose();
    // The late answer lists three offers. Neither the count nor the status may move from two after
    // dispose.
    peer.answer(offersJson({QStringLiteral("y1"), QStringLiteral("y2"), QStringLiteral("y3")}));
    EXPECT_FALSE(waitUntil([&] { return page->offerCount() != 2; }, 500ms));
    EXPECT_EQ(status(), QStringLiteral("发现 2 个待接收文件，等待确认"));
    EXPECT_FALSE(waitUntil([&] { return !peer.held.isEmpty(); }, 300ms)); // the timer is stopped
}

// --- send and offer actions ---

TEST_F(DevicesPageTest, PickAndSendReportsEachOutcome) {
    startPage();
    // The device claims android and loopback, so sending needs no running peer service.
    const NearbyDevice phone{.deviceId = QStringLiteral("phone"), .name = QStringLiteral("Phone"),
                             .platform = DevicePlatform::android, .host = QStringLiteral("127.0.0.1"), .port = 9};

    // An empty pick is a cancelled selection. The filters list videos first, then images, each
    // with a label and a pattern.
    interaction.pickAnswer = {};
    runTask(page->pickAndSend(phone));
    EXPECT_EQ(status(), QStringLiteral("已取消选择文件"));
    ASSERT_EQ(interaction.pickRequests.size(), 1);
    EXPECT_EQ(interaction.pickRequests[0],
              (QList<FileFilter>{{"Videos (*.avi,*.flv,*.mkv,*.mov,*.mp4,*.mpeg,*.webm,*.wmv)", "*.avi;*.flv;*.mkv;*.mov;*.mp4;*.mpeg;*.webm;*.wmv"},
                                 {"Images (*.bmp,*.gif,*.jpeg,*.jpg,*.png)", "*.bmp;*.gif;*.jpeg;*.jpg;*.png"}}));

    // 100 files of 1 KiB each. At this count the page asks first and reports the total as 100.0
    // KB.
    QStringList files;
    for (int i = 0; i < 100; ++i) {
        files.append(temp.path() + QStringLiteral("/pick/%1.jpg").arg(i));
        writeFile(files.last(), QByteArray(1024, 'x'));
    }
    interaction.pickAnswer = files;
    interaction.confirmAnswer = false;
    runTask(page->pickAndSend(phone));
    EXPECT_EQ(status(), QStringLiteral("已取消批量发送"));
    EXPECT_EQ(interaction.confirmations,
              QStringList{QStringLiteral("发送大量文件？ | 已选择 100 个图片或视频，共 100.0 KB。Vexlor 会逐个排队传输，"
                                         "过程中请尽量保持两个设备在前台并连接同一网络。 | 取消 | 继续发送")});
    processEvents();
    EXPECT_TRUE(page->transfers().isEmpty());

    // 99 files go without a question; to a phone each becomes a pull offer at once.
    interaction.pickAnswer = files.mid(0, 99);
    // 99 paths plus one empty entry make 100 entries, yet no question is asked. The count is
    // therefore taken after empty entries are dropped.
    interaction.pickAnswer.append(QString()); // an entry without a path is dropped
    runTask(page->pickAndSend(phone));
    EXPECT_EQ(status(), QStringLiteral("已加入 99 个文件到传输队列，共 99.0 KB"));
    EXPECT_EQ(interaction.confirmations.size(), 1);
    EXPECT_TRUE(waitUntil([&] { return page->transfers().size() == 99; }));

    interaction.pickFails = true;
    runTask(page->pickAndSend(phone));
    // A failing dialog shows the described exception after the selection-failure prefix.
    EXPECT_EQ(status(), QStringLiteral("文件选择失败：FileSystemException: dialog unavailable"));
}

TEST_F(DevicesPageTest, RetriesOnlyFailedAndCancelledSends) {
    startPage();
    runTask(page->retryFailedTransfers());
    EXPECT_EQ(status(), QStringLiteral("没有可重试的失败发送任务"));

    const auto make = [](const char *id, TransferDirection direction, TransferStatus status) {
        return TransferTask{.id = QString::fromUtf8(id), .direction = direction, .status = status};
    };
    // A failed receive and a paused send are both skipped, so the status still says nothing can be
    // retried.
    Q_EMIT page->transferService().tasksChanged({make("r", TransferDirection::receiving, TransferStatus::failed),
                                                 make("p", TransferDirection::sending, TransferStatus::paused)});
    runTask(page->retryFailedTransfers());
    EXPECT_EQ(status(), QStringLiteral("没有可重试的失败发送任务"));

    Q_EMIT page->transferService().tasksChanged({make("f", TransferDirection::sending, TransferStatus::failed),
                                                 make("c", TransferDirection::sending, TransferStatus::canceled),
                                                 make("r", TransferDirection::receiving, TransferStatus::failed)});
    // Only the failed and the canceled sends count, which gives 2.
    runTask(page->retryFailedTransfers());
    EXPECT_EQ(status(), QStringLiteral("已重试 2 个失败任务"));
}

TEST_F(DevicesPageTest, AcceptsRefusesAndTakesAllOffersOfADevice) {
    OfferingPeer a(QStringLiteral("peer-a"), QStringLiteral("A"));
    OfferingPeer b(QStringLiteral("peer-b"), QStringLiteral("B"));
    a.offer(QStringLiteral("a1"), QStringLiteral("one.jpg"), "1111", 2);
    a.offer(QStringLiteral("a2"), QStringLiteral("two.jpg"), "2222", 1);
    b.offer(QStringLiteral("b1"), QStringLiteral("three.jpg"), "3333");
    startPage();
    showDevices({a.device(), b.device()});
    // Lists the offers straight from the transfer service, so the actions below get the full
    // PullOffer records, keys included.
    const QList<PullOffer> offers = runTask(page->transferService().listPullOffers({a.device(), b.device()}));
    ASSERT_EQ(offers.size(), 3);
    const auto find = [&](const char *id) {
        return *std::find_if(offers.cbegin(), offers.cend(), [&](const PullOffer &o) { return o.id == QString::fromUtf8(id); });
    };

    // Without the device's public key the accept fails before any download, with the
    // encryption-support text.
    PullOffer keyless = find("b1");
    keyless.device.publicKey.reset();
    runTask(page->acceptPullOffer(keyless));
    EXPECT_EQ(status(), QStringLiteral("接收失败：Exception: 对方版本不支持加密传输，请更新 Vexlor 或重新发现设备"));

    // A refusal shows the refused file's name, and that text counts as an error status.
    runTask(page->rejectPullOffer(find("b1")));
    EXPECT_EQ(status(), QStringLiteral("已拒绝 three.jpg"));
    EXPECT_TRUE(page->statusIsError());

    QStringList texts;
    // Records each status change, because the receiving text is later replaced by the download's
    // outcome.
    QObject::connect(page.get(), &DevicesPageState::statusMessageChanged, [&] { texts.append(status()); });
    runTask(page->acceptPullOffer(find("a1")));
    EXPECT_EQ(texts.value(0), QStringLiteral("正在接收 one.jpg"));
    EXPECT_TRUE(QFileInfo::exists(receiveDir() + QStringLiteral("/one.jpg")));

    // b1 was refused, so b has nothing left. The text names b's host and port.
    runTask(page->acceptOffersFromDevice(b.device()));
    EXPECT_EQ(status(), QStringLiteral("未在 127.0.0.1:%1 找到待接收文件").arg(b.device().port));

    // a1 was already accepted, so only two.jpg remains. Once it arrives, peer-a leaves the counts.
    runTask(page->acceptOffersFromDevice(a.device()));
    EXPECT_EQ(status(), QStringLiteral("已确认接收 1 个文件，正在下载"));
    EXPECT_TRUE(QFileInfo::exists(receiveDir() + QStringLiteral("/two.jpg")));
    EXPECT_FALSE(page->offerCounts().contains(QStringLiteral("peer-a")));
}

TEST_F(DevicesPageTest, AcceptAndRefuseUpdateTheListsFromThePoll) {
    OfferingPeer a(QStringLiteral("peer-a"), QStringLiteral("A"));
    a.offer(QStringLiteral("a1"), QStringLiteral("one.jpg"), "1111", 2);
    a.offer(QStringLiteral("a2"), QStringLiteral("two.jpg"), "2222", 1);
    HeldPeer held;
    auto quick = options();
    quick.offerPollInterval = 100ms;
    startPage(std::move(quick));
    showDevices({a.device()});
    ASSERT_TRUE(waitUntil([&] { return page->offerCount() == 2; }));
    // Further polls hang on a silent device, so the lists change only through the actions.
    showDevices({held.device(QStringLiteral("held"))});
    ASSERT_TRUE(waitUntil([&] { return held.held.size() == 1; }));

    // The newest offer, two.jpg, comes first.
    const PullOffer two = page->incomingOffers()[0];
    runTask(page->rejectPullOffer(two));
    EXPECT_EQ(page->offerCount(), 1);
    EXPECT_EQ(page->offerCounts().value(QStringLiteral("peer-a")), 1);
    runTask(page->acceptPullOffer(page->incomingOffers()[0]));
    EXPECT_EQ(page->offerCount(), 0);
    EXPECT_TRUE(page->offerCounts().isEmpty());
    // Releases the held request before the fixture tears the page down.
    held.answer("[]");
}

// --- settings, history and diagnostics actions ---

class HistoryActionsTest : public DevicesPageTest {
protected:
    void SetUp() override {
        // Two history entries of 10-byte files are joined by commas, plus two hidden temporary
        // files that storage usage counts as temporary.
        QByteArray entries = "[";
        for (const char *name : {"a.jpg", "b.jpg"}) {
            const QString path = receiveDir() + QLatin1Char('/') + QString::fromUtf8(name);
            writeFile(path, "0123456789");
            const ReceivedFile file{.id = QString::fromUtf8(name), .fileName = QString::fromUtf8(name), .path = path,
                                    .bytes = 10, .receivedAt = QDateTime::currentDateTime(), .peerName = QStringLiteral("P")};
            if (entries.size() > 1) entries += ",";
            entries += QByteArray::fromStdString(file.toJson().dump());
        }
        writeFile(platform->appSupport + QStringLiteral("/received_history.json"), entries + "]");
        writeFile(receiveDir() + QStringLiteral("/.t.part"), "12345");
        writeFile(receiveDir() + QStringLiteral("/.t.meta"), "1");
        startPage();
        ASSERT_TRUE(waitUntil([&] { return page->receivedFiles().size() == 2; }));
    }
};

TEST_F(HistoryActionsTest, DeleteRemovesTheFileAndItsEntry) {
    runTask(page->openHistory());
    EXPECT_EQ(interaction.events, QStringList{QStringLiteral("openHistory")});

    const ReceivedFile a = page->receivedFiles()[0];
    // Deleting returns the new storage usage, removes the file and rewrites the history file
    // without the entry.
    const std::optional<StorageUsage> usage = runTask(page->deleteReceivedFile(a));
    EXPECT_EQ(status(), QStringLiteral("已删除 a.jpg"));
    EXPECT_FALSE(QFileInfo::exists(a.path));
    ASSERT_TRUE(usage.has_value());
    EXPECT_EQ(usage->fileCount, 1);
    EXPECT_FALSE(historyFile().contains("a.jpg"));
    EXPECT_TRUE(historyFile().contains("b.jpg"));

    ASSERT_TRUE(waitUntil([&] { return page->receivedFiles().size() == 1; }));
    const ReceivedFile b = page->receivedFiles()[0];
    // With the file already gone, the page reports that it no longer exists but still drops the
    // entry, leaving an empty history.
    QFile::remove(b.path); // removed outside the application
    runTask(page->deleteReceivedFile(b));
    EXPECT_EQ(status(), QStringLiteral("文件已不存在"));
    EXPECT_EQ(historyFile().trimmed(), "[]");
    EXPECT_TRUE(waitUntil([&] { return page->receivedFiles().isEmpty(); }));
}

TEST_F(HistoryActionsTest, CleanUpRemovesOnlyTemporaryFiles) {
    EXPECT_EQ(page->storageUsage()->temporaryFileCount, 2);
    // Both temporary files go. The returned usage must equal the page's own stored usage.
    const std::optional<StorageUsage> usage = runTask(page->clearTemporaryFiles());
    EXPECT_EQ(status(), QStringLiteral("已清理 2 个临时文件"));
    EXPECT_EQ(usage->temporaryFileCount, 0);
    ASSERT_TRUE(page->storageUsage().has_value());
    EXPECT_EQ(page->storageUsage()->directoryPath.toStdString(), usage->directoryPath.toStdString());
    EXPECT_EQ(*page->storageUsage(), *usage);
    // The listing includes hidden files, so a dotted temporary that was left behind would show up
    // here.
    EXPECT_EQ(QDir(receiveDir()).entryList(QDir::Files | QDir::Hidden, QDir::Name), (QStringList{"a.jpg", "b.jpg"}));
}

TEST_F(HistoryActionsTest, ClearingTheHistoryKeepsTheFilesAndClosesTheSheet) {
    const QString before = status();
    // Clearing closes the history sheet and empties the history file. The received files and the
    // status text stay as they were.
    runTask(page->clearHistory());
    EXPECT_EQ(interaction.events, QStringList{QStringLiteral("closeHistory")});
    EXPECT_EQ(historyFile().trimmed(), "[]");
    EXPECT_TRUE(QFileInfo::exists(receiveDir() + QStringLiteral("/a.jpg")));
    EXPECT_EQ(status(), before);
}

TEST_F(HistoryActionsTest, AnUnreadableFolderKeepsTheHistoryClosed) {
    // Root can list a folder without read permission, so the test cannot fail its way there.
    if (::geteuid() == 0) GTEST_SKIP() << "root lists unreadable folders";
    // A write-only folder cannot be listed. openHistory throws FileSystemError and never opens the
    // sheet.
    QFile::setPermissions(receiveDir(), QFileDevice::WriteOwner);
    EXPECT_THROW(runTask(page->openHistory()), FileSystemError);
    // Permissions are restored before the last check, so the temporary folder can still be removed
    // afterwards.
    QFile::setPermissions(receiveDir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_TRUE(interaction.events.isEmpty());
}

TEST_F(DevicesPageTest, ChoosesResetsAndOpensTheReceiveFolder) {
    startPage();
    const QString before = status();
    // A cancelled dialog and a blank answer both leave the status and the setting unchanged. The
    // title is still asked for each time.
    interaction.folderAnswer.reset();
    runTask(page->chooseReceiveDirectory());
    interaction.folderAnswer = QStringLiteral("   ");
    runTask(page->chooseReceiveDirectory());
    EXPECT_EQ(status(), before);
    EXPECT_EQ(interaction.folderTitles, (QStringList{"选择 Vexlor 接收目录", "选择 Vexlor 接收目录"}));
    EXPECT_EQ(page->customReceiveDirectory(), std::nullopt);

    // The chosen path contains a blank, which must survive the status text and the file URL below.
    const QString chosen = temp.path() + QStringLiteral("/chosen dir");
    interaction.folderAnswer = chosen;
    runTask(page->chooseReceiveDirectory());
    EXPECT_EQ(status(), QStringLiteral("接收目录已改为 ") + chosen);
    EXPECT_EQ(page->customReceiveDirectory(), chosen);
    EXPECT_EQ(page->storageUsage()->directoryPath, chosen);
    EXPECT_TRUE(interaction.events.isEmpty()); // the settings sheet stays open

    // Opening the folder makes one ShowFolders call whose first argument is the folder's file URL.
    runTask(page->openReceiveDirectory());
    ASSERT_EQ(desktop->calls.size(), 1);
    EXPECT_EQ(desktop->calls[0].name, QStringLiteral("ShowFolders"));
    EXPECT_EQ(QUrl(desktop->calls[0].arguments.value(0)).toLocalFile(), chosen);

    // Resetting drops the custom folder, and storage usage points back at the default one.
    runTask(page->resetReceiveDirectory());
    EXPECT_EQ(status(), QStringLiteral("已恢复默认接收目录"));
    EXPECT_EQ(page->customReceiveDirectory(), std::nullopt);
    EXPECT_EQ(page->storageUsage()->directoryPath, receiveDir());
}

TEST_F(DevicesPageTest, ProbeDialogChecksItsText) {
    startPage();
    // Text that is not an IPv4 address gets a validation message, which is not an error status.
    interaction.probeAnswer = QStringLiteral("abc");
    runTask(page->showProbeDialog());
    EXPECT_EQ(status(), QStringLiteral("请输入有效的 IPv4 地址"));
    EXPECT_FALSE(page->statusIsError());
    const QString before = status();
    // A blank answer and a cancelled dialog leave the previous status.
    interaction.probeAnswer = QStringLiteral("  ");
    runTask(page->showProbeDialog());
    interaction.probeAnswer.reset();
    runTask(page->showProbeDialog());
    EXPECT_EQ(status(), before);
}

TEST_F(DevicesPageTest, ExportsDiagnosticsAndSharesFiles) {
    startPage();
    // The request closes the settings sheet and then hands one file, named vexlor-diagnostics-…,
    // to the chooser.
    page->requestExportDiagnostics();
    ASSERT_TRUE(waitForStatus(QStringLiteral("已导出诊断日志")));
    EXPECT_EQ(interaction.events, QStringList{QStringLiteral("closeSettings")});
    ASSERT_EQ(desktop->calls.size(), 1);
    EXPECT_EQ(desktop->calls[0].what, QStringLiteral("chooser"));
    EXPECT_TRUE(QFileInfo(desktop->calls[0].arguments[0]).fileName().startsWith(QStringLiteral("vexlor-diagnostics-")));

    // With no temporary folder the export fails, and the status carries the described exception.
    platform->temp.clear();
    runTask(page->exportDiagnostics());
    EXPECT_EQ(status(), QStringLiteral("导出诊断日志失败：FileSystemException: No temporary directory"));

    // Sharing a missing file shows the export failure. A successful share leaves the status
    // untouched.
    runTask(page->shareFile(temp.path() + QStringLiteral("/gone.jpg")));
    EXPECT_EQ(status(), QStringLiteral("导出失败：FileSystemException: File does not exist"));
    const QString before = status();
    writeFile(temp.path() + QStringLiteral("/here.jpg"), "x");
    runTask(page->shareFile(temp.path() + QStringLiteral("/here.jpg")));
    EXPECT_EQ(status(), before); // success says nothing

    // The troubleshooting request also closes settings first. mid(1) skips the closeSettings left
    // over from the export.
    page->requestOpenTroubleshooting();
    EXPECT_TRUE(waitUntil([&] { return interaction.events.endsWith(QStringLiteral("troubleshooting")); }));
    EXPECT_EQ(interaction.events.mid(1), (QStringList{"closeSettings", "troubleshooting"}));
}

} // namespace
