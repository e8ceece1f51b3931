/*
 * Checks how raised errors turn into user-facing text, and the per-chunk response timeout.
 * friendlyError is expected to replace refused, timed-out, no-route and authentication failures
 * with fixed texts, choosing the first matching row when several could apply. Other transfer
 * errors keep their message behind a prefix, and a plain exception keeps its message unchanged.
 */
#include "models/errors.h"
#include "services/transfer/transfer_errors.h"

#include <gtest/gtest.h>

using namespace vexlor;

TEST(FriendlyError, MapsDescriptionsInTableOrder) {
    const QString refused = QStringLiteral("无法连接对方接收服务：请确认对方 Vexlor 在前台运行，且设备 IP 没有变化");
    // Socket and timeout errors that mention a timeout all map to this one text.
    const QString timedOut = QStringLiteral("连接超时：没有连上对方 40446 接收服务，请重新添加手机当前 IP 或保持手机 Vexlor 在前台");
    const QString noRoute = QStringLiteral("无路由：两台设备可能不在同一可达网络");
    const QString cipher = QStringLiteral("加密校验失败：文件分片可能损坏，或对方设备密钥已变化，请重新发现设备后重试");
    struct Case {
        std::function<void()> raise;
        QString expected;
    };
    const std::vector<Case> cases = {
        {[] { throw SocketError("Connection refused (OS Error: Connection refused), address = 1.2.3.4, port = 40446"); }, refused},
        {[] { throw SocketError("Connection timed out (OS Error: Connection timed out)"); }, timedOut},
        {[] { throw TimeoutError("Waiting for the response of 1.2.3.4:40446 timed out after 30000 ms"); }, timedOut},
        {[] { throw SocketError("Operation timed out"); }, timedOut},
        {[] { throw SocketError("Host unreachable (OS Error: No route to host)"); }, noRoute},
        {[] { throw TransferError("Receiver returned HTTP 500: ChunkAuthenticationError: chunk has a wrong message authentication code"); }, cipher},
        {[] { throw TransferError("Receiver offset mismatch: 6"); }, QStringLiteral("Exception: Receiver offset mismatch: 6")},
        // The first matching row wins.
        {[] { throw SocketError("Connection refused after No route to host"); }, refused},
    };
    for (const Case &c : cases) {
        try {
            c.raise();
        } catch (const std::exception &error) {
            // describeError is printed only on mismatch, to show what the mapping saw.
            EXPECT_EQ(friendlyError(error), c.expected) << describeError(error).toStdString();
        }
    }
    // An error that is none of the library's types passes through unchanged.
    EXPECT_EQ(friendlyError(std::runtime_error("plain")), QStringLiteral("plain"));
}

// One second per started 512 KiB, clamped to between 30 and 120 seconds: 30 × 512 KiB + 1 byte
// rounds up to 31, and anything past 120 × 512 KiB stays at 120.
TEST(ChunkResponseTimeout, OneSecondPer512KiBBetween30And120) {
    using std::chrono::seconds;
    EXPECT_EQ(chunkResponseTimeout(4194304), seconds(30));
    EXPECT_EQ(chunkResponseTimeout(0), seconds(30));
    EXPECT_EQ(chunkResponseTimeout(30 * 524288), seconds(30));
    EXPECT_EQ(chunkResponseTimeout(30 * 524288 + 1), seconds(31));
    EXPECT_EQ(chunkResponseTimeout(40 * 524288), seconds(40));
    EXPECT_EQ(chunkResponseTimeout(120 * 524288 + 1), seconds(120));
    EXPECT_EQ(chunkResponseTimeout(qint64(1) << 40), seconds(120));
}
