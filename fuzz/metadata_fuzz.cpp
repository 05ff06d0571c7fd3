// Subscription metadata from hostile responses. The input is a response: "name: value" header
// lines, an empty line, then the body. Nothing may throw, and the metadata must always be
// writable as JSON (every text in it valid UTF-8), because it is stored in the vault as is.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/base/happ_routing.h"
#include "app/base/subscription_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find("\n\n");
    const std::string_view head = split == std::string_view::npos ? input : input.substr(0, split);
    const std::string_view body =
        split == std::string_view::npos ? std::string_view() : input.substr(split + 2);

    pyxol::ResponseHeaders headers;
    std::size_t start = 0;
    while (start < head.size()) {
        std::size_t end = head.find('\n', start);
        if (end == std::string_view::npos)
            end = head.size();
        const std::string_view line = head.substr(start, end - start);
        start = end + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view value = line.substr(colon + 1);
        if (value.starts_with(' '))
            value.remove_prefix(1);
        headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }

    const auto extracted = pyxol::SubscriptionMetadata::extract(body, headers);
    (void)extracted.metadata.json().dump();
    const auto merged = pyxol::SubscriptionMetadata(extracted.metadata.json())
                            .mergedWith(pyxol::SubscriptionMetadata::extract(head).metadata);
    (void)merged.json().dump();
    (void)merged.buttons();
    (void)merged.websiteTitle();

    // The value rules on their own, over the whole input.
    (void)pyxol::decodeText(input, true);
    (void)pyxol::decodeText(input, false);
    (void)pyxol::publicLink(input);
    (void)pyxol::HappRouting::parse(input);
    for (const auto& button : pyxol::SubscriptionButton::fromHeader(input))
        (void)button.toJson().dump();
    return 0;
}
