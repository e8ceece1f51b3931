#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace vexlor {

// The fixed text every device uses for a chunk that fails authentication; senders recognise the kind name.
inline constexpr char chunkAuthenticationErrorKind[] = "ChunkAuthenticationError";
inline constexpr char chunkAuthenticationErrorMessage[] = "chunk has a wrong message authentication code";

// Opens one sealed chunk while its bytes arrive, so opening overlaps receiving. The ciphertext is turned
// into plaintext where it lies; none of it may be used before finish() has checked the tag.
class ChunkOpener {
public:
    ~ChunkOpener();
    ChunkOpener(const ChunkOpener &) = delete;
    ChunkOpener &operator=(const ChunkOpener &) = delete;

    // The next bytes of the sealed chunk, in order (nonce and tag first, then ciphertext).
    void feed(char *data, qsizetype size);
    // Throws the chunk authentication error when the chunk is short, damaged or sealed for another key.
    void finish();

private:
    friend class EncryptionService;
    struct State;
    explicit ChunkOpener(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// This device's X25519 key pair and the sealing of file chunks for one peer (ChaCha20-Poly1305 under a
// per-chunk HKDF-SHA-256 key). Wire format: 12-byte nonce | 16-byte tag | ciphertext.
class EncryptionService {
public:
    static constexpr int nonceLength = 12;
    static constexpr int tagLength = 16;
    static constexpr int overhead = nonceLength + tagLength;

    // The process-wide instance.
    static EncryptionService &instance();

    EncryptionService();
    // Test seam: a fixed 32-byte private key instead of a random one.
    explicit EncryptionService(const QByteArray &fixedPrivateKey);
    ~EncryptionService();
    EncryptionService(const EncryptionService &) = delete;
    EncryptionService &operator=(const EncryptionService &) = delete;

    QCoro::Task<void> ensureInitialized();
    QCoro::Task<QString> publicKeyBase64();

    // Large chunks are sealed and opened on the thread pool so the event loop never waits for them.
    QCoro::Task<QByteArray> encryptChunk(qint64 offset, QByteArray plaintext, QString peerKeyBase64, QString transferId);
    QCoro::Task<QByteArray> decryptChunk(QByteArray sealed, qint64 offset, QString peerKeyBase64, QString transferId);
    // The same opening, fed piece by piece on the caller's thread; throws for an unusable peer key.
    std::unique_ptr<ChunkOpener> beginOpening(qint64 offset, const QString &peerKeyBase64, const QString &transferId);

    // The chunk label: HKDF info and AEAD associated data.
    static QByteArray aad(qint64 offset, const QString &transferId);

    // Test seam: a fixed nonce source for pinning the wire format.
    void setNonceSourceForTesting(std::function<QByteArray()> source);

    QCoro::Task<QByteArray> chunkKey(qint64 offset, QString peerKeyBase64, QString transferId);

private:
    struct KeyPair;
    void initializeNow();

    std::optional<QByteArray> fixedPrivateKey_;
    std::shared_ptr<const KeyPair> keyPair_;
    std::function<QByteArray()> nonceSource_;
};

} // namespace vexlor
