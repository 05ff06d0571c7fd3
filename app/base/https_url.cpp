#include "app/base/https_url.h"

#include "app/base/download_failure.h"

#include "app/base/subscription_metadata.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace pyxol {

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> part(CURLU* u, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(u, which, &value, 0) != CURLUE_OK || !value)
        return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

bool hostCharactersAllowed(const std::string& host) {
    if (host.empty())
        return false;
    return std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    });
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

std::optional<HttpsUrl> parseHttpsUrl(const std::string& text) {
    // A fragment never reaches the server, and a URL that carries one was not meant for us.
    if (text.find('#') != std::string::npos)
        return std::nullopt;
    // Control characters and spaces are refused before the parser sees them, and so is text
    // that is not UTF-8 (it could not even be stored).
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f)
            return std::nullopt;
    }
    if (!isValidUtf8(text))
        return std::nullopt;
    // The scheme and the authority are read once, here, from the text as written: the parser
    // below forgives "https:/host" and would find a host somewhere else.
    constexpr std::string_view prefix = "https://";
    if (text.size() < prefix.size() || lower(text.substr(0, prefix.size())) != prefix)
        return std::nullopt;
    {
        const auto authorityEnd = text.find_first_of("/?", prefix.size());
        const auto authority = text.substr(prefix.size(), authorityEnd == std::string::npos
                                                              ? std::string::npos
                                                              : authorityEnd - prefix.size());
        // The host and port exactly as written: the parser would decode "%61" and the like.
        if (authority.empty() || !hostCharactersAllowed(authority))
            return std::nullopt;
    }
    UrlHandle u(curl_url());
    if (!u)
        return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    auto scheme = part(u.get(), CURLUPART_SCHEME);
    if (!scheme || lower(*scheme) != "https")
        return std::nullopt;
    if (part(u.get(), CURLUPART_USER) || part(u.get(), CURLUPART_PASSWORD) ||
        part(u.get(), CURLUPART_OPTIONS) || part(u.get(), CURLUPART_ZONEID)) {
        return std::nullopt;
    }
    auto port = part(u.get(), CURLUPART_PORT);
    if (port && *port != "443")
        return std::nullopt;
    auto host = part(u.get(), CURLUPART_HOST);
    if (!host || !hostCharactersAllowed(*host))
        return std::nullopt;
    if (port)
        curl_url_set(u.get(), CURLUPART_PORT, nullptr, 0);

    HttpsUrl out;
    out.host = lower(*host);
    curl_url_set(u.get(), CURLUPART_HOST, out.host.c_str(), 0);
    curl_url_set(u.get(), CURLUPART_SCHEME, "https", 0);
    auto full = part(u.get(), CURLUPART_URL);
    if (!full)
        return std::nullopt;
    out.text = *full;
    out.resolveHost = out.host;
    if (out.resolveHost.size() >= 2 && out.resolveHost.front() == '[' &&
        out.resolveHost.back() == ']') {
        out.resolveHost = out.resolveHost.substr(1, out.resolveHost.size() - 2);
    }
    out.path = part(u.get(), CURLUPART_PATH).value_or("/");
    if (out.path.empty())
        out.path.push_back('/');
    if (auto query = part(u.get(), CURLUPART_QUERY)) {
        out.query = *query;
        out.hasQuery = true;
    }
    return out;
}

std::optional<std::string> resolveUrlReference(const std::string& base,
                                               const std::string& reference) {
    for (unsigned char c : reference) {
        if (c < 0x20 || c == 0x7f)
            return std::nullopt;
    }
    UrlHandle u(curl_url());
    if (!u)
        return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    // Spaces in a location are sent encoded, as browsers do.
    if (curl_url_set(u.get(), CURLUPART_URL, reference.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
        return std::nullopt;
    }
    return part(u.get(), CURLUPART_URL);
}

void requireHttpsSource(const std::string& text) {
    if (!parseHttpsUrl(text))
        throw DownloadFailure("invalid_https_source");
}

std::string canonicalHttpsOrigin(const std::string& text) {
    auto parsed = parseHttpsUrl(text);
    if (!parsed)
        throw DownloadFailure("invalid_https_source");
    return parsed->origin();
}

}  // namespace pyxol
