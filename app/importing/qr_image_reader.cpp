/*
 * Checks PNG and JPEG pictures and reads the text of a QR code in them. The size limit and the
 * dimensions written in the header are tested on raw bytes first, so that an oversized picture is
 * refused before a pixel is decoded. The picture is then decoded, turned into RGB and searched up
 * to twice, and the text is checked before it is returned. The two coroutines run this work on a
 * worker thread and wait for it up to a deadline; the functions share no state, and failures
 * travel as codes in the result.
 */
#include "app/importing/qr_image_reader.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QImage>
#include <QImageReader>
#include <QtConcurrent/QtConcurrentRun>

#include <cstring>

#include <ZXing/ReadBarcode.h>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

#include "app/base/subscription_metadata.h"

namespace pyxol {

namespace {

std::uint32_t bigEndian32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

std::uint32_t bigEndian16(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 8) | p[1];
}

// The first 24 bytes are enough: 8 of signature, 4 of chunk length, 4 of "IHDR", then width at
// offset 16 and height at offset 20, both big-endian.
std::optional<ImageHeader> pngHeader(const unsigned char* b, std::size_t n) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (n < 24 || std::memcmp(b, signature, 8) != 0 || std::memcmp(b + 12, "IHDR", 4) != 0)
        return std::nullopt;
    return ImageHeader{ImageKind::png, bigEndian32(b + 16), bigEndian32(b + 20)};
}

// Walks the marker segments from offset 2, just past the FF D8 that readImageHeader has checked,
// until a frame header gives the size. A segment that would run past the end gives none.
std::optional<ImageHeader> jpegHeader(const unsigned char* b, std::size_t n) {
    std::size_t i = 2;
    while (i < n) {
        if (b[i] != 0xFF)
            return std::nullopt;
        // A marker may be preceded by several FF fill bytes; after this loop `i` stands on the
        // marker code itself.
        while (i < n && b[i] == 0xFF)
            ++i;
        if (i >= n)
            return std::nullopt;
        const unsigned char marker = b[i];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            ++i;  // stand-alone markers carry no length
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA)
            return std::nullopt;  // end of image or scan data before any frame header
        if (i + 2 >= n)
            return std::nullopt;
        // The length counts its own two bytes but not the marker, so the segment ends at i + 1 +
        // length. With i = 3 and length 16 the next marker starts at 20.
        const std::size_t length = bigEndian16(b + i + 1);
        if (length < 2 || i + 1 + length > n)
            return std::nullopt;
        // Baseline, extended sequential and progressive frame headers hold the size.
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
            if (length <= 7)
                return std::nullopt;
            // After the marker come two length bytes and one precision byte, then height at i + 4
            // and width at i + 6: height is stored first, the reverse of PNG.
            return ImageHeader{ImageKind::jpeg, bigEndian16(b + i + 6), bigEndian16(b + i + 4)};
        }
        i += 1 + length;
    }
    return std::nullopt;
}

// The view borrows the pixels of `rgb`, which must outlive the call. The row stride is passed
// because QImage pads rows to four bytes: a row 5 pixels wide has 15 bytes of colour but takes 16.
std::optional<std::string> readQrCode(const QImage& rgb, ZXing::Binarizer binarizer) {
    const ZXing::ImageView view(rgb.constBits(), rgb.width(), rgb.height(), ZXing::ImageFormat::RGB,
                                static_cast<int>(rgb.bytesPerLine()));
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    hints.setTryRotate(true);
    hints.setBinarizer(binarizer);
    const ZXing::Result result = ZXing::ReadBarcode(view, hints);
    if (!result.isValid())
        return std::nullopt;
    return result.text();
}

QrReadResult decodeChecked(const QByteArray& bytes, const ImageHeader& header) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    // The format is the one the header proved; the reader must not guess another decoder.
    QImageReader reader(&buffer, header.kind == ImageKind::png ? "png" : "jpeg");
    // Applying a stored rotation could swap width and height, and the comparison with the header
    // below would then refuse a good picture.
    reader.setAutoTransform(false);
    reader.setDecideFormatFromContent(false);
    QImage image = reader.read();
    if (image.isNull())
        return QrReadResult::failed("invalid_image");
    // The decoded size must match the header, since the limits were checked against the header's
    // numbers before decoding.
    if (image.width() != header.width || image.height() != header.height ||
        std::int64_t(image.width()) * image.height() > qrLimits::maxPixels)
        return QrReadResult::failed("image_dimensions_unsupported");

    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    image = QImage();
    auto text = readQrCode(rgb, ZXing::Binarizer::LocalAverage);
    if (!text)
        text = readQrCode(rgb, ZXing::Binarizer::GlobalHistogram);
    if (!text)
        return QrReadResult::failed("qr_not_found");
    if (text->empty() || utf16Length(*text) > qrLimits::maxPayloadLength || !isValidUtf8(*text))
        return QrReadResult::failed("invalid_qr_payload");
    return QrReadResult::success(std::move(*text));
}

// Waits for the worker without blocking the event loop. A timeout ends the wait, not the worker,
// whose late result is dropped. If the worker finishes just as the time runs out, the second
// isFinished() check still lets its result through.
QCoro::Task<QrReadResult> awaitWorker(QFuture<QrReadResult> future,
                                      std::chrono::milliseconds timeout) {
    if (!future.isFinished()) {
        QFutureWatcher<QrReadResult> watcher;
        watcher.setFuture(future);
        // The watcher reports a future that finished before this point once the event loop
        // runs, so no completion is lost between the check above and the wait.
        const auto finished = co_await qCoro(&watcher, &QFutureWatcherBase::finished, timeout);
        if (!finished && !future.isFinished())
            co_return QrReadResult::failed("qr_timeout");
    }
    co_return future.result();
}

}  // namespace

std::optional<ImageHeader> readImageHeader(std::string_view bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    if (n >= 8 && b[0] == 0x89 && b[1] == 'P')
        return pngHeader(b, n);
    if (n >= 4 && b[0] == 0xFF && b[1] == 0xD8)
        return jpegHeader(b, n);
    return std::nullopt;
}

QrReadResult decodeQrImage(const QByteArray& bytes) {
    if (bytes.size() > qrLimits::maxImageBytes)
        return QrReadResult::failed("image_too_large");
    const auto header = readImageHeader(
        std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    // The sides are checked before the product, which keeps the multiplication small. The pixel
    // limit is a separate rule: 3000 x 2000 passes both side checks but has 6,000,000 pixels and
    // is refused.
    if (!header || header->width <= 0 || header->height <= 0 || header->width > qrLimits::maxSide ||
        header->height > qrLimits::maxSide || header->width * header->height > qrLimits::maxPixels)
        return QrReadResult::failed("image_dimensions_unsupported");
    try {
        return decodeChecked(bytes, *header);
    } catch (const std::exception&) {
        return QrReadResult::failed("qr_not_found");
    }
}

QCoro::Task<QrReadResult> readQrImage(QByteArray bytes, std::chrono::milliseconds timeout,
                                      QrDecoder decoder) {
    // Refused before a worker is even started: nothing of an oversized picture is touched.
    if (bytes.size() > qrLimits::maxImageBytes)
        co_return QrReadResult::failed("image_too_large");
    QFuture<QrReadResult> future =
        QtConcurrent::run([bytes = std::move(bytes), decoder = std::move(decoder)]() {
            try {
                // An exception must not stay in the future, because future.result() in awaitWorker
                // would throw it again into the waiting coroutine.
                return decoder(bytes);
            } catch (...) {
                return QrReadResult::failed("qr_not_found");
            }
        });
    co_return co_await awaitWorker(std::move(future), timeout);
}

QCoro::Task<QrReadResult> readQrImageFile(QString path, std::chrono::milliseconds timeout) {
    const QFileInfo info(path);
    // A missing file passes this check and is reported as "invalid_image" when the worker fails to
    // open it.
    if (info.exists() && info.size() > qrLimits::maxImageBytes)
        co_return QrReadResult::failed("image_too_large");
    QFuture<QrReadResult> future = QtConcurrent::run([path]() {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return QrReadResult::failed("invalid_image");
        // Read one byte past the limit so that a file that grew since the check is refused too.
        const QByteArray bytes = file.read(qrLimits::maxImageBytes + 1);
        try {
            return decodeQrImage(bytes);
        } catch (...) {
            return QrReadResult::failed("qr_not_found");
        }
    });
    co_return co_await awaitWorker(std::move(future), timeout);
}

}  // namespace pyxol
