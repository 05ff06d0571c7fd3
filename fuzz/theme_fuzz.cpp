// Feeds arbitrary bytes to the theme readers: a pasted or imported theme document, and a
// subscription's theme header (plain and Base64). Nothing may crash, and every theme that is
// accepted must survive being written and read again unchanged.
#include <QString>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/base/app_theme_definition.h"

using pyxol::AppThemeDefinition;

namespace {

void checkRoundTrip(const AppThemeDefinition& theme) {
    const pyxol::ThemeParseResult again = AppThemeDefinition::tryParse(theme.toJson(), true);
    if (!again.theme || !again.theme->hasSameContent(theme)) __builtin_trap();
    if (theme.validationError()) {
        // Accepted themes carry no consent, so only the contrast rule may object.
        if (!theme.contrastWarning()) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const pyxol::ThemeParseResult decoded = AppThemeDefinition::tryDecode(text);
    if (decoded.theme) checkRoundTrip(*decoded.theme);
    if (!decoded.theme && decoded.message.isEmpty()) __builtin_trap();

    const QString header = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    for (const AppThemeDefinition& theme : AppThemeDefinition::listFromHeader(header)) {
        checkRoundTrip(theme);
    }
    const QString encoded =
        QStringLiteral("base64:") +
        QString::fromLatin1(QByteArray(text.data(), static_cast<qsizetype>(text.size())).toBase64());
    for (const AppThemeDefinition& theme : AppThemeDefinition::listFromHeader(encoded)) {
        checkRoundTrip(theme);
    }
    return 0;
}
