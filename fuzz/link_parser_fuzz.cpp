// Feeds arbitrary bytes to the share-link parser as one link and as a link list (plain and
// strict). Nothing may throw or crash; every accepted link must give an encodable document with
// one outbound tagged "proxy", and list results must come in line order.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/importing/server_link_parser.h"

using pyxol::ServerLinkParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const pyxol::LinkParseResult one = ServerLinkParser::parseLine(text);
    if (one.ok()) {
        const auto& outbounds = one.document->at("outbounds");
        if (outbounds.size() != 1 || outbounds[0].at("tag") != "proxy") __builtin_trap();
        (void)one.document->dump();
    } else if (one.code.empty()) {
        __builtin_trap();
    }

    for (const bool strict : {false, true}) {
        const pyxol::LinkListResult list = ServerLinkParser::parseList(text, strict);
        int last = -1;
        std::size_t si = 0, fi = 0;
        // Successes and failures interleave by index; together they count each line once.
        while (si < list.successes.size() || fi < list.failures.size()) {
            const bool takeSuccess =
                fi >= list.failures.size() ||
                (si < list.successes.size() && list.successes[si].index < list.failures[fi].index);
            const int index = takeSuccess ? list.successes[si++].index : list.failures[fi++].index;
            if (index <= last) __builtin_trap();
            last = index;
        }
        for (const auto& s : list.successes) {
            if (!nlohmann::json::accept(s.document)) __builtin_trap();
        }
    }
    return 0;
}
