#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

namespace pyxol {

// Why a picture gave no import text. Codes: "image_too_large", "image_dimensions_unsupported",
// "invalid_image", "qr_not_found", "invalid_qr_payload", "qr_timeout".
struct QrFailure {
    std::string code;
    bool operator==(const QrFailure&) const = default;
};

// Either the text in the picture's QR code or the failure.
struct QrReadResult {
    std::optional<std::string> text;
    std::optional<QrFailure> failure;

    static QrReadResult success(std::string text) { return {std::move(text), std::nullopt}; }
    static QrReadResult failed(std::string code) { return {std::nullopt, QrFailure{code}}; }
};

namespace qrLimits {
inline constexpr std::int64_t maxImageBytes = 10'000'000;
inline constexpr std::int64_t maxSide = 4096;
inline constexpr std::int64_t maxPixels = 4'000'000;
inline constexpr std::size_t maxPayloadLength = 65536;  // UTF-16 code units
inline constexpr std::chrono::milliseconds deadline{15000};
}  // namespace qrLimits

enum class ImageKind { png, jpeg };

struct ImageHeader {
    ImageKind kind;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// The dimensions written in a PNG or JPEG file's header, read without decoding any pixels.
// None for other formats and for headers that give no dimensions.
std::optional<ImageHeader> readImageHeader(std::string_view bytes);

// The whole check-and-decode on the calling thread: size limit, header dimensions, picture
// decoding, QR decoding (a hybrid binarizer, then a global-histogram one). Never throws.
QrReadResult decodeQrImage(const QByteArray& bytes);

using QrDecoder = std::function<QrReadResult(const QByteArray&)>;

// Decodes on a background worker and gives up with "qr_timeout" after `timeout`; the worker
// gets its own copy of the bytes. `decoder` exists for tests.
QCoro::Task<QrReadResult> readQrImage(QByteArray bytes,
                                      std::chrono::milliseconds timeout = qrLimits::deadline,
                                      QrDecoder decoder = decodeQrImage);

// The same for a picture file, refusing an oversized file before reading it. A file that cannot
// be read is an "invalid_image".
QCoro::Task<QrReadResult> readQrImageFile(QString path,
                                          std::chrono::milliseconds timeout = qrLimits::deadline);

}  // namespace pyxol
