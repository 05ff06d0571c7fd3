#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pyxol {

// One share link turned into a document, or the stable code of why it was refused.
struct LinkParseResult {
    std::optional<nlohmann::ordered_json> document;
    std::string code;  // empty on success

    bool ok() const { return document.has_value(); }
};

struct LinkListSuccess {
    int index;             // among the non-empty lines, from 0
    std::string document;  // compact JSON
};

struct LinkListFailure {
    int index;
    std::string code;
};

struct LinkListResult {
    std::vector<LinkListSuccess> successes;
    std::vector<LinkListFailure> failures;
};

// Turns share links ("vless", "vmess", "trojan", "ss", "hysteria2"/"hy2", "socks", "http",
// "https") into core-configuration documents: {"outbounds": [one outbound tagged "proxy"]} plus
// "remarks" and "meta" → "serverDescription" from the link's fragment. Anything the parser cannot
// express faithfully is refused with a code that sends the user to full JSON instead. Never
// throws for bad input.
class ServerLinkParser {
public:
    static constexpr std::size_t maxListBytes = 50'000'000;
    static constexpr std::size_t maxListLines = 10'000;

    // One link, trimmed, with its fragment applied as the name and description.
    static LinkParseResult parseLine(std::string_view line);

    // A list of links, one per line. `strict` (the server-list import mode) also accepts the
    // whole list encoded in base64 and refuses text that is neither.
    static LinkListResult parseList(std::string_view text, bool strict);

    // The list rules with each line's outcome handed over as it is parsed, in line order (the
    // import parser keeps the documents without encoding and decoding them again). Returns the
    // code of a list-wide failure (reported at index 0), else nothing. Stops between lines once
    // `cancelled` reads true.
    struct Visitor {
        std::function<void(int index, nlohmann::ordered_json&& document)> success;
        std::function<void(int index, std::string&& code)> failure;
        std::function<bool()> cancelled;
    };
    static std::optional<std::string> visitList(std::string_view text, bool strict,
                                                const Visitor& visitor);
};

}  // namespace pyxol
