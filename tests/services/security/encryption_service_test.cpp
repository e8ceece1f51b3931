/*
 * Tests EncryptionService, which seals a file chunk for one peer and opens it with that peer's
 * public key, binding each chunk to its offset and transfer id through the aad text. A sealed
 * chunk is the nonce's bytes followed by the rest, 28 bytes longer than the plaintext, as the size
 * checks assert. The TwoDevices fixture gives each side a fresh key pair, while the wire-format
 * test pins fixed private keys and a fixed nonce to a stored vector. Further tests cover
 * whole-chunk and piece-by-piece opening, a single error text for every tampering, fresh nonces,
 * rejection of malformed peer keys and the shape of FingerprintService's device fingerprint.
 */
#include "models/errors.h"
#include "services/security/encryption_service.h"
#include "services/security/fingerprint_service.h"
#include "support/coro_test.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace vexlor;
using vexlor::test::runTask;

namespace {

// Fills 32 bytes with consecutive values starting at first, used as fixed private key material so
// the public keys and sealed bytes can be pinned.
QByteArray bytesFrom(int first) {
    QByteArray bytes(32, 0);
    for (int i = 0; i < 32; ++i) bytes[i] = char(first + i);
    return bytes;
}

// Returns the VexlorError description, or an empty string when the action finishes. Other
// exception types are not caught and fail the test.
QString errorOf(const std::function<void()> &action) {
    try {
        action();
    } catch (const VexlorError &error) {
        return error.description();
    }
    return {};
}

// Every authentication failure below must give exactly this text, so tests compare it whole.
const QString authenticationText = QStringLiteral("ChunkAuthenticationError: chunk has a wrong message authentication code");

// Member initializers run in declaration order, so each key is requested only after both services
// exist. gtest builds a new fixture per test, so keys never carry over between tests.
struct TwoDevices : ::testing::Test {
    EncryptionService sender;
    EncryptionService receiver;
    QString senderKey = runTask(sender.publicKeyBase64());
    QString receiverKey = runTask(receiver.publicKeyBase64());
};

} // namespace

// Pinned against tests/services/security/vectors/make_chunk_vector.py (python3-cryptography).
TEST(EncryptionWireFormat, MatchesIndependentlyDerivedVector) {
    EncryptionService sender(bytesFrom(0));
    EncryptionService receiver(bytesFrom(32));
    // Replacing the nonce source makes the sealed output deterministic. The same nonce comes back
    // as the first 12 bytes of the expected hex.
    sender.setNonceSourceForTesting([] { return QByteArray::fromHex("000102030405060708090a0b"); });
    EXPECT_EQ(runTask(sender.publicKeyBase64()), QStringLiteral("j0DFrbaPJWJK5bIU6nZ6bslNgp09e14a0bpvPiE4KF8="));
    const QString receiverKey = runTask(receiver.publicKeyBase64());
    EXPECT_EQ(receiverKey, QStringLiteral("NYBy1jZYgNGu6jKa35EhODhR7SGijjt16WXQ0s0WYlQ="));

    const QByteArray sealed = runTask(sender.encryptChunk(4194304, "Vexlor test chunk", receiverKey, "transfer-1"));
    EXPECT_EQ(sealed.toHex(), QByteArray("000102030405060708090a0be2cecbba11b5b79ff35a71c248d6cb5e98618b00c94b0eed737c092da3a5c1f47a"));
    // The offset appears in decimal after the transfer id, so a chunk sealed for one offset or
    // transfer cannot be opened as another.
    EXPECT_EQ(EncryptionService::aad(4194304, "transfer-1"), QByteArray("vexlor-file-chunk-v1:transfer-1:4194304"));
}

TEST_F(TwoDevices, ChunkSealedByOneOpensWithTheOther) {
    // Sizes run from an empty chunk, still sealed to 28 bytes, up to 4 MiB.
    for (const qsizetype size : {0, 1, 1000, 4 * 1024 * 1024}) {
        QByteArray plain(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; ++i) plain[i] = char(i * 7);
        const QByteArray sealed = runTask(sender.encryptChunk(8, plain, receiverKey, "t1"));
        EXPECT_EQ(sealed.size(), size + 28);
        EXPECT_EQ(runTask(receiver.decryptChunk(sealed, 8, senderKey, "t1")), plain) << size;
    }
}

TEST_F(TwoDevices, AnyChangeFailsWithTheAuthenticationError) {
    const QByteArray sealed = runTask(sender.encryptChunk(100, "hello chunk", receiverKey, "t1"));
    EncryptionService stranger;
    const QString strangerKey = runTask(stranger.publicKeyBase64());
    // In turn: wrong offset, wrong transfer id, wrong sender key, and 27 bytes, one short of the
    // overhead. Each must give the same text.
    EXPECT_EQ(errorOf([&] { runTask(receiver.decryptChunk(sealed, 101, senderKey, "t1")); }), authenticationText);
    EXPECT_EQ(errorOf([&] { runTask(receiver.decryptChunk(sealed, 100, senderKey, "t2")); }), authenticationText);
    EXPECT_EQ(errorOf([&] { runTask(receiver.decryptChunk(sealed, 100, strangerKey, "t1")); }), authenticationText);
    EXPECT_EQ(errorOf([&] { runTask(receiver.decryptChunk(sealed.left(27), 100, senderKey, "t1")); }), authenticationText);
    // "hello chunk" seals to 11 + 28 = 39 bytes, so 312 single-bit flips. ASSERT stops at the
    // first that opens or fails differently, and reports that bit.
    for (int bit = 0; bit < sealed.size() * 8; ++bit) {
        QByteArray damaged = sealed;
        damaged[bit / 8] = char(damaged[bit / 8] ^ (1 << (bit % 8)));
        ASSERT_EQ(errorOf([&] { runTask(receiver.decryptChunk(damaged, 100, senderKey, "t1")); }), authenticationText)
            << "bit " << bit;
    }
}

// Opening as the bytes arrive: any split of the sealed chunk gives the plaintext in place, and every
// fault the whole-chunk opening refuses is refused at finish().
TEST_F(TwoDevices, ChunkOpenedPieceByPieceMatchesTheWholeOpening) {
    QByteArray plain(300000, Qt::Uninitialized);
    // The pattern changes every 977 bytes as well as per byte, so misplaced pieces would not
    // decrypt to the same values.
    for (qsizetype i = 0; i < plain.size(); ++i) plain[i] = char(i * 31 + i / 977);
    const QByteArray sealed = runTask(sender.encryptChunk(4194304, plain, receiverKey, "t1"));
    // Each list gives cumulative split points. An empty list feeds everything at once; 1 splits
    // inside the nonce; 12 and 28 fall on its end and the overhead's end; 27, 29 and 100 straddle
    // them; and 65536, 65537 and 200000 split the body.
    for (const QList<qsizetype> &cuts : QList<QList<qsizetype>>{{}, {1}, {12, 28}, {27, 29, 100}, {28, 65536, 65537, 200000}}) {
        // Opening works in place on the fed bytes, so each split gets its own copy and the
        // plaintext is read from after the overhead.
        QByteArray buffer = sealed;
        auto opener = receiver.beginOpening(4194304, senderKey, "t1");
        qsizetype at = 0;
        for (const qsizetype cut : cuts) {
            opener->feed(buffer.data() + at, cut - at);
            at = cut;
        }
        opener->feed(buffer.data() + at, buffer.size() - at);
        opener->finish();
        EXPECT_EQ(buffer.mid(EncryptionService::overhead), plain) << cuts.size();
    }

    const auto refused = [&](QByteArray bytes, qint64 offset, const QString &key, const QString &id) {
        auto opener = receiver.beginOpening(offset, key, id);
        opener->feed(bytes.data(), bytes.size());
        return errorOf([&] { opener->finish(); });
    };
    QByteArray damaged = sealed;
    // Byte 150000 is inside the ciphertext body, while byte 20 is within the first 28 bytes.
    damaged[150000] = char(damaged[150000] ^ 1);
    QByteArray badTag = sealed;
    badTag[20] = char(badTag[20] ^ 1);
    EncryptionService stranger;
    EXPECT_EQ(refused(damaged, 4194304, senderKey, "t1"), authenticationText);
    EXPECT_EQ(refused(badTag, 4194304, senderKey, "t1"), authenticationText);
    EXPECT_EQ(refused(sealed, 0, senderKey, "t1"), authenticationText);
    EXPECT_EQ(refused(sealed, 4194304, senderKey, "t2"), authenticationText);
    EXPECT_EQ(refused(sealed, 4194304, runTask(stranger.publicKeyBase64()), "t1"), authenticationText);
    EXPECT_EQ(refused(sealed.left(27), 4194304, senderKey, "t1"), authenticationText);
    EXPECT_EQ(refused(sealed.left(sealed.size() - 1), 4194304, senderKey, "t1"), authenticationText);
    // A malformed key is refused when opening begins, before anything is fed.
    EXPECT_TRUE(errorOf([&] { receiver.beginOpening(0, QStringLiteral("not base64!"), "t1"); })
                    .contains(QStringLiteral("Invalid peer public key")));
}

TEST_F(TwoDevices, RestartedPeerCannotOpenOldChunksAndNoncesAreFresh) {
    const QByteArray first = runTask(sender.encryptChunk(0, "same", receiverKey, "t"));
    const QByteArray second = runTask(sender.encryptChunk(0, "same", receiverKey, "t"));
    // Identical input sealed twice must differ in both nonce and ciphertext.
    EXPECT_NE(first.left(12), second.left(12));
    EXPECT_NE(first.mid(28), second.mid(28));
    // A new service has a new key pair, so it cannot open chunks sealed for the earlier receiver.
    EncryptionService restarted;
    EXPECT_EQ(errorOf([&] { runTask(restarted.decryptChunk(first, 0, senderKey, "t")); }), authenticationText);
}

TEST_F(TwoDevices, PeerKeyThatIsNotBase64Of32BytesIsRejectedClearly) {
    const QString allZero = QString::fromLatin1(QByteArray(32, 0).toBase64());
    // Covers an empty key, text that is not base64, and keys that decode to 31 or 33 bytes. Each
    // must name the peer key in its error.
    for (const QString &bad : {QString(), QStringLiteral("not base64!"), QString::fromLatin1(QByteArray(31, 1).toBase64()),
                               QString::fromLatin1(QByteArray(33, 1).toBase64()), allZero}) {
        const QString text = errorOf([&] { runTask(sender.encryptChunk(0, "x", bad, "t")); });
        EXPECT_TRUE(text.contains(QStringLiteral("Invalid peer public key"))) << bad.toStdString() << " -> " << text.toStdString();
    }
}

TEST(EncryptionKeyPair, ConcurrentFirstCallersShareOneKey) {
    EncryptionService service;
    // Both tasks exist before either runs, so they race to create the key pair and must still
    // return the same key. 32 bytes encode to ceil(32 / 3) * 4 = 44 base64 characters.
    auto first = service.publicKeyBase64();
    auto second = service.publicKeyBase64();
    const QString a = runTask(std::move(first));
    const QString b = runTask(std::move(second));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.size(), 44);
    EXPECT_EQ(QByteArray::fromBase64(a.toLatin1()).size(), 32);
}

TEST(Fingerprint, KnownValueAndShape) {
    // The fingerprint is four groups of eight uppercase hex digits joined by hyphens. One value is
    // pinned, and a non-ASCII host name must keep the same shape.
    EXPECT_EQ(FingerprintService::createDeviceFingerprint("abc", "def"), QStringLiteral("EC595285-1B8051E1-ECF6B607-6D99D056"));
    const QString other = FingerprintService::createDeviceFingerprint("id", QStringLiteral("Vexlor Linux · 主机"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}(-[0-9A-F]{8}){3}$")).match(other).hasMatch());
}
