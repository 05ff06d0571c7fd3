#include <QByteArray>

#include <optional>
#include <string>
#include <vector>

#include "app/base/app_theme_definition.h"
#include "app/base/happ_routing.h"
#include "app/base/subscription_metadata.h"
#include "tests/support/test_support.h"

using namespace pyxol;
using nlohmann::json;

namespace {

std::string b64(const std::string& text) {
    return QByteArray::fromStdString(text).toBase64().toStdString();
}
std::string b64url(const std::string& text) {
    return QByteArray::fromStdString(text)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}
std::string repeat(const std::string& piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += piece;
    return out;
}
const std::optional<std::string> none;

SubscriptionMetadata fromHeaders(const ResponseHeaders& headers) {
    return SubscriptionMetadata::extract("", headers).metadata;
}

TEST(SubscriptionMetadata, BodyCommentLinesAreTakenOutAndHeadersWin) {
    const std::string body = "#profile-title: base64:" + b64("Мой VPN") +
                             "\r\nvless://a@h:443\r\n  #Announce : hello\\nworld\r\n"
                             "#not a key line\r\ntrojan://b@h:443";
    auto fromBody = SubscriptionMetadata::extract(body);
    EXPECT_EQ(fromBody.body, "vless://a@h:443\r\n#not a key line\r\ntrojan://b@h:443");
    EXPECT_EQ(fromBody.metadata.title(), "Мой VPN");
    EXPECT_EQ(fromBody.metadata.announce(), "hello\nworld");
    EXPECT_EQ(fromBody.metadata.json()["received"], true);

    // A header beats the body line; a header sent twice is ignored, so the body line stands.
    auto withHeaders = SubscriptionMetadata::extract(
        body, {{"Profile-Title", "From header"}, {"announce", "one"}, {"ANNOUNCE", "two"}});
    EXPECT_EQ(withHeaders.metadata.title(), "From header");
    EXPECT_EQ(withHeaders.metadata.announce(), "hello\nworld");

    // A body without comment lines comes back byte for byte.
    const std::string plain = "vmess://x\r\n\r\nss://y\n";
    EXPECT_EQ(SubscriptionMetadata::extract(plain).body, plain);
}

TEST(SubscriptionMetadata, KeysAlwaysPresentAndKeysOnlyWhenValid) {
    const auto empty = fromHeaders({}).json();
    for (const char* key : {"announce", "websiteTitle", "website", "support", "logo", "theme"})
        EXPECT_TRUE(empty.at(key).is_null()) << key;
    EXPECT_EQ(empty.at("buttons"), json::array());
    EXPECT_EQ(empty.at("themes"), json::array());
    for (const char* key : {"title", "routing", "updateIntervalHours", "upload", "expire"})
        EXPECT_FALSE(empty.contains(key)) << key;
    // A title that cleans to nothing leaves the key out, so a merge keeps the old title.
    EXPECT_FALSE(fromHeaders({{"profile-title", "  \\n "}}).json().contains("title"));
}

TEST(SubscriptionMetadata, UserInfoCounters) {
    struct Case {
        std::string value;
        json expected;  // the four keys that must be present, with their values
    };
    const std::vector<Case> cases = {
        {"upload=10; download=20; total=100; expire=1700000000",
         {{"upload", 10}, {"download", 20}, {"total", 100}, {"expire", 1700000000}}},
        {"upload=-5; download=7; total=abc", {{"download", 7}}},
        {"expire=9999999999999; total=9007199254740991", {{"total", 9007199254740991LL}}},
        {"expire=8640000000000; upload=9007199254740992", {{"expire", 8640000000000LL}}},
        {"upload=1=2;download=;=3;total=1.5;foo=4; download = 8 ", {{"download", 8}}},
        {"upload=99999999999999999999999", json::object()},
        // Nineteen digits overflow a signed 64-bit value; they are out of range, not negative.
        {"upload=9999999999999999999; download=9223372036854775808; total=9007199254740991",
         {{"total", 9007199254740991LL}}},
        {"expire=9223372036854775807; download=09007199254740991",
         {{"download", 9007199254740991LL}}},
    };
    for (const auto& c : cases) {
        const auto m = fromHeaders({{"subscription-userinfo", c.value}}).json();
        for (const char* key : {"upload", "download", "total", "expire"}) {
            if (c.expected.contains(key)) {
                EXPECT_EQ(m.value(key, json()), c.expected[key]) << c.value << " " << key;
            } else {
                EXPECT_FALSE(m.contains(key)) << c.value << " " << key;
            }
        }
    }
    const auto typed = fromHeaders({{"subscription-userinfo", "upload=1;download=2;total=3"}});
    EXPECT_EQ(typed.upload(), 1);
    EXPECT_EQ(typed.download(), 2);
    EXPECT_EQ(typed.total(), 3);
    EXPECT_EQ(typed.expire(), std::nullopt);
}

TEST(SubscriptionMetadata, UpdateInterval) {
    struct Case {
        ResponseHeaders headers;
        std::optional<int> hours;
    };
    const std::vector<Case> cases = {
        {{{"profile-update-interval", "12"}}, 12},
        {{{"profile-update-interval", " 87600 "}}, 87600},
        {{{"profile-update-interval", "0"}}, std::nullopt},
        {{{"profile-update-interval", "87601"}}, std::nullopt},
        {{{"profile-update-interval", "6h"}}, std::nullopt},
        {{{"subscription-update-interval", "3"}}, 3},
        {{{"subscription-update-interval", "3"}, {"profile-update-interval", "5"}}, 5},
    };
    for (const auto& c : cases) {
        const auto m = fromHeaders(c.headers);
        EXPECT_EQ(m.updateIntervalHours(), c.hours) << c.headers.front().second;
        EXPECT_EQ(m.json().contains("updateIntervalHours"), c.hours.has_value());
    }
}

TEST(DecodeText, CleaningRules) {
    struct Case {
        std::optional<std::string> input;
        bool multiline;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {none, false, none},
        {"  plain title \t", false, "plain title"},
        {"line\\none", true, "line\none"},
        {"line\\none", false, "line one"},
        {"a\\r\\nb\r\nc\rd", true, "a\nb\nc\nd"},
        {"tab\there\x01\x7f!", true, "tab here  !"},
        {"keep\nbreak", true, "keep\nbreak"},
        {"no\nbreak", false, "no break"},
        {"base64:" + b64("  Привет\\nмир  "), true, "Привет\nмир"},
        {"base64:" + b64("ok?").substr(0, 4), false, "ok?"},  // padding is optional
        {"base64:" + b64url("\xff\xfe\xfd"), false, none},
        {"base64:" + b64("\xff\xfe"), false, none},  // not UTF-8
        {"base64:@@@@", false, none},
        {"base64:", false, none},
        {"\x01\x02  \\n", false, none},
        {repeat("x", 8192), true, repeat("x", 2000)},
        {repeat("x", 8193), true, none},
        {repeat("ж", 8192), false, repeat("ж", 200)},
        {repeat("x", 250), false, repeat("x", 200)},
        {repeat("x", 9000), false, none},
        // Emoji count as one code point each but two UTF-16 units toward the input limit.
        {repeat("😀", 300), false, repeat("😀", 200)},
        {repeat("😀", 4097), true, none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeText(c.input, c.multiline), c.expected)
            << (c.input ? c.input->substr(0, 40) : "<none>") << " multiline=" << c.multiline;
    }
}

TEST(PublicLink, AcceptsOnlyPlainWebLinks) {
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {" https://example.com/help ", "https://example.com/help"},
        {"HTTP://Example.COM/a b", none},
        {"http://example.com:8080/x?y=1#z", "http://example.com:8080/x?y=1#z"},
        {"https://example.com/путь", "https://example.com/%D0%BF%D1%83%D1%82%D1%8C"},
        {"https://user:pw@example.com/", none},
        {"https://user@example.com/", none},
        {"ftp://example.com/", none},
        {"javascript:alert(1)", none},
        {"tg://resolve?domain=x", none},
        {"https:///nohost", none},
        {"/relative/path", none},
        {"", none},
        {"https://example.com/" + repeat("a", 2028), "https://example.com/" + repeat("a", 2028)},
        {"https://example.com/" + repeat("a", 2029), none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(publicLink(c.input), c.expected) << c.input.substr(0, 60);
    EXPECT_EQ(publicLink(none), none);
}

json button(const std::string& text, const std::string& url) {
    return json{{"text", text}, {"url", url}};
}

TEST(SubscriptionButton, FromHeaderRules) {
    json many = json::array();
    for (int i = 0; i < 8; ++i)
        many.push_back(button("B" + std::to_string(i), "https://x.io/"));
    EXPECT_EQ(SubscriptionButton::fromHeader(many.dump()).size(), 6u);
    EXPECT_EQ(SubscriptionButton::fromHeader("base64:" + b64(many.dump())).size(), 6u);

    json mixed = json::array({
        button("ftp", "ftp://x.io/"),
        button("userinfo", "https://u@x.io/"),
        button("space in url", "https://x.io/a b"),
        button("", "https://x.io/"),
        button(repeat("😀", 65), "https://x.io/"),
        button("tab\there", "https://x.io/"),
        json{{"text", 5}, {"url", "https://x.io/"}},
        "not an object",
        json{{"text", "Pay"},
             {"url", "https://x.io/pay"},
             {"variant", "filled"},
             {"width", 20},
             {"icon", "payment"}},
        json{{"text", "Pay"}, {"url", "https://X.io/pay"}},  // same pair after normalising
        json{{"text", "Wide"},
             {"url", "https://x.io/"},
             {"width", 1000},
             {"variant", "big"},
             {"icon", "rocket"}},
        json{{"text", "Full"}, {"url", "http://x.io/"}, {"width", "full"}, {"variant", "text"}},
        json{{"text", " " + repeat("😀", 64) + " "},
             {"url", "https://x.io/"},
             {"width", 150.5},
             {"icon", "none"}},
    });
    const auto buttons = SubscriptionButton::fromHeader(mixed.dump());
    ASSERT_EQ(buttons.size(), 4u);
    EXPECT_EQ(buttons[0].toJson(), (json{{"text", "Pay"},
                                         {"url", "https://x.io/pay"},
                                         {"variant", "filled"},
                                         {"width", 96},
                                         {"icon", "payment"}}));
    EXPECT_EQ(buttons[1].toJson(), (json{{"text", "Wide"},
                                         {"url", "https://x.io/"},
                                         {"variant", "outline"},
                                         {"width", 480},
                                         {"icon", "external"}}));
    EXPECT_EQ(buttons[2].toJson(), (json{{"text", "Full"},
                                         {"url", "http://x.io/"},
                                         {"variant", "text"},
                                         {"width", "full"},
                                         {"icon", "external"}}));
    EXPECT_EQ(buttons[3].toJson()["width"], 150.5);
    EXPECT_EQ(buttons[3].toJson()["text"], repeat("😀", 64));

    // Stored buttons read back through the same rules.
    json stored = json::array();
    for (const auto& b : buttons)
        stored.push_back(b.toJson());
    SubscriptionMetadata metadata(json{{"buttons", stored}});
    ASSERT_EQ(metadata.buttons().size(), 4u);
    EXPECT_EQ(metadata.buttons()[2].widthMode, "full");

    for (const std::string& bad :
         {std::string("{\"text\":\"a\",\"url\":\"https://x.io\"}"), std::string("[1,2"),
          std::string("base64:!!"), std::string("[") + repeat("{}", 4096) + "]",
          json::array({button("big", "https://x.io/" + repeat("a", 8200))}).dump()})
        EXPECT_TRUE(SubscriptionButton::fromHeader(bad).empty()) << bad.substr(0, 40);
}

std::string routingLink(const std::string& mode, const std::string& payload) {
    return "happ://routing/" + mode + "/" + payload;
}

TEST(HappRouting, ParseLinks) {
    const std::string profile = R"({"Name":"ru","DirectSites":["geosite:ru"],"Rule":"a+b/c?"})";
    const json profileJson = json::parse(profile);
    struct Case {
        std::string link;
        std::optional<json> expected;
    };
    const std::vector<Case> cases = {
        {" happ://routing/off ", json{{"enabled", false}, {"mode", "off"}}},
        {routingLink("onadd", b64(profile)),
         json{{"enabled", true}, {"mode", "onadd"}, {"profile", profileJson}}},
        {routingLink("add", b64url(profile)),
         json{{"enabled", false}, {"mode", "add"}, {"profile", profileJson}}},
        {routingLink("onadd",
                     QByteArray::fromStdString(b64(profile)).toPercentEncoding().toStdString()),
         json{{"enabled", true}, {"mode", "onadd"}, {"profile", profileJson}}},
        {routingLink("onadd", b64("[1,2]")), std::nullopt},
        {routingLink("onadd", b64("{\"a\":1,\"a\":2}")), std::nullopt},
        {routingLink("onadd", b64("{broken")), std::nullopt},
        {routingLink("onadd", b64("\xff\xfe{}")), std::nullopt},
        {routingLink("onadd", "***"), std::nullopt},
        {routingLink("on", b64(profile)), std::nullopt},
        {routingLink("ONADD", b64(profile)), std::nullopt},
        {"happ://routing/onadd" + b64(profile), std::nullopt},
        {"happ://routing/off/", std::nullopt},
        {"https://routing/onadd/" + b64(profile), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HappRouting::parse(c.link), c.expected) << c.link.substr(0, 60);
}

TEST(HappRouting, SizeLimits) {
    // A decoded profile of exactly 65,536 bytes passes; one more byte does not.
    auto objectOfSize = [](std::size_t bytes) {
        const std::string head = "{\"k\":\"";
        return head + std::string(bytes - head.size() - 2, 'x') + "\"}";
    };
    EXPECT_TRUE(HappRouting::parse(routingLink("add", b64(objectOfSize(65536)))));
    EXPECT_FALSE(HappRouting::parse(routingLink("add", b64(objectOfSize(65537)))));
    // The link itself is limited before anything is decoded.
    const std::string padded = routingLink("add", b64(R"({"a":1})"));
    EXPECT_TRUE(HappRouting::parse(padded + std::string(131072 - padded.size(), ' ')));
    EXPECT_FALSE(HappRouting::parse(padded + std::string(131073 - padded.size(), ' ')));
}

TEST(SubscriptionMetadata, RoutingLogoLinksAndTitles) {
    const std::string profile = R"({"Name":"p"})";
    const auto m = fromHeaders({
        {"routing", routingLink("onadd", b64(profile))},
        {"profile-logo-url", " https://x.io/logo.svg "},
        {"pyxol-logo", "ignored, an earlier logo header is present"},
        {"support-url", "https://t.me/support"},
        {"profile-web-page-url", "https://user:pw@x.io/"},
        {"profile-web-page-title", "base64:" + b64("Кабинет\\nпровайдера")},
    });
    ASSERT_TRUE(m.routing());
    EXPECT_EQ(m.routing()->at("profile"), json::parse(profile));
    EXPECT_TRUE(m.routingEnabled());
    EXPECT_EQ(m.logoHeader(), "https://x.io/logo.svg");
    EXPECT_EQ(m.support(), "https://t.me/support");
    EXPECT_EQ(m.website(), std::nullopt);
    EXPECT_EQ(m.websiteTitle(), "Кабинет провайдера");

    EXPECT_FALSE(
        fromHeaders({{"routing", "happ://routing/onadd/" + b64("[]")}}).json().contains("routing"));
    EXPECT_FALSE(fromHeaders({{"routing", routingLink("add", b64(profile))}}).routingEnabled());
    EXPECT_TRUE(fromHeaders({{"profile-logo", std::string(65536, 'a')}}).logoHeader());
    EXPECT_FALSE(fromHeaders({{"profile-logo", std::string(65537, 'a')}}).logoHeader());
    // The user's own switch wins over the provider's default.
    EXPECT_FALSE(
        SubscriptionMetadata(json{{"routing", {{"enabled", true}}}, {"routingEnabled", false}})
            .routingEnabled());
    EXPECT_TRUE(SubscriptionMetadata(json{{"customTitle", true}}).customTitle());
    EXPECT_FALSE(SubscriptionMetadata(json{{"customTitle", "yes"}}).customTitle());
}

TEST(SubscriptionMetadata, ThemeOffers) {
    const auto& presets = AppThemeDefinition::presets();
    const json dark = json(presets[0].toJson());
    const json light = json(presets[1].toJson());
    json broken = dark;
    broken["colors"].erase("text");
    const std::string offered = json::array({broken, dark, light}).dump();

    const auto both =
        fromHeaders({{"profile-theme", light.dump()}, {"pyxol-theme", "base64:" + b64(offered)}});
    EXPECT_EQ(both.json()["themes"], json::array({dark, light}));
    EXPECT_EQ(both.json()["theme"], dark);
    EXPECT_EQ(fromHeaders({{"profile-theme", light.dump()}}).json()["theme"], light);

    // A present but unreadable preferred header does not fall back to the other one.
    const auto bad = fromHeaders({{"pyxol-theme", "{"}, {"profile-theme", light.dump()}});
    EXPECT_EQ(bad.json()["themes"], json::array());
    EXPECT_TRUE(bad.json()["theme"].is_null());
}

TEST(SubscriptionMetadata, MergedWith) {
    const json storedRouting = {{"enabled", true}, {"mode", "onadd"}, {"profile", {{"a", 1}}}};
    const SubscriptionMetadata stored(json{{"title", "Old"},
                                           {"routing", storedRouting},
                                           {"routingEnabled", true},
                                           {"autoUpdate", false},
                                           {"announce", "old news"}});

    // Keys the provider stopped sending keep their stored values; sent keys replace them.
    const auto refreshed = stored.mergedWith(fromHeaders({{"announce", "new"}}));
    EXPECT_EQ(refreshed.title(), "Old");
    EXPECT_EQ(refreshed.routing(), storedRouting);
    EXPECT_EQ(refreshed.json()["routingEnabled"], true);
    EXPECT_EQ(refreshed.json()["autoUpdate"], false);
    EXPECT_EQ(refreshed.announce(), "new");

    // The provider switching routing off beats the user's switch.
    const auto off = stored.mergedWith(fromHeaders({{"routing", "happ://routing/off"}}));
    EXPECT_EQ(off.routing(), (json{{"enabled", false}, {"mode", "off"}, {"profile", {{"a", 1}}}}));
    EXPECT_FALSE(off.json().contains("routingEnabled"));
    EXPECT_FALSE(off.routingEnabled());

    const auto offFromNothing =
        SubscriptionMetadata().mergedWith(fromHeaders({{"routing", "happ://routing/off"}}));
    EXPECT_EQ(offFromNothing.routing(), (json{{"enabled", false}, {"mode", "off"}}));
}

TEST(ProviderBase64, AlphabetsPaddingAndLimits) {
    EXPECT_EQ(decodeProviderBase64("aGk=", false, 10), "hi");
    EXPECT_EQ(decodeProviderBase64("aGk", false, 10), "hi");
    EXPECT_EQ(decodeProviderBase64("-_8", true, 10), "\xfb\xff");
    EXPECT_EQ(decodeProviderBase64("+/8", true, 10), "\xfb\xff");
    EXPECT_EQ(decodeProviderBase64("-_8", false, 10), std::nullopt);
    EXPECT_EQ(decodeProviderBase64("aGk==", false, 10), std::nullopt);
    EXPECT_EQ(decodeProviderBase64("a", false, 10), std::nullopt);
    EXPECT_EQ(decodeProviderBase64("aG=k", false, 10), std::nullopt);
    EXPECT_EQ(decodeProviderBase64("aGVsbG8=", false, 4), std::nullopt);
    EXPECT_EQ(decodeProviderBase64("", false, 0), "");
}

}  // namespace
