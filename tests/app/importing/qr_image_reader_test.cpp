/*
 * Checks reading a QR code from picture bytes or from a file, and the header check that runs ahead
 * of the decoder. Pictures are made by the qrencode tool, drawn with Qt or built byte by byte;
 * readQrImage reads them under a time limit, and the result is folded into one string for
 * comparison. Many cases pin down the order of the checks: byte count, then format and dimensions
 * from the header, then the pixels, then the search for a code. The decoder is a parameter, so a
 * test can make it slow or make it throw.
 */
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QProcess>
#include <QSemaphore>
#include <QTemporaryDir>

#include <string>
#include <vector>

#include "app/importing/qr_image_reader.h"
#include "tests/support/test_support.h"

using namespace pyxol;
using namespace std::chrono_literals;

namespace {

// A PNG made by the qrencode tool, as a user's screenshot of a provider page would be.
QByteArray qrencodePng(const std::string& text, int moduleSize = 4) {
    QProcess process;
    // The picture goes to standard output with a margin of 4 modules. Option -8 encodes the text
    // as plain bytes, which also suits UTF-8.
    const QStringList arguments = {"-t", "PNG", "-s", QString::number(moduleSize), "-m", "4",
                                   "-o", "-",   "-8"};
    process.start("qrencode", arguments);
    process.write(QByteArray::fromStdString(text));
    // The encoder reads its text up to the end of the input, so the channel has to be closed
    // before the wait.
    process.closeWriteChannel();
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return process.readAllStandardOutput();
}

QByteArray encodeImage(const QImage& image, const char* format, bool progressive = false) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (QByteArray(format) == "jpeg")
        writer.setQuality(90);
    writer.setProgressiveScanWrite(progressive);
    EXPECT_TRUE(writer.write(image)) << writer.errorString().toStdString();
    return bytes;
}

// The QR picture centred on a white canvas of the given size.
QImage onCanvas(const QByteArray& png, int width, int height) {
    QImage canvas(width, height, QImage::Format_RGB32);
    canvas.fill(Qt::white);
    const QImage code = QImage::fromData(png);
    QPainter painter(&canvas);
    // On a canvas smaller than the code the offsets are negative and the code is clipped.
    painter.drawImage((width - code.width()) / 2, (height - code.height()) / 2, code);
    return canvas;
}

// Runs the reader to its end and returns the result. The outer 30 s just guards against a hang; a
// longer timeout passed in here could not show its own qr_timeout.
QrReadResult read(QByteArray bytes, std::chrono::milliseconds timeout = qrLimits::deadline,
                  QrDecoder decoder = decodeQrImage) {
    QrReadResult result;
    EXPECT_TRUE(
        test::runWithin(readQrImage(std::move(bytes), timeout, std::move(decoder)), 30s, &result));
    return result;
}

// The "text:" prefix keeps a decoded text from passing for a failure code.
std::string codeOf(const QrReadResult& result) {
    return result.failure ? result.failure->code : "text:" + result.text.value_or("");
}

// Only the first bytes of a PNG: the signature and an IHDR chunk with the given size.
QByteArray pngHeaderOnly(quint32 width, quint32 height) {
    // The length 16 is needed because the literal contains zero bytes: 8 bytes of signature, 4 of
    // chunk length (13) and 4 of chunk name.
    QByteArray bytes("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16);
    for (quint32 v : {width, height}) {
        // PNG stores numbers with the high byte first, so 5000, which is 0x1388, becomes 00 00 13
        // 88.
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.append(char((v >> shift) & 0xff));
    }
    bytes.append(QByteArray(40, '\0'));
    return bytes;
}

TEST(QrImageReader, RoundTripThroughPngAndJpeg) {
    const std::vector<std::string> texts = {
        "https://sub.example.com/s/4f9c2a?token=abc",
        "vless://0b5a3c8e-1d2f-4a6b-9c7d-8e9f0a1b2c3d@h.example.com:443?security=tls&type=ws"
        "&path=%2Fws#Сервер",
    };
    for (const auto& text : texts) {
        const QByteArray png = qrencodePng(text);
        ASSERT_FALSE(png.isEmpty());
        const QImage image = QImage::fromData(png);
        EXPECT_EQ(codeOf(read(png)), "text:" + text);
        EXPECT_EQ(codeOf(read(encodeImage(image, "jpeg"))), "text:" + text);
        const QByteArray progressive = encodeImage(image, "jpeg", /*progressive=*/true);
        // Start-of-frame marker C2 proves that the writer really made a progressive file;
        // otherwise the case would repeat the baseline one.
        ASSERT_TRUE(progressive.contains(QByteArray("\xFF\xC2", 2)));
        EXPECT_EQ(codeOf(read(progressive)), "text:" + text);
    }
}

TEST(QrImageReader, DimensionLimitsBeforeDecoding) {
    const std::string text = "https://sub.example.com/limits";
    const QByteArray png = qrencodePng(text, 8);
    // The largest accepted picture is decoded; one column more is refused.
    EXPECT_EQ(codeOf(read(encodeImage(onCanvas(png, 2000, 2000), "png"))), "text:" + text);
    // 2000 x 2000 is 4,000,000 pixels and passes; this one has 4,002,000.
    EXPECT_EQ(codeOf(read(encodeImage(onCanvas(png, 2001, 2000), "png"))),
              "image_dimensions_unsupported");
    // Just 245,820 pixels, so it is the width that is refused. The code is taller than 60 pixels
    // and gets clipped, which does not matter, as the picture is not decoded.
    EXPECT_EQ(codeOf(read(encodeImage(onCanvas(png, 4097, 60), "jpeg"))),
              "image_dimensions_unsupported");

    // Headers alone decide: these files hold no pixels at all, and a decoder that ran would
    // report an invalid image instead.
    EXPECT_EQ(codeOf(read(pngHeaderOnly(5000, 100))), "image_dimensions_unsupported");
    EXPECT_EQ(codeOf(read(pngHeaderOnly(0, 100))), "image_dimensions_unsupported");
    // The area has to be worked out without wrapping: in 32 bits this product would come out as 1
    // and look small.
    EXPECT_EQ(codeOf(read(pngHeaderOnly(0xFFFFFFFF, 0xFFFFFFFF))), "image_dimensions_unsupported");
    // Acceptable dimensions let the decoder run, and it finds no pixels. This is the contrast to
    // the headers above.
    EXPECT_EQ(codeOf(read(pngHeaderOnly(100, 100))), "invalid_image");
    // An unsupported format gets the same code as unsupported dimensions.
    EXPECT_EQ(codeOf(read(QByteArray("GIF89a\x10\x00\x10\x00\x00\x00\x00;", 13))),
              "image_dimensions_unsupported");
    // The bytes are no picture at all, so image_too_large shows that the byte count is checked
    // before the header.
    EXPECT_EQ(codeOf(read(QByteArray(10'000'001, '\x89'))), "image_too_large");
}

TEST(QrImageReader, PicturesWithoutUsableCode) {
    QImage blank(300, 200, QImage::Format_RGB32);
    blank.fill(Qt::white);
    EXPECT_EQ(codeOf(read(encodeImage(blank, "png"))), "qr_not_found");
    EXPECT_EQ(codeOf(read(encodeImage(blank, "jpeg"))), "qr_not_found");
    // A real PNG cut short: the header is fine, the pixels are missing.
    QByteArray truncated = qrencodePng("https://sub.example.com/cut");
    // 60 bytes keep the signature (8) and the whole IHDR chunk (25), so the header check passes
    // and the decoder fails.
    truncated.truncate(60);
    EXPECT_EQ(codeOf(read(truncated)), "invalid_image");
}

TEST(QrImageReader, WorkerDeadline) {
    // Shared with the worker by value, because the worker is still blocked on it when the read has
    // already timed out.
    auto gate = std::make_shared<QSemaphore>(0);
    const auto slow = [gate](const QByteArray&) {
        gate->acquire();
        return QrReadResult::success("late");
    };
    EXPECT_EQ(codeOf(read(qrencodePng("x"), 50ms, slow)), "qr_timeout");
    // Lets the blocked worker finish; without it that thread would wait for good.
    gate->release();
    // An exception from the decoder is turned into a result and does not reach the caller.
    EXPECT_EQ(codeOf(read(qrencodePng("x"), 10s,
                          [](const QByteArray&) -> QrReadResult {
                              throw std::runtime_error("decoder bug");
                          })),
              "qr_not_found");
}

TEST(QrImageReader, FromFile) {
    QTemporaryDir dir;
    const QString good = dir.filePath("code.png");
    QFile file(good);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(qrencodePng("ss://YWVzLTI1Ni1nY206cHc@h.example.com:8388#x"));
    // Closed so that the bytes are on disk before the reader opens the file.
    file.close();
    const QString huge = dir.filePath("huge.png");
    QFile big(huge);
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    ASSERT_TRUE(big.resize(10'000'001));  // sparse: refused by its size, never read
    big.close();

    QrReadResult result;
    ASSERT_TRUE(test::runWithin(readQrImageFile(good), 30s, &result));
    EXPECT_EQ(codeOf(result), "text:ss://YWVzLTI1Ni1nY206cHc@h.example.com:8388#x");
    ASSERT_TRUE(test::runWithin(readQrImageFile(huge), 30s, &result));
    EXPECT_EQ(codeOf(result), "image_too_large");
    // A path without a file gives the same code as a damaged picture.
    ASSERT_TRUE(test::runWithin(readQrImageFile(dir.filePath("missing.png")), 30s, &result));
    EXPECT_EQ(codeOf(result), "invalid_image");
}

// Takes ints because values such as 0xFF in a brace list would be a narrowing error where char is
// signed.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

TEST(ImageHeader, JpegMarkerWalk) {
    struct Case {
        const char* name;
        QByteArray data;
        std::optional<std::pair<int, int>> size;  // width, height
    };
    // SOI, an APP0 segment, fill bytes, a restart marker, then a frame header of 300 x 200.
    const QByteArray app0 = bytes({0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00});
    // The length 0x000B covers itself and the nine bytes after it. After the precision byte 08
    // comes the height, 0x00C8 = 200, and then the width, 0x012C = 300, so a reader that swapped
    // them would fail.
    const auto frame = [](int marker) {
        return bytes(
            {0xFF, marker, 0x00, 0x0B, 0x08, 0x00, 0xC8, 0x01, 0x2C, 0x01, 0x01, 0x11, 0x00});
    };
    const QByteArray soi = bytes({0xFF, 0xD8});
    // The walk skips segments by their length, steps over repeated FF bytes and takes the restart
    // marker D3 as having no length. It gives up at a scan or end marker, at a length of 1, which
    // cannot cover its own two bytes, and at 0x4000, which runs past the data.
    const std::vector<Case> cases = {
        {"baseline", soi + app0 + frame(0xC0), std::pair{300, 200}},
        {"extended", soi + frame(0xC1), std::pair{300, 200}},
        {"progressive", soi + app0 + bytes({0xFF, 0xFF, 0xFF, 0xD3}) + frame(0xC2),
         std::pair{300, 200}},
        {"lossless frame is not read", soi + frame(0xC3), std::nullopt},
        {"scan before frame", soi + bytes({0xFF, 0xDA, 0x00, 0x02}) + frame(0xC0), std::nullopt},
        {"end before frame", soi + bytes({0xFF, 0xD9}) + frame(0xC0), std::nullopt},
        {"segment runs past the end", soi + bytes({0xFF, 0xE0, 0x40, 0x00, 0x00}), std::nullopt},
        {"segment length below 2", soi + bytes({0xFF, 0xE0, 0x00, 0x01}) + frame(0xC0),
         std::nullopt},
        {"short frame header", soi + bytes({0xFF, 0xC0, 0x00, 0x07, 0, 0, 1, 0, 1}), std::nullopt},
        {"garbage between segments", soi + bytes({0x00}) + frame(0xC0), std::nullopt},
        {"only the start marker", soi + bytes({0xFF, 0xFF}), std::nullopt},
    };
    for (const auto& c : cases) {
        // The size is passed along because the data contains zero bytes.
        const auto header = readImageHeader(std::string_view(c.data.constData(), c.data.size()));
        if (c.size) {
            ASSERT_TRUE(header) << c.name;
            EXPECT_EQ(header->kind, ImageKind::jpeg) << c.name;
            EXPECT_EQ(header->width, c.size->first) << c.name;
            EXPECT_EQ(header->height, c.size->second) << c.name;
        } else {
            EXPECT_FALSE(header) << c.name;
        }
    }
    // The PNG signature without an IHDR chunk gives no dimensions, so no header is returned.
    EXPECT_FALSE(readImageHeader(std::string_view("\x89PNG\r\n\x1a\n", 8)));
}

}  // namespace
