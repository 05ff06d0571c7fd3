/*
 * Builds the exact bytes a release signature covers, signs and verifies them with Ed25519 through
 * OpenSSL, creates keys, and hashes an open file with SHA-256. Signer and verifier have to pass
 * the same message bytes, which is why one function assembles them from the package's fields.
 * Private keys travel as PEM, while public keys and signatures travel as base64 of their raw
 * bytes. OpenSSL objects are held in owning pointers, so an early return frees them, and failures
 * come back as false or an empty optional.
 */
#include "app/services/release_signature.h"

#include <QFileDevice>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace pyxol {

namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// Without the abort flag Qt would skip invalid characters, so many different texts could decode to
// the same bytes. Surrounding whitespace is still tolerated. The size is checked after decoding: a
// 32-byte key is 44 characters with padding, a 64-byte signature 88.
std::optional<QByteArray> strictBase64(const QString& text, qsizetype expectedSize) {
    auto decoded = QByteArray::fromBase64Encoding(text.trimmed().toLatin1(),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != expectedSize)
        return std::nullopt;
    return decoded.decoded;
}

Pkey readPrivateKey(const QByteArray& pem) {
    // The BIO reads straight from the caller's buffer without copying it, so pem has to outlive
    // it.
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    if (!bio)
        return nullptr;
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // PEM can hold other key types, such as RSA; they are refused here because the callers rely on
    // Ed25519's fixed sizes of 32 and 64 bytes.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return nullptr;
    return key;
}

}  // namespace

QByteArray releaseSigningMessage(const QString& platform, const QString& version,
                                 const QString& url, std::int64_t size, const QString& sha256) {
    QByteArray message("pyxol-release-v1\n");
    // Order, UTF-8 encoding and the newline after the last field are all part of the signed bytes:
    // changing any of them invalidates existing signatures. The size is plain decimal, so 1048576
    // becomes the line "1048576".
    for (const QString& line : {platform, version, url, QString::number(size), sha256}) {
        message += line.toUtf8();
        message += '\n';
    }
    return message;
}

bool verifyReleaseSignature(const QString& publicKey, const QByteArray& message,
                            const QString& signature) {
    const auto rawKey = strictBase64(publicKey, 32);
    const auto rawSignature = strictBase64(signature, 64);
    if (!rawKey || !rawSignature)
        return false;
    Pkey key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(rawKey->constData()),
        std::size_t(rawKey->size())));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx)
        return false;
    // The digest argument stays null because Ed25519 does its own hashing; naming one makes the
    // call fail. It also needs the whole message in one call, not in updates.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only
    // an exact 1 counts as valid.
    return EVP_DigestVerify(ctx.get(),
                            reinterpret_cast<const unsigned char*>(rawSignature->constData()),
                            std::size_t(rawSignature->size()),
                            reinterpret_cast<const unsigned char*>(message.constData()),
                            std::size_t(message.size())) == 1;
}

std::optional<QString> signRelease(const QByteArray& privateKeyPem, const QByteArray& message) {
    Pkey key = readPrivateKey(privateKeyPem);
    MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx)
        return std::nullopt;
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return std::nullopt;
    unsigned char signature[64];
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    std::size_t length = sizeof signature;
    if (EVP_DigestSign(ctx.get(), signature, &length,
                       reinterpret_cast<const unsigned char*>(message.constData()),
                       std::size_t(message.size())) != 1 ||
        length != sizeof signature) {
        return std::nullopt;
    }
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(signature), qsizetype(length)).toBase64());
}

std::optional<QString> releasePublicKey(const QByteArray& privateKeyPem) {
    Pkey key = readPrivateKey(privateKeyPem);
    if (!key)
        return std::nullopt;
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key.get(), raw, &length) != 1 || length != sizeof raw)
        return std::nullopt;
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(raw), qsizetype(length)).toBase64());
}

std::optional<QByteArray> newReleasePrivateKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    // Has to start as null so that key generation allocates a new key; ownership then passes to
    // the smart pointer.
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return std::nullopt;
    Pkey key(raw);
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    // The null cipher and passphrase arguments mean the PEM is written unencrypted.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1) {
        return std::nullopt;
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    if (size <= 0)
        return std::nullopt;
    // The data belongs to the BIO, so it is copied before the BIO is freed on return.
    return QByteArray(data, qsizetype(size));
}

std::optional<QString> sha256OfOpenFile(QFileDevice& file) {
    if (!file.isOpen() || !file.seek(0))
        return std::nullopt;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    while (true) {
        // Reads up to 65,536 bytes at a time: a 150,000-byte file typically gives 65,536, 65,536
        // and 18,928, then 0 to end the loop. A negative count is a read error and yields no
        // digest, rather than one of a partial file.
        const qint64 n = file.read(buffer.data(), buffer.size());
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), buffer.constData(), std::size_t(n)) != 1)
            return std::nullopt;
    }
    unsigned char digest[32];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != sizeof digest)
        return std::nullopt;
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

QString builtInUpdatePublicKey() {
    // The macro has to expand to a string literal at compile time.
    return QStringLiteral(PYXOL_UPDATE_PUBLIC_KEY);
}

// Upper case is refused, so accepted text has the same form as the output of sha256OfOpenFile and
// the two can be compared as plain strings.
bool isSha256Hex(const QString& text) {
    if (text.size() != 64)
        return false;
    for (QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

}  // namespace pyxol
