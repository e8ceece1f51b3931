/*
 * Unit tests for the plain model types and their text helpers: transfer progress and copy-with
 * updates, enum names and platform lookup, local ISO date text, pull offers and received files
 * built from parsed JSON, and version-four UUID text. A small helper builds transfer tasks where
 * only the byte counts vary, so each progress case isolates those two numbers. The JSON cases pass
 * parsed objects to the fromJson factories and expect FormatError for mistyped members, and, for
 * received files, for absent or null ones. Tests share no state and can run in any order.
 */
#include "models/date_time_text.h"
#include "models/nearby_device.h"
#include "models/pull_offer.h"
#include "models/received_file.h"
#include "models/transfer_task.h"
#include "models/uuid_text.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace vexlor;

namespace {
// Only the id and the byte counts are set; every other field keeps its default value.
TransferTask task(qint64 total, qint64 done) {
    TransferTask t;
    t.id = "1";
    t.totalBytes = total;
    t.transferredBytes = done;
    return t;
}
} // namespace

// Progress is done over total: a zero total gives 0 instead of dividing, 150 of 100 clamps to 1,
// -5 clamps to 0, and 50 of 200 gives 0.25.
TEST(TransferTaskModel, ProgressIsClampedAndZeroWithoutTotal) {
    EXPECT_EQ(task(0, 50).progress(), 0.0);
    EXPECT_EQ(task(100, 150).progress(), 1.0);
    EXPECT_EQ(task(100, -5).progress(), 0.0);
    EXPECT_DOUBLE_EQ(task(200, 50).progress(), 0.25);
}

TEST(TransferTaskModel, CopyWithReplacesOnlyGivenValues) {
    // Only the status and the field named in the options argument change, so the second copy shows
    // that the earlier error text and the path set afterwards both carry through.
    TransferTask failed = task(1000, 10).copyWith(TransferStatus::failed, {.errorMessage = QStringLiteral("失败")});
    failed.sourcePath = "/tmp/a";
    const TransferTask paused = failed.copyWith(TransferStatus::paused, {.transferredBytes = 500});
    EXPECT_EQ(paused.status, TransferStatus::paused);
    EXPECT_EQ(paused.transferredBytes, 500);
    EXPECT_EQ(paused.errorMessage, QStringLiteral("失败"));
    EXPECT_EQ(paused.sourcePath, QStringLiteral("/tmp/a"));
    EXPECT_EQ(paused.totalBytes, 1000);
}

TEST(EnumerationText, NamesAndLookup) {
    EXPECT_EQ(toString(TransferStatus::canceled), QStringLiteral("TransferStatus.canceled"));
    // The numeric value of canceled is pinned at 6, so inserting or reordering enumerators fails
    // this test.
    EXPECT_EQ(int(TransferStatus::canceled), 6);
    EXPECT_EQ(toString(TransferDirection::receiving), QStringLiteral("TransferDirection.receiving"));
    EXPECT_EQ(toString(DevicePlatform::linux), QStringLiteral("DevicePlatform.linux"));
    EXPECT_EQ(devicePlatformFromName("windows"), DevicePlatform::windows);
    // Lookup matches exact lower-case names only; different case and empty text both fall back to
    // unknown.
    EXPECT_EQ(devicePlatformFromName("Windows"), DevicePlatform::unknown);
    EXPECT_EQ(devicePlatformFromName(""), DevicePlatform::unknown);
    EXPECT_EQ(devicePlatformFromName("ios"), DevicePlatform::ios);
}

TEST(DateTimeText, FormatsMillisecondsAndParsesWithOrWithoutZone) {
    const QDateTime time(QDate(2026, 3, 4), QTime(5, 6, 7, 89), Qt::LocalTime);
    EXPECT_EQ(formatLocalIso(time), QStringLiteral("2026-03-04T05:06:07.089"));
    EXPECT_EQ(parseIsoDateTime("2026-03-04T05:06:07.089"), time);
    // Digits past milliseconds are dropped, so .089123 still equals 89 ms, and with no fraction
    // the result has zero milliseconds.
    EXPECT_EQ(parseIsoDateTime("2026-03-04T05:06:07.089123"), time);
    EXPECT_EQ(parseIsoDateTime("2026-03-04T05:06:07"), time.addMSecs(-89));
    const QDateTime utc(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::UTC);
    // A Z suffix or a numeric offset is honored: 07:06:07 at +02:00 is the same instant as
    // 05:06:07 UTC.
    EXPECT_EQ(parseIsoDateTime("2026-03-04T05:06:07Z")->toUTC(), utc);
    EXPECT_EQ(parseIsoDateTime("2026-03-04T07:06:07+02:00")->toUTC(), utc);
    EXPECT_FALSE(parseIsoDateTime("yesterday"));
    // Unparseable text and an impossible month both give an empty result rather than a time.
    EXPECT_FALSE(parseIsoDateTime("2026-13-04T05:06:07"));
}

TEST(NearbyDeviceModel, CopyWithReplacesOnlyTheKey) {
    NearbyDevice device{"id", "name", DevicePlatform::macos, "10.0.0.2", 40446, QDateTime::currentDateTime(), "fp", std::nullopt};
    // This overload takes only a public key; every other member, the fingerprint included, is
    // copied unchanged.
    const NearbyDevice keyed = device.copyWith(QStringLiteral("KEY"));
    EXPECT_EQ(keyed.publicKey, QStringLiteral("KEY"));
    EXPECT_EQ(keyed.fingerprint, QStringLiteral("fp"));
    EXPECT_EQ(keyed.host, device.host);
}

TEST(PullOfferModel, DefaultsAndSenderKey) {
    const NearbyDevice device{"d", "Phone", DevicePlatform::android, "10.0.0.3", 40446, {}, {}, QStringLiteral("OLD")};
    const auto before = QDateTime::currentDateTime();
    // A missing name becomes received-file, and a missing createdAt is set during parsing, hence
    // the lower bound taken just before.
    const PullOffer minimal = PullOffer::fromJson(json::Json::parse(R"({"id":"o1","size":10})"), device);
    EXPECT_EQ(minimal.name, QStringLiteral("received-file"));
    EXPECT_EQ(minimal.size, 10);
    EXPECT_GE(minimal.createdAt, before);
    EXPECT_EQ(minimal.device.publicKey, QStringLiteral("OLD"));
    // An empty senderPublicKey is treated like a missing one and keeps the device's existing key.
    EXPECT_EQ(PullOffer::fromJson(json::Json::parse(R"({"id":"o1","senderPublicKey":""})"), device).device.publicKey,
              QStringLiteral("OLD"));
    const PullOffer full = PullOffer::fromJson(
        json::Json::parse(R"({"id":"o2","name":"a.txt","size":5,"createdAt":"2026-01-02T03:04:05.006","senderPublicKey":"NEW"})"),
        device);
    EXPECT_EQ(full.device.publicKey, QStringLiteral("NEW"));
    EXPECT_EQ(formatLocalIso(full.createdAt), QStringLiteral("2026-01-02T03:04:05.006"));
    // Wrong JSON types for id or size raise FormatError instead of being converted.
    EXPECT_THROW(PullOffer::fromJson(json::Json::parse(R"({"id":5})"), device), FormatError);
    EXPECT_THROW(PullOffer::fromJson(json::Json::parse(R"({"id":"x","size":"10"})"), device), FormatError);
}

TEST(ReceivedFileModel, JsonRoundTripKeepsOrderAndRejectsMissingMembers) {
    const ReceivedFile file{"id1", QStringLiteral("照片.jpg"), "/r/照片.jpg", 42,
                            QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 6), Qt::LocalTime), "10.0.0.9"};
    const json::Json object = file.toJson();
    // The dump must list members in insertion order and keep non-ASCII text unescaped, which pins
    // the exact serialized form.
    EXPECT_EQ(object.dump(),
              R"({"id":"id1","fileName":"照片.jpg","path":"/r/照片.jpg","bytes":42,"receivedAt":"2026-01-02T03:04:05.006","peerName":"10.0.0.9"})");
    const ReceivedFile back = ReceivedFile::fromJson(object);
    EXPECT_EQ(back.fileName, file.fileName);
    EXPECT_EQ(back.receivedAt, file.receivedAt);
    EXPECT_EQ(back.bytes, 42);
    // Each required key is checked twice, once removed and once set to null; streaming the key
    // into the failure message shows which case failed.
    for (const char *key : {"id", "fileName", "path", "bytes", "receivedAt", "peerName"}) {
        json::Json broken = object;
        broken.erase(key);
        EXPECT_THROW(ReceivedFile::fromJson(broken), FormatError) << key;
        broken[key] = nullptr;
        EXPECT_THROW(ReceivedFile::fromJson(broken), FormatError) << key;
    }
    json::Json wrongType = object;
    wrongType["bytes"] = "42";
    EXPECT_THROW(ReceivedFile::fromJson(wrongType), FormatError);
}

TEST(UuidText, IsVersionFour) {
    const QString id = newUuidV4();
    // The version nibble must be 4 and the variant nibble 8, 9, a or b, all in lower case.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$").match(id).hasMatch()) << id.toStdString();
    // Two calls must differ, a minimal check that ids are not fixed.
    EXPECT_NE(id, newUuidV4());
}
