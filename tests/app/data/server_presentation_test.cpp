/*
 * Pins down how a server's stored JSON document is turned into what a list row shows. The first
 * test feeds whole documents to fromDocument and compares the complete result, so a wrong
 * protocol, transport, security, description or group mark fails it. The others take the smaller
 * steps separately: tags builds the upper-case badges, serverLabel splits a flag from a title, and
 * decodeDisplayText cleans provider text. The tests share no state and run in any order.
 */
#include "app/data/server_presentation.h"

#include "tests/support/test_support.h"

using namespace pyxol;

namespace {

using Text = std::optional<std::string>;

TEST(ServerPresentation, FromRealDocuments) {
    struct Case {
        const char* name;
        const char* document;
        ServerPresentation expected;
    };
    // Service outbounds are skipped, so the first case reports its third outbound, vless. A
    // missing network, or "raw", reads as "tcp", and missing or empty security as "none". An entry
    // is a group heading when its proxy addresses are the word "group" in either case; one real
    // address makes it a server. Input that is not a JSON object with a proxy outbound equals a
    // default ServerPresentation.
    const std::vector<Case> cases = {
        {"vless reality grpc behind a direct and a block outbound",
         R"({"remarks":"NL","meta":{"serverDescription":"base64:0JHRi9GB0YLRgNGL0Lkg0YHQtdGA0LLQtdGAXG7QsdC10Lcg0LvQuNC80LjRgtC+0LI="},
            "outbounds":[{"protocol":"freedom","tag":"direct"},{"protocol":"blackhole"},
            {"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"nl.example",
            "port":443,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},
            "streamSettings":{"network":"grpc","security":"reality"}}]})",
         {false, "Быстрый сервер\nбез лимитов", "vless", "grpc", "reality"}},
        {"vmess ws tls",
         R"({"outbounds":[{"protocol":"vmess","settings":{"vnext":[{"address":"a.example"}]},
            "streamSettings":{"network":"ws","security":"tls"}}]})",
         {false, Text(), "vmess", "ws", "tls"}},
        {"shadowsocks without stream settings",
         R"({"outbounds":[{"protocol":"shadowsocks","settings":{"servers":[{"address":"1.2.3.4"}]}}]})",
         {false, Text(), "shadowsocks", "tcp", "none"}},
        {"trojan over raw with empty texts",
         R"({"outbounds":[{"protocol":"trojan","streamSettings":{"network":"raw","security":""}}]})",
         {false, Text(), "trojan", "tcp", "none"}},
        {"group heading",
         R"({"remarks":"— Европа —","outbounds":[{"protocol":"vless","settings":{"vnext":[
            {"address":"GROUP"}]}},{"protocol":"trojan","settings":{"servers":[{"address":"group"}]}},
            {"protocol":"freedom","settings":{"address":"1.1.1.1"}}]})",
         {true, Text(), "vless", "tcp", "none"}},
        {"group word beside a real address is a server",
         R"({"outbounds":[{"protocol":"socks","settings":{"address":"group",
            "servers":[{"address":"10.0.0.1"}]}}]})",
         {false, Text(), "socks", "tcp", "none"}},
        {"only service outbounds", R"({"outbounds":[{"protocol":"dns"},{"protocol":"freedom"}]})",
         {}},
        {"control characters in the protocol text",
         R"({"outbounds":[{"protocol":"vl\u0007ess\n"}]})", {false, Text(), "vl ess", "tcp", "none"}},
        {"a bare link is not a document", "vless://id@host:443", {}},
        {"an array", "[{}]", {}},
        {"broken JSON", R"({"outbounds":[)", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ServerPresentation::fromDocument(c.document), c.expected) << c.name;
    }
}

TEST(ServerPresentation, Tags) {
    using V = std::vector<std::string>;
    EXPECT_EQ(ServerPresentation::tags("vless", "raw", "reality", false),
              (V{"VLESS", "TCP", "REALITY"}));
    EXPECT_EQ(ServerPresentation::tags("vmess", "ws", "tls", true), (V{"VMESS", "WS", "TLS", "JSON"}));
    EXPECT_EQ(ServerPresentation::tags(std::nullopt, std::nullopt, std::nullopt, true), (V{"JSON"}));
}

TEST(ServerPresentation, FlagLabels) {
    struct Case {
        const char* title;
        Text flag;
        const char* label;
    };
    // The first complete pair of regional indicators gives the code and is cut out, so a second
    // flag stays in the label. A title that is just a flag keeps it, since the label would
    // otherwise be empty. A single indicator is no flag.
    const std::vector<Case> cases = {
        {"🇩🇪 Франкфурт", "de", "Франкфурт"},
        {"🇩🇪", "de", "🇩🇪"},
        {"Амстердам 🇳🇱 #2", "nl", "Амстердам  #2"},
        {"🇺🇸🇬🇧 Dual", "us", "🇬🇧 Dual"},
        {"Server 1", Text(), "Server 1"},
        {"🇩 lone indicator", Text(), "🇩 lone indicator"},
    };
    for (const auto& c : cases) {
        const ServerLabel label = serverLabel(c.title);
        EXPECT_EQ(label.flagCode, c.flag) << c.title;
        EXPECT_EQ(label.label, c.label) << c.title;
    }
}

TEST(ServerPresentation, DisplayTextRule) {
    // With true, escaped and real line breaks of each kind become one "\n", the tab becomes a
    // space and the ends are trimmed.
    EXPECT_EQ(decodeDisplayText("  a\\r\\nb\r\nc\rd\\ne\tf  ", true), "a\nb\nc\nd\ne f");
    // With false the text must fit one line: the real break turns into a space and the escaped one
    // stays as typed.
    EXPECT_EQ(decodeDisplayText("a\\nb\nc", false), "a\\nb c");
    EXPECT_EQ(decodeDisplayText("base64:0J/RgNC40LLQtdGC", false), "Привет");
    // A broken base64 payload gives no text at all, not the raw string.
    EXPECT_EQ(decodeDisplayText("base64:0J/RgNC40LLQtdGC!", false), Text());
    EXPECT_EQ(decodeDisplayText(" \u00a0\t ", true), Text());
    // The two modes treat length differently: 250 characters are cut to 200 here, while the
    // overlong multi-line text below is dropped whole.
    EXPECT_EQ(decodeDisplayText(std::string(250, 'x'), false), std::string(200, 'x'));
    EXPECT_EQ(decodeDisplayText(std::string(9000, 'x'), true), Text());
    // 4,097 two-unit characters are 8,194 UTF-16 units: too long, though only 4,097 code points
    std::string emoji;
    for (int i = 0; i < 4097; ++i) emoji += "😀";
    EXPECT_EQ(decodeDisplayText(emoji, true), Text());
}

}  // namespace
