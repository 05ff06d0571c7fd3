/*
 * Turns secrets and metadata into one JSON plaintext, seals it with AES-256-GCM and wraps the
 * result as base64 in a small JSON envelope, and does the reverse on reading. When writing, the
 * encoder appends to a plaintext stream, which passes full chunks to the cipher, which sends
 * base64 text to the caller's output. When reading, the envelope is taken apart and the tag
 * verified before the plaintext is parsed. Metadata entries may be kept as ready JSON text and are
 * then copied into the frame unchanged, so the builder and the string escaper must produce exactly
 * the serializer's output.
 */
#include "app/data/vault_frame_codec.h"

#include "app/base/errors.h"
#include "app/base/ordered_json.h"
#include "app/base/utf8.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace pyxol::vault {

namespace {

// Associated data of every frame ever written. Changing it makes every existing vault
// unreadable, so it is fixed for good: the product word and the format version, 14 bytes.
constexpr std::string_view kAssociatedData = "pyxol-vault-v1";
// Catches an edit that changes the length; one that keeps 14 bytes compiles and still makes old
// frames fail their tag check.
static_assert(kAssociatedData.size() == 14);

// Owns one OpenSSL cipher context for the length of a scope, so the throws between the setup steps
// and the final tag check free it as well.
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    CipherContext() {
        if (!ctx)
            throw std::bad_alloc();
    }
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }  // also wipes the key schedule
    // A copy would free the same context twice.
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
};

// Callers rely on this not returning: after a failed null check they go straight on to use the
// pointer.
[[noreturn]] void invalidFrame() {
    throw StateError("Invalid vault frame");
}

// Padded length: each started group of three bytes becomes four characters. 12 bytes give 16, 13
// give 20, and 0 gives 0.
std::size_t base64Length(std::size_t n) {
    return 4 * ((n + 2) / 3);
}

// Writes base64 of [in, in+n) at out; out must have room for base64Length(n) + 1 bytes
// (EVP_EncodeBlock adds a terminating zero).
void writeBase64(char* out, const unsigned char* in, std::size_t n) {
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), in, static_cast<int>(n));
}

QByteArray decodeBase64(std::string_view text) {
    // fromRawData wraps the caller's characters without copying them. The abort option refuses the
    // whole text at a bad character, where Qt's default would skip it and decode the rest.
    auto decoded = QByteArray::fromBase64Encoding(
        QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size())),
        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        invalidFrame();
    return std::move(decoded.decoded);
}

template <typename Json>
const Json* member(const Json& object, const char* key) {
    // The returned pointer points into `object` and is good only while that object lives
    // unchanged. Null means the key is absent, not that its value is JSON null.
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A missing value, a string or a float such as 1.0 counts as unequal instead of raising an error.
template <typename Json>
bool integerEquals(const Json* value, std::int64_t expected) {
    if (!value || !value->is_number_integer())
        return false;
    // The JSON library's parser stores non-negative integers as unsigned. Without the range test
    // 2^63 would turn into the lowest negative number in the cast and could equal an expected
    // value it is not.
    if (value->is_number_unsigned()) {
        const auto u = value->template get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
               static_cast<std::int64_t>(u) == expected;
    }
    return value->template get<std::int64_t>() == expected;
}

// Lets '=' through at any position; whether the padding is right is left to decodeBase64.
bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// Consumes `literal` at the front of `text`.
bool take(std::string_view& text, std::string_view literal) {
    if (!text.starts_with(literal))
        return false;
    text.remove_prefix(literal.size());
    return true;
}

// Consumes a run of base64 characters up to the closing quote.
bool takeBase64(std::string_view& text, std::string_view& out) {
    std::size_t i = 0;
    while (i < text.size() && isBase64Char(text[i]))
        ++i;
    // A backslash also stops the run, so a string with JSON escapes fails here and goes to the
    // full reader. On failure neither `text` nor `out` has been touched.
    if (i == text.size() || text[i] != '"')
        return false;
    out = text.substr(0, i);
    text.remove_prefix(i + 1);
    return true;
}

// The envelope exactly as encryptFrame writes it. A frame of tens of megabytes is then read
// without running the general JSON reader over its ciphertext; the matched text is valid JSON
// with the same meaning, so nothing is accepted that the reader would refuse.
bool readCanonicalEnvelope(std::string_view text, std::int64_t expectedGeneration,
                           std::string_view& nonce, std::string_view& sealed) {
    // The expected generation is part of the literal to match, so a frame of another generation
    // also fails here and is refused later by the full reader's checks.
    const std::string head =
        "{\"schema\":1,\"generation\":" + std::to_string(expectedGeneration) + ",\"nonce\":\"";
    // The remainder must be exactly the closing brace, so trailing bytes, even a newline, fail the
    // match. `nonce` may already be set when this returns false; the caller must then overwrite
    // both views.
    return take(text, head) && takeBase64(text, nonce) && take(text, ",\"ciphertext\":\"") &&
           takeBase64(text, sealed) && text == "}";
}

}  // namespace

// The length is compared first because the copy reads kKeyBytes bytes regardless. A refused value
// leaves the key held before in place.
bool VaultKeyBytes::assign(const QByteArray& bytes) {
    if (bytes.size() != static_cast<qsizetype>(kKeyBytes))
        return false;
    std::memcpy(_bytes.data(), bytes.constData(), kKeyBytes);
    return true;
}

void VaultKeyBytes::wipe() {
    // Unlike a plain memset just before destruction, OPENSSL_cleanse is not dropped by the
    // optimizer.
    OPENSSL_cleanse(_bytes.data(), _bytes.size());
}

bool VaultKeyBytes::isZero() const {
    // Combines the bytes without an early exit, so the time taken does not depend on where the
    // first non-zero byte is. A default-constructed key counts as zero.
    unsigned char any = 0;
    for (unsigned char b : _bytes)
        any |= b;
    return any == 0;
}

void secureRandom(unsigned char* out, std::size_t length) {
    // Anything but 1 means the buffer must not be used, so this throws rather than let a
    // predictable nonce through. `length` has to fit an int.
    if (RAND_bytes(out, static_cast<int>(length)) != 1) {
        throw StateError("Secure random source unavailable");
    }
}

// Copies stretches that need no escape in one append and stops only at a quote, a backslash or a
// control byte. Bytes from 0x80 up pass unchanged, so UTF-8 stays as it is and its validity is not
// checked here.
void appendJsonString(std::string& out, std::string_view value) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        // Flushes what lies before the special byte and starts the next run behind it. For a,
        // newline, b this appends "a", then the escape, and the last append after the loop adds
        // "b".
        out.append(value.data() + runStart, i - runStart);
        runStart = i + 1;
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            default:
                out.append("\\u00");
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
        }
    }
    out.append(value.data() + runStart, value.size() - runStart);
    out.push_back('"');
}

namespace {

// Plaintext is encrypted and written in pieces of about this size.
constexpr std::size_t kChunkBytes = 256 * 1024;

[[noreturn]] void capacityExceeded() {
    throw StateError("Vault capacity exceeded");
}

// AES-256-GCM of a plaintext handed over in pieces, written as the frame file's text:
// {"schema":1,"generation":N,"nonce":"…","ciphertext":"…"} with the tag after the ciphertext.
// The base64 of the sealed bytes runs across pieces: up to two bytes wait for the next piece.
class FrameCipher {
public:
    // Sets up the cipher and emits the envelope up to the opening quote of the ciphertext, so
    // output starts before any plaintext arrives. One object makes one frame: GCM must not use a
    // nonce twice under the same key.
    FrameCipher(FrameOutput& out, const VaultKeyBytes& key, std::int64_t generation) : _out(out) {
        unsigned char nonce[kNonceBytes];
        secureRandom(nonce, sizeof nonce);
        int length = 0;
        // The order matters: the nonce length is set before the nonce is loaded, and the
        // associated data goes in, with a null output pointer, before the first plaintext byte.
        const bool ok =
            EVP_EncryptInit_ex(_c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(_c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_EncryptInit_ex(_c.ctx, nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_EncryptUpdate(_c.ctx, nullptr, &length,
                              reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                              static_cast<int>(kAssociatedData.size())) == 1;
        if (!ok)
            throw StateError("Vault encryption failed");
        std::string head =
            "{\"schema\":1,\"generation\":" + std::to_string(generation) + ",\"nonce\":\"";
        const std::size_t headSize = head.size();
        // The extra byte holds the terminating zero of the encoder and is popped again below. The
        // 12 nonce bytes become 16 characters without padding.
        head.resize(headSize + base64Length(kNonceBytes) + 1);
        writeBase64(head.data() + headSize, nonce, kNonceBytes);
        head.pop_back();  // EVP_EncodeBlock's terminating zero
        head.append("\",\"ciphertext\":\"");
        emit(head);
    }

    void update(std::string_view plaintext) {
        while (!plaintext.empty()) {
            // Splitting here keeps `_sealed` small and the length within the int OpenSSL takes,
            // however long the text is; encryptFrame hands over its whole plaintext in one call.
            const std::size_t n = std::min(plaintext.size(), kChunkBytes);
            // GCM output is as long as its input, so no spare block is needed.
            _sealed.resize(n);
            int length = 0;
            if (EVP_EncryptUpdate(_c.ctx, reinterpret_cast<unsigned char*>(_sealed.data()), &length,
                                  reinterpret_cast<const unsigned char*>(plaintext.data()),
                                  static_cast<int>(n)) != 1) {
                throw StateError("Vault encryption failed");
            }
            encode(reinterpret_cast<const unsigned char*>(_sealed.data()),
                   static_cast<std::size_t>(length));
            plaintext.remove_prefix(n);
        }
    }

    void finish() {
        unsigned char rest[16];
        unsigned char tag[kTagBytes];
        int length = 0;
        const bool ok = EVP_EncryptFinal_ex(_c.ctx, rest, &length) == 1 &&
                        EVP_CIPHER_CTX_ctrl(_c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
        if (!ok)
            throw StateError("Vault encryption failed");
        encode(rest, static_cast<std::size_t>(length));  // nothing for GCM, but never dropped
        encode(tag, kTagBytes);
        // Only this last group may be short, since padding in the middle would end the base64 text
        // early. One carried byte gives two characters and "==", two give three and "=", none
        // gives an empty tail.
        std::string tail(base64Length(_carried) + 1, '\0');
        writeBase64(tail.data(), _carry, _carried);
        tail.pop_back();
        tail.append("\"}");
        emit(tail);
    }

    std::size_t written() const { return _written; }

private:
    void emit(std::string_view bytes) {
        _out.write(bytes);
        _written += bytes.size();
    }

    // Base64 of the sealed bytes that complete whole groups of three; the rest is carried.
    void encode(const unsigned char* in, std::size_t n) {
        // Room for the carried and new bytes together, plus one terminating zero. Each later block
        // starts on the zero of the one before, and the last zero stays outside the emitted view.
        _text.resize(base64Length(n + _carried) + 1);
        char* out = _text.data();
        if (_carried > 0) {
            while (_carried < 3 && n > 0) {
                _carry[_carried++] = *in++;
                --n;
            }
            // The piece was too short to fill a group of three; its bytes wait in `_carry` and
            // nothing is emitted.
            if (_carried < 3)
                return;
            writeBase64(out, _carry, 3);
            out += 4;
            _carried = 0;
        }
        // A first piece of 262144 bytes encodes 262143 and carries 1. The next one of that size
        // gives 2 bytes to complete that group, encodes 262140 of the other 262142 and carries 2.
        const std::size_t whole = n / 3 * 3;
        if (whole > 0) {
            writeBase64(out, in, whole);
            out += base64Length(whole);
        }
        for (std::size_t i = whole; i < n; ++i)
            _carry[_carried++] = in[i];
        emit(std::string_view(_text.data(), static_cast<std::size_t>(out - _text.data())));
    }

    FrameOutput& _out;
    CipherContext _c;
    std::string _sealed;
    std::string _text;
    unsigned char _carry[3] = {};
    std::size_t _carried = 0;
    std::size_t _written = 0;
};

// The plaintext as it is encoded. Kept whole when there is no cipher; otherwise handed to the
// cipher a chunk at a time, each chunk wiped once it is sealed.
class PlaintextStream {
public:
    // The cipher is borrowed and must outlive the stream. A null cipher means the text stays in
    // the buffer for take().
    PlaintextStream(std::size_t limit, FrameCipher* cipher) : _limit(limit), _cipher(cipher) {}
    PlaintextStream(const PlaintextStream&) = delete;
    PlaintextStream& operator=(const PlaintextStream&) = delete;
    ~PlaintextStream() {
        // After an exception the buffer may still hold plaintext that was never drained. Without a
        // cipher the text belongs to whoever called take().
        if (_cipher)
            OPENSSL_cleanse(_buffer.data(), _buffer.size());
    }

    std::string& buffer() { return _buffer; }

    // After every append: the capacity check, and a chunk handed on when one is full.
    void check() {
        // Bytes already sealed count too, so the limit covers the whole plaintext, not just the
        // current buffer. Reaching exactly `limit` is allowed.
        if (_sealed + _buffer.size() > _limit)
            capacityExceeded();
        if (_cipher && _buffer.size() >= kChunkBytes)
            drain();
    }

    void finish() {
        check();
        if (_cipher) {
            // Sends the last partial chunk. If check() has just drained the buffer this passes an
            // empty text, which the cipher ignores.
            drain();
            _cipher->finish();
        }
    }

    std::string take() { return std::move(_buffer); }

private:
    void drain() {
        _cipher->update(_buffer);
        _sealed += _buffer.size();
        // Has to come before clear(), which sets the size to zero and would leave nothing to wipe.
        // The string object itself stays, so references from buffer() remain valid.
        OPENSSL_cleanse(_buffer.data(), _buffer.size());
        _buffer.clear();
    }

    std::size_t _limit;
    FrameCipher* _cipher;
    std::string _buffer;
    std::size_t _sealed = 0;  // bytes already handed to the cipher
};

// The metadata serializer's output: straight into the plaintext stream.
class StreamAdapter : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit StreamAdapter(PlaintextStream& stream) : _stream(stream) {}
    // Not checked here: single characters are counted by the next write_characters or by the check
    // that follows the dump.
    void write_character(char c) override { _stream.buffer().push_back(c); }
    void write_characters(const char* s, std::size_t length) override {
        _stream.buffer().append(s, length);
        _stream.check();
    }

private:
    PlaintextStream& _stream;
};

void encodeInto(PlaintextStream& stream, std::int64_t generation, std::int64_t erasureFloor,
                const SecretMap& secrets, const Metadata& metadata, std::size_t limit, bool whole) {
    // The secrets alone may already be past the limit: find out before allocating or writing
    // anything for them. The fixed text with one-digit numbers and "{}" metadata is 60 bytes;
    // each entry adds its key and value, four quotes, a colon and (after the first) a comma.
    std::size_t lowerBound = 59;
    for (auto it = secrets.cbegin(); it != secrets.cend(); ++it) {
        // A key's UTF-8 is at least as long as its UTF-16 code units.
        lowerBound += static_cast<std::size_t>(it.key().size() + it.value().size()) + 6;
        if (lowerBound > limit)
            capacityExceeded();
    }

    std::string& out = stream.buffer();
    // A whole text gets its lower bound plus a sixteenth for escapes and metadata. A streamed one
    // gets 320 KiB, as the buffer passes the 256 KiB mark before it is drained.
    out.reserve(whole ? lowerBound + lowerBound / 16 : kChunkBytes + kChunkBytes / 4);
    out.append("{\"generation\":").append(std::to_string(generation));
    out.append(",\"erasureFloor\":").append(std::to_string(erasureFloor));
    out.append(",\"secrets\":{");
    bool first = true;
    for (auto it = secrets.cbegin(); it != secrets.cend(); ++it) {
        if (!first)
            out.push_back(',');
        first = false;
        const QByteArray key = it.key().toUtf8();
        appendJsonString(out, std::string_view(key.constData(), static_cast<size_t>(key.size())));
        out.push_back(':');
        appendJsonString(
            out, std::string_view(it.value().constData(), static_cast<size_t>(it.value().size())));
        stream.check();
    }
    out.append("},\"metadata\":");
    stream.check();
    // An engaged but empty map is written as {}, while nullopt becomes null; decodeFrame keeps the
    // two apart.
    if (metadata) {
        nlohmann::detail::serializer<MetadataValue> serializer(
            std::make_shared<StreamAdapter>(stream), ' ');
        out.push_back('{');
        bool firstEntry = true;
        for (const auto& [key, value] : *metadata) {
            if (!firstEntry)
                out.push_back(',');
            firstEntry = false;
            appendJsonString(out, key);
            out.push_back(':');
            if (const MetadataValue* tree = value->tree()) {
                // Compact and with non-ASCII characters left as they are, the same settings
                // dumpInto uses, so a tree entry and a text entry of the same value give the same
                // bytes.
                serializer.dump(*tree, false, false, 0);
                stream.check();
            } else {
                // Copied a chunk at a time, so the plaintext buffer never holds the whole text.
                std::string_view text = value->text();
                while (!text.empty()) {
                    const std::size_t n = std::min(text.size(), kChunkBytes);
                    out.append(text.data(), n);
                    text.remove_prefix(n);
                    stream.check();
                }
            }
        }
        out.push_back('}');
    } else {
        out.append("null");
    }
    out.push_back('}');
    stream.finish();
}

}  // namespace

std::string encodePlaintext(std::int64_t generation, std::int64_t erasureFloor,
                            const SecretMap& secrets, const Metadata& metadata, std::size_t limit) {
    // With no cipher the stream only collects and checks the limit. The returned string holds the
    // secrets in clear, and wiping it falls to the caller.
    PlaintextStream stream(limit, nullptr);
    encodeInto(stream, generation, erasureFloor, secrets, metadata, limit, true);
    return stream.take();
}

std::size_t writeFrame(FrameOutput& out, const VaultKeyBytes& key, std::int64_t generation,
                       std::int64_t erasureFloor, const SecretMap& secrets,
                       const Metadata& metadata, std::size_t limit) {
    // The cipher is declared first so that it outlives the stream pointing to it. Its constructor
    // already writes the envelope's head, so even a refusal by the first capacity check leaves
    // bytes in `out`.
    FrameCipher cipher(out, key, generation);
    PlaintextStream stream(limit, &cipher);
    // Finishes the stream and through it the cipher, so the tag and closing brace are out before
    // written() is read.
    encodeInto(stream, generation, erasureFloor, secrets, metadata, limit, false);
    return cipher.written();
}

QByteArray encryptFrame(const VaultKeyBytes& key, std::int64_t generation,
                        std::string_view plaintext) {
    struct Collect : FrameOutput {
        QByteArray text;
        void write(std::string_view bytes) override {
            text.append(bytes.data(), static_cast<qsizetype>(bytes.size()));
        }
    } collect;
    // The envelope around the ciphertext takes 69 bytes plus at most 20 for the generation, 89 in
    // all, so 96 avoids a second allocation.
    collect.text.reserve(static_cast<qsizetype>(base64Length(plaintext.size() + kTagBytes) + 96));
    FrameCipher cipher(collect, key, generation);
    cipher.update(plaintext);
    cipher.finish();
    return std::move(collect.text);
}

std::string decryptFrame(const VaultKeyBytes& key, std::int64_t expectedGeneration,
                         const QByteArray& frameText) {
    std::string_view nonceText, sealedText;
    // Declared outside the branch because the two views may point into its strings and are used
    // after the branch ends.
    nlohmann::json outer;
    if (!readCanonicalEnvelope(
            std::string_view(frameText.constData(), static_cast<std::size_t>(frameText.size())),
            expectedGeneration, nonceText, sealedText)) {
        // Anything but the exact form this code writes goes through the full JSON reader.
        outer = nlohmann::json::parse(frameText.constBegin(), frameText.constEnd(), nullptr,
                                      /*allow_exceptions=*/false);
        if (!outer.is_object())
            invalidFrame();
        const auto* schema = member(outer, "schema");
        const auto* nonceValue = member(outer, "nonce");
        const auto* sealedValue = member(outer, "ciphertext");
        if (!integerEquals(schema, 1) ||
            !integerEquals(member(outer, "generation"), expectedGeneration))
            invalidFrame();
        if (!nonceValue || !nonceValue->is_string() || !sealedValue || !sealedValue->is_string())
            invalidFrame();
        nonceText = nonceValue->get_ref<const std::string&>();
        sealedText = sealedValue->get_ref<const std::string&>();
    }

    const QByteArray nonce = decodeBase64(nonceText);
    const QByteArray sealed = decodeBase64(sealedText);
    if (nonce.size() != static_cast<qsizetype>(kNonceBytes))
        invalidFrame();
    // The sealed bytes end with the tag. Exactly 16 bytes are an empty plaintext; fewer would make
    // the subtraction below wrap around.
    if (sealed.size() < static_cast<qsizetype>(kTagBytes)) {
        throw FormatError("Invalid vault ciphertext");
    }

    const std::size_t textLength = static_cast<std::size_t>(sealed.size()) - kTagBytes;
    std::string plaintext(textLength, '\0');
    {
        CipherContext c;
        auto* in = reinterpret_cast<const unsigned char*>(sealed.constData());
        auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
        int length = 0;
        unsigned char tag[kTagBytes];
        std::memcpy(tag, in + textLength, kTagBytes);
        // The plaintext is produced before it is verified: only the final call compares the tag,
        // which must be set before it. A wrong key, nonce or associated data, or a changed byte,
        // shows up there, and the text is then not returned.
        const bool ok =
            EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(),
                               reinterpret_cast<const unsigned char*>(nonce.constData())) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &length,
                              reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                              static_cast<int>(kAssociatedData.size())) == 1 &&
            EVP_DecryptUpdate(c.ctx, out, &length, in, static_cast<int>(textLength)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, out + length, &length) == 1;
        if (!ok)
            throw StateError("Vault decryption failed");
    }
    return plaintext;
}

DecodedFrame decodeFrame(const VaultKeyBytes& key, std::int64_t expectedGeneration,
                         const QByteArray& frameText) {
    std::string plaintext = decryptFrame(key, expectedGeneration, frameText);
    // Decoded in linear time with every object's keys in the order they were written, so the
    // owners' records keep their key order through a reopen.
    auto decoded = decodeOrderedJson(plaintext);
    // Wiped before the checks below, which can throw. The decoded tree has its own copies of the
    // strings.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    if (!decoded || !decoded->is_object())
        invalidFrame();
    MetadataValue& inner = *decoded;
    // The envelope's generation is outside the encryption, whereas this one is covered by the tag;
    // both have to match the expected number.
    if (!integerEquals(member(inner, "generation"), expectedGeneration)) {
        throw StateError("Vault generation mismatch");
    }

    DecodedFrame frame;
    frame.generation = expectedGeneration;
    // Optional: a frame without this key reads as floor 0, but a value that is not an integer is
    // refused.
    if (const auto* floor = member(inner, "erasureFloor")) {
        if (!floor->is_number_integer())
            invalidFrame();
        frame.erasureFloor = floor->get<std::int64_t>();
    }
    auto* secrets = member(inner, "secrets");
    if (!secrets || !secrets->is_object())
        invalidFrame();
    for (auto& [reference, text] : secrets->items()) {
        if (!text.is_string())
            invalidFrame();
        const auto& value = text.get_ref<const std::string&>();
        frame.secrets.insert(QString::fromStdString(reference),
                             QByteArray(value.data(), static_cast<qsizetype>(value.size())));
    }
    // Unlike the floor, this key must be present, if only as null. An iterator is used instead of
    // member() because the value is moved out, and member() gives const access.
    auto found = inner.find("metadata");
    if (found == inner.end() || !(found->is_object() || found->is_null()))
        invalidFrame();
    frame.metadata = splitMetadata(std::move(*found));
    return frame;
}

namespace {

// Appends to `out` and throws on a string that is not UTF-8, possibly after writing part of the
// value. The builder's failed state exists for that case.
void dumpInto(std::string& out, const MetadataValue& value) {
    nlohmann::detail::serializer<MetadataValue> serializer(
        std::make_shared<nlohmann::detail::output_string_adapter<char, std::string>>(out), ' ');
    serializer.dump(value, false, false, 0);
}

}  // namespace

std::shared_ptr<const MetadataEntry> MetadataEntry::asText(const MetadataValue& tree) {
    std::string text;
    dumpInto(text, tree);
    text.shrink_to_fit();
    // The constructor is private, so make_shared cannot reach it.
    return std::shared_ptr<const MetadataEntry>(new MetadataEntry(TextTag{}, std::move(text)));
}

MetadataValue MetadataEntry::value() const {
    if (!_isText)
        return _tree;
    auto decoded = decodeOrderedJson(_text);
    if (!decoded)
        throw StateError("Invalid vault frame");  // never: the codec wrote the text
    return std::move(*decoded);
}

void MetadataEntry::appendTo(std::string& out) const {
    if (_isText)
        out.append(_text);
    else
        dumpInto(out, _tree);
}

MetadataTextBuilder::MetadataTextBuilder(Kind kind, std::size_t reserveBytes) : _kind(kind) {
    // The two extra bytes are for the opening and closing bracket.
    _text.reserve(reserveBytes + 2);
    _text.push_back(kind == Kind::Array ? '[' : '{');
}

void MetadataTextBuilder::separate() {
    if (!_first)
        _text.push_back(',');
    _first = false;
}

// Runs one write with its separator. Any exception marks the builder as failed for good, because a
// comma or half an element may already be in the text; later writes and finish() then refuse.
template <typename Write>
void MetadataTextBuilder::guarded(Write write) {
    if (_failed)
        throw ArgumentError("Invalid metadata text");
    try {
        separate();
        write();
    } catch (...) {
        _failed = true;
        throw;
    }
}

void MetadataTextBuilder::element(const MetadataValue& value) {
    // Tested outside guarded(), so calling the wrong kind of method throws but leaves the builder
    // usable.
    if (_kind != Kind::Array)
        throw ArgumentError("Metadata text is not an array");
    guarded([&] { dumpInto(_text, value); });
}

void MetadataTextBuilder::objectElement(std::initializer_list<Field> fields) {
    if (_kind != Kind::Array)
        throw ArgumentError("Metadata text is not an array");
    guarded([&] {
        // The serializer's own rules: texts must be UTF-8 (checked first, so nothing of a
        // refused element is written), escapes as appendJsonString writes them, integers in
        // decimal.
        for (const Field& field : fields) {
            const auto* text = std::get_if<std::string_view>(&field.value);
            if (!isValidUtf8(field.key) || (text && !isValidUtf8(*text)))
                throw ArgumentError("Invalid metadata text");
        }
        _text.push_back('{');
        bool first = true;
        for (const Field& field : fields) {
            if (!first)
                _text.push_back(',');
            first = false;
            appendJsonString(_text, field.key);
            _text.push_back(':');
            if (const auto* text = std::get_if<std::string_view>(&field.value)) {
                appendJsonString(_text, *text);
            } else if (const auto* number = std::get_if<std::int64_t>(&field.value)) {
                // The longest value, -9223372036854775808, takes 20 characters. to_chars ignores
                // the locale and adds no terminating zero, hence the append up to `end`.
                char digits[24];
                const auto end = std::to_chars(digits, digits + sizeof digits, *number).ptr;
                _text.append(digits, end);
            } else if (const auto* flag = std::get_if<bool>(&field.value)) {
                _text.append(*flag ? "true" : "false");
            } else {
                _text.append("null");
            }
        }
        _text.push_back('}');
    });
}

void MetadataTextBuilder::member(std::string_view key, const MetadataValue& value) {
    if (_kind != Kind::Object)
        throw ArgumentError("Metadata text is not an object");
    guarded([&] {
        // Through the serializer, which refuses a key that is not UTF-8 as it refuses a value.
        dumpInto(_text, MetadataValue(std::string(key)));
        _text.push_back(':');
        dumpInto(_text, value);
    });
}

std::shared_ptr<const MetadataEntry> MetadataTextBuilder::finish() {
    if (_failed)
        throw ArgumentError("Invalid metadata text");
    // Call this once and last: the text moves into the entry, and only the constructor writes an
    // opening bracket. Without elements the result is [] or {}.
    _text.push_back(_kind == Kind::Array ? ']' : '}');
    _text.shrink_to_fit();
    return std::shared_ptr<const MetadataEntry>(
        new MetadataEntry(MetadataEntry::TextTag{}, std::exchange(_text, std::string())));
}

Metadata splitMetadata(MetadataValue value) {
    if (value.is_null())
        return std::nullopt;
    if (!value.is_object())
        throw ArgumentError("Vault metadata must be an object");
    MetadataEntries entries;
    for (auto it = value.begin(); it != value.end(); ++it) {
        // Moves each subtree into its entry instead of copying it. The map sorts the top-level
        // keys, while the order inside each value is kept.
        entries.emplace(it.key(), std::make_shared<const MetadataEntry>(std::move(it.value())));
    }
    return entries;
}

MetadataValue joinMetadata(const Metadata& metadata) {
    if (!metadata)
        return nullptr;
    // The entries are already unique and sorted: appended without a lookup per key.
    MetadataValue object = MetadataValue::object();
    auto& members = object.get_ref<MetadataValue::object_t&>();
    members.reserve(metadata->size());
    // The cast reaches the underlying vector. The ordered map's own insertion scans the keys
    // already present, which would make the work grow with the square of their number.
    for (const auto& [key, value] : *metadata)
        static_cast<MetadataValue::object_t::Container&>(members).emplace_back(key, value->value());
    return object;
}

QByteArray subscriptionsFingerprint(const Metadata& metadata) {
    // No metadata, no such key and a stored null all hash the same four characters, so they share
    // one fingerprint.
    std::string text = "null";
    if (metadata) {
        auto found = metadata->find("subscriptions");
        if (found != metadata->end()) {
            text.clear();
            // A text entry and a tree entry of the same value append the same bytes, so the form
            // an owner keeps does not change the fingerprint. A different key order inside the
            // value does.
            found->second->appendTo(text);
        }
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return QByteArray(reinterpret_cast<const char*>(digest), sizeof digest).toBase64();
}

}  // namespace pyxol::vault
