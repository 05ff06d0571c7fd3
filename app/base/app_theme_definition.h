#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace pyxol {

// A colour as 0xAARRGGBB. Theme colours are opaque: 0xFF000000..0xFFFFFFFF.
using Argb = std::uint32_t;

// The nine colour roles of a theme, in their fixed order (parsing, presets and the editor's
// rows all use this order).
enum class ThemeRole { background, surface, primary, text, muted, border, success, warning, error };

inline constexpr std::size_t kThemeRoleCount = 9;

struct ThemeRoleInfo {
    ThemeRole role;
    const char* key;    // JSON key and colour map key, e.g. "background"
    const char* label;  // the editor's row label (Russian source text, shown through tr)
};

// All roles in their fixed order.
const std::array<ThemeRoleInfo, kThemeRoleCount>& themeRoles();
const char* themeRoleKey(ThemeRole role);
const char* themeRoleLabel(ThemeRole role);
std::optional<ThemeRole> themeRoleFromKey(std::string_view key);

// The messages of theme parsing and validation. They are Russian source texts: screens show
// them through the translation table.
namespace themeMessages {
inline constexpr const char* invalidFormat = "Неверный формат темы";
inline constexpr const char* logoFormat = "Цвет логотипа должен быть в формате #RRGGBB";
inline constexpr const char* contrastConsentFormat = "Неверный формат подтверждения контраста";
inline constexpr const char* invalidColors = "Неверные цвета темы";
inline constexpr const char* colorFormat = "Используйте цвета #RRGGBB";
inline constexpr const char* logoNotOpaque = "Цвет логотипа должен быть непрозрачным RGB";
inline constexpr const char* shortName = "Укажите короткое название темы";
inline constexpr const char* colorsMissing = "Не все цвета темы заданы";
inline constexpr const char* colorNotOpaque = "Цвет должен быть непрозрачным RGB";
inline constexpr const char* textContrast =
    "Текст плохо читается на фоне: измените цвета текста или фона";
inline constexpr const char* accentContrast =
    "Акцент сливается с фоном: выберите более контрастный цвет";
inline constexpr const char* tooLarge = "Тема больше 8 КБ";
}  // namespace themeMessages

// Role key → colour, kept in the order in which keys were first set. It may hold any keys (a
// definition built by hand can be incomplete or carry strangers); validation says whether it is
// exactly the nine roles.
class ThemeColors {
public:
    using Entry = std::pair<std::string, Argb>;

    ThemeColors() = default;
    ThemeColors(std::initializer_list<Entry> entries);

    // Replaces the colour of `key` in place, or appends it.
    void set(std::string_view key, Argb color);
    void set(ThemeRole role, Argb color) { set(themeRoleKey(role), color); }
    std::optional<Argb> value(std::string_view key) const;
    std::optional<Argb> value(ThemeRole role) const { return value(themeRoleKey(role)); }
    bool contains(std::string_view key) const { return value(key).has_value(); }

    std::size_t size() const { return _entries.size(); }
    bool empty() const { return _entries.empty(); }
    const std::vector<Entry>& entries() const { return _entries; }
    auto begin() const { return _entries.begin(); }
    auto end() const { return _entries.end(); }

    bool operator==(const ThemeColors& other) const = default;

private:
    std::vector<Entry> _entries;
};

struct ThemeParseResult;

// One colour theme: an identifier, a display name, the nine role colours, an optional logo
// colour and the user's consent to low contrast. Immutable; copies are cheap and share one
// instance, which `isSameInstance` tells apart from an equal but separately built theme.
class AppThemeDefinition {
public:
    AppThemeDefinition(QString id, QString name, ThemeColors colors,
                       std::optional<Argb> logoColor = std::nullopt, bool allowLowContrast = false);

    const QString& id() const { return _d->id; }
    const QString& name() const { return _d->name; }
    const ThemeColors& colors() const { return _d->colors; }
    const std::optional<Argb>& logoColor() const { return _d->logoColor; }
    bool allowLowContrast() const { return _d->allowLowContrast; }

    // The colour of a role; a definition that lacks the role (only possible for an invalid,
    // hand-built one) answers with the dark preset's colour so that nothing draws invisibly.
    Argb color(ThemeRole role) const;

    bool isSameInstance(const AppThemeDefinition& other) const { return _d == other._d; }
    // Every field equal, colour order included.
    bool hasSameContent(const AppThemeDefinition& other) const;

    // --- Reading theme JSON (schema 1). None of these throw for bad input. ---

    // An already decoded JSON value. With `ignoreContrast` the theme is accepted whatever its
    // contrast, but returned without consent.
    static ThemeParseResult tryParse(const nlohmann::json& value, bool ignoreContrast = false);
    static ThemeParseResult tryParse(const nlohmann::ordered_json& value,
                                     bool ignoreContrast = false);
    // One theme's JSON text, as imported from a file or pasted (at most 8 KiB of UTF-8);
    // parsed with ignoreContrast.
    static ThemeParseResult tryDecode(std::string_view utf8Text);

    // The same, failing with FormatError carrying the message.
    static AppThemeDefinition parse(const nlohmann::json& value, bool ignoreContrast = false);
    static AppThemeDefinition parse(const nlohmann::ordered_json& value,
                                    bool ignoreContrast = false);
    static AppThemeDefinition decode(std::string_view utf8Text);

    // A JSON value holding one theme object or a list of them (at most 20): every readable
    // theme, first of each id, input order. Never fails.
    static std::vector<AppThemeDefinition> collection(const nlohmann::json& value);
    static std::vector<AppThemeDefinition> collection(const nlohmann::ordered_json& value);

    // The value of a subscription's "pyxol-theme" / "profile-theme" header (JSON, or
    // "base64:" + Base64 of JSON). Never fails: bad input gives fewer or no themes.
    static std::vector<AppThemeDefinition> listFromHeader(const std::optional<QString>& value);

    // --- Writing ---

    // schema, id, name, allowLowContrast (only when true), logoColor (only when set), colors.
    nlohmann::ordered_json toJson() const;
    // toJson as UTF-8 text: compact for indent < 0, else indented by that many spaces.
    std::string toJsonText(int indent = -1) const;

    // --- Rules ---

    std::optional<QString> validationError() const;
    std::optional<QString> contrastWarning() const;
    static double luminance(Argb argb);
    static double contrast(Argb a, Argb b);
    // The explicit logo colour, or black or white, whichever stands out more on `background`
    // (ties go to black).
    Argb resolveLogoColor(Argb background) const;

    struct Changes {
        std::optional<QString> id;
        std::optional<QString> name;
        std::optional<ThemeColors> colors;
        std::optional<Argb> logoColor;
        bool automaticLogoColor = false;  // clears the logo colour, whatever logoColor says
        // When colors are given and this is not, the consent is withdrawn.
        std::optional<bool> allowLowContrast;
    };
    AppThemeDefinition copyWith(const Changes& changes) const;

    // --- Built-in themes ---

    // dark, light, forest, sakura, toxic kiwi, watermelon neon.
    static const std::vector<AppThemeDefinition>& presets();
    // The dark preset: the fallback theme everywhere.
    static const AppThemeDefinition& fallback();
    static bool isPresetId(const QString& id);

private:
    struct Data {
        QString id;
        QString name;
        ThemeColors colors;
        std::optional<Argb> logoColor;
        bool allowLowContrast = false;
    };
    std::shared_ptr<const Data> _d;
};

// How a theme parse failed: the JSON text itself was unreadable (too large for the JSON guard,
// malformed, hostile shape), or the JSON was read but is not a valid theme.
enum class ThemeParseFailure { none, invalidJson, invalidTheme };

struct ThemeParseResult {
    std::optional<AppThemeDefinition> theme;
    ThemeParseFailure failure = ThemeParseFailure::none;
    // On failure: for invalidTheme one of themeMessages (Russian source text); for invalidJson
    // the JSON guard's code ("invalid_json", "json_limit").
    QString message;

    bool ok() const { return theme.has_value(); }
};

// "#RRGGBB" with upper-case digits of the low 24 bits.
QString formatThemeColor(Argb color);
// "#RRGGBB" in either case → opaque colour; anything else → none.
std::optional<Argb> parseThemeColor(std::string_view text);

}  // namespace pyxol
