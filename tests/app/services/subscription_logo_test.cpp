// Logos from providers: the PNG and SVG checks, the inline forms, and downloads through the
// logo fetcher from the loopback HTTPS fixture.

#include "app/services/subscription_logo_service.h"

#include <QFile>
#include <QtEndian>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/subscription_metadata.h"
#include "tests/support/test_support.h"
#include "tools/https_fixture/https_fixture_process.h"

namespace pyxol {
namespace {

using namespace std::chrono_literals;

// Builds small PNG and SVG files byte by byte and feeds them to the logo checks, first directly
// and then through the logo service. The direct tests probe each limit from both sides and pass or
// fail on whether a value comes back. The service tests wrap the same kind of bytes in data and
// base64 forms, or serve them from the fixture, and also check the type that was settled on. A
// refused logo is an empty optional throughout, not an exception, so the helpers treat a task that
// never finishes as a separate failure.
QByteArray be32(quint32 value) {
    QByteArray out(4, '\0');
    qToBigEndian(value, out.data());
    return out;
}

// The layout is length, type, data, checksum, which adds 12 bytes to the data. The checksum is
// left at zero and the images still count as valid, so these tests rely on the checks not
// comparing it.
QByteArray chunk(const QByteArray& type, const QByteArray& data) {
    return be32(data.size()) + type + data + be32(0);
}

// A PNG as far as the checks read it: signature, IHDR with the size, optional extra chunks.
QByteArray png(quint32 width, quint32 height, const QByteArray& extra = {}, bool end = true) {
    // The explicit length of 5 is needed because the literal holds zero bytes, at which a plain C
    // string would end.
    QByteArray ihdr = be32(width) + be32(height) + QByteArray("\x08\x06\x00\x00\x00", 5);
    QByteArray bytes = QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + extra +
                       chunk("IDAT", QByteArray(16, 'x'));
    if (end)
        bytes += chunk("IEND", {});
    return bytes;
}

// The size must be at least 61, the 47 bytes of head plus the 14 of tail. For 24,576 the title is
// filled with 24,515 letters, so the document stays well formed and its length is the sole thing
// under test.
QByteArray svgOfSize(int size) {
    QByteArray head = "<svg xmlns=\"http://www.w3.org/2000/svg\"><title>";
    QByteArray tail = "</title></svg>";
    return head + QByteArray(size - head.size() - tail.size(), 'a') + tail;
}

// The root counts as an element, so the loop starts at 1: a count of 1000 gives 999 children
// inside the svg element.
QByteArray svgWithElements(int count) {
    QByteArray body = "<svg xmlns=\"http://www.w3.org/2000/svg\">";
    for (int i = 1; i < count; ++i)
        body += "<g/>";
    return body + "</svg>";
}

bool accepted(const QByteArray& bytes, const char* type) {
    return decodeSubscriptionLogo(bytes, QString::fromLatin1(type)).has_value();
}

TEST(SubscriptionLogos, PngChecks) {
    const QByteArray image = png(2000, 2000);
    const auto valid = validateProviderImage(QString::fromLatin1(image.toBase64()));
    ASSERT_TRUE(valid);
    // The validator takes base64 text and hands back the decoded bytes unchanged.
    EXPECT_EQ(*valid, image);
    struct Case {
        const char* name;
        QByteArray bytes;
        bool ok;
    };
    QByteArray badSignature = image;
    badSignature[1] = 'Q';
    QByteArray longChunk = png(10, 10);
    // The signature takes 8 bytes and the IHDR chunk 12 + 13 = 25, so the IDAT length field starts
    // at offset 33.
    longChunk.replace(33, 4, be32(100000));  // the IDAT length runs past the end
    // The pixel limit and the side limit are tested apart. 2000 x 2000 is 4,000,000 pixels and
    // passes, 4096 x 977 is 4,001,792 and fails, while 4097 x 1 has few pixels and fails on its
    // width. The cut to 32 bytes ends one byte before the IHDR chunk does.
    const std::vector<Case> cases = {
        {"2000 x 2000", image, true},
        {"4096 x 977 is too many pixels", png(4096, 977), false},
        {"4097 wide", png(4097, 1), false},
        {"zero high", png(1, 0), false},
        {"animated", png(10, 10, chunk("acTL", QByteArray(8, '\0'))), false},
        {"no IEND is fine", png(10, 10, {}, false), true},
        {"bad signature", badSignature, false},
        {"chunk longer than the file", longChunk, false},
        {"too short", image.left(32), false},
        {"too long", png(10, 10, chunk("tEXt", QByteArray(24576, 'a'))), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(accepted(c.bytes, "image/png"), c.ok);
    }
    EXPECT_FALSE(validateProviderImage(QStringLiteral("not base64!")));
    // 24,576 bytes encode to 32,768 base64 characters, so this text is one character longer than
    // the largest allowed image needs.
    EXPECT_FALSE(validateProviderImage(QString(32769, 'A')));
}

TEST(SubscriptionLogos, SvgMayOnlyDraw) {
    struct Case {
        const char* name;
        QByteArray svg;
        bool ok;
    };
    // The pairs at the size and element limits differ by one. The url() cases vary quotes, spaces
    // and letter case, so a check that looks for the exact text "url(#" or "url(http" would get
    // them wrong.
    const std::vector<Case> cases = {
        {"24,576 bytes", svgOfSize(24576), true},
        {"24,577 bytes", svgOfSize(24577), false},
        {"1000 elements", svgWithElements(1000), true},
        {"1001 elements", svgWithElements(1001), false},
        {"local gradient fill",
         "<svg xmlns='http://www.w3.org/2000/svg'><defs><linearGradient id='g'/></defs>"
         "<rect fill=\"url( '#g' )\" width='4' height='4'/></svg>",
         true},
        {"script", "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>",
         false},
        {"event handler", "<svg xmlns='http://www.w3.org/2000/svg' onload='x()'></svg>", false},
        {"outside href",
         "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink'>"
         "<use xlink:href='https://evil.example/a.svg#x'/></svg>",
         false},
        {"local href",
         "<svg xmlns='http://www.w3.org/2000/svg'><path id='p' d='M0 0'/><use href='#p'/></svg>",
         true},
        {"outside url in a style",
         "<svg xmlns='http://www.w3.org/2000/svg'><rect style='fill: URL (https://x.example/a)'/>"
         "</svg>",
         false},
        {"foreign object", "<svg xmlns='http://www.w3.org/2000/svg'><foreignObject/></svg>", false},
        {"image element", "<svg xmlns='http://www.w3.org/2000/svg'><image href='#a'/></svg>",
         false},
        {"doctype",
         "<!DOCTYPE svg [<!ENTITY x 'y'>]><svg xmlns='http://www.w3.org/2000/svg'>&x;</svg>",
         false},
        {"root is not svg", "<g xmlns='http://www.w3.org/2000/svg'/>", false},
        {"not xml", "<svg><g></svg>", false},
        {"malformed utf-8", QByteArray("<svg><title>\xff</title></svg>"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(accepted(c.svg, "image/svg+xml"), c.ok);
    }
    // The declared type decides first: a PNG under a JPEG type is refused although its bytes would
    // pass as PNG.
    EXPECT_FALSE(accepted(png(4, 4), "image/jpeg"));
    EXPECT_FALSE(accepted({}, "image/svg+xml"));
}

// The expectation covers the task finishing in time, so an empty result means the service refused
// the value and not that it hung.
std::optional<SubscriptionLogo> loadValue(SubscriptionLogoService& service, const QString& value) {
    std::optional<SubscriptionLogo> out;
    EXPECT_TRUE(test::runWithin(service.loadValue(value), 30s, &out));
    return out;
}

TEST(SubscriptionLogos, InlineForms) {
    SubscriptionLogoService service;
    const QByteArray image = png(8, 8);
    const QByteArray svg = "<svg xmlns='http://www.w3.org/2000/svg'><circle r='2'/></svg>";
    auto logo = loadValue(service, "data:image/png;base64," + image.toBase64());
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->type, "image/png");
    EXPECT_EQ(logo->bytes, image);
    EXPECT_FALSE(loadValue(service, "data:image/jpeg;base64," + image.toBase64()));
    logo = loadValue(service, QString::fromLatin1(svg));
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->type, "image/svg+xml");
    // "base64:" decides its type by the first byte: 0x89 is PNG, anything else SVG.
    logo = loadValue(service, "base64:" + svg.toBase64());
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->type, "image/svg+xml");
    logo = loadValue(service, "base64:" + image.toBase64());
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->type, "image/png");
    // AAAA decodes to three zero bytes. The first is not 0x89, so they are checked as SVG and fail
    // as XML.
    EXPECT_FALSE(loadValue(service, QStringLiteral("base64:AAAA")));
    // Addresses the fetcher refuses are never requested: plain HTTP, private addresses.
    EXPECT_FALSE(loadValue(service, QStringLiteral("http://logo.example/a.png")));
    EXPECT_FALSE(loadValue(service, QStringLiteral("https://10.0.0.1/a.png")));
    EXPECT_FALSE(loadValue(service, QStringLiteral("https://127.0.0.1/a.svg")));
}

TEST(SubscriptionLogosFixture, AddressesAreDownloadedAndChecked) {
    fixture::HttpsFixture server(test::sourceDir());
    ASSERT_TRUE(server.ready());
    // The ASSERT leaves just the lambda, not the test. The file closes when the lambda returns, so
    // it is complete before it is requested.
    auto write = [&](const char* name, const QByteArray& bytes) {
        QFile file(server.staticDirectory() + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    write("logo.svg", "<svg xmlns='http://www.w3.org/2000/svg'><rect width='1'/></svg>");
    write("evil.svg", "<svg xmlns='http://www.w3.org/2000/svg'><script/></svg>");
    write("logo.png", png(16, 16));
    write("large.png", png(16, 16, chunk("tEXt", QByteArray(30000, 'a'))));
    // The fixture's policy lets this service reach the loopback server; the default-built service
    // in InlineForms refuses such addresses.
    SubscriptionLogoService service(server.policy());

    struct Case {
        const char* url;
        std::optional<const char*> type;
    };
    // The type parameter in the query sets the type the fixture answers with. The plus sign is
    // written as %2B because a bare plus in a query can be read as a space.
    const std::vector<Case> cases = {
        {"https://sub.test/static/logo.svg?type=image/svg%2Bxml", "image/svg+xml"},
        {"https://sub.test/static/logo.png?type=image/png", "image/png"},
        {"https://sub.test/static/evil.svg?type=image/svg%2Bxml", std::nullopt},
        // Beyond the logo fetcher's 24,576 bytes.
        {"https://sub.test/static/large.png?type=image/png", std::nullopt},
        // A type that is neither PNG nor SVG is refused whatever the bytes are.
        {"https://sub.test/static/logo.png", std::nullopt},
        {"https://sub.test/static/missing.png", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::optional<SubscriptionLogo> logo;
        ASSERT_TRUE(test::runWithin(service.loadAddress(QString::fromLatin1(c.url)), 30s, &logo));
        // This has to be an ASSERT: once it holds, a loaded logo implies an expected type, so
        // reading *c.type below is valid.
        ASSERT_EQ(logo.has_value(), c.type.has_value());
        if (logo) {
            EXPECT_EQ(logo->type, QString::fromLatin1(*c.type));
        }
    }
    // The header value is loaded the same way.
    SubscriptionMetadata metadata(
        nlohmann::json{{"logo", "https://sub.test/static/logo.svg?type=image/svg%2Bxml"}});
    std::optional<SubscriptionLogo> logo;
    ASSERT_TRUE(test::runWithin(service.load(metadata), 30s, &logo));
    EXPECT_TRUE(logo);
}

}  // namespace
}  // namespace pyxol
