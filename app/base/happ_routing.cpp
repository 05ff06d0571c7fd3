/*
 * Turns a provider's routing link into a small JSON description in one pass: size check, trim,
 * mode word, percent-decoding, base64, UTF-8 check, strict JSON. A stage that rejects its input
 * ends the parse with none, so nothing half-read is returned. The "off" link leaves early because
 * it has no payload.
 */
#include "app/base/happ_routing.h"

#include <QByteArray>
#include <QString>

#include "app/base/strict_json.h"
#include "app/base/subscription_metadata.h"

namespace pyxol {

std::optional<nlohmann::json> HappRouting::parse(std::string_view text) {
    // Counting first: a link can be large (a whole routing profile), so refuse before copying.
    if (text.size() > 4 * maxLinkLength || utf16Length(text) > maxLinkLength)
        return std::nullopt;
    const QByteArray trimmed =
        QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().toUtf8();
    const std::string_view link(trimmed.constData(), static_cast<std::size_t>(trimmed.size()));

    if (link == "happ://routing/off") {
        return nlohmann::json{{"enabled", false}, {"mode", "off"}};
    }
    if (!link.starts_with(prefix))
        return std::nullopt;
    std::string_view rest = link.substr(prefix.size());
    std::string mode;
    for (std::string_view word : {std::string_view("onadd"), std::string_view("add")}) {
        // The size test keeps the index in range, and the slash must follow directly: "onadd/e30"
        // gives mode "onadd" and payload "e30", while "address/e30" matches neither word.
        if (rest.size() > word.size() && rest.starts_with(word) && rest[word.size()] == '/') {
            mode = std::string(word);
            rest.remove_prefix(word.size() + 1);
            break;
        }
    }
    if (mode.empty())
        return std::nullopt;

    // Percent-decoding comes first so that an escaped "%3D" reaches the base64 decoder as "="; a
    // literal "+" stays as it is.
    const QByteArray unescaped = QByteArray::fromPercentEncoding(
        QByteArray(rest.data(), static_cast<qsizetype>(rest.size())));
    const auto decoded = decodeProviderBase64(
        std::string_view(unescaped.constData(), static_cast<std::size_t>(unescaped.size())),
        /*urlAlphabet=*/true, maxProfileBytes);
    if (!decoded || !isValidUtf8(*decoded))
        return std::nullopt;

    nlohmann::json profile;
    try {
        profile = decodeStrictJson(*decoded, maxProfileBytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!profile.is_object())
        return std::nullopt;
    return nlohmann::json{
        {"enabled", mode == "onadd"}, {"mode", mode}, {"profile", std::move(profile)}};
}

}  // namespace pyxol
