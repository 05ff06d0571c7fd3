/*
 * Pins down how a colour theme is read from JSON, validated, copied and written back, and which
 * presets exist. Most tests start from one valid document derived from the dark preset, break or
 * vary a single aspect of it, and compare the outcome with an exact message, colour or list of
 * ids. The order of the checks is part of what is tested: several cases are broken in two ways and
 * expect the message of the earlier check. Later tests go through the outer entry points, which
 * decode text, read collections and unpack header values, and check their size limits at the exact
 * boundary. No state is changed between tests; the presets are shared but only read.
 */
#include "app/base/app_theme_definition.h"

#include <QByteArray>

#include <functional>

#include "app/base/errors.h"
#include "tests/support/test_support.h"

using namespace pyxol;
using nlohmann::json;

namespace {

namespace msg = themeMessages;

// Returns a reference to the shared fallback theme, not a copy. EveryPresetRoundTrips relies on
// that when it checks that this is the same instance as the first preset.
const AppThemeDefinition& dark() {
    return AppThemeDefinition::fallback();
}

// A valid theme as a decoded JSON value (the dark preset's colours under a user id).
json validThemeJson() {
    // Going through the written text gives a document with exactly the keys a saved theme has. The
    // dark preset has no logo colour and no consent, so both optional keys are absent until a test
    // adds them.
    json theme = json::parse(dark().toJsonText());
    theme["id"] = "user-1";
    theme["name"] = "Моя тема";
    return theme;
}

// Repeats a whole string, which the std::string(count, char) constructor cannot do for an emoji of
// several bytes.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Each case edits a fresh valid document and names the one message expected from it, or nullptr
// when the edit must be accepted. A new validation rule needs a row here for the value just inside
// it and the value just outside.
TEST(AppThemeDefinition, ParseCasesTable) {
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        bool ignoreContrast;
        const char* message;  // nullptr: accepted
    };
    // Rows follow the order of the checks: shape, logo, consent, colour keys, colour format,
    // names, contrast. Schema 1.0 passes because it equals the number 1, while true and "1" do
    // not. Name length is counted in code points: 64 emoji pass although they take 256 UTF-8 bytes
    // and 128 UTF-16 units, and 65 fail.
    const std::vector<Case> cases = {
        {"valid", [](json&) {}, false, nullptr},
        {"lower-case hex", [](json& t) { t["colors"]["surface"] = "#1a2a3a"; }, false, nullptr},
        {"consent true", [](json& t) { t["allowLowContrast"] = true; }, false, nullptr},
        {"consent false", [](json& t) { t["allowLowContrast"] = false; }, false, nullptr},
        {"logo colour", [](json& t) { t["logoColor"] = "#ff00aa"; }, false, nullptr},
        {"schema 1.0", [](json& t) { t["schema"] = 1.0; }, false, nullptr},
        {"not an object", [](json& t) { t = json::array({t}); }, false, msg::invalidFormat},
        {"schema 2", [](json& t) { t["schema"] = 2; }, false, msg::invalidFormat},
        {"schema as text", [](json& t) { t["schema"] = "1"; }, false, msg::invalidFormat},
        {"schema true", [](json& t) { t["schema"] = true; }, false, msg::invalidFormat},
        {"schema missing", [](json& t) { t.erase("schema"); }, false, msg::invalidFormat},
        {"extra key", [](json& t) { t["version"] = 1; }, false, msg::invalidFormat},
        {"id a number", [](json& t) { t["id"] = 7; }, false, msg::invalidFormat},
        {"name missing", [](json& t) { t.erase("name"); }, false, msg::invalidFormat},
        {"colors a list", [](json& t) { t["colors"] = json::array(); }, false, msg::invalidFormat},
        // The shape check comes first, even before a broken logo colour.
        {"extra key and bad logo",
         [](json& t) {
             // Both faults are present at once; the expected message shows that the unknown key is
             // reported and the null logo is not reached.
             t["extra"] = 1;
             t["logoColor"] = nullptr;
         },
         false, msg::invalidFormat},
        {"logo null", [](json& t) { t["logoColor"] = nullptr; }, false, msg::logoFormat},
        {"logo short", [](json& t) { t["logoColor"] = "#12345"; }, false, msg::logoFormat},
        {"logo without #", [](json& t) { t["logoColor"] = "123456"; }, false, msg::logoFormat},
        {"logo and consent broken",
         [](json& t) {
             // A broken logo is reported ahead of a broken consent, so swapping those two checks
             // would fail this row.
             t["logoColor"] = 5;
             t["allowLowContrast"] = "yes";
         },
         false, msg::logoFormat},
        {"consent as text", [](json& t) { t["allowLowContrast"] = "true"; }, false,
         msg::contrastConsentFormat},
        {"consent as 1", [](json& t) { t["allowLowContrast"] = 1; }, false,
         msg::contrastConsentFormat},
        {"eight colours", [](json& t) { t["colors"].erase("error"); }, false, msg::invalidColors},
        {"stranger instead of role",
         [](json& t) {
             // One key is removed and another added, so there are still nine colours. Counting
             // them is not enough; the names have to match the roles.
             t["colors"].erase("error");
             t["colors"]["danger"] = "#FF0000";
         },
         false, msg::invalidColors},
        {"ten colours", [](json& t) { t["colors"]["accent"] = "#FF0000"; }, false,
         msg::invalidColors},
        {"stranger and bad value",
         [](json& t) {
             // The set of keys is checked before the values, so the malformed "#XYZ" is not what
             // gets reported.
             t["colors"].erase("error");
             t["colors"]["danger"] = "#XYZ";
         },
         false, msg::invalidColors},
        {"five hex digits", [](json& t) { t["colors"]["muted"] = "#AFBAC"; }, false,
         msg::colorFormat},
        {"letter beyond F", [](json& t) { t["colors"]["muted"] = "#AFBAG7"; }, false,
         msg::colorFormat},
        {"alpha digits", [](json& t) { t["colors"]["muted"] = "#FFAFBAC7"; }, false,
         msg::colorFormat},
        {"colour as number", [](json& t) { t["colors"]["text"] = 0xF5F7FA; }, false,
         msg::colorFormat},
        {"id with space", [](json& t) { t["id"] = "my theme"; }, false, msg::shortName},
        {"id empty", [](json& t) { t["id"] = ""; }, false, msg::shortName},
        {"id 64 chars", [](json& t) { t["id"] = std::string(64, 'a'); }, false, nullptr},
        {"id 65 chars", [](json& t) { t["id"] = std::string(65, 'a'); }, false, msg::shortName},
        {"id cyrillic", [](json& t) { t["id"] = "тема"; }, false, msg::shortName},
        {"name spaces", [](json& t) { t["name"] = "   "; }, false, msg::shortName},
        {"name tab", [](json& t) { t["name"] = "a\tb"; }, false, msg::shortName},
        {"name line break", [](json& t) { t["name"] = "a\nb"; }, false, msg::shortName},
        {"name DEL", [](json& t) { t["name"] = "a\x7f"; }, false, msg::shortName},
        {"name 64 emoji", [](json& t) { t["name"] = repeat("😀", 64); }, false, nullptr},
        {"name 65 emoji", [](json& t) { t["name"] = repeat("😀", 65); }, false, msg::shortName},
        {"text on background", [](json& t) { t["colors"]["text"] = t["colors"]["background"]; },
         false, msg::textContrast},
        {"text on surface", [](json& t) { t["colors"]["text"] = t["colors"]["surface"]; }, false,
         msg::textContrast},
        {"muted too faint", [](json& t) { t["colors"]["muted"] = "#39506A"; }, false,
         msg::textContrast},
        {"accent on surface", [](json& t) { t["colors"]["primary"] = "#1A2A3A"; }, false,
         msg::accentContrast},
        {"text and accent both low",
         [](json& t) {
             // Text and accent both equal the surface here, a contrast of 1:1 for each. The text
             // rule is tested first and its message wins.
             t["colors"]["primary"] = t["colors"]["surface"];
             t["colors"]["text"] = t["colors"]["surface"];
         },
         false, msg::textContrast},
        {"low contrast with consent",
         [](json& t) {
             // The same colours without the consent on the next line are refused in the row "text
             // on background".
             t["colors"]["text"] = t["colors"]["background"];
             t["allowLowContrast"] = true;
         },
         false, nullptr},
        {"low contrast ignored", [](json& t) { t["colors"]["text"] = t["colors"]["background"]; },
         true, nullptr},
        {"ignoring contrast still checks the name", [](json& t) { t["name"] = ""; }, true,
         msg::shortName},
    };
    // The trace names the failing row, since every row runs through the same assertions.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json value = validThemeJson();
        // The edit receives the document by reference and may replace it entirely, as "not an
        // object" does by turning it into an array.
        c.change(value);
        const ThemeParseResult result = AppThemeDefinition::tryParse(value, c.ignoreContrast);
        if (c.message) {
            EXPECT_FALSE(result.ok());
            // A decoded value that breaks a rule is always invalidTheme here. The other failure,
            // invalidJson, belongs to text that cannot be parsed and is covered in DecodeText.
            EXPECT_EQ(result.failure, ThemeParseFailure::invalidTheme);
            EXPECT_EQ(result.message.toStdString(), c.message);
            // The throwing form carries the same message.
            try {
                // Reaching the line after this call means that nothing was thrown, so the failure
                // is recorded by hand.
                AppThemeDefinition::parse(value, c.ignoreContrast);
                ADD_FAILURE() << "parse accepted it";
            } catch (const FormatError& error) {
                EXPECT_STREQ(error.what(), c.message);
            }
        } else {
            // This is an ASSERT, so a valid row that is refused ends the test and the later rows
            // do not run; the message says which rule refused it.
            ASSERT_TRUE(result.ok()) << result.message.toStdString();
            EXPECT_EQ(result.failure, ThemeParseFailure::none);
        }
    }
}

// Covers the values a successful parse yields, then the difference the second argument makes: with
// true, the document comes from outside, its contrast is not enforced and its consent is dropped.
TEST(AppThemeDefinition, ParseReadsValuesAndDropsOutsideConsent) {
    json value = validThemeJson();
    value["colors"]["primary"] = "#00d9ff";
    value["logoColor"] = "#abcdef";
    value["allowLowContrast"] = true;
    const AppThemeDefinition theme = AppThemeDefinition::parse(value);
    EXPECT_EQ(theme.id(), "user-1");
    EXPECT_EQ(theme.name(), QString::fromUtf8("Моя тема"));
    // Six digits carry no alpha, so the parser adds an opaque one: "#00d9ff" becomes 0xFF00D9FF.
    EXPECT_EQ(theme.color(ThemeRole::primary), 0xFF00D9FFu);
    EXPECT_EQ(theme.logoColor(), std::optional<Argb>(0xFFABCDEFu));
    EXPECT_TRUE(theme.allowLowContrast());
    // Colours are kept in role order whatever order the document used.
    std::vector<std::string> keys;
    // nlohmann::json sorts object keys, so the document lists "border" and "error" right after
    // "background". The theme must still yield background, surface, primary and so on.
    for (const auto& [key, color] : theme.colors())
        keys.push_back(key);
    std::vector<std::string> roleKeys;
    for (const auto& role : themeRoles())
        roleKeys.push_back(role.key);
    EXPECT_EQ(keys, roleKeys);

    // A consent written into an outside document never becomes this user's consent.
    EXPECT_FALSE(AppThemeDefinition::parse(value, true).allowLowContrast());

    // This document has unreadable text and no consent, so a parse without the second argument
    // would refuse it.
    json low = validThemeJson();
    low["colors"]["text"] = low["colors"]["background"];
    const AppThemeDefinition imported = AppThemeDefinition::parse(low, true);
    EXPECT_FALSE(imported.allowLowContrast());
    // Ignoring contrast lets the theme in but does not hide the problem: the warning remains
    // available to whoever shows the theme.
    EXPECT_TRUE(imported.contrastWarning());
    EXPECT_FALSE(imported.toJson().contains("allowLowContrast"));
}

TEST(AppThemeDefinition, WritesKeysInOrderWithUpperCaseColours) {
    json value = validThemeJson();
    value["colors"]["background"] = "#0a1628";
    const AppThemeDefinition plain = AppThemeDefinition::parse(value);
    EXPECT_EQ(plain.toJsonText(),
              R"({"schema":1,"id":"user-1","name":"Моя тема","colors":{"background":"#0A1628",)"
              R"("surface":"#1A2A3A","primary":"#00D9FF","text":"#F5F7FA","muted":"#AFBAC7",)"
              R"("border":"#395064","success":"#54D6A0","warning":"#E8B86D","error":"#FF8B8B"}})");

    // Sets both optional values so that their place between "name" and "colors" can be checked
    // below.
    const AppThemeDefinition full =
        plain.copyWith({.logoColor = 0xFF000102u, .allowLowContrast = true});
    // The type must be ordered_json: plain json would sort the keys and the order check would say
    // nothing about the writer.
    const nlohmann::ordered_json written = full.toJson();
    std::vector<std::string> keys;
    for (const auto& item : written.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "id", "name", "allowLowContrast",
                                              "logoColor", "colors"}));
    // The alpha byte is dropped and leading zeros are kept: 0xFF000102 is written as "#000102",
    // not "#102".
    EXPECT_EQ(full.toJson()["logoColor"], "#000102");
    EXPECT_EQ(full.toJson()["allowLowContrast"], true);
    // The editor's export is the same document indented by two spaces.
    EXPECT_EQ(json::parse(full.toJsonText(2)), json::parse(full.toJsonText()));
    // Comparing parsed documents ignores whitespace, so the indentation needs this separate look
    // at the text.
    EXPECT_NE(full.toJsonText(2).find("\n  \"schema\": 1"), std::string::npos);
}

// Sends each preset through both routes, decoded value and indented text, and expects the same
// content back. It also fixes the order of the presets, which the indexes below depend on.
TEST(AppThemeDefinition, EveryPresetRoundTrips) {
    const auto& presets = AppThemeDefinition::presets();
    std::vector<QString> ids;
    for (const auto& preset : presets)
        ids.push_back(preset.id());
    EXPECT_EQ(ids, (std::vector<QString>{"pyxol-dark", "pyxol-light", "pyxol-forest", "sakura",
                                         "toxic-kiwi", "watermelon-neon"}));
    for (const auto& preset : presets) {
        SCOPED_TRACE(preset.id().toStdString());
        // Presets must pass full validation on their own, contrast included, because none of them
        // carries a consent.
        EXPECT_FALSE(preset.validationError());
        EXPECT_FALSE(preset.logoColor());
        EXPECT_FALSE(preset.allowLowContrast());
        EXPECT_TRUE(AppThemeDefinition::isPresetId(preset.id()));
        const AppThemeDefinition fromValue = AppThemeDefinition::parse(preset.toJson());
        EXPECT_TRUE(fromValue.hasSameContent(preset));
        // Equal content is not identity: a parsed theme is a separate object even when it matches
        // a preset in every value and in its id.
        EXPECT_FALSE(fromValue.isSameInstance(preset));
        const AppThemeDefinition fromText = AppThemeDefinition::decode(preset.toJsonText(2));
        EXPECT_TRUE(fromText.hasSameContent(preset));
    }
    EXPECT_TRUE(dark().isSameInstance(presets.front()));
    // Index 2 is pyxol-forest, where both roles are #67E8B3. Two roles may share a colour, so code
    // must not look a role up by its colour.
    EXPECT_EQ(presets[2].color(ThemeRole::primary), presets[2].color(ThemeRole::success));
    EXPECT_EQ(presets[0].name(), QString::fromUtf8("Pyxol · тёмная"));
    EXPECT_FALSE(AppThemeDefinition::isPresetId("user-1"));
}

// A change to any preset colour has to be made in this table too; the round-trip test alone would
// accept any valid colour.
TEST(AppThemeDefinition, PresetColoursAreTheOnesTheProductShips) {
    // Role order: background, surface, primary, text, muted, border, success, warning, error.
    const std::vector<std::pair<const char*, std::vector<const char*>>> table = {
        {"pyxol-dark",
         {"#0A1628", "#1A2A3A", "#00D9FF", "#F5F7FA", "#AFBAC7", "#395064", "#54D6A0", "#E8B86D",
          "#FF8B8B"}},
        {"pyxol-light",
         {"#F0F5FA", "#FFFFFF", "#006E85", "#12263B", "#506579", "#B0C4D4", "#147549", "#8C5700",
          "#B5263C"}},
        {"pyxol-forest",
         {"#071C18", "#12362E", "#67E8B3", "#F0FFF8", "#A7C2B6", "#315D4E", "#67E8B3", "#F2C66D",
          "#FF9393"}},
        {"sakura",
         {"#1C101B", "#301D2D", "#FF8FC7", "#FFF2F8", "#CAA9BD", "#634156", "#87D9B0", "#F2C17D",
          "#FF8599"}},
        {"toxic-kiwi",
         {"#161A08", "#292F10", "#D6FF00", "#F5FFD6", "#B6C78B", "#68762C", "#39FF14", "#FFE600",
          "#FF69C8"}},
        {"watermelon-neon",
         {"#0C1D17", "#173328", "#FF80B5", "#F0FFF5", "#A6C9B4", "#426D55", "#76EF9C", "#F5D47A",
          "#FF8496"}},
    };
    const auto& presets = AppThemeDefinition::presets();
    // An ASSERT, because the loop indexes the presets by the length of the table and would run
    // past the end if there were fewer.
    ASSERT_EQ(presets.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].first);
        EXPECT_EQ(presets[i].id().toStdString(), table[i].first);
        std::vector<std::string> colours;
        // The document is kept in a variable because items() only refers to it; iterating over a
        // temporary would leave the loop with dangling references.
        const auto written = presets[i].toJson();
        for (const auto& item : written["colors"].items())
            colours.push_back(item.value().get<std::string>());
        EXPECT_EQ(colours,
                  std::vector<std::string>(table[i].second.begin(), table[i].second.end()));
        // The written form has no alpha, so opacity is checked on the stored value: 0xFF0A1628 >>
        // 24 is 0xFF.
        for (std::size_t role = 0; role < kThemeRoleCount; ++role) {
            EXPECT_EQ(presets[i].color(static_cast<ThemeRole>(role)) >> 24, 0xFFu);
        }
    }
}

// The constructor accepts any values and leaves judgement to validationError(). That makes it
// possible to build faults that "#RRGGBB" text cannot express, such as a translucent colour.
TEST(AppThemeDefinition, ValidationOfHandBuiltThemes) {
    const ThemeColors colors = dark().colors();
    // Works on a copy, so one case's change does not leak into the next.
    auto with = [&](std::function<void(ThemeColors&)> change) {
        ThemeColors copy = colors;
        change(copy);
        return copy;
    };
    struct Case {
        const char* what;
        AppThemeDefinition theme;
        const char* message;
    };
    // The second row has both an empty id and a transparent logo and expects the logo message, so
    // the logo is checked before the names here as well.
    const std::vector<Case> cases = {
        {"logo with alpha", AppThemeDefinition("a", "A", colors, 0x80FFFFFFu), msg::logoNotOpaque},
        {"logo with alpha before a bad id", AppThemeDefinition("", "A", colors, 0x00000000u),
         msg::logoNotOpaque},
        {"missing role", AppThemeDefinition("a", "A", ThemeColors{{"background", 0xFF000000u}}),
         msg::colorsMissing},
        {"tenth colour",
         AppThemeDefinition("a", "A", with([](ThemeColors& c) { c.set("accent", 0xFF00FF00u); })),
         msg::colorsMissing},
        {"translucent colour",
         AppThemeDefinition("a", "A", with([](ThemeColors& c) { c.set("border", 0x7F395064u); })),
         msg::colorNotOpaque},
        {"valid", AppThemeDefinition("a", "A", colors), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto error = c.theme.validationError();
        if (c.message) {
            // Must stop the test when there is no error, since the next line dereferences it.
            ASSERT_TRUE(error);
            EXPECT_EQ(error->toStdString(), c.message);
        } else {
            EXPECT_FALSE(error);
        }
    }
    // Colours of a definition cannot be changed behind its back through the caller's map.
    ThemeColors mine = colors;
    const AppThemeDefinition theme("a", "A", mine);
    // The caller's map is changed after construction; the theme must still report the dark
    // preset's text colour, 0xFFF5F7FA.
    mine.set(ThemeRole::text, 0xFF000000u);
    EXPECT_EQ(theme.color(ThemeRole::text), 0xFFF5F7FAu);
}

// Checks the WCAG formulas with values that can be worked out by hand, then the choice of logo
// colour that rests on them.
TEST(AppThemeDefinition, LuminanceContrastAndLogoColour) {
    EXPECT_DOUBLE_EQ(AppThemeDefinition::luminance(0xFF000000u), 0.0);
    EXPECT_DOUBLE_EQ(AppThemeDefinition::luminance(0xFFFFFFFFu), 1.0);
    EXPECT_DOUBLE_EQ(AppThemeDefinition::luminance(0x00FFFFFFu), 1.0);  // alpha ignored
    // For a grey the three channel weights add up to 1, so the result is the linearised channel:
    // ((128/255 + 0.055) / 1.055)^2.4 is about 0.21586.
    EXPECT_NEAR(AppThemeDefinition::luminance(0xFF808080u), 0.2158605, 1e-6);
    // The linear segment: 10/255 = 0.0392 lies below 0.04045.
    EXPECT_NEAR(AppThemeDefinition::luminance(0xFF0A0A0Au), 10.0 / 255 / 12.92, 1e-12);
    // Pure red leaves only its own weight in the sum, which shows that red is read from the right
    // byte.
    EXPECT_NEAR(AppThemeDefinition::luminance(0xFFFF0000u), 0.2126, 1e-12);
    // (1.0 + 0.05) / (0.0 + 0.05) = 21, the largest possible ratio. The next line swaps the
    // arguments, since the lighter colour goes on top whichever comes first.
    EXPECT_DOUBLE_EQ(AppThemeDefinition::contrast(0xFF000000u, 0xFFFFFFFFu), 21.0);
    EXPECT_DOUBLE_EQ(AppThemeDefinition::contrast(0xFFFFFFFFu, 0xFF000000u), 21.0);
    EXPECT_DOUBLE_EQ(AppThemeDefinition::contrast(0xFF123456u, 0xFF123456u), 1.0);

    const Argb grey = 0xFF808080u;
    // With the luminance 0.2159, black gives 0.2659 / 0.05 = 5.32 and white 1.05 / 0.2659 = 3.95.
    EXPECT_NEAR(AppThemeDefinition::contrast(0xFF000000u, grey), 5.32, 0.01);
    EXPECT_NEAR(AppThemeDefinition::contrast(0xFFFFFFFFu, grey), 3.95, 0.01);
    // Without a logo colour of its own, the theme picks black or white, whichever contrasts more
    // with the given background. Black wins on this grey by 5.32 to 3.95, although the grey looks
    // like a middle tone.
    EXPECT_EQ(dark().resolveLogoColor(grey), 0xFF000000u);
    EXPECT_EQ(dark().resolveLogoColor(0xFF0A1628u), 0xFFFFFFFFu);
    EXPECT_EQ(dark().resolveLogoColor(0xFFF0F5FAu), 0xFF000000u);
    const AppThemeDefinition tinted = dark().copyWith({.logoColor = 0xFF00D9FFu});
    // An explicit logo colour is returned as it is, on the same grey that gave black above.
    EXPECT_EQ(tinted.resolveLogoColor(grey), 0xFF00D9FFu);
}

TEST(AppThemeDefinition, ContrastBoundariesPass) {
    // A grey whose contrast against white is just above and just below the limits; the rule
    // refuses only what is below.
    auto themeWith = [](Argb text, Argb muted, Argb primary) {
        // Background and surface are both white, so each colour has one ratio to consider and a
        // single step of grey decides the outcome.
        ThemeColors colors = dark().colors();
        colors.set(ThemeRole::background, 0xFFFFFFFFu);
        colors.set(ThemeRole::surface, 0xFFFFFFFFu);
        colors.set(ThemeRole::text, text);
        colors.set(ThemeRole::muted, muted);
        colors.set(ThemeRole::primary, primary);
        return AppThemeDefinition("a", "A", colors);
    };
    // #767676 is the lightest grey with at least 4.5:1 on white, #949494 the lightest with 3:1.
    EXPECT_GE(AppThemeDefinition::contrast(0xFF767676u, 0xFFFFFFFFu), 4.5);
    // One step lighter takes the ratio from about 4.54 to 4.48, and for the 3:1 limit below from
    // about 3.03 to 2.995. The limits are therefore tested as closely as 8-bit greys allow.
    EXPECT_LT(AppThemeDefinition::contrast(0xFF777777u, 0xFFFFFFFFu), 4.5);
    EXPECT_GE(AppThemeDefinition::contrast(0xFF949494u, 0xFFFFFFFFu), 3.0);
    EXPECT_LT(AppThemeDefinition::contrast(0xFF959595u, 0xFFFFFFFFu), 3.0);
    // All three colours sit just inside their limits: 4.5 for text, 3 for muted and primary.
    EXPECT_FALSE(themeWith(0xFF767676u, 0xFF949494u, 0xFF949494u).contrastWarning());
    EXPECT_EQ(themeWith(0xFF777777u, 0xFF949494u, 0xFF949494u).contrastWarning(),
              QString::fromUtf8(msg::textContrast));
    // Muted text has the looser 3:1 limit but shares the message of the main text.
    EXPECT_EQ(themeWith(0xFF767676u, 0xFF959595u, 0xFF949494u).contrastWarning(),
              QString::fromUtf8(msg::textContrast));
    EXPECT_EQ(themeWith(0xFF767676u, 0xFF949494u, 0xFF959595u).contrastWarning(),
              QString::fromUtf8(msg::accentContrast));
    // Only text, muted and primary count: border, success, warning and error may be anything.
    ThemeColors colors = dark().colors();
    // Each of these becomes identical to the background, a contrast of 1:1, and the theme must
    // still validate.
    for (ThemeRole r :
         {ThemeRole::border, ThemeRole::success, ThemeRole::warning, ThemeRole::error}) {
        colors.set(r, dark().color(ThemeRole::background));
    }
    EXPECT_FALSE(AppThemeDefinition("a", "A", colors).validationError());
}

TEST(AppThemeDefinition, CopyWith) {
    // Fields left out of the argument keep the value of the original theme, so a caller names only
    // what changes.
    const AppThemeDefinition consented =
        dark().copyWith({.id = "user-2", .name = "Copy", .allowLowContrast = true});
    EXPECT_EQ(consented.id(), "user-2");
    EXPECT_EQ(consented.name(), "Copy");
    EXPECT_TRUE(consented.colors() == dark().colors());
    EXPECT_TRUE(consented.allowLowContrast());

    // Renaming keeps consent; changing colours withdraws it unless it is given again.
    EXPECT_TRUE(consented.copyWith({.name = "Other"}).allowLowContrast());
    // The new text colour equals the dark background. The consent given for the old colours must
    // not cover this unreadable pair.
    ThemeColors changed = dark().colors();
    changed.set(ThemeRole::text, 0xFF0A1628u);
    EXPECT_FALSE(consented.copyWith({.colors = changed}).allowLowContrast());
    EXPECT_TRUE(
        consented.copyWith({.colors = changed, .allowLowContrast = true}).allowLowContrast());

    // An omitted logo colour means "keep it", as the renaming below shows, so leaving it out
    // cannot remove it. That is why automaticLogoColor exists as a separate flag.
    const AppThemeDefinition withLogo = dark().copyWith({.logoColor = 0xFF112233u});
    EXPECT_EQ(withLogo.logoColor(), std::optional<Argb>(0xFF112233u));
    EXPECT_EQ(withLogo.copyWith({.name = "x"}).logoColor(), std::optional<Argb>(0xFF112233u));
    EXPECT_FALSE(withLogo.copyWith({.automaticLogoColor = true}).logoColor());
    // When both are given, the automatic flag wins over the new colour.
    EXPECT_FALSE(
        withLogo.copyWith({.logoColor = 0xFF445566u, .automaticLogoColor = true}).logoColor());
}

TEST(AppThemeDefinition, DecodeText) {
    const std::string valid = validThemeJson().dump();
    EXPECT_TRUE(AppThemeDefinition::tryDecode(valid).ok());
    // A file saved by a Windows editor starts with a byte-order mark: one is skipped.
    const std::string bom = "\xEF\xBB\xBF";
    EXPECT_TRUE(AppThemeDefinition::tryDecode(bom + valid).ok());
    // Only one mark is skipped; the second stays in the text, which is then not JSON.
    EXPECT_EQ(AppThemeDefinition::tryDecode(bom + bom + valid).failure,
              ThemeParseFailure::invalidJson);

    // Size is counted in UTF-8 bytes, before any decoding.
    std::string padded = valid;
    // The spaces go in right after the opening brace, where JSON allows them, and bring the text
    // to exactly 8,192 bytes, the largest size accepted.
    padded.insert(1, 8192 - valid.size(), ' ');
    EXPECT_TRUE(AppThemeDefinition::tryDecode(padded).ok());
    // One more space makes 8,193 bytes. The text is still well-formed JSON, so only the size can
    // be the reason for the refusal, and it is reported as invalidTheme.
    padded.insert(1, " ");
    const ThemeParseResult big = AppThemeDefinition::tryDecode(padded);
    EXPECT_EQ(big.failure, ThemeParseFailure::invalidTheme);
    EXPECT_EQ(big.message.toStdString(), msg::tooLarge);

    // The last text repeats a key. The JSON library would by default accept that and keep one of
    // the values, so the decoder has to detect it itself.
    for (const std::string text : {"{", "", "nul", R"({"schema":1,"schema":1})"}) {
        SCOPED_TRACE(text);
        const ThemeParseResult broken = AppThemeDefinition::tryDecode(text);
        EXPECT_FALSE(broken.ok());
        EXPECT_EQ(broken.failure, ThemeParseFailure::invalidJson);
        EXPECT_THROW(AppThemeDefinition::decode(text), FormatError);
    }
    // An empty array is readable JSON, so it gets past the decoder and fails the shape check
    // instead.
    EXPECT_EQ(AppThemeDefinition::tryDecode("[]").message.toStdString(), msg::invalidFormat);

    // Pasted or imported themes are accepted whatever their contrast, without consent.
    json low = validThemeJson();
    low["colors"]["text"] = low["colors"]["background"];
    low["allowLowContrast"] = true;
    // The consent written into the text is dropped, yet decoding succeeds, because this route does
    // not enforce contrast.
    const AppThemeDefinition theme = AppThemeDefinition::decode(low.dump());
    EXPECT_FALSE(theme.allowLowContrast());
    EXPECT_FALSE(theme.toJson().contains("allowLowContrast"));
}

json themeWithId(const std::string& id) {
    json theme = validThemeJson();
    theme["id"] = id;
    return theme;
}

// Keeps the order of the themes, so comparing the result checks both which themes were kept and in
// what order.
std::vector<QString> idsOf(const std::vector<AppThemeDefinition>& themes) {
    std::vector<QString> ids;
    for (const auto& theme : themes)
        ids.push_back(theme.id());
    return ids;
}

// A collection does not report errors: bad items are left out one by one, while a list that is too
// long is refused whole.
TEST(AppThemeDefinition, CollectionsSkipBadItemsAndKeepFirstOfEachId) {
    json list = json::array();
    for (int i = 0; i < 20; ++i)
        list.push_back(themeWithId("t" + std::to_string(i)));
    // Twenty is the last length accepted; the next item makes the same list yield nothing, not its
    // first twenty.
    EXPECT_EQ(AppThemeDefinition::collection(list).size(), 20u);
    list.push_back(themeWithId("t20"));
    EXPECT_TRUE(AppThemeDefinition::collection(list).empty());  // over 20: nothing at all

    json first = themeWithId("same");
    first["name"] = "First";
    json second = themeWithId("same");
    second["name"] = "Second";
    json low = themeWithId("low");
    low["colors"]["text"] = low["colors"]["background"];
    low["allowLowContrast"] = true;
    // Of the eight items, 42, the empty object, the second "same" and "bad id" drop out. The other
    // four stay in document order, not sorted by id.
    const json mixed = json::array({themeWithId("b"), 42, first, json::object(), second, low,
                                    themeWithId("a"), themeWithId("bad id")});
    const auto themes = AppThemeDefinition::collection(mixed);
    EXPECT_EQ(idsOf(themes), (std::vector<QString>{"b", "same", "low", "a"}));
    EXPECT_EQ(themes[1].name(), "First");
    EXPECT_FALSE(themes[2].allowLowContrast());

    // A single theme object that is not wrapped in an array is read as a list of one.
    EXPECT_EQ(idsOf(AppThemeDefinition::collection(themeWithId("single"))),
              std::vector<QString>{"single"});
    EXPECT_TRUE(AppThemeDefinition::collection(json("text")).empty());
    EXPECT_TRUE(AppThemeDefinition::collection(json::array()).empty());
    // The ordered flavour, as stored metadata holds it, reads the same.
    EXPECT_EQ(AppThemeDefinition::collection(nlohmann::ordered_json::parse(mixed.dump())).size(),
              4u);
}

// A header value holds either JSON text or "base64:" followed by encoded JSON. Whatever is wrong
// with it, the result is an empty list and not an exception.
TEST(AppThemeDefinition, HeaderValues) {
    const std::string one = themeWithId("one").dump();
    const std::string list = json::array({themeWithId("one"), themeWithId("two")}).dump();
    auto header = [](const std::string& utf8) { return QString::fromStdString(utf8); };
    auto base64 = [](const std::string& utf8) {
        return QString::fromLatin1(QByteArray::fromStdString(utf8).toBase64());
    };
    // Removes the trailing "=" signs, as some encoders leave them out.
    auto unpadded = [&](const std::string& utf8) {
        QString encoded = base64(utf8);
        while (encoded.endsWith('='))
            encoded.chop(1);
        return encoded;
    };
    // A payload whose Base64 form needs padding, so that dropping it is really tested.
    std::string needsPadding = list;
    // Two "=" signs appear when the length is one more than a multiple of 3, so at most two spaces
    // are added. They follow the JSON value, where whitespace changes nothing.
    while (QByteArray::fromStdString(needsPadding).toBase64().endsWith("==") == false) {
        needsPadding += " ";
    }

    struct Case {
        const char* what;
        std::optional<QString> value;
        std::vector<QString> ids;
    };
    // In the row about the alphabet, the first character is replaced by "-", which only the
    // URL-safe variant of Base64 uses. The non-UTF-8 row decodes to a quoted byte 0xFF, which
    // cannot occur in UTF-8.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, {}},
        {"plain object", header(one), {"one"}},
        {"plain list with spaces around", " \t" + header(list) + " \n", {"one", "two"}},
        {"base64", "base64:" + base64(list), {"one", "two"}},
        {"base64 without padding", "base64:" + unpadded(needsPadding), {"one", "two"}},
        {"base64 outside the standard alphabet", "base64:-" + base64(list).mid(1), {}},
        {"base64 broken", QStringLiteral("base64:!!!!"), {}},
        {"base64 of non UTF-8",
         "base64:" + QString::fromLatin1(QByteArray("\"\xff\"").toBase64()),
         {}},
        {"not JSON", QStringLiteral("dark"), {}},
        {"empty", QString(), {}},
        {"duplicate keys", QStringLiteral(R"({"schema":1,"schema":1})"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(idsOf(AppThemeDefinition::listFromHeader(c.value)), c.ids);
    }

    // Limits: 65,536 characters of header, 49,152 bytes of JSON text. Padding goes inside the
    // object so that trimming cannot remove it.
    auto paddedTo = [&](std::size_t bytes) {
        std::string text = one;
        // The requested size must be at least one.size(), because the subtraction is unsigned and
        // would wrap round.
        text.insert(1, bytes - one.size(), ' ');
        return text;
    };
    // These texts stay below 65,536 characters, so the byte limit alone separates the two. They
    // also show that the 8,192-byte limit of a single decoded theme does not apply here.
    EXPECT_EQ(AppThemeDefinition::listFromHeader(header(paddedTo(49152))).size(), 1u);
    EXPECT_TRUE(AppThemeDefinition::listFromHeader(header(paddedTo(49153))).empty());
    // Cyrillic takes two UTF-8 bytes a character: the JSON limit is in bytes, not characters.
    auto withText = [&](int cyrillic) {
        // The second item is a plain string, which the collection skips, so it can carry any
        // amount of text and leave one theme in the result.
        const json value = json::array({themeWithId("one"), std::string(cyrillic * 2, ' ')});
        std::string text = value.dump();
        QString q = QString::fromStdString(text);
        // Each pair of spaces becomes one two-byte letter, so the size in bytes stays the same
        // while the number of characters halves.
        q.replace(QString(cyrillic * 2, ' '), QString(cyrillic, QChar(0x0436)));
        return q;
    };
    // 20,000 letters make 40,000 bytes and fit. 30,000 make 60,000 bytes and do not, although a
    // count of characters would still be well under 49,152.
    EXPECT_EQ(AppThemeDefinition::listFromHeader(withText(20000)).size(), 1u);
    EXPECT_TRUE(AppThemeDefinition::listFromHeader(withText(30000)).empty());
    // Whitespace counts towards the header limit before trimming.
    EXPECT_TRUE(AppThemeDefinition::listFromHeader(header(one) + QString(65537, ' ')).empty());
}

}  // namespace
