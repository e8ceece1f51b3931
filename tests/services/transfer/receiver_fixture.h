/*
 * Shared Google Test fixture that runs a real HttpTransferService against a fake platform whose
 * app and download folders live in one temporary directory. Tests reach it with raw HTTP through
 * request and read task state from latest, which each tasksChanged emission replaces whole.
 * Helpers cover file I/O, diagnostic log lookup and waiting for a task.
 */
#pragma once

#include "services/diagnostics/diagnostic_log_service.h"
#include "services/history/received_history_service.h"
#include "services/security/encryption_service.h"
#include "services/transfer/http_transfer_service.h"
#include "support/coro_test.h"
#include "support/fake_platform.h"
#include "support/raw_http_client.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace vexlor::test {

// A started receiver on an ephemeral port with its own keys, receive folder, history and log; the latest
// task snapshot is kept as a listener would keep it.
class ReceiverFixture : public ::testing::Test {
protected:
    // Order matters: the platform folders must point into temp before history and service are
    // built. History is started before the service is built on it, and the listener is connected
    // before start so no snapshot is missed.
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        platform->appSupport = temp.path() + QStringLiteral("/app");
        platform->downloads = temp.path() + QStringLiteral("/Downloads");
        history = std::make_unique<ReceivedHistoryService>(platform, &log);
        runTask(history->start());
        service = std::make_unique<HttpTransferService>(
            history.get(), HttpTransferServiceOptions{.port = 0, .encryption = &receiverKeys, .log = &log, .platform = platform});
        QObject::connect(service.get(), &HttpTransferService::tasksChanged, [this](const QList<TransferTask> &tasks) {
            latest = tasks;
            ++snapshots;
        });
        runTask(service->start());
        // Port 0 asks for any free port, so a bound port of 0 means the start failed.
        ASSERT_NE(service->boundPort(), 0);
    }

    void TearDown() override {
        // service is null when SetUp stopped at an earlier ASSERT.
        if (service) runTask(service->stop());
    }

    quint16 port() const { return service->boundPort(); }
    QString receiveDir() const { return *platform->downloads + QStringLiteral("/VexlorReceived"); }
    QString inReceiveDir(const QString &name) const { return receiveDir() + QLatin1Char('/') + name; }

    std::optional<RawResponse> request(const QByteArray &method, const QByteArray &target,
                                       const std::optional<QByteArray> &body = {}) {
        return rawExchange(port(), method, target, body);
    }

    static QByteArray readFile(const QString &path) {
        QFile file(path);
        // A missing file reads as the marker <missing> rather than empty bytes, so it cannot match
        // expected empty content.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    static void writeFile(const QString &path, const QByteArray &bytes) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // The task of the latest snapshot that satisfies the condition.
    std::optional<TransferTask> findTask(const std::function<bool(const TransferTask &)> &condition) const {
        for (const TransferTask &task : latest)
            if (condition(task)) return task;
        return std::nullopt;
    }
    bool waitForTask(const std::function<bool(const TransferTask &)> &condition) {
        return waitUntil([&] { return findTask(condition).has_value(); });
    }

    bool logged(const QString &level, const QString &message) const {
        for (const DiagnosticLogEntry &entry : log.snapshot())
            if (entry.level == level && entry.message == message) return true;
        return false;
    }

    // Declared first, so it is destroyed last, after the service and history that use its folders.
    QTemporaryDir temp;
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    // Built from platform, so platform must be declared above it.
    DiagnosticLogService log{platform};
    EncryptionService receiverKeys;
    EncryptionService senderKeys;
    std::unique_ptr<ReceivedHistoryService> history;
    std::unique_ptr<HttpTransferService> service;
    QList<TransferTask> latest;
    // Counts tasksChanged emissions; tests compare it before and after a call to show no snapshot
    // was sent.
    int snapshots = 0;
};

} // namespace vexlor::test
