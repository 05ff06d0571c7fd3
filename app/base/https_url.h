#pragma once

#include <optional>
#include <string>

namespace pyxol {

// An HTTPS URL that the fetcher accepts: scheme "https", a plain host name or address literal,
// port 443, no user info and no fragment.
struct HttpsUrl {
    std::string text;         // the normalised URL as it is requested
    std::string host;         // lower case; IPv6 literals keep their brackets
    std::string resolveHost;  // host without brackets, as handed to the resolver
    std::string path;         // "/" at least
    std::string query;        // without "?", empty when none
    bool hasQuery = false;

    std::string origin() const { return "https://" + host; }
};

// None when the text is not an acceptable HTTPS source.
std::optional<HttpsUrl> parseHttpsUrl(const std::string& text);

// Fails with DownloadFailure("invalid_https_source") unless the text is such a source.
void requireHttpsSource(const std::string& text);
// "https://" + host in lower case; validates first.
std::string canonicalHttpsOrigin(const std::string& text);

// Resolves a redirect target against the URL it came from; none when it does not parse.
std::optional<std::string> resolveUrlReference(const std::string& base,
                                               const std::string& reference);

}  // namespace pyxol
