/*
 * Encrypts and decrypts file-transfer chunks with ChaCha20-Poly1305 under keys derived per chunk
 * from X25519 agreement between this device's key pair and a peer's Base64 public key.
 * initializeNow creates the key pair lazily, and a shared_ptr shares it with work sent to the
 * thread pool. Each chunk's label, built from transfer id and byte offset, is both the HKDF info
 * and the associated data, so a chunk opens only for the same transfer and offset. Whole chunks go
 * through seal and open; ChunkOpener decrypts a stream in place and checks the tag at finish.
 */
#include "services/security/encryption_service.h"

#include "models/errors.h"

#include <QFuture>
#include <QtConcurrent/QtConcurrent>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <qcoro/qcorofuture.h>

namespace vexlor {

namespace {

// HKDF salt; only its characters are used, since sizeof - 1 below leaves out the trailing NUL.
constexpr char derivationSalt[] = "vexlor-v1";
// Prefix of every chunk label built by aad.
constexpr char chunkLabelPrefix[] = "vexlor-file-chunk-v1:";
// Below this size the thread hand-over costs more than the cipher.
constexpr qsizetype offLoopThreshold = 64 * 1024;

// Deleters that let unique_ptr release OpenSSL objects on every return path, early failures
// included.
struct PkeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

VexlorError cryptoError(const QString &what) { return VexlorError(QStringLiteral("CryptoError"), what); }

VexlorError invalidPeerKey() {
    return VexlorError(QStringLiteral("ArgumentError"),
                       QStringLiteral("Invalid peer public key: expected Base64 text of a 32-byte X25519 key"));
}

VexlorError authenticationError() {
    return VexlorError(QString::fromLatin1(chunkAuthenticationErrorKind), QString::fromLatin1(chunkAuthenticationErrorMessage));
}

// Outcome of work done on the pool: exceptions do not cross QtConcurrent, so failures travel as values.
struct CryptoResult {
    QByteArray bytes;
    // Which exception rethrow raises; detail carries text only for crypto failures.
    enum class Failure { none, authentication, invalidKey, crypto } failure = Failure::none;
    QString detail;
};

// Turns a failed result back into the exceptions the public methods throw; callers use it only
// after seeing a failure, and none would fall to the default like crypto.
[[noreturn]] void rethrow(const CryptoResult &result) {
    switch (result.failure) {
    case CryptoResult::Failure::authentication: throw authenticationError();
    case CryptoResult::Failure::invalidKey: throw invalidPeerKey();
    default: throw cryptoError(result.detail);
    }
}

} // namespace

// Shared with pool work through shared_ptr, so the private key outlives the calling coroutine
// frame while a thread still uses it.
struct EncryptionService::KeyPair {
    PkeyPtr privateKey;
    QString publicKeyBase64;
};

namespace {

// Agrees an X25519 secret between the own private key and the peer key, then stretches it with
// HKDF-SHA256 under the fixed salt and the label into a 32-byte key, so each label yields its own
// key. Problems with the peer key come back as invalidKey; a missing or failing HKDF as crypto.
CryptoResult deriveChunkKey(const EVP_PKEY *own, const QString &peerKeyBase64, const QByteArray &label) {
    // Example: 32 bytes encode as 44 characters ending in one "="; text without padding, with
    // whitespace or with non-canonical trailing bits fails the re-encoding comparison below and is
    // refused.
    const QByteArray peerRaw = QByteArray::fromBase64(peerKeyBase64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // Strict: the text must be exactly the canonical Base64 of 32 bytes.
    if (peerRaw.size() != 32 || peerRaw.toBase64() != peerKeyBase64.toLatin1())
        return {{}, CryptoResult::Failure::invalidKey, {}};
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                             reinterpret_cast<const unsigned char *>(peerRaw.constData()), 32));
    if (!peer) return {{}, CryptoResult::Failure::invalidKey, {}};
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(const_cast<EVP_PKEY *>(own), nullptr));
    QByteArray secret(32, Qt::Uninitialized);
    size_t secretLength = size_t(secret.size());
    // OpenSSL refuses small-order peer points (an all-zero shared secret); that is a bad peer key too.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
        EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char *>(secret.data()), &secretLength) <= 0 ||
        secretLength != 32)
        return {{}, CryptoResult::Failure::invalidKey, {}};

    // The fetched algorithm is freed right after the context is made, since the context keeps its
    // own reference.
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX *kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    if (!kctx) return {{}, CryptoResult::Failure::crypto, QStringLiteral("HKDF is not available")};
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret.data(), size_t(secret.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char *>(derivationSalt), sizeof(derivationSalt) - 1),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char *>(label.constData()), size_t(label.size())),
        OSSL_PARAM_construct_end(),
    };
    QByteArray key(32, Qt::Uninitialized);
    const int ok = EVP_KDF_derive(kctx, reinterpret_cast<unsigned char *>(key.data()), size_t(key.size()), params);
    EVP_KDF_CTX_free(kctx);
    // The raw shared secret is wiped once HKDF has used it, whether derivation succeeded or not.
    OPENSSL_cleanse(secret.data(), size_t(secret.size()));
    if (ok <= 0) return {{}, CryptoResult::Failure::crypto, QStringLiteral("HKDF failed")};
    return {key, CryptoResult::Failure::none, {}};
}

// Output layout: nonce at the start, tag at nonceLength, ciphertext from overhead on, as long as
// the plaintext. The label is authenticated as associated data but not stored, so the opener must
// rebuild it from the same offset and transfer id.
CryptoResult seal(const EVP_PKEY *own, const QString &peerKey, const QByteArray &label, const QByteArray &plaintext,
                  const QByteArray &nonce) {
    CryptoResult key = deriveChunkKey(own, peerKey, label);
    if (key.failure != CryptoResult::Failure::none) return key;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    QByteArray out(EncryptionService::overhead + plaintext.size(), Qt::Uninitialized);
    auto *outBytes = reinterpret_cast<unsigned char *>(out.data());
    // nonce must hold at least nonceLength bytes; the same bytes are the cipher's IV.
    std::memcpy(outBytes, nonce.constData(), EncryptionService::nonceLength);
    int length = 0;
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr,
                                  reinterpret_cast<const unsigned char *>(key.bytes.constData()),
                                  reinterpret_cast<const unsigned char *>(nonce.constData())) > 0 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(label.constData()),
                          int(label.size())) > 0 &&
        EVP_EncryptUpdate(ctx.get(), outBytes + EncryptionService::overhead, &length,
                          reinterpret_cast<const unsigned char *>(plaintext.constData()), int(plaintext.size())) > 0 &&
        EVP_EncryptFinal_ex(ctx.get(), outBytes + EncryptionService::overhead + length, &length) > 0 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, EncryptionService::tagLength,
                            outBytes + EncryptionService::nonceLength) > 0;
    // The chunk key is wiped on success and failure alike.
    OPENSSL_cleanse(key.bytes.data(), size_t(key.bytes.size()));
    if (!ok) return {{}, CryptoResult::Failure::crypto, QStringLiteral("ChaCha20-Poly1305 sealing failed")};
    return {out, CryptoResult::Failure::none, {}};
}

CryptoResult open(const EVP_PKEY *own, const QString &peerKey, const QByteArray &label, const QByteArray &sealed) {
    // Input too short to hold nonce and tag counts as failed authentication, without deriving a
    // key.
    if (sealed.size() < EncryptionService::overhead) return {{}, CryptoResult::Failure::authentication, {}};
    CryptoResult key = deriveChunkKey(own, peerKey, label);
    if (key.failure != CryptoResult::Failure::none) return key;
    const auto *in = reinterpret_cast<const unsigned char *>(sealed.constData());
    const int cipherLength = int(sealed.size() - EncryptionService::overhead);
    QByteArray plain(cipherLength, Qt::Uninitialized);
    auto *plainBytes = reinterpret_cast<unsigned char *>(plain.data());
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    // The expected tag is set before Final so Final can compare it; a setup failure is a crypto
    // error, while a tag mismatch at Final is an authentication error.
    bool ok = ctx &&
              EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr,
                                 reinterpret_cast<const unsigned char *>(key.bytes.constData()), in) > 0 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(label.constData()),
                                int(label.size())) > 0 &&
              EVP_DecryptUpdate(ctx.get(), plainBytes, &length, in + EncryptionService::overhead, cipherLength) > 0 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, EncryptionService::tagLength,
                                  const_cast<unsigned char *>(in + EncryptionService::nonceLength)) > 0;
    OPENSSL_cleanse(key.bytes.data(), size_t(key.bytes.size()));
    if (!ok) return {{}, CryptoResult::Failure::crypto, QStringLiteral("ChaCha20-Poly1305 opening failed")};
    // Plaintext is returned only when the tag matches; on a mismatch the decrypted bytes are
    // dropped.
    if (EVP_DecryptFinal_ex(ctx.get(), plainBytes + length, &length) <= 0)
        return {{}, CryptoResult::Failure::authentication, {}};
    return {plain, CryptoResult::Failure::none, {}};
}

QByteArray randomNonce() {
    QByteArray nonce(EncryptionService::nonceLength, Qt::Uninitialized);
    // RAND_bytes returns 1 only on success; any other value throws rather than sealing with an
    // unfilled nonce.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(nonce.data()), int(nonce.size())) != 1)
        throw cryptoError(QStringLiteral("secure random source failed"));
    return nonce;
}

// Named futures only: GCC 12 mishandles temporaries inside a co_await expression.
template <typename Work>
QFuture<CryptoResult> runCrypto(qsizetype size, Work work) {
    // Example: a 10 000-byte chunk is processed on the calling thread and wrapped in a ready
    // future; a 1 MiB chunk runs on the global pool.
    if (size < offLoopThreshold) return QtFuture::makeReadyFuture(work());
    return QtConcurrent::run(std::move(work));
}

} // namespace

// Streaming decryption state. key lives here only until the header is complete; start wipes it,
// and the destructor wipes it again in case start never ran.
struct ChunkOpener::State {
    QByteArray key;
    QByteArray label;
    // The first nonceLength bytes are the IV; the rest, up to overhead, is the tag that finish
    // checks.
    QByteArray header; // nonce | tag, gathered as they arrive
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx;
    // Once set, no further bytes are decrypted and finish throws.
    bool broken = false;

    ~State() { OPENSSL_cleanse(key.data(), size_t(key.size())); }

    void start() {
        ctx.reset(EVP_CIPHER_CTX_new());
        int length = 0;
        broken = !ctx ||
                 EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr,
                                    reinterpret_cast<const unsigned char *>(key.constData()),
                                    reinterpret_cast<const unsigned char *>(header.constData())) <= 0 ||
                 EVP_DecryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(label.constData()),
                                   int(label.size())) <= 0;
        OPENSSL_cleanse(key.data(), size_t(key.size()));
    }
};

ChunkOpener::ChunkOpener(std::unique_ptr<State> state) : state_(std::move(state)) {}

ChunkOpener::~ChunkOpener() = default;

// Decrypts in place: the caller's buffer holds plaintext afterwards, but that plaintext is
// unauthenticated until finish returns. The stream's first overhead bytes go into header, possibly
// across several calls; a first call shorter than overhead is stored whole and decrypts nothing.
void ChunkOpener::feed(char *data, qsizetype size) {
    State &s = *state_;
    if (s.header.size() < EncryptionService::overhead) {
        const qsizetype taken = std::min(size, EncryptionService::overhead - s.header.size());
        s.header.append(data, taken);
        data += taken;
        size -= taken;
        if (s.header.size() == EncryptionService::overhead) s.start();
    }
    while (size > 0 && !s.broken) {
        // EVP lengths are int, so large buffers are split into pieces of at most 2^30 bytes.
        const int piece = int(std::min<qsizetype>(size, 1 << 30));
        int length = 0;
        auto *bytes = reinterpret_cast<unsigned char *>(data);
        // A stream cipher must return as many bytes as it took; anything else marks the stream
        // broken.
        if (EVP_DecryptUpdate(s.ctx.get(), bytes, &length, bytes, piece) <= 0 || length != piece) s.broken = true;
        data += piece;
        size -= piece;
    }
}

void ChunkOpener::finish() {
    State &s = *state_;
    // A stream that ends before the full header, or one marked broken, fails with the same error
    // as a wrong tag.
    if (s.header.size() < EncryptionService::overhead || s.broken) throw authenticationError();
    int length = 0;
    // Receives any final output; this cipher produces none.
    unsigned char rest[16];
    if (EVP_CIPHER_CTX_ctrl(s.ctx.get(), EVP_CTRL_AEAD_SET_TAG, EncryptionService::tagLength,
                            s.header.data() + EncryptionService::nonceLength) <= 0 ||
        EVP_DecryptFinal_ex(s.ctx.get(), rest, &length) <= 0)
        throw authenticationError();
}

// Function-local static: constructed on the first call and shared by every caller after it.
EncryptionService &EncryptionService::instance() {
    static EncryptionService service;
    return service;
}

EncryptionService::EncryptionService() = default;

// A fixed key makes the public key reproducible; its bytes are checked only when initializeNow
// hands them to OpenSSL.
EncryptionService::EncryptionService(const QByteArray &fixedPrivateKey) : fixedPrivateKey_(fixedPrivateKey) {}

EncryptionService::~EncryptionService() = default;

void EncryptionService::setNonceSourceForTesting(std::function<QByteArray()> source) { nonceSource_ = std::move(source); }

// Idempotent: returns at once when a key pair exists. On failure it throws and leaves keyPair_
// empty, so the next call tries again.
void EncryptionService::initializeNow() {
    if (keyPair_) return;
    PkeyPtr key;
    if (fixedPrivateKey_) {
        key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                               reinterpret_cast<const unsigned char *>(fixedPrivateKey_->constData()),
                                               size_t(fixedPrivateKey_->size())));
    } else {
        std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
        EVP_PKEY *generated = nullptr;
        if (ctx && EVP_PKEY_keygen_init(ctx.get()) > 0 && EVP_PKEY_keygen(ctx.get(), &generated) > 0) key.reset(generated);
    }
    if (!key) throw cryptoError(QStringLiteral("X25519 key generation failed"));
    QByteArray publicRaw(32, Qt::Uninitialized);
    size_t publicLength = 32;
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char *>(publicRaw.data()), &publicLength) <= 0 ||
        publicLength != 32)
        throw cryptoError(QStringLiteral("X25519 public key is not available"));
    auto pair = std::make_shared<KeyPair>();
    pair->privateKey = std::move(key);
    // Base64 of the 32 raw bytes, the same form deriveChunkKey accepts from peers.
    pair->publicKeyBase64 = QString::fromLatin1(publicRaw.toBase64());
    keyPair_ = std::move(pair);
}

// Generation is synchronous on the event loop, so callers that ask at the same moment share one key pair.
QCoro::Task<void> EncryptionService::ensureInitialized() {
    initializeNow();
    co_return;
}

QCoro::Task<QString> EncryptionService::publicKeyBase64() {
    initializeNow();
    co_return keyPair_->publicKeyBase64;
}

// Example: offset 4096 and transfer "t1" give "vexlor-file-chunk-v1:t1:4096", used both as HKDF
// info and as associated data.
QByteArray EncryptionService::aad(qint64 offset, const QString &transferId) {
    return QByteArray(chunkLabelPrefix) + transferId.toUtf8() + ':' + QByteArray::number(offset);
}

// Returns the derived chunk key itself; the peer key is checked here, and failures throw.
QCoro::Task<QByteArray> EncryptionService::chunkKey(qint64 offset, QString peerKeyBase64, QString transferId) {
    initializeNow();
    const CryptoResult key = deriveChunkKey(keyPair_->privateKey.get(), peerKeyBase64, aad(offset, transferId));
    if (key.failure != CryptoResult::Failure::none) rethrow(key);
    co_return key.bytes;
}

QCoro::Task<QByteArray> EncryptionService::encryptChunk(qint64 offset, QByteArray plaintext, QString peerKeyBase64,
                                                        QString transferId) {
    initializeNow();
    // A test nonce source replaces the random one; its output must be at least nonceLength bytes.
    const QByteArray nonce = nonceSource_ ? nonceSource_() : randomNonce();
    const QByteArray label = aad(offset, transferId);
    // Captures copies and the key-pair pointer, so the work stays valid on a pool thread after
    // this coroutine suspends.
    auto work = [pair = keyPair_, peerKeyBase64, label, plaintext, nonce] {
        return seal(pair->privateKey.get(), peerKeyBase64, label, plaintext, nonce);
    };
    QFuture<CryptoResult> future = runCrypto(plaintext.size(), std::move(work));
    const CryptoResult result = co_await future;
    if (result.failure != CryptoResult::Failure::none) rethrow(result);
    co_return result.bytes;
}

QCoro::Task<QByteArray> EncryptionService::decryptChunk(QByteArray sealed, qint64 offset, QString peerKeyBase64,
                                                        QString transferId) {
    initializeNow();
    const QByteArray label = aad(offset, transferId);
    auto work = [pair = keyPair_, peerKeyBase64, label, sealed] {
        return open(pair->privateKey.get(), peerKeyBase64, label, sealed);
    };
    QFuture<CryptoResult> future = runCrypto(sealed.size(), std::move(work));
    const CryptoResult result = co_await future;
    if (result.failure != CryptoResult::Failure::none) rethrow(result);
    co_return result.bytes;
}

// Derives the key now, so a bad peer key throws before any data is fed; the opener then expects
// the sealed chunk's bytes in order, starting with nonce and tag.
std::unique_ptr<ChunkOpener> EncryptionService::beginOpening(qint64 offset, const QString &peerKeyBase64,
                                                             const QString &transferId) {
    initializeNow();
    auto state = std::make_unique<ChunkOpener::State>();
    state->label = aad(offset, transferId);
    const CryptoResult key = deriveChunkKey(keyPair_->privateKey.get(), peerKeyBase64, state->label);
    if (key.failure != CryptoResult::Failure::none) rethrow(key);
    state->key = key.bytes;
    return std::unique_ptr<ChunkOpener>(new ChunkOpener(std::move(state)));
}

} // namespace vexlor
