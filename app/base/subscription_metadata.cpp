/*
 * Collects the settings a subscription provider sends along with its answer and keeps them as one
 * JSON object. extract gathers raw strings by lower-case key, first from "#key: value" lines in
 * the body and then from the response headers, and buildMetadata checks and converts them one at a
 * time, so a bad value costs only itself. The accessors check types again on reading, because the
 * constructor accepts any JSON object. mergedWith lays a newer object over an older one, which
 * makes the difference between a null and a missing key matter.
 */
#include "app/base/subscription_metadata.h"

#include "app/base/comment_line.h"

#include <QString>
#include <QUrl>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>

#include "app/base/app_theme_definition.h"
#include "app/base/happ_routing.h"
#include "app/base/strict_json.h"
#include "app/base/text_codec.h"

namespace pyxol {

namespace {

// The limits use different units: names ending in Bytes count UTF-8 bytes, the button text counts
// code points, and the link length is compared in UTF-16 units.
constexpr std::size_t maxLinkLength = 2048;
constexpr std::size_t maxButtonsHeaderBytes = 8192;
constexpr qsizetype maxButtonTextCodePoints = 64;
constexpr double minButtonWidth = 96;
constexpr double maxButtonWidth = 480;
constexpr std::size_t maxThemeHeaderLength = 65536;

QString fromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string toStd(const QString& text) {
    return text.toUtf8().toStdString();
}

// Counts a surrogate pair once and a lone surrogate as one, so "a" followed by an emoji outside
// the basic plane is three QChars but two code points.
qsizetype codePointCount(const QString& text) {
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        ++count;
    }
    return count;
}

bool isControl(char16_t u) {
    return u < 0x20 || u == 0x7f;
}

// The value of a "base64:"-prefixed text as UTF-8, or none when it is not valid base64 of
// valid UTF-8. The output can never be larger than the input, so the input bounds it.
std::optional<QString> decodeBase64Prefixed(const QString& trimmed) {
    // Seven is the length of "base64:". The prefix is not checked here, so the caller must have
    // seen it first.
    const QByteArray encoded = trimmed.mid(7).toUtf8();
    const std::string_view view(encoded.constData(), static_cast<std::size_t>(encoded.size()));
    auto bytes = decodeProviderBase64(view, /*urlAlphabet=*/false, view.size());
    // The UTF-8 check has to come before the conversion, since QString::fromUtf8 replaces bad
    // bytes silently instead of failing.
    if (!bytes || !isValidUtf8(*bytes))
        return std::nullopt;
    return fromUtf8(*bytes);
}

// Non-negative decimal integer text (surrounding white space allowed) up to `max`.
std::optional<std::int64_t> parseCounter(std::string_view text, std::int64_t max) {
    // Nineteen digits are the most a signed 64-bit value can have. Leading zeros count towards
    // them too, so a zero-padded number of twenty digits is refused whatever its value.
    const QString trimmed = fromUtf8(text).trimmed();
    if (trimmed.isEmpty() || trimmed.size() > 19)
        return std::nullopt;
    std::int64_t value = 0;
    for (QChar c : trimmed) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        // With a max of 25 and value at 2, the digit 5 passes because (25 - 5) / 10 is 2, while
        // the digit 6 fails because (25 - 6) / 10 is 1.
        const int digit = c.unicode() - u'0';
        // Checked before multiplying: nineteen digits overflow a signed 64-bit value.
        if (value > (max - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// "upload=1; download=2; total=3; expire=4": malformed parts and out-of-range values are
// skipped one by one, so one bad counter does not hide the others.
void readUserInfo(std::string_view value, nlohmann::json& out) {
    std::size_t start = 0;
    // The test is <= so that the last part is read too; after it, start is size + 1 and the loop
    // ends. An empty value or a trailing ";" gives an empty part, which has no "=" and is skipped.
    while (start <= value.size()) {
        std::size_t end = value.find(';', start);
        if (end == std::string_view::npos)
            end = value.size();
        const std::string_view part = value.substr(start, end - start);
        start = end + 1;
        const std::size_t eq = part.find('=');
        // Exactly one "=" is required, so "total=1=2" is skipped whole rather than read as 1.
        if (eq == std::string_view::npos || part.find('=', eq + 1) != std::string_view::npos)
            continue;
        // The name is trimmed but compared as written, so "Upload" is not recognised. If a name is
        // repeated, the last valid number stays.
        const std::string key = toStd(fromUtf8(part.substr(0, eq)).trimmed());
        if (key != "upload" && key != "download" && key != "total" && key != "expire")
            continue;
        const auto number =
            parseCounter(part.substr(eq + 1), key == "expire" ? SubscriptionMetadata::maxExpire
                                                              : SubscriptionMetadata::maxCounter);
        if (number)
            out[key] = *number;
    }
}

std::optional<int> parseUpdateInterval(std::string_view text) {
    const auto value = parseCounter(text, SubscriptionMetadata::maxUpdateIntervalHours);
    // Zero gets through parseCounter but is no usable interval. The cast to int relies on
    // maxUpdateIntervalHours fitting an int.
    if (!value || *value < 1)
        return std::nullopt;
    return static_cast<int>(*value);
}

// '\r' and '\n' are left out on purpose of the set: line ends are handled by extract and by the
// '\r' test in matchCommentLine.
bool isLineSpace(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// Leading white space of a comment line, including a byte-order mark or a no-break space that
// editors like to leave at the start of a file.
std::size_t skipLeadingSpace(std::string_view line, std::size_t i) {
    // Loops until nothing matches, so the three kinds may come mixed and repeated. The index moves
    // only past bytes that were matched, so it never exceeds line.size() and substr(i) cannot
    // throw.
    for (;;) {
        if (i < line.size() && isLineSpace(line[i])) {
            ++i;
        } else if (line.substr(i).starts_with("\xEF\xBB\xBF")) {
            i += 3;
        } else if (line.substr(i).starts_with("\xC2\xA0")) {
            i += 2;
        } else {
            return i;
        }
    }
}

// "#key: value" (white space allowed around "#"-less parts). The key is letters and "-".
bool matchCommentLine(std::string_view line, std::string& key, std::string_view& value) {
    std::size_t i = skipLeadingSpace(line, 0);
    if (i >= line.size() || line[i] != '#')
        return false;
    // The key must follow "#" at once, so an ordinary comment such as "# note: text" has an empty
    // key and does not match.
    const std::size_t keyStart = ++i;
    while (i < line.size() && ((line[i] >= 'a' && line[i] <= 'z') ||
                               (line[i] >= 'A' && line[i] <= 'Z') || line[i] == '-'))
        ++i;
    if (i == keyStart)
        return false;
    const std::string_view rawKey = line.substr(keyStart, i - keyStart);
    while (i < line.size() && isLineSpace(line[i]))
        ++i;
    if (i >= line.size() || line[i] != ':')
        return false;
    ++i;
    while (i < line.size() && isLineSpace(line[i]))
        ++i;
    // A view into the caller's line, not a copy, so it lives no longer than that text. White space
    // at its end is kept.
    value = line.substr(i);
    // The caller has already taken off the '\r' of a CRLF ending, so one found here lies inside
    // the value. By now value has been set although the result is false; callers must not read it
    // then.
    if (value.find('\r') != std::string_view::npos)
        return false;
    key.assign(rawKey);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return true;
}

// Changes only A to Z, so the result does not depend on the locale and bytes outside ASCII stay as
// they are.
std::string lowerAscii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return out;
}

// Theme offers in the provider's theme header, as the JSON forms of the parsed themes.
nlohmann::json themeOffers(std::string_view value) {
    nlohmann::json themes = nlohmann::json::array();
    // The theme parser counts its limit in characters; a value this long cannot be within it.
    if (value.size() > 4 * maxThemeHeaderLength)
        return themes;
    for (const auto& theme : AppThemeDefinition::listFromHeader(fromUtf8(value)))
        themes.push_back(nlohmann::json(theme.toJson()));
    return themes;
}

// Some keys are written on every run, as null or an empty array when there is nothing to show:
// theme, themes, announce, websiteTitle, buttons, website, support and logo. Title, routing,
// updateIntervalHours and the user info counters are left out when missing or invalid. In
// mergedWith the first group clears older values, while the second lets them stand; moving a key
// between the groups changes what a refresh erases.
SubscriptionMetadata buildMetadata(const std::map<std::string, std::string>& sources) {
    // Returns a pointer into sources, or null when the key is absent, so an empty value can be
    // told from a missing one.
    auto source = [&](const char* key) -> const std::string* {
        auto it = sources.find(key);
        return it == sources.end() ? nullptr : &it->second;
    };
    auto orNull = [](const std::optional<std::string>& value) -> nlohmann::json {
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };

    nlohmann::json m = nlohmann::json::object();
    m["received"] = true;

    // The second name is tried only when the first is absent. A "pyxol-theme" that yields no
    // themes does not fall back to "profile-theme".
    const std::string* themeValue = source("pyxol-theme");
    if (!themeValue)
        themeValue = source("profile-theme");
    nlohmann::json themes = themeValue ? themeOffers(*themeValue) : nlohmann::json::array();
    // The first offer is copied out before the array is moved on the next line; the other order
    // would read a moved-from value.
    m["theme"] = themes.empty() ? nlohmann::json(nullptr) : themes.front();
    m["themes"] = std::move(themes);

    if (const auto* value = source("profile-title")) {
        if (auto title = decodeText(std::string_view(*value)))
            m["title"] = *title;
    }
    const auto* announce = source("announce");
    // Only the announcement is decoded as multi-line text; the titles are decoded as single lines.
    m["announce"] = orNull(announce ? decodeText(*announce, true) : std::nullopt);
    const auto* websiteTitle = source("profile-web-page-title");
    m["websiteTitle"] = orNull(websiteTitle ? decodeText(*websiteTitle) : std::nullopt);

    nlohmann::json buttons = nlohmann::json::array();
    if (const auto* value = source("profile-buttons")) {
        for (const auto& button : SubscriptionButton::fromHeader(*value))
            buttons.push_back(button.toJson());
    }
    m["buttons"] = std::move(buttons);

    const auto* website = source("profile-web-page-url");
    m["website"] = orNull(website ? publicLink(*website) : std::nullopt);
    const auto* support = source("support-url");
    m["support"] = orNull(support ? publicLink(*support) : std::nullopt);

    const std::string* logo = source("profile-logo");
    if (!logo)
        logo = source("profile-logo-url");
    if (!logo)
        logo = source("pyxol-logo");
    m["logo"] = nullptr;
    // A logo may be an inline picture, so it is allowed to be long, but not without bound.
    if (logo && logo->size() <= 4 * SubscriptionMetadata::maxLogoLength) {
        // The byte test above avoids converting a huge header. This second test counts UTF-16
        // units after trimming; a logo over that limit leaves the null in place.
        const QString trimmed = fromUtf8(*logo).trimmed();
        if (static_cast<std::size_t>(trimmed.size()) <= SubscriptionMetadata::maxLogoLength)
            m["logo"] = toStd(trimmed);
    }

    if (const auto* value = source("routing")) {
        if (auto routing = HappRouting::parse(*value))
            m["routing"] = std::move(*routing);
    }

    // As with the theme, the fallback name counts only when the first is absent, not when its
    // value is unusable.
    const std::string* interval = source("profile-update-interval");
    if (!interval)
        interval = source("subscription-update-interval");
    if (interval) {
        if (auto hours = parseUpdateInterval(*interval))
            m["updateIntervalHours"] = *hours;
    }

    // Writes its counters straight into the top level of the object, where expire(), upload(),
    // download() and total() look for them.
    if (const auto* value = source("subscription-userinfo"))
        readUserInfo(*value, m);
    return SubscriptionMetadata(std::move(m));
}

// Text before an "@" can make a link look as if it led to another host, so a user name or a
// password is enough to refuse it.
bool hasUserInfoOrBadHost(const QUrl& url) {
    return !url.userName().isEmpty() || !url.password().isEmpty() || url.host().isEmpty();
}

}  // namespace

// The names must be lower case, since extract compares them with lowered header names. A header
// that buildMetadata is to read has to be listed here as well, or extract drops it; body comment
// lines are not filtered by this list.
const std::vector<std::string>& subscriptionMetadataHeaderNames() {
    static const std::vector<std::string> names = {"profile-title",
                                                   "profile-update-interval",
                                                   "subscription-update-interval",
                                                   "subscription-userinfo",
                                                   "announce",
                                                   "profile-web-page-url",
                                                   "profile-web-page-title",
                                                   "support-url",
                                                   "profile-logo",
                                                   "profile-logo-url",
                                                   "pyxol-logo",
                                                   "profile-buttons",
                                                   "pyxol-theme",
                                                   "profile-theme",
                                                   "routing"};
    return names;
}

// Wider than matchCommentLine: a "#" after the leading space is enough, with or without a key and
// a colon.
bool startsCommentLine(std::string_view line) {
    const std::size_t i = skipLeadingSpace(line, 0);
    return i < line.size() && line[i] == '#';
}

// Padding may be missing, but when present it must be right: "QQ==" and "QQ" both give "A", and
// "QQ=" gives nothing. White space inside the text is refused like any other foreign character.
std::optional<std::string> decodeProviderBase64(std::string_view text, bool urlAlphabet,
                                                std::size_t maxBytes) {
    std::size_t length = text.size();
    std::size_t padding = 0;
    // At most two "=" are taken off. A third stays in the text and fails the alphabet test below.
    while (length > 0 && text[length - 1] == '=' && padding < 2) {
        --length;
        ++padding;
    }
    if (padding > 0 && (length + padding) % 4 != 0)
        return std::nullopt;
    // One character left over after the groups of four carries only 6 bits, too few for a byte.
    if (length % 4 == 1)
        return std::nullopt;
    // Two leftover characters give one more byte and three give two. For a length of 6 that is 3 +
    // 1 = 4 bytes. Knowing the size here lets the limit apply before anything is allocated.
    const std::size_t outLength = length / 4 * 3 + (length % 4 == 0 ? 0 : length % 4 - 1);
    if (outLength > maxBytes)
        return std::nullopt;

    std::string out;
    out.reserve(outLength);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        int v;
        if (c >= 'A' && c <= 'Z') {
            v = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            v = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            // urlAlphabet adds "-" and "_" to the standard characters instead of replacing them,
            // so text that mixes both forms decodes too.
            v = c - '0' + 52;
        } else if (c == '+' || (urlAlphabet && c == '-')) {
            v = 62;
        } else if (c == '/' || (urlAlphabet && c == '_')) {
            v = 63;
        } else {
            return std::nullopt;
        }
        // Old bits are never cleared; they shift out at the top, which is well defined for an
        // unsigned type. Fewer than 8 unread bits remain between rounds, and the mask below picks
        // out just the new byte.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    // Leftover bits are dropped without a check, so "QR" gives the same "A" as "QQ": 16 * 64 + 17
    // = 1041, and 1041 >> 4 is 65.
    return out;
}

std::optional<std::string> decodeText(std::string_view text, bool multiline) {
    // Providers cannot put real line breaks into a header, so they write "\n". A single-line
    // text turns the break into a space rather than showing a backslash.
    return decodeDisplayText(text, multiline, /*breaksInSingleLine=*/true);
}

std::optional<std::string> decodeText(const std::optional<std::string>& text, bool multiline) {
    if (!text)
        return std::nullopt;
    return decodeText(std::string_view(*text), multiline);
}

std::optional<std::string> publicLink(std::string_view text) {
    // The byte count is the cheap test and comes first, so utf16Length does not have to walk a
    // very long text.
    if (text.size() > 4 * maxLinkLength || utf16Length(text) > maxLinkLength)
        return std::nullopt;
    // StrictMode makes QUrl refuse malformed input, where its default mode would try to repair it.
    const QUrl url(fromUtf8(text).trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        return std::nullopt;
    if (hasUserInfoOrBadHost(url))
        return std::nullopt;
    // The result is the encoded form, not the text as given. It can be longer than maxLinkLength,
    // since a two-byte character may turn into six, as in "%C3%A9".
    return toStd(url.toString(QUrl::FullyEncoded));
}

std::optional<std::string> publicLink(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    return publicLink(std::string_view(*text));
}

// ---- buttons ----

nlohmann::json SubscriptionButton::toJson() const {
    // One JSON field holds either a number or the mode word; a set width wins over widthMode.
    // fromValues reads both forms back.
    nlohmann::json widthValue;
    if (width) {
        // A whole width is stored as an integer, so 120.0 is written as 120 and not as 120.0.
        if (std::floor(*width) == *width) {
            widthValue = static_cast<std::int64_t>(*width);
        } else {
            widthValue = *width;
        }
    } else {
        widthValue = widthMode;
    }
    return nlohmann::json{
        {"text", text}, {"url", url}, {"variant", variant}, {"width", widthValue}, {"icon", icon}};
}

std::vector<SubscriptionButton> SubscriptionButton::fromHeader(std::string_view value) {
    // Measured on the raw header. Base64 output is shorter than its input, so decoding cannot
    // bring the text back over the limit.
    if (value.size() > maxButtonsHeaderBytes)
        return {};
    QString trimmed = fromUtf8(value).trimmed();
    if (trimmed.startsWith(QLatin1String("base64:"))) {
        auto decoded = decodeBase64Prefixed(trimmed);
        if (!decoded)
            return {};
        trimmed = std::move(*decoded);
    }
    // Holds the bytes that the view below points at, so it must outlive the decode call.
    const QByteArray utf8 = trimmed.toUtf8();
    nlohmann::json array;
    try {
        // A size, guard or decoding failure arrives as an exception and costs all the buttons,
        // whereas fromValues skips bad entries singly.
        array = decodeStrictJson(
            std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())),
            maxButtonsHeaderBytes);
    } catch (const std::exception&) {
        return {};
    }
    if (!array.is_array())
        return {};
    return fromValues(array);
}

// Serves both fresh headers and stored metadata, so it has to accept what toJson writes. An entry
// with an unusable text or link is skipped, while an unusable variant, width or icon just leaves
// the default in place.
std::vector<SubscriptionButton> SubscriptionButton::fromValues(const nlohmann::json& values) {
    std::vector<SubscriptionButton> buttons;
    if (!values.is_array())
        return buttons;
    std::set<std::pair<std::string, std::string>> taken;
    for (const auto& entry : values) {
        // Counts accepted buttons, so skipped entries do not use up places.
        if (buttons.size() >= maxButtons)
            break;
        if (!entry.is_object())
            continue;
        const auto textIt = entry.find("text");
        const auto urlIt = entry.find("url");
        if (textIt == entry.end() || urlIt == entry.end() || !textIt->is_string() ||
            !urlIt->is_string())
            continue;

        const QString text = fromUtf8(textIt->get_ref<const std::string&>()).trimmed();
        const qsizetype points = codePointCount(text);
        if (points < 1 || points > maxButtonTextCodePoints)
            continue;
        // Trimming has removed line breaks and tabs at the ends; this refuses the ones inside the
        // label.
        if (std::any_of(text.begin(), text.end(), [](QChar c) { return isControl(c.unicode()); }))
            continue;

        // Tested on the raw text, because publicLink trims and would let a link with spaces around
        // it through.
        const std::string& rawUrl = urlIt->get_ref<const std::string&>();
        if (std::any_of(rawUrl.begin(), rawUrl.end(),
                        [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
            continue;
        auto link = publicLink(std::string_view(rawUrl));
        if (!link)
            continue;

        SubscriptionButton button;
        button.text = toStd(text);
        button.url = std::move(*link);
        // Two buttons are the same when both the text and the normalised link match; the first is
        // kept. The same link under another label stays.
        if (!taken.emplace(button.text, button.url).second)
            continue;

        if (const auto it = entry.find("variant"); it != entry.end() && it->is_string()) {
            const auto& v = it->get_ref<const std::string&>();
            if (v == "outline" || v == "filled" || v == "text")
                button.variant = v;
        }
        if (const auto it = entry.find("width"); it != entry.end()) {
            if (it->is_number()) {
                // A number out of range is moved to the nearest limit instead of being refused: 50
                // becomes 96 and 1000 becomes 480.
                button.width = std::clamp(it->get<double>(), minButtonWidth, maxButtonWidth);
            } else if (it->is_string() && it->get_ref<const std::string&>() == "full") {
                button.widthMode = "full";
            }
        }
        if (const auto it = entry.find("icon"); it != entry.end() && it->is_string()) {
            const auto& v = it->get_ref<const std::string&>();
            if (v == "external" || v == "support" || v == "account" || v == "payment" ||
                v == "none")
                button.icon = v;
        }
        buttons.push_back(std::move(button));
    }
    return buttons;
}

// ---- metadata ----

SubscriptionMetadata::SubscriptionMetadata(nlohmann::json object)
    : _object(object.is_object() ? std::move(object) : nlohmann::json::object()) {}

// Returns the body without its metadata lines, together with the metadata. Header values are
// stored after the comment lines in the same map, which is what lets them win.
MetadataExtraction SubscriptionMetadata::extract(std::string_view body,
                                                 const ResponseHeaders& headers) {
    std::map<std::string, std::string> sources;

    // Body comment lines first, so that headers override them.
    std::string kept;
    bool anyRemoved = false;
    std::size_t start = 0;
    bool firstKept = true;
    // The test is <= so that the empty piece after a final '\n' counts as a line. "a\n" splits
    // into "a" and "", and joining them puts the line break back.
    while (start <= body.size()) {
        std::size_t end = body.find('\n', start);
        if (end == std::string_view::npos)
            end = body.size();
        std::string_view line = body.substr(start, end - start);
        start = end + 1;
        // The '\r' is taken off only for matching. The kept line is appended from line, so CRLF
        // endings survive.
        std::string_view matchable = line;
        if (matchable.ends_with('\r'))
            matchable.remove_suffix(1);
        std::string key;
        std::string_view value;
        // A line of this form is removed even when its key is unknown; buildMetadata simply does
        // not look such a key up. For a repeated key the last line wins.
        if (matchCommentLine(matchable, key, value)) {
            sources[key] = std::string(value);
            anyRemoved = true;
            continue;
        }
        // A flag rather than kept.empty(), because the first kept line may itself be blank. For
        // the body "\nx" a test for emptiness would lose the leading line break.
        if (!firstKept)
            kept.push_back('\n');
        kept.append(line);
        firstKept = false;
    }

    std::map<std::string, int> counts;
    // Counted under lowered names, so the same header in two spellings counts as two. A header
    // that occurs more than once is ambiguous and ignored, and a comment line with that key then
    // stays in force.
    for (const auto& header : headers)
        ++counts[lowerAscii(header.first)];
    const auto& known = subscriptionMetadataHeaderNames();
    for (const auto& [name, value] : headers) {
        const std::string lower = lowerAscii(name);
        if (counts[lower] != 1)
            continue;
        if (std::find(known.begin(), known.end(), lower) == known.end())
            continue;
        sources[lower] = value;
    }

    MetadataExtraction result;
    result.body = anyRemoved ? std::move(kept) : std::string(body);
    result.metadata = buildMetadata(sources);
    return result;
}

// A null or a value of another type reads as absent, so callers cannot tell the nulls from
// buildMetadata from missing keys.
std::optional<std::string> SubscriptionMetadata::textAt(const char* key) const {
    const auto it = _object.find(key);
    if (it == _object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// Only JSON integers count: 5 is returned, while 5.0 and "5" read as absent.
std::optional<std::int64_t> SubscriptionMetadata::integerAt(const char* key) const {
    const auto it = _object.find(key);
    if (it == _object.end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<std::int64_t>();
}

std::optional<std::string> SubscriptionMetadata::title() const {
    return textAt("title");
}

// buildMetadata does not write this flag, so one that is already stored survives a merge with
// freshly extracted metadata.
bool SubscriptionMetadata::customTitle() const {
    const auto it = _object.find("customTitle");
    return it != _object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<nlohmann::json> SubscriptionMetadata::routing() const {
    const auto it = _object.find("routing");
    if (it == _object.end() || !it->is_object())
        return std::nullopt;
    return *it;
}

// A boolean "routingEnabled" at the top level decides alone, even against the "enabled" inside the
// routing object. Without either one, routing is off.
bool SubscriptionMetadata::routingEnabled() const {
    if (const auto it = _object.find("routingEnabled"); it != _object.end() && it->is_boolean())
        return it->get<bool>();
    const auto routingObject = routing();
    if (!routingObject)
        return false;
    const auto enabled = routingObject->find("enabled");
    return enabled != routingObject->end() && enabled->is_boolean() && enabled->get<bool>();
}

std::optional<int> SubscriptionMetadata::updateIntervalHours() const {
    const auto value = integerAt("updateIntervalHours");
    // The range is tested again because the object may not have come through buildMetadata. The
    // test also precedes the narrowing to int.
    if (!value || *value < 1 || *value > maxUpdateIntervalHours)
        return std::nullopt;
    return static_cast<int>(*value);
}

std::optional<std::string> SubscriptionMetadata::logoHeader() const {
    return textAt("logo");
}
std::optional<std::string> SubscriptionMetadata::announce() const {
    return textAt("announce");
}

std::vector<SubscriptionButton> SubscriptionMetadata::buttons() const {
    const auto it = _object.find("buttons");
    if (it == _object.end())
        return {};
    // Stored entries pass through the same checks as a header, so the limits on count, text, link
    // and width hold here too.
    return SubscriptionButton::fromValues(*it);
}

std::optional<std::string> SubscriptionMetadata::support() const {
    return textAt("support");
}
std::optional<std::string> SubscriptionMetadata::website() const {
    return textAt("website");
}

std::optional<std::string> SubscriptionMetadata::websiteTitle() const {
    // Unlike the other text accessors, this one runs the stored value through decodeText as a
    // single line; an absent value stays absent.
    return decodeText(textAt("websiteTitle"));
}

std::optional<std::int64_t> SubscriptionMetadata::expire() const {
    return integerAt("expire");
}
std::optional<std::int64_t> SubscriptionMetadata::upload() const {
    return integerAt("upload");
}
std::optional<std::int64_t> SubscriptionMetadata::download() const {
    return integerAt("download");
}
std::optional<std::int64_t> SubscriptionMetadata::total() const {
    return integerAt("total");
}

// Merges top-level keys only: a key in newer replaces the whole older value, even with null, and a
// key missing from newer keeps the older one. Neither input is changed.
SubscriptionMetadata SubscriptionMetadata::mergedWith(const SubscriptionMetadata& newer) const {
    nlohmann::json merged = _object;
    for (const auto& [key, value] : newer._object.items())
        merged[key] = value;

    const auto newerRouting = newer._object.find("routing");
    bool providerSwitchedOff = false;
    if (newerRouting != newer._object.end() && newerRouting->is_object()) {
        const auto mode = newerRouting->find("mode");
        providerSwitchedOff = mode != newerRouting->end() && *mode == "off";
    }
    // When the provider switches routing off, the stored routing object is kept and only marked as
    // off, so its other fields are still there later. It is read from _object because the loop
    // above has already replaced merged["routing"].
    if (providerSwitchedOff) {
        const auto stored = _object.find("routing");
        nlohmann::json routingObject =
            stored != _object.end() && stored->is_object() ? *stored : nlohmann::json::object();
        routingObject["enabled"] = false;
        routingObject["mode"] = "off";
        merged["routing"] = std::move(routingObject);
        // Left in place, a true "routingEnabled" would outrank the "enabled" value just set to
        // false, and routingEnabled() would still report routing as on.
        merged.erase("routingEnabled");
    }
    return SubscriptionMetadata(std::move(merged));
}

}  // namespace pyxol
