#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/utf8.h"

namespace pyxol {

// Response headers as the HTTP client received them: (name, value) pairs in arrival order, names
// in any letter case, values as UTF-8 text. A name that appears more than once is ignored,
// since a provider that sends two titles has sent neither reliably.
using ResponseHeaders = std::vector<std::pair<std::string, std::string>>;

// The names of the response headers that carry subscription metadata (lower case). The HTTP
// client may hand over every header it received; only these are read.
const std::vector<std::string>& subscriptionMetadataHeaderNames();

// Cleans a provider-supplied display text: none for none or more than 8,192 UTF-16 code units;
// trims; "base64:" + base64 of UTF-8 text is decoded; escaped and real line breaks become line
// feeds in the multi-line form (spaces in the single-line form); control characters become
// spaces; empty gives none; the result is cut to 2,000 (multi-line) or 200 code points.
std::optional<std::string> decodeText(std::string_view text, bool multiline = false);
std::optional<std::string> decodeText(const std::optional<std::string>& text,
                                      bool multiline = false);
inline std::optional<std::string> decodeText(const std::string& text, bool multiline = false) {
    return decodeText(std::string_view(text), multiline);
}
inline std::optional<std::string> decodeText(const char* text, bool multiline = false) {
    return decodeText(std::string_view(text), multiline);
}

// A provider link the user may open: "http" or "https", a host, no user info, at most 2,048
// characters. Returns the link in its normal (fully encoded) form, or none.
std::optional<std::string> publicLink(std::string_view text);
std::optional<std::string> publicLink(const std::optional<std::string>& text);
inline std::optional<std::string> publicLink(const std::string& text) {
    return publicLink(std::string_view(text));
}
inline std::optional<std::string> publicLink(const char* text) {
    return publicLink(std::string_view(text));
}

// Base64 as providers write it: padding optional, the standard alphabet, and with
// `urlAlphabet` also "-" and "_" (either alphabet, even mixed). Any other character, misplaced
// padding or an impossible length gives none, and so does an output that would exceed
// `maxBytes` (checked before anything is allocated).
std::optional<std::string> decodeProviderBase64(std::string_view text, bool urlAlphabet,
                                                std::size_t maxBytes);

// A link button offered by the provider.
struct SubscriptionButton {
    std::string text;                 // 1-64 code points, no control characters
    std::string url;                  // a public link in normal form
    std::string variant = "outline";  // "outline", "filled" or "text"
    std::optional<double> width;      // 96-480 when given as a number
    std::string widthMode = "auto";   // "full" when the width is the text "full", else "auto"
    std::string icon = "external";    // "external", "support", "account", "payment" or "none"

    // {"text", "url", "variant", "width", "icon"}; "width" is the number when there is one,
    // else the width mode.
    nlohmann::json toJson() const;

    // The "profile-buttons" header value: a JSON array, optionally "base64:"-wrapped, at most
    // 8,192 bytes. Bad values give no buttons.
    static std::vector<SubscriptionButton> fromHeader(std::string_view value);
    // Buttons from a JSON array (a header's, or the stored "buttons"): valid entries only, no
    // repeated (text, link) pair, at most six.
    static std::vector<SubscriptionButton> fromValues(const nlohmann::json& values);

    static constexpr std::size_t maxButtons = 6;
};

struct MetadataExtraction;

// The provider-delivered values of one subscription, as one JSON object (stored in the
// subscription record, together with the user's own option keys). Immutable.
class SubscriptionMetadata {
public:
    SubscriptionMetadata() = default;
    explicit SubscriptionMetadata(nlohmann::json object);

    // Reads the metadata of a downloaded subscription. Comment lines "#key: value" anywhere in
    // the body are taken out of it (the other lines are kept, joined with line feeds); response
    // headers win over body lines with the same key. Never fails: bad values are dropped.
    static MetadataExtraction extract(std::string_view body, const ResponseHeaders& headers = {});

    const nlohmann::json& json() const { return _object; }

    std::optional<std::string> title() const;
    bool customTitle() const;
    std::optional<nlohmann::json> routing() const;
    bool routingEnabled() const;
    std::optional<int> updateIntervalHours() const;
    std::optional<std::string> logoHeader() const;
    std::optional<std::string> announce() const;
    std::vector<SubscriptionButton> buttons() const;
    std::optional<std::string> support() const;
    std::optional<std::string> website() const;
    std::optional<std::string> websiteTitle() const;
    std::optional<std::int64_t> expire() const;
    std::optional<std::int64_t> upload() const;
    std::optional<std::int64_t> download() const;
    std::optional<std::int64_t> total() const;

    // The stored values with every key of `newer` laid over them. When the provider switched its
    // routing off, that overrides the user's routing switch.
    SubscriptionMetadata mergedWith(const SubscriptionMetadata& newer) const;

    bool operator==(const SubscriptionMetadata& other) const { return _object == other._object; }

    // Limits of the values read from headers.
    static constexpr std::int64_t maxCounter = 9007199254740991;  // 2^53 - 1
    static constexpr std::int64_t maxExpire = 8640000000000;
    static constexpr int maxUpdateIntervalHours = 87600;
    static constexpr std::size_t maxLogoLength = 65536;

private:
    std::optional<std::int64_t> integerAt(const char* key) const;
    std::optional<std::string> textAt(const char* key) const;

    nlohmann::json _object = nlohmann::json::object();
};

struct MetadataExtraction {
    std::string body;
    SubscriptionMetadata metadata;
};

}  // namespace pyxol
