#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

class QFileDevice;

namespace pyxol {

// What a release signature covers: the platform, version, package URL, size and SHA-256 of one
// package, one per line after a fixed first line, each line ended by "\n".
QByteArray releaseSigningMessage(const QString& platform, const QString& version,
                                 const QString& url, std::int64_t size, const QString& sha256);

// Whether `signature` (base64 of 64 bytes) is a valid Ed25519 signature of `message` under
// `publicKey` (base64 of the 32 raw key bytes). Any malformed input is simply false.
bool verifyReleaseSignature(const QString& publicKey, const QByteArray& message,
                            const QString& signature);

// Signs with the Ed25519 private key in `privateKeyPem` (PKCS #8 PEM, as `openssl genpkey
// -algorithm ed25519` writes it); base64 of the signature, none when the key is unusable.
std::optional<QString> signRelease(const QByteArray& privateKeyPem, const QByteArray& message);
// The base64 public key of such a private key, none when the key is unusable.
std::optional<QString> releasePublicKey(const QByteArray& privateKeyPem);
// A new Ed25519 private key in PKCS #8 PEM; none when the system cannot make one.
std::optional<QByteArray> newReleasePrivateKey();

// Lower-case hexadecimal SHA-256 of everything readable from the open file, from its start;
// none when reading fails.
std::optional<QString> sha256OfOpenFile(QFileDevice& file);

// The key built into this program.
QString builtInUpdatePublicKey();

// True for 64 lower-case hexadecimal digits.
bool isSha256Hex(const QString& text);

}  // namespace pyxol
