#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pyxol {

// Why a "pyxol:" link was refused: a stable code for logs and the command line, and the Russian
// source text of the message (shown through the translation table).
struct DeepLinkRefusal {
    std::string code;
    std::string message;
};

namespace deepLinkRefusals {
// "Unsupported Pyxol link": not the pyxol scheme, too long, or with user info, port or fragment.
inline const DeepLinkRefusal unsupported{"unsupported_link", "Неподдерживаемая ссылка Pyxol"};
// "Unknown Pyxol action": an action other than "import".
inline const DeepLinkRefusal unknownAction{"unknown_action", "Неизвестное действие Pyxol"};
// "The link contains no subscription or configuration".
inline const DeepLinkRefusal missingPayload{"missing_payload",
                                            "В ссылке отсутствует подписка или конфигурация"};
// "Subscriptions require an HTTPS URL".
inline const DeepLinkRefusal httpsRequired{"https_required", "Для подписки нужна HTTPS-ссылка"};
}  // namespace deepLinkRefusals

// A link of the application's own scheme, handed over by the operating system:
//   pyxol://                          open the application (no payload)
//   pyxol://import                    open the import dialog empty (empty payload)
//   pyxol://import?url=https://…      import a subscription
//   pyxol://import?data=…             import share links or a configuration
//   pyxol://import/<percent-encoded>  import the text written in the path
struct DeepLinkParseResult;

class PyxolDeepLink {
public:
    // Never throws: a refused link comes back with its refusal.
    static DeepLinkParseResult tryParse(std::string_view uri);
    // The same, raising FormatError with the refusal's message for a refused link.
    static PyxolDeepLink parse(std::string_view uri);

    // None: just open the application. Empty: open the import dialog. Otherwise the text to
    // import (a subscription URL, share links or configuration JSON).
    const std::optional<std::string>& payload() const { return _payload; }

    static constexpr std::size_t maxLength = 32768;  // UTF-16 code units

private:
    explicit PyxolDeepLink(std::optional<std::string> payload) : _payload(std::move(payload)) {}

    std::optional<std::string> _payload;
};

// Exactly one of the two is set.
struct DeepLinkParseResult {
    std::optional<PyxolDeepLink> link;
    std::optional<DeepLinkRefusal> refusal;
};

}  // namespace pyxol
