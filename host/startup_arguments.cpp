/*
 * Checks and converts the program's start-up arguments: deep links, the payload that carries a
 * link to a running copy, and restart requests. The functions keep no state, and waiting for a
 * process is left to the caller's function.
 */
#include "host/startup_arguments.h"

#include <climits>

namespace pyxol::host {

namespace {

constexpr std::string_view deepLinkScheme = "pyxol://";

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool startsWithDeepLinkScheme(std::string_view text) {
    if (text.size() < deepLinkScheme.size())
        return false;
    for (std::size_t i = 0; i < deepLinkScheme.size(); ++i) {
        if (lower(text[i]) != deepLinkScheme[i])
            return false;
    }
    return true;
}

bool isValidUtf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The lead byte gives the number of following bytes and the top bits of the value. 0xC0
        // and 0xC1 match no range, as they could start nothing but overlong forms.
        std::size_t extra = 0;
        unsigned int cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07u;
        } else {
            return false;
        }
        // i + extra is the last byte needed, so a sequence cut off at the end is refused before it
        // is read.
        if (i + extra >= n)
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(bytes[i + k]);
            if ((cc & 0xC0u) != 0x80u)
                return false;
            // Each byte adds six bits: E2 82 AC goes 2, 130, 8364, which is U+20AC.
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += extra + 1;
    }
    return true;
}

std::string handOverPayload(std::string_view link) {
    std::string payload(link);
    payload.push_back('\0');
    return payload;
}

std::optional<std::string> linkFromHandOverPayload(std::string_view payload) {
    if (payload.size() < handOverPayloadMinimum || payload.size() > handOverPayloadLimit)
        return std::nullopt;
    // The first zero must also be the last byte, which rules out both a missing and an embedded
    // one.
    if (payload.find('\0') != payload.size() - 1)
        return std::nullopt;
    const std::string_view link = payload.substr(0, payload.size() - 1);
    if (!startsWithDeepLinkScheme(link) || !isValidUtf8(link))
        return std::nullopt;
    return std::string(link);
}

// Looks at the scheme alone; length and UTF-8 are checked by linkFromHandOverPayload().
bool wantsHandOver(const std::vector<std::string>& arguments) {
    return arguments.size() == 1 && startsWithDeepLinkScheme(arguments.front());
}

bool consumeRestartArguments(std::vector<std::string>& arguments, long ownPid,
                             const RestartWaiter& wait) {
    // The index stays put after an erase, because the next argument has moved into its place. On a
    // refusal, the requests satisfied earlier are already gone from the list.
    for (std::size_t i = 0; i < arguments.size();) {
        const std::string& argument = arguments[i];
        if (argument.compare(0, restartArgumentPrefix.size(), restartArgumentPrefix) != 0) {
            ++i;
            continue;
        }
        const std::string digits = argument.substr(restartArgumentPrefix.size());
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        // Anything longer than ten digits, or past the largest process id, names no process.
        if (digits.size() > 10)
            return false;
        // Ten digits always fit a long long, so stoll cannot throw; 4294967295 gets this far and
        // is refused by the next test.
        const long long value = std::stoll(digits);
        if (value > INT_MAX)
            return false;
        const long pid = static_cast<long>(value);
        // Waiting for our own process would never end.
        if (pid == 0 || pid == ownPid)
            return false;
        if (!wait(pid))
            return false;
        arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return true;
}

std::vector<std::string> entryArguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> result;
    result.reserve(arguments.size());
    // An invalid argument leaves an empty entry, so the others keep their positions.
    for (const auto& a : arguments)
        result.push_back(isValidUtf8(a) ? a : std::string());
    return result;
}

}  // namespace pyxol::host
