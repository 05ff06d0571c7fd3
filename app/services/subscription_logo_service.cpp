/*
 * Turns a provider's logo value into checked picture bytes, or into none. The header's value goes
 * through load to loadValue, which tells inline pictures from addresses by their prefix and leaves
 * addresses to loadAddress for the download. Each path to a picture ends in
 * decodeSubscriptionLogo, which picks the PNG or the SVG check by type. The checks stop at the
 * first broken rule, and loadValue and loadAddress turn exceptions into none.
 */
#include "app/services/subscription_logo_service.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>
#include <QUrl>
#include <QXmlStreamReader>

#include "app/base/subscription_metadata.h"
#include "app/importing/address_policy.h"
#include "app/importing/subscription_fetcher.h"

namespace pyxol {

namespace {

const QString pngType = QStringLiteral("image/png");
const QString svgType = QStringLiteral("image/svg+xml");

// Reads four bytes, most significant first, as PNG stores its numbers: 00 00 01 00 gives 256. The
// caller must make sure that four bytes exist at the offset. Reading them as unsigned keeps bytes
// from 0x80 up from being sign-extended.
std::uint32_t bigEndian32(const QByteArray& bytes, qsizetype at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData() + at);
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

// Without the abort flag Qt skips characters outside the alphabet and decodes the rest, so damaged
// text would still give bytes.
std::optional<QByteArray> strictBase64(const QByteArray& text) {
    const auto decoded = QByteArray::fromBase64Encoding(
        text, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return decoded.decoded;
}

// A list of what is allowed, so an element not named here, such as script, style, image or
// foreignObject, is refused. The comparison is case-sensitive, as XML names are.
bool allowedElement(const QString& name) {
    static const QSet<QString> allowed = {
        "svg",      "g",       "path",  "rect",           "circle",         "ellipse", "line",
        "polyline", "polygon", "defs",  "linearGradient", "radialGradient", "stop",    "clipPath",
        "mask",     "use",     "title", "desc",           "text",           "tspan"};
    return allowed.contains(name);
}

std::optional<SubscriptionLogo> checkSvg(const QByteArray& bytes) {
    // Stateless makes a UTF-8 sequence cut off at the end an error instead of a remainder kept for
    // a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    // Qt decodes only when the result is converted to QString above, so the error state means
    // something only after that line.
    if (decoder.hasError())
        return std::nullopt;
    // Searches the raw text before the XML reader sees it. A match inside a comment refuses the
    // picture too.
    if (text.contains(QStringLiteral("<!DOCTYPE"), Qt::CaseInsensitive) ||
        text.contains(QStringLiteral("<!ENTITY"), Qt::CaseInsensitive)) {
        return std::nullopt;
    }
    static const QRegularExpression urlCall(QStringLiteral("url\\s*\\("),
                                            QRegularExpression::CaseInsensitiveOption);
    // The whole value must be one local reference: url(#a) and url('#a') pass, while url(b.svg)
    // and a style value such as fill:url(#a) do not.
    static const QRegularExpression localReference(
        QStringLiteral("^url\\(\\s*['\"]?#[a-zA-Z0-9_.:-]+['\"]?\\s*\\)$"));
    QXmlStreamReader reader(text);
    int elements = 0;
    bool sawRoot = false;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::DTD || token == QXmlStreamReader::EntityReference)
            return std::nullopt;
        if (token != QXmlStreamReader::StartElement)
            continue;
        const QString name = reader.name().toString();
        if (!sawRoot) {
            if (name != QStringLiteral("svg"))
                return std::nullopt;
            sawRoot = true;
        }
        // The root counts as well: the 1000th element passes and the 1001st refuses the picture.
        if (++elements > 1000)
            return std::nullopt;
        if (!allowedElement(name))
            return std::nullopt;
        for (const QXmlStreamAttribute& attribute : reader.attributes()) {
            // The local name leaves out the prefix, so xlink:href falls under the same rule as
            // href.
            const QString attributeName = attribute.name().toString().toLower();
            const QString value = attribute.value().toString().trimmed();
            if (attributeName.startsWith(QStringLiteral("on")))
                return std::nullopt;
            if (attributeName == QStringLiteral("href") && !value.startsWith(QLatin1Char('#')))
                return std::nullopt;
            if (urlCall.match(value).hasMatch() && !localReference.match(value).hasMatch())
                return std::nullopt;
        }
    }
    // The loop also ends when the reader meets an error, so a truncated document is caught only
    // here. An input without any element fails on sawRoot.
    if (reader.hasError() || !sawRoot)
        return std::nullopt;
    return SubscriptionLogo{bytes, svgType};
}

}  // namespace

std::optional<QByteArray> validateProviderImage(const QString& base64) {
    // 24,576 bytes make exactly 32,768 Base64 characters, so longer text is refused before it is
    // decoded.
    if (base64.size() > 32768)
        return std::nullopt;
    const auto decoded = strictBase64(base64.toLatin1());
    if (!decoded)
        return std::nullopt;
    const QByteArray& bytes = *decoded;
    // 33 bytes are the 8-byte signature and the complete 25-byte IHDR chunk, which keeps the fixed
    // offsets read below in range.
    if (bytes.size() < 33 || bytes.size() > 24576)
        return std::nullopt;
    static const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
    if (!bytes.startsWith(signature) || bytes.mid(12, 4) != "IHDR" || bigEndian32(bytes, 8) != 13)
        return std::nullopt;
    const std::uint32_t width = bigEndian32(bytes, 16);
    const std::uint32_t height = bigEndian32(bytes, 20);
    qsizetype position = 8;
    // A chunk is 12 bytes (length, type and checksum) plus its data. IHDR at position 8 has 13
    // data bytes, so the next chunk starts at 8 + 13 + 12 = 33.
    while (bytes.size() - position >= 12) {
        const std::uint64_t length = bigEndian32(bytes, position);
        // The loop condition keeps the right side from going negative, and comparing in 64 bits
        // means that a huge length is refused before it can move the position past the end.
        if (length > static_cast<std::uint64_t>(bytes.size() - position - 12))
            return std::nullopt;
        const QByteArray type = bytes.mid(position + 4, 4);
        // The acTL chunk marks an animated PNG.
        if (type == "acTL")
            return std::nullopt;
        position += static_cast<qsizetype>(length) + 12;
        if (type == "IEND")
            break;
    }
    if (width < 1 || width > 4096 || height < 1 || height > 4096)
        return std::nullopt;
    // The sides alone would allow 4096 by 4096, or 16,777,216 pixels; 2000 by 2000 is just within
    // this limit.
    if (std::uint64_t(width) * height > 4'000'000)
        return std::nullopt;
    return QByteArray(bytes.constData(), bytes.size());
}

std::optional<SubscriptionLogo> decodeSubscriptionLogo(const QByteArray& bytes,
                                                       const QString& type) {
    if (bytes.isEmpty() || bytes.size() > SubscriptionLogoService::maxBytes)
        return std::nullopt;
    if (type == pngType) {
        // The PNG check takes Base64, so the bytes are encoded again to share its rules. The size
        // limit above keeps the encoded text within that check's own limit.
        const auto png = validateProviderImage(QString::fromLatin1(bytes.toBase64()));
        if (!png)
            return std::nullopt;
        return SubscriptionLogo{*png, pngType};
    }
    if (type == svgType)
        return checkSvg(bytes);
    return std::nullopt;
}

SubscriptionLogoService::SubscriptionLogoService(std::shared_ptr<const AddressPolicy> policy)
    : _fetcher(std::make_unique<SubscriptionFetcher>(FetcherSettings::subscriptionLogos(), nullptr,
                                                     std::move(policy))) {}

// Defined here because the header only declares SubscriptionFetcher, and the unique_ptr needs the
// complete type to delete it.
SubscriptionLogoService::~SubscriptionLogoService() = default;

QCoro::Task<std::optional<SubscriptionLogo>> SubscriptionLogoService::load(
    SubscriptionMetadata metadata) {
    const auto value = metadata.logoHeader();
    if (!value || value->empty())
        co_return std::nullopt;
    auto loading = loadValue(QString::fromStdString(*value));
    co_return co_await std::move(loading);
}

QCoro::Task<std::optional<SubscriptionLogo>> SubscriptionLogoService::loadValue(QString value) {
    if (value.isEmpty())
        co_return std::nullopt;
    try {
        if (value.startsWith(QStringLiteral("data:"))) {
            // The type must be followed directly by ";base64,"; an address with a charset
            // parameter in between does not match.
            static const QRegularExpression dataAddress(
                QStringLiteral("^data:(image/(?:png|svg\\+xml));base64,(.+)$"),
                QRegularExpression::DotMatchesEverythingOption);
            const auto match = dataAddress.match(value);
            if (!match.hasMatch())
                co_return std::nullopt;
            const auto bytes = strictBase64(match.captured(2).toLatin1());
            if (!bytes)
                co_return std::nullopt;
            co_return decodeSubscriptionLogo(*bytes, match.captured(1));
        }
        if (value.startsWith(QStringLiteral("<svg")) || value.startsWith(QStringLiteral("<?xml")))
            co_return decodeSubscriptionLogo(value.toUtf8(), svgType);
        if (value.startsWith(QStringLiteral("base64:"))) {
            const auto bytes = strictBase64(value.mid(7).toLatin1());
            if (!bytes || bytes->isEmpty())
                co_return std::nullopt;
            // 0x89 is the first byte of the PNG signature. Anything else is tried as SVG and must
            // pass that check; the test for empty bytes keeps this read in range.
            const QString type =
                static_cast<unsigned char>(bytes->at(0)) == 0x89 ? pngType : svgType;
            co_return decodeSubscriptionLogo(*bytes, type);
        }
        auto fetching = loadAddress(value);
        co_return co_await std::move(fetching);
    } catch (...) {
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<SubscriptionLogo>> SubscriptionLogoService::loadAddress(QString url) {
    try {
        // The same address rules as every download: HTTPS, public addresses, pinned.
        SubscriptionFetcher::validateUri(url);
        auto fetching = _fetcher->fetchAsset(url);
        const SubscriptionDownload download = co_await std::move(fetching);
        if (download.bytes.isEmpty())
            co_return std::nullopt;
        QString type;
        // A type such as "image/PNG; charset=x" becomes "image/png". Without a type the path's
        // ending decides, and the query plays no part in it.
        if (download.mimeType) {
            type = download.mimeType->section(QLatin1Char(';'), 0, 0).trimmed().toLower();
        } else if (QUrl(url).path().endsWith(QStringLiteral(".svg"), Qt::CaseInsensitive)) {
            type = svgType;
        } else {
            type = pngType;
        }
        co_return decodeSubscriptionLogo(download.bytes, type);
    } catch (...) {
    }
    co_return std::nullopt;
}

}  // namespace pyxol
