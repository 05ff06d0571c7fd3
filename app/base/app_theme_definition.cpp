/*
 * Defines colour themes: the role table and presets, strict reading from JSON, files and headers,
 * and the contrast rules. Every reading path ends in parseValue(), which checks the shape, builds
 * a definition and lets validationError() judge its content. The try forms return a failure,
 * parse() and decode() throw it, and the list forms skip entries that fail. A definition's data is
 * shared and constant, so a change goes through copyWith(), which builds a new one. The order of
 * kRoles ties together enum lookups, preset colours and the order in which parsed colours are
 * written back.
 */
#include "app/base/app_theme_definition.h"

#include <QByteArray>
#include <QList>
#include <QStringDecoder>

#include <algorithm>
#include <cmath>
#include <set>

#include "app/base/errors.h"
#include "app/base/strict_json.h"

namespace pyxol {

namespace {

constexpr std::size_t kMaxThemeBytes = 8192;
constexpr std::size_t kMaxCollectionItems = 20;
// Matches the JSON limit below: 49152 bytes become exactly 65536 Base64 characters (49152 / 3 *
// 4). The prefix counts towards the header's length too.
constexpr qsizetype kMaxHeaderChars = 65536;
constexpr std::size_t kMaxHeaderJsonBytes = 49152;
constexpr qsizetype kMaxNameCodePoints = 64;

// The order is part of the contract: themeRoleKey() and themeRoleLabel() index this table by the
// enum's value, and preset() pairs colours with it by position.
constexpr std::array<ThemeRoleInfo, kThemeRoleCount> kRoles = {{
    {ThemeRole::background, "background", "Фон"},
    {ThemeRole::surface, "surface", "Карточки и окна"},
    {ThemeRole::primary, "primary", "Акцент"},
    {ThemeRole::text, "text", "Основной текст"},
    {ThemeRole::muted, "muted", "Вторичный текст"},
    {ThemeRole::border, "border", "Границы"},
    {ThemeRole::success, "success", "Успешное действие"},
    {ThemeRole::warning, "warning", "Предупреждение"},
    {ThemeRole::error, "error", "Ошибка"},
}};

// Alpha is the top byte, so one comparison is enough: 0xFF000000 passes and 0xFEFFFFFF does not.
bool isOpaque(Argb color) {
    return color >= 0xFF000000u;
}

// Compared by code unit instead of QChar::isLetter(), so only ASCII letters, digits, "_" and "-"
// pass and a Cyrillic id is refused.
bool isValidId(const QString& id) {
    if (id.isEmpty() || id.size() > 64)
        return false;
    return std::all_of(id.begin(), id.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
               u == '_' || u == '-';
    });
}

// Trimming only detects a blank name. The length is taken from the untrimmed text, so 64 letters
// and a trailing space make 65 and fail. Control characters, including a line break or a tab, are
// refused.
bool isValidName(const QString& name) {
    if (name.trimmed().isEmpty())
        return false;
    // Counted in code points, so 64 emoji fit although they take 128 UTF-16 units.
    const QList<uint> codePoints = name.toUcs4();
    if (codePoints.size() > kMaxNameCodePoints)
        return false;
    return std::none_of(codePoints.begin(), codePoints.end(),
                        [](uint c) { return c <= 0x1F || c == 0x7F; });
}

ThemeParseResult failure(ThemeParseFailure kind, const QString& message) {
    ThemeParseResult result;
    result.failure = kind;
    result.message = message;
    return result;
}

ThemeParseResult themeFailure(const char* message) {
    return failure(ThemeParseFailure::invalidTheme, QString::fromUtf8(message));
}

// A template because both the sorted and the ordered JSON types are accepted. The checks run from
// the outer shape inwards, and the first one that fails decides the message. Each type check must
// stay ahead of the matching get_ref() or get(), which throw on a wrong type.
template <typename Json>
ThemeParseResult parseValue(const Json& value, bool ignoreContrast) {
    static const std::set<std::string> allowedKeys = {
        "schema", "id", "name", "colors", "allowLowContrast", "logoColor"};
    if (!value.is_object())
        return themeFailure(themeMessages::invalidFormat);
    const auto schema = value.find("schema");
    const auto id = value.find("id");
    const auto name = value.find("name");
    const auto colors = value.find("colors");
    // The missing-key tests come before the dereferences, since an end iterator must not be read.
    // The number is compared by value, so 1.0 is accepted as well as 1.
    if (schema == value.end() || !schema->is_number() || *schema != 1 || id == value.end() ||
        !id->is_string() || name == value.end() || !name->is_string() || colors == value.end() ||
        !colors->is_object()) {
        return themeFailure(themeMessages::invalidFormat);
    }
    // One unknown key refuses the whole theme, so a new optional field has to be added to
    // allowedKeys before such themes can be read.
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!allowedKeys.count(it.key()))
            return themeFailure(themeMessages::invalidFormat);
    }

    std::optional<Argb> logoColor;
    const auto logo = value.find("logoColor");
    if (logo != value.end()) {
        if (logo->is_string())
            logoColor = parseThemeColor(logo->template get_ref<const std::string&>());
        // Covers both a value that is not a string and a string that is not a colour; a null logo
        // colour is therefore an error, not the same as leaving the key out.
        if (!logoColor)
            return themeFailure(themeMessages::logoFormat);
    }

    const auto consent = value.find("allowLowContrast");
    if (consent != value.end() && !consent->is_boolean()) {
        return themeFailure(themeMessages::contrastConsentFormat);
    }

    // The count and the key check work together: keys of a JSON object are unique, so nine keys
    // that are all known must be the nine roles. That is why the at() below cannot miss.
    if (colors->size() != kThemeRoleCount)
        return themeFailure(themeMessages::invalidColors);
    for (auto it = colors->begin(); it != colors->end(); ++it) {
        if (!themeRoleFromKey(it.key()))
            return themeFailure(themeMessages::invalidColors);
    }

    ThemeColors parsed;
    // Walks the role table, not the document, so the colours are stored in role order however the
    // source listed them.
    for (const ThemeRoleInfo& role : kRoles) {
        const auto& entry = colors->at(role.key);
        std::optional<Argb> color;
        if (entry.is_string())
            color = parseThemeColor(entry.template get_ref<const std::string&>());
        if (!color)
            return themeFailure(themeMessages::colorFormat);
        parsed.set(role.key, *color);
    }

    // Ignoring contrast is done by validating as if consent were given: validationError() then
    // stops before its contrast test but still checks the id, name and colours.
    const bool consented =
        ignoreContrast || (consent != value.end() && consent->template get<bool>());
    const QString idText = QString::fromStdString(id->template get_ref<const std::string&>());
    const QString nameText = QString::fromStdString(name->template get_ref<const std::string&>());
    AppThemeDefinition theme(idText, nameText, parsed, logoColor, consented);
    if (const auto error = theme.validationError()) {
        return failure(ThemeParseFailure::invalidTheme, *error);
    }
    ThemeParseResult result;
    // A theme from a file, a paste or a subscription is accepted whatever its contrast, but a
    // consent written inside it is the author's, not this user's: it is never carried over.
    result.theme =
        ignoreContrast ? AppThemeDefinition(idText, nameText, parsed, logoColor, false) : theme;
    return result;
}

// Accepts a list or a single theme, which is treated as a list of one. More than 20 items refuse
// the whole list instead of cutting it short, while a bad item is skipped and the others are kept.
template <typename Json>
std::vector<AppThemeDefinition> collectionOf(const Json& value) {
    std::vector<const Json*> items;
    if (value.is_array()) {
        if (value.size() > kMaxCollectionItems)
            return {};
        for (const auto& item : value)
            items.push_back(&item);
    } else {
        items.push_back(&value);
    }
    std::vector<AppThemeDefinition> themes;
    std::set<QString> seenIds;
    for (const Json* item : items) {
        // Measured in its compact form, whatever form it arrived in. A hand-built value with
        // broken UTF-8 is measured with replacements rather than allowed to throw.
        const std::string compact = item->dump(-1, ' ', false, Json::error_handler_t::replace);
        if (compact.size() > kMaxThemeBytes)
            continue;
        ThemeParseResult parsed = parseValue(*item, true);
        if (!parsed.theme)
            continue;
        // The first theme with an id wins. An earlier item that failed to parse does not reserve
        // its id, because the id is recorded only after parsing succeeds.
        if (!seenIds.insert(parsed.theme->id()).second)
            continue;
        themes.push_back(std::move(*parsed.theme));
    }
    return themes;
}

AppThemeDefinition orThrow(ThemeParseResult result) {
    if (!result.theme)
        throw FormatError(result.message.toStdString());
    return std::move(*result.theme);
}

// The colours are matched to roles purely by position, and the result is not validated here.
AppThemeDefinition preset(const char* id, const char* name, std::array<Argb, 9> colors) {
    ThemeColors map;
    for (std::size_t i = 0; i < kThemeRoleCount; ++i)
        map.set(kRoles[i].key, colors[i]);
    return AppThemeDefinition(QString::fromUtf8(id), QString::fromUtf8(name), map);
}

double channelLinear(unsigned byte) {
    const double c = byte / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

}  // namespace

// --- Roles ---

const std::array<ThemeRoleInfo, kThemeRoleCount>& themeRoles() {
    return kRoles;
}

const char* themeRoleKey(ThemeRole role) {
    return kRoles[static_cast<std::size_t>(role)].key;
}

const char* themeRoleLabel(ThemeRole role) {
    return kRoles[static_cast<std::size_t>(role)].label;
}

std::optional<ThemeRole> themeRoleFromKey(std::string_view key) {
    for (const ThemeRoleInfo& info : kRoles) {
        if (key == info.key)
            return info.role;
    }
    return std::nullopt;
}

// --- Colours ---

ThemeColors::ThemeColors(std::initializer_list<Entry> entries) {
    for (const Entry& entry : entries)
        set(entry.first, entry.second);
}

// Replacing keeps the entry's position, so the order is that of first insertion and a key is never
// stored twice.
void ThemeColors::set(std::string_view key, Argb color) {
    for (Entry& entry : _entries) {
        if (entry.first == key) {
            entry.second = color;
            return;
        }
    }
    _entries.emplace_back(std::string(key), color);
}

std::optional<Argb> ThemeColors::value(std::string_view key) const {
    for (const Entry& entry : _entries) {
        if (entry.first == key)
            return entry.second;
    }
    return std::nullopt;
}

// The alpha is masked off, so 0xFF00D9FF gives "#00D9FF"; the zero padding keeps six digits for
// colours with a small red part.
QString formatThemeColor(Argb color) {
    return QStringLiteral("#%1").arg(color & 0xFFFFFFu, 6, 16, QLatin1Char('0')).toUpper();
}

// Takes exactly "#" and six hex digits in either case, so "#FFF" and eight-digit forms are
// refused. Each digit moves the earlier ones up four bits: "1A" becomes 1, then 1 * 16 + 10 = 26.
std::optional<Argb> parseThemeColor(std::string_view text) {
    if (text.size() != 7 || text[0] != '#')
        return std::nullopt;
    Argb rgb = 0;
    for (std::size_t i = 1; i < 7; ++i) {
        const char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        rgb = (rgb << 4) | digit;
    }
    // The text has no alpha, so a parsed colour is always opaque.
    return 0xFF000000u | rgb;
}

// --- Definition ---

AppThemeDefinition::AppThemeDefinition(QString id, QString name, ThemeColors colors,
                                       std::optional<Argb> logoColor, bool allowLowContrast)
    : _d(std::make_shared<const Data>(
          Data{std::move(id), std::move(name), std::move(colors), logoColor, allowLowContrast})) {}

// A role the theme lacks takes its colour from the first preset, so callers always get a colour.
// The preset's stored value is read directly; calling color() on it could recurse if a role were
// missing there too.
Argb AppThemeDefinition::color(ThemeRole role) const {
    if (const auto stored = _d->colors.value(role))
        return *stored;
    return fallback()._d->colors.value(role).value_or(0xFF000000u);
}

// Copies share one data block, so the pointer test settles that case without comparing strings.
// Consent counts as content: the same theme with and without it is different.
bool AppThemeDefinition::hasSameContent(const AppThemeDefinition& other) const {
    return _d == other._d ||
           (_d->id == other._d->id && _d->name == other._d->name &&
            _d->colors == other._d->colors && _d->logoColor == other._d->logoColor &&
            _d->allowLowContrast == other._d->allowLowContrast);
}

ThemeParseResult AppThemeDefinition::tryParse(const nlohmann::json& value, bool ignoreContrast) {
    return parseValue(value, ignoreContrast);
}

ThemeParseResult AppThemeDefinition::tryParse(const nlohmann::ordered_json& value,
                                              bool ignoreContrast) {
    return parseValue(value, ignoreContrast);
}

ThemeParseResult AppThemeDefinition::tryDecode(std::string_view fileText) {
    // A file saved by a Windows editor starts with a byte-order mark, which the JSON guard
    // refuses: one leading mark is dropped, as it is for every file the user picks.
    std::string_view utf8Text = fileText;
    if (utf8Text.starts_with("\xEF\xBB\xBF"))
        utf8Text.remove_prefix(3);
    // Measured after the mark is removed and before parsing, so an oversized file gets its own
    // message instead of a JSON error.
    if (utf8Text.size() > kMaxThemeBytes)
        return themeFailure(themeMessages::tooLarge);
    nlohmann::json value;
    try {
        value = decodeStrictJson(utf8Text, kMaxThemeBytes);
    } catch (const FormatError& error) {
        return failure(ThemeParseFailure::invalidJson, QString::fromUtf8(error.what()));
    } catch (const nlohmann::json::exception&) {
        return failure(ThemeParseFailure::invalidJson, QStringLiteral("invalid_json"));
    }
    // Contrast is not a reason to refuse a file; the caller can still ask contrastWarning() about
    // the result.
    return parseValue(value, true);
}

AppThemeDefinition AppThemeDefinition::parse(const nlohmann::json& value, bool ignoreContrast) {
    return orThrow(tryParse(value, ignoreContrast));
}

AppThemeDefinition AppThemeDefinition::parse(const nlohmann::ordered_json& value,
                                             bool ignoreContrast) {
    return orThrow(tryParse(value, ignoreContrast));
}

AppThemeDefinition AppThemeDefinition::decode(std::string_view utf8Text) {
    return orThrow(tryDecode(utf8Text));
}

std::vector<AppThemeDefinition> AppThemeDefinition::collection(const nlohmann::json& value) {
    return collectionOf(value);
}

std::vector<AppThemeDefinition> AppThemeDefinition::collection(
    const nlohmann::ordered_json& value) {
    return collectionOf(value);
}

// Reads themes from a header holding either plain JSON or "base64:" followed by Base64 of it. Text
// that cannot be read gives an empty list, just as a missing header does.
std::vector<AppThemeDefinition> AppThemeDefinition::listFromHeader(
    const std::optional<QString>& value) {
    if (!value || value->size() > kMaxHeaderChars)
        return {};
    const QString trimmed = value->trimmed();
    QByteArray utf8;
    static const QString base64Prefix = QStringLiteral("base64:");
    if (trimmed.startsWith(base64Prefix)) {
        QByteArray encoded = trimmed.mid(base64Prefix.size()).toLatin1();
        // Providers often drop the trailing "=": restore it before the strict decode.
        if (encoded.size() % 4 == 1)
            return {};
        while (encoded.size() % 4 != 0)
            encoded.append('=');
        auto decoded = QByteArray::fromBase64Encoding(
            encoded, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return {};
        // toLatin1 turns non-Latin-1 characters into '?', which the strict decode refuses, so
        // only real Base64 text gets here.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // The decoding happens in the conversion to QString, so the type must stay written out:
        // with auto, hasError() would be asked before anything was decoded. The stateless flag
        // makes a character cut off at the end count as an error.
        const QString text = decoder.decode(*decoded);
        if (decoder.hasError())
            return {};
        utf8 = text.toUtf8();
    } else {
        utf8 = trimmed.toUtf8();
    }
    // Needed beside the character limit, because plain text grows in UTF-8: 30000 Cyrillic letters
    // fit the first limit but take 60000 bytes.
    if (static_cast<std::size_t>(utf8.size()) > kMaxHeaderJsonBytes)
        return {};
    try {
        const nlohmann::json decoded =
            decodeStrictJson(std::string_view(utf8.constData(), utf8.size()), kMaxHeaderJsonBytes);
        return collectionOf(decoded);
    } catch (const std::exception&) {
        return {};
    }
}

// Optional fields are written only when they differ from their defaults, and a missing one reads
// back as no consent or an automatic logo colour. The ordered type keeps the keys in the order set
// here.
nlohmann::ordered_json AppThemeDefinition::toJson() const {
    nlohmann::ordered_json json;
    json["schema"] = 1;
    json["id"] = _d->id.toStdString();
    json["name"] = _d->name.toStdString();
    if (_d->allowLowContrast)
        json["allowLowContrast"] = true;
    if (_d->logoColor)
        json["logoColor"] = formatThemeColor(*_d->logoColor).toStdString();
    nlohmann::ordered_json colors = nlohmann::ordered_json::object();
    for (const auto& [key, color] : _d->colors)
        colors[key] = formatThemeColor(color).toStdString();
    json["colors"] = std::move(colors);
    return json;
}

std::string AppThemeDefinition::toJsonText(int indent) const {
    return toJson().dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Returns the first problem found, or none. The structure is checked before the contrast because
// color() fills in missing roles, so an incomplete theme could otherwise pass on borrowed colours.
std::optional<QString> AppThemeDefinition::validationError() const {
    if (_d->logoColor && !isOpaque(*_d->logoColor)) {
        return QString::fromUtf8(themeMessages::logoNotOpaque);
    }
    // User theme ids are derived from their names, so both failures read the same.
    if (!isValidId(_d->id) || !isValidName(_d->name)) {
        return QString::fromUtf8(themeMessages::shortName);
    }
    // As in parseValue(), the right count with every role present also rules out foreign keys.
    if (_d->colors.size() != kThemeRoleCount ||
        std::any_of(kRoles.begin(), kRoles.end(),
                    [this](const ThemeRoleInfo& r) { return !_d->colors.contains(r.key); })) {
        return QString::fromUtf8(themeMessages::colorsMissing);
    }
    for (const auto& entry : _d->colors) {
        if (!isOpaque(entry.second))
            return QString::fromUtf8(themeMessages::colorNotOpaque);
    }
    if (_d->allowLowContrast)
        return std::nullopt;
    return contrastWarning();
}

// Judges the colours without looking at consent, so the user can be asked before it is given. Main
// text needs 4.5 and secondary text 3.0 on both the background and the surface, and the accent
// needs 3.0 on both. The border and status colours are not tested.
std::optional<QString> AppThemeDefinition::contrastWarning() const {
    const Argb text = color(ThemeRole::text);
    const Argb muted = color(ThemeRole::muted);
    for (const ThemeRole ground : {ThemeRole::background, ThemeRole::surface}) {
        const Argb back = color(ground);
        if (contrast(text, back) < 4.5 || contrast(muted, back) < 3.0) {
            return QString::fromUtf8(themeMessages::textContrast);
        }
    }
    const Argb primary = color(ThemeRole::primary);
    if (contrast(primary, color(ThemeRole::surface)) < 3.0 ||
        contrast(primary, color(ThemeRole::background)) < 3.0) {
        return QString::fromUtf8(themeMessages::accentContrast);
    }
    return std::nullopt;
}

// The weights add up to 1, so black gives 0 and white gives 1. Alpha is ignored.
double AppThemeDefinition::luminance(Argb argb) {
    return 0.2126 * channelLinear((argb >> 16) & 0xFF) +
           0.7152 * channelLinear((argb >> 8) & 0xFF) + 0.0722 * channelLinear(argb & 0xFF);
}

// The order of the arguments does not matter. The 0.05 keeps the divisor above zero: black and
// white give 1.05 / 0.05 = 21, and equal colours give 1.
double AppThemeDefinition::contrast(Argb a, Argb b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// An explicit colour is returned whatever the background. Otherwise the stronger contrast wins,
// with a tie going to black. On the dark preset's background, 0xFF0A1628, white reaches about 18
// and black about 1.2, so the logo is white.
Argb AppThemeDefinition::resolveLogoColor(Argb background) const {
    if (_d->logoColor)
        return *_d->logoColor;
    constexpr Argb black = 0xFF000000u;
    constexpr Argb white = 0xFFFFFFFFu;
    return contrast(black, background) >= contrast(white, background) ? black : white;
}

// An unset field keeps the current value, so an empty logoColor cannot remove an explicit one.
// That takes automaticLogoColor, which also overrides a logo colour given in the same change. The
// result is not validated here.
AppThemeDefinition AppThemeDefinition::copyWith(const Changes& changes) const {
    std::optional<Argb> logo = changes.logoColor ? changes.logoColor : _d->logoColor;
    if (changes.automaticLogoColor)
        logo.reset();
    // Changing any colour withdraws an earlier consent to low contrast unless it is given again.
    bool consent = _d->allowLowContrast;
    // Consent given or refused in this change takes precedence over the withdrawal. Otherwise
    // setting colours drops it, even when they equal the old ones.
    if (changes.allowLowContrast) {
        consent = *changes.allowLowContrast;
    } else if (changes.colors) {
        consent = false;
    }
    return AppThemeDefinition(changes.id.value_or(_d->id), changes.name.value_or(_d->name),
                              changes.colors.value_or(_d->colors), logo, consent);
}

// Built on first use and kept until the program ends, so the references handed out stay valid.
const std::vector<AppThemeDefinition>& AppThemeDefinition::presets() {
    // Role order: background, surface, primary, text, muted, border, success, warning, error.
    static const std::vector<AppThemeDefinition> all = {
        preset("pyxol-dark", "Pyxol · тёмная",
               {0xFF0A1628, 0xFF1A2A3A, 0xFF00D9FF, 0xFFF5F7FA, 0xFFAFBAC7, 0xFF395064, 0xFF54D6A0,
                0xFFE8B86D, 0xFFFF8B8B}),
        preset("pyxol-light", "Pyxol · светлая",
               {0xFFF0F5FA, 0xFFFFFFFF, 0xFF006E85, 0xFF12263B, 0xFF506579, 0xFFB0C4D4, 0xFF147549,
                0xFF8C5700, 0xFFB5263C}),
        preset("pyxol-forest", "Лесная",
               {0xFF071C18, 0xFF12362E, 0xFF67E8B3, 0xFFF0FFF8, 0xFFA7C2B6, 0xFF315D4E, 0xFF67E8B3,
                0xFFF2C66D, 0xFFFF9393}),
        preset("sakura", "Сакура",
               {0xFF1C101B, 0xFF301D2D, 0xFFFF8FC7, 0xFFFFF2F8, 0xFFCAA9BD, 0xFF634156, 0xFF87D9B0,
                0xFFF2C17D, 0xFFFF8599}),
        preset("toxic-kiwi", "Токсичный киви",
               {0xFF161A08, 0xFF292F10, 0xFFD6FF00, 0xFFF5FFD6, 0xFFB6C78B, 0xFF68762C, 0xFF39FF14,
                0xFFFFE600, 0xFFFF69C8}),
        preset("watermelon-neon", "Арбузный неон",
               {0xFF0C1D17, 0xFF173328, 0xFFFF80B5, 0xFFF0FFF5, 0xFFA6C9B4, 0xFF426D55, 0xFF76EF9C,
                0xFFF5D47A, 0xFFFF8496}),
    };
    return all;
}

// Depends on the order of presets(): moving another theme to the front changes the fallback for
// missing roles.
const AppThemeDefinition& AppThemeDefinition::fallback() {
    return presets().front();
}

// Compares ids exactly, including case, so "Sakura" is not taken for the preset "sakura".
bool AppThemeDefinition::isPresetId(const QString& id) {
    const auto& all = presets();
    return std::any_of(all.begin(), all.end(),
                       [&id](const AppThemeDefinition& theme) { return theme.id() == id; });
}

}  // namespace pyxol
