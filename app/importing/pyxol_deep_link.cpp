/*
 * Splits a pyxol link by hand into scheme, authority, path and query, and yields either a link or
 * a refusal, never both. A bare scheme gives a link without a payload, the import action alone
 * gives an empty payload, and otherwise the payload comes from the path or from a single url or
 * data parameter. Splitting is done on the encoded text and decoding on the pieces, so escaped
 * separators stay part of the payload. parse() wraps tryParse() and turns a refusal into an
 * exception.
 */
#include "app/importing/pyxol_deep_link.h"

#include <QString>
#include <QUrl>

#include <vector>

#include "app/base/errors.h"
#include "app/base/subscription_metadata.h"

namespace pyxol {

namespace {

using Result = DeepLinkParseResult;

Result refuse(const DeepLinkRefusal& refusal) {
    return Result{std::nullopt, refusal};
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decodes a URI component; with `plusIsSpace` (query parameters) "+" is a space.
// Broken escapes and bytes that are not UTF-8 give none.
std::optional<std::string> decodeComponent(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // An escape cut off by the end counts as a bad digit. For %2B the digits are 2 and 11,
            // giving 43, a plus sign that is not turned into a space.
            const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
            if (high < 0 || low < 0)
                return std::nullopt;
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    // Checked on the decoded bytes, because an escape such as %FF shows its bad byte only now.
    if (!isValidUtf8(out))
        return std::nullopt;
    return out;
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Works on the text as Unicode, so spaces outside ASCII count as blank too.
bool isBlank(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().isEmpty();
}

// A subscription address: https, a host, no user info, no fragment.
bool isHttpsSubscription(const std::string& value) {
    const QUrl url(QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())),
                   QUrl::StrictMode);
    return url.isValid() && url.scheme().toLower() == QLatin1String("https") &&
           !url.host().isEmpty() && url.userInfo().isEmpty() && !url.hasFragment();
}

}  // namespace

Result PyxolDeepLink::tryParse(std::string_view uri) {
    using namespace deepLinkRefusals;
    // A character takes at most four UTF-8 bytes, so text within the UTF-16 limit cannot exceed
    // the byte bound; that cheap test goes first and spares counting a huge input.
    if (uri.size() > 4 * maxLength || utf16Length(uri) > maxLength || !isValidUtf8(uri))
        return refuse(unsupported);
    // A link the system hands over is already encoded; raw spaces or control characters mean
    // it is not a URI at all.
    for (unsigned char c : uri) {
        if (c <= 0x20 || c == 0x7f)
            return refuse(unsupported);
    }

    const std::size_t colon = uri.find(':');
    if (colon == std::string_view::npos || lowerAscii(uri.substr(0, colon)) != "pyxol")
        return refuse(unsupported);
    std::string_view rest = uri.substr(colon + 1);
    // A payload that contains this character has to carry it as %23.
    if (rest.find('#') != std::string_view::npos)
        return refuse(unsupported);

    // Kept optional because a bare "?" is an empty query, not an absent one: import followed by
    // "?" alone ends in missingPayload, while import alone is accepted.
    std::optional<std::string_view> query;
    if (const std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
        query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
    }
    std::string_view authority;
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t slash = rest.find('/');
        authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    const std::string_view path = rest;
    if (authority.find('@') != std::string_view::npos ||
        authority.find(':') != std::string_view::npos)
        return refuse(unsupported);

    if (authority.empty() && path.empty() && !query)
        return Result{PyxolDeepLink(std::nullopt), std::nullopt};
    if (lowerAscii(authority) != "import")
        return refuse(unknownAction);

    const bool rootPath = path.empty() || path == "/";
    if (rootPath && !query)
        return Result{PyxolDeepLink(std::string()), std::nullopt};

    std::string payload;
    if (!rootPath) {
        // A raw "?" in a path payload lands here; it must be written %3F to stay in the payload.
        if (query)
            return refuse(missingPayload);
        // The payload written in the path: its segments decoded and joined again.
        std::string_view segments = path.substr(1);
        bool first = true;
        for (;;) {
            const std::size_t slash = segments.find('/');
            auto segment = decodeComponent(segments.substr(0, slash), false);
            if (!segment)
                return refuse(unsupported);
            if (!first)
                payload.push_back('/');
            payload += *segment;
            first = false;
            if (slash == std::string_view::npos)
                break;
            segments.remove_prefix(slash + 1);
        }
    } else {
        std::vector<std::pair<std::string, std::string>> parameters;
        std::string_view remaining = *query;
        for (;;) {
            const std::size_t amp = remaining.find('&');
            const std::string_view part = remaining.substr(0, amp);
            remaining =
                amp == std::string_view::npos ? std::string_view() : remaining.substr(amp + 1);
            // Stray separators add no parameter, so "&data=x&" still counts as one.
            if (!part.empty()) {
                // Only the first "=" splits, so data=a=b gives the value a=b. Without one, the
                // whole part is the name and the value is empty.
                const std::size_t eq = part.find('=');
                auto name = decodeComponent(part.substr(0, eq), true);
                auto value = decodeComponent(
                    eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
                if (!name || !value)
                    return refuse(unsupported);
                parameters.emplace_back(std::move(*name), std::move(*value));
            }
            if (amp == std::string_view::npos)
                break;
        }
        // An unescaped "&" inside a value makes a second parameter, so the link is refused rather
        // than imported with its payload cut short.
        if (parameters.size() != 1 ||
            (parameters.front().first != "url" && parameters.front().first != "data"))
            return refuse(missingPayload);
        payload = std::move(parameters.front().second);
        // Only the url form must be an https address; data and path payloads are passed on without
        // this check.
        if (parameters.front().first == "url" && !isHttpsSubscription(payload))
            return refuse(httpsRequired);
    }

    // The control character test above saw the encoded text, so a NUL written as %00 is first
    // caught here.
    if (isBlank(payload) || payload.find('\0') != std::string::npos)
        return refuse(missingPayload);
    return Result{PyxolDeepLink(std::move(payload)), std::nullopt};
}

PyxolDeepLink PyxolDeepLink::parse(std::string_view uri) {
    Result result = tryParse(uri);
    // A result without a link always carries a refusal, so reading its message is valid.
    if (!result.link)
        throw FormatError(result.refusal->message);
    return std::move(*result.link);
}

}  // namespace pyxol
