#include "app/importing/server_link_parser.h"

#include <QByteArray>

#include "tests/support/test_support.h"

using namespace pyxol;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::string base64(std::string_view text, bool urlSafe = false) {
    const auto options = urlSafe ? QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals
                                 : QByteArray::Base64Encoding;
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()))
        .toBase64(options)
        .toStdString();
}

// The document, or the failure code as a JSON string, so one table holds both.
Json parse(std::string_view link) {
    const LinkParseResult r = ServerLinkParser::parseLine(link);
    return r.ok() ? *r.document : Json(r.code);
}

TEST(ServerLinkParser, VlessDocumentsByTransportAndSecurity) {
    const std::string base = std::string("vless://") + uuid + "@203.0.113.7:443";
    struct Case {
        std::string link;
        const char* expected;
    };
    const std::vector<Case> cases = {
        // reality without fp and sid: chrome fingerprint, empty short id; the empty "sid=" and
        // "spx=" an exporter writes count as not given.
        {base + "?type=tcp&security=reality&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc"
                "&sni=www.microsoft.com&flow=xtls-rprx-vision&encryption=none&headerType=none"
                "&sid=&spx=",
         R"({"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":
         "203.0.113.7","port":443,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811",
         "encryption":"none","flow":"xtls-rprx-vision"}]}]},"streamSettings":{"network":"tcp",
         "security":"reality","realitySettings":{"serverName":"www.microsoft.com","publicKey":
         "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc","fingerprint":"chrome","shortId":""}}}]})"},
        // reality over grpc with every optional value
        {base + "?type=grpc&serviceName=grpc-svc&security=reality&pbk=KEY&sni=a.example"
                "&fp=firefox&sid=6ba85179e30d4fc2&spx=%2Fpath",
         R"({"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":
         "203.0.113.7","port":443,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811",
         "encryption":"none"}]}]},"streamSettings":{"network":"grpc","security":"reality",
         "realitySettings":{"serverName":"a.example","publicKey":"KEY","fingerprint":"firefox",
         "shortId":"6ba85179e30d4fc2","spiderX":"/path"},"grpcSettings":{"serviceName":
         "grpc-svc"}}}]})"},
        // ws + tls, percent-encoded path with its own query, alpn list
        {base + "/?type=ws&security=tls&sni=cdn.example.com&alpn=h2%2Chttp%2F1.1&fp=chrome"
                "&host=cdn.example.com&path=%2Fws%3Fed%3D2048",
         R"({"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":
         "203.0.113.7","port":443,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811",
         "encryption":"none"}]}]},"streamSettings":{"network":"ws","security":"tls",
         "tlsSettings":{"serverName":"cdn.example.com","fingerprint":"chrome","alpn":["h2",
         "http/1.1"]},"wsSettings":{"path":"/ws?ed=2048","headers":{"Host":
         "cdn.example.com"}}}}]})"},
        // defaults: raw transport, no security, ws-style defaults do not leak in
        {base,
         R"({"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":
         "203.0.113.7","port":443,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811",
         "encryption":"none"}]}]},"streamSettings":{"network":"raw","security":"none"}}]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.link), Json::parse(c.expected)) << c.link;
    }
}

TEST(ServerLinkParser, TransportSettingsTable) {
    const std::string base = std::string("vless://") + uuid + "@h.example:8443?security=tls&";
    struct Case {
        std::string query;
        const char* key;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"type=ws", "wsSettings", R"({"path":"/"})"},
        {"type=httpupgrade&host=h.example&path=%2Fup", "httpupgradeSettings",
         R"({"path":"/up","host":"h.example"})"},
        {"type=xhttp&path=%2Fx&mode=packet-up", "xhttpSettings", R"({"path":"/x","mode":"packet-up"})"},
        {"type=grpc", "grpcSettings", R"({"serviceName":""})"},
        {"type=tcp&headerType=none", "tlsSettings", R"({})"},
    };
    for (const auto& c : cases) {
        const Json doc = parse(base + c.query);
        ASSERT_TRUE(doc.is_object()) << c.query << " -> " << doc;
        EXPECT_EQ(doc["outbounds"][0]["streamSettings"][c.key], Json::parse(c.expected))
            << c.query;
    }
}

TEST(ServerLinkParser, TrojanSocksHttpDocuments) {
    // trojan: tls by default with an empty tlsSettings; the password is percent-decoded
    Json trojan = parse("trojan://p%40ss%2Fw0rd@[2001:db8::1]:8443#DE");
    ASSERT_TRUE(trojan.is_object()) << trojan;
    EXPECT_EQ(trojan, Json::parse(R"({"outbounds":[{"tag":"proxy","protocol":"trojan","settings":
        {"servers":[{"address":"2001:db8::1","port":8443,"password":"p@ss/w0rd"}]},
        "streamSettings":{"network":"raw","security":"tls","tlsSettings":{}}}],"remarks":"DE"})"));

    // https: protocol http, credentials, tls
    Json https = parse("https://alice:s3cr%3At@Proxy.Example.com:8443");
    ASSERT_TRUE(https.is_object()) << https;
    EXPECT_EQ(https["outbounds"][0]["protocol"], "http");
    EXPECT_EQ(https["outbounds"][0]["settings"], Json::parse(R"({"servers":[{"address":
        "proxy.example.com","port":8443,"users":[{"user":"alice","pass":"s3cr:t"}]}]})"));
    EXPECT_EQ(https["outbounds"][0]["streamSettings"]["security"], "tls");

    // socks without credentials; an escaped colon belongs to the user name
    EXPECT_EQ(parse("socks://10.0.0.1:1080")["outbounds"][0]["settings"],
              Json::parse(R"({"servers":[{"address":"10.0.0.1","port":1080}]})"));
    EXPECT_EQ(parse("socks://us%3Aer:pw@10.0.0.1:1080")["outbounds"][0]["settings"]["servers"][0]
                   ["users"][0],
              Json::parse(R"({"user":"us:er","pass":"pw"})"));
    EXPECT_EQ(parse("http://u:@10.0.0.1:3128")["outbounds"][0]["streamSettings"]["security"],
              "none");
}

TEST(ServerLinkParser, FailureCodes) {
    const std::string v = std::string("vless://") + uuid + "@h.example:443";
    const std::vector<std::pair<std::string, const char*>> cases = {
        {"wireguard://key@h.example:51820", "unsupported_link_scheme_use_full_json"},
        {"tuic://u:p@h.example:443", "unsupported_link_scheme_use_full_json"},
        {"just some words", "malformed_server_link"},
        {"vless://" + std::string(uuid) + "@:443", "invalid_server_address"},
        {"vless://" + std::string(uuid) + "@h.example", "invalid_server_address"},
        {"vless://" + std::string(uuid) + "@h.example:", "invalid_server_address"},
        {"vless://" + std::string(uuid) + "@h.example:0", "invalid_server_address"},
        {"vless://" + std::string(uuid) + "@h.example:65536", "invalid_server_address"},
        {"vless://" + std::string(uuid) + "@h.example:443/path", "invalid_server_address"},
        {"vless://" + std::string(uuid) + "@h.example:44x3", "malformed_server_link"},
        {"vless://" + std::string(uuid) + "@h ex.com:443", "malformed_server_link"},
        // A decoded host with a line break or a zero byte names no server.
        {"vless://" + std::string(uuid) + "@evil%0Aname.example:443", "invalid_server_address"},
        {"vless://" + std::string(uuid) + "@evil%00.example:443", "invalid_server_address"},
        {"trojan://pw@evil%7F.example:443", "invalid_server_address"},
        {"ss://YWVzLTI1Ni1nY206cGFzcw@evil%0D.example:8388", "invalid_server_address"},
        {"hy2://auth@evil%09.example:443", "invalid_server_address"},
        {"vmess://" + base64(R"({"add":"evil\nname","port":443,"id":"x"})"),
         "invalid_vmess_address"},
        {v + "?type=ws&type=grpc", "duplicate_link_parameter"},
        {v + "?type=ws&allowInsecure=1", "unsupported_link_parameter"},
        {"vless://not-a-uuid@h.example:443", "invalid_vless_id"},
        {v + "?encryption=aes-128-gcm", "unsupported_vless_encryption"},
        {"trojan://@h.example:443", "missing_credentials"},
        {"trojan://h.example:443", "missing_credentials"},
        {"socks://alice@h.example:1080", "invalid_proxy_credentials"},
        {"http://:pw@h.example:8080", "invalid_proxy_credentials"},
        {v + "?type=kcp", "unsupported_link_transport_use_full_json"},
        {v + "?type=h2&security=tls", "unsupported_link_transport_use_full_json"},
        {v + "?security=xtls", "unsupported_link_security"},
        {v + "?headerType=http", "unsupported_link_header"},
        {v + "?security=reality&sni=a.example", "missing_reality_parameters"},
        {v + "?security=reality&pbk=KEY", "missing_reality_parameters"},
        {v + "?sni=a.example", "security_parameter_without_security"},
        {v + "?security=none&pbk=KEY", "security_parameter_without_security"},
        {v + "?security=tls&pbk=KEY", "reality_parameter_without_reality"},
        {v + "?security=tls&sid=ab", "reality_parameter_without_reality"},
        {v + "?type=grpc&path=%2Fsvc", "unsupported_grpc_parameter"},
        {v + "?type=grpc&mode=multi", "unsupported_grpc_parameter"},
        {v + "?type=tcp&path=%2F", "unused_transport_parameter"},
        {v + "?host=h.example", "unused_transport_parameter"},
        {v + "?type=ws&serviceName=x", "unused_transport_parameter"},
        {v + "?type=ws&path=%ZZ", "malformed_server_link"},
        {"ss://YWVzLTI1Ni1nY206cGFzcw@h.example:8388?plugin=obfs-local",
         "unsupported_shadowsocks_plugin"},
        {"ss://@h.example:8388", "invalid_shadowsocks_link"},
        {"ss://:pass@h.example:8388", "invalid_shadowsocks_link"},
        {"ss://YWVzLTI1Ni1nY206cGFzcw@h.example", "invalid_shadowsocks_link"},
        {"ss://YWVzLTI1Ni1nY206cGFzcw@h.example:8388/x", "invalid_shadowsocks_link"},
        {"ss://!!!notbase64!!!", "malformed_server_link"},
        {"hy2://auth@:443", "invalid_hysteria_link"},
        {"hy2://auth@h.example:443/p", "invalid_hysteria_link"},
        {"hy2://auth@h.example:443?sni=a&sni=b", "invalid_hysteria_link"},
        {"hysteria2://auth@h.example:443?obfs=salamander",
         "unsupported_hysteria_parameter_use_full_json"},
        {"hy2://auth@h.example:70000", "invalid_server_address"},
        {"vmess://%%%", "malformed_server_link"},
        {"vmess://" + base64("[1,2]"), "malformed_server_link"},
        {"vmess://" + base64("{\"add\":"), "malformed_server_link"},
    };
    for (const auto& [link, code] : cases) {
        EXPECT_EQ(parse(link), Json(code)) << link;
    }
}

std::string vmess(const Json& body) { return "vmess://" + base64(body.dump()); }

TEST(ServerLinkParser, VmessBodies) {
    // A v2rayN-style export: numbers as text, empty unused keys, Cyrillic name.
    const Json exported = Json::parse(R"({"v":"2","ps":"Нидерланды — Амстердам","add":
        "nl.example.net","port":"443","id":"a3482e88-686a-4a58-8126-99c9df64b7bf","aid":"0",
        "scy":"auto","net":"ws","type":"none","host":"nl.example.net","path":"/vm","tls":"tls",
        "sni":"nl.example.net","alpn":"","fp":"chrome"})");
    EXPECT_EQ(parse(vmess(exported)), Json::parse(R"({"remarks":"Нидерланды — Амстердам",
        "outbounds":[{"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":
        "nl.example.net","port":443,"users":[{"id":"a3482e88-686a-4a58-8126-99c9df64b7bf",
        "alterId":0,"security":"auto"}]}]},"streamSettings":{"network":"ws","security":"tls",
        "tlsSettings":{"serverName":"nl.example.net","fingerprint":"chrome"},"wsSettings":
        {"path":"/vm","headers":{"Host":"nl.example.net"}}}}]})"));

    // grpc: the path is the service name; numbers are read by their text form; URL-safe base64
    const Json grpc = Json::parse(R"({"v":2,"add":"1.2.3.4","port":8443,"id":"x","aid":0,
        "net":"grpc","path":"svc","scy":"aes-128-gcm","serverDescription":"Line one\\nLine two"})");
    const Json doc = parse("vmess://" + base64(grpc.dump(), true));
    ASSERT_TRUE(doc.is_object()) << doc;
    EXPECT_EQ(doc["outbounds"][0]["streamSettings"],
              Json::parse(R"({"network":"grpc","security":"none","grpcSettings":
              {"serviceName":"svc"}})"));
    EXPECT_EQ(doc["outbounds"][0]["settings"]["vnext"][0]["users"][0]["security"], "aes-128-gcm");
    EXPECT_EQ(doc["meta"]["serverDescription"], "Line one\nLine two");

    const std::vector<std::pair<std::string, const char*>> failures = {
        {R"({"add":"a","port":1,"id":"x","aid":64})", "unsupported_vmess_parameter"},
        {R"({"add":"a","port":1,"id":"x","v":"1"})", "unsupported_vmess_parameter"},
        {R"({"add":"a","port":1,"id":"x","tls":"xtls"})", "unsupported_vmess_parameter"},
        {R"({"add":"a","port":1,"id":"x","type":"http"})", "unsupported_vmess_parameter"},
        {R"({"add":"a","port":1,"id":"x","allowInsecure":true})", "unsupported_vmess_parameter"},
        {R"({"add":"a","port":"0","id":"x"})", "invalid_vmess_address"},
        {R"({"add":"a","port":"https","id":"x"})", "invalid_vmess_address"},
        {R"({"add":"","port":443,"id":"x"})", "invalid_vmess_address"},
        {R"({"add":"a","port":443,"id":5})", "invalid_vmess_address"},
        {R"({"add":"a","port":443,"id":"x","net":"kcp"})", "unsupported_link_transport_use_full_json"},
        {R"({"add":"a","port":443,"id":"x","sni":"a"})", "security_parameter_without_security"},
    };
    for (const auto& [body, code] : failures) {
        EXPECT_EQ(parse(vmess(Json::parse(body))), Json(code)) << body;
    }

    // A body wider than the sixteen keys a vmess body may hold is refused in the scan, before
    // any decoding: such a line once took minutes.
    auto wide = [](int members, bool nested) {
        std::string body = nested ? R"({"add":"a","port":1,"id":"x","ps":{)" : "{";
        for (int i = 0; i < members; ++i)
            body += "\"k" + std::to_string(i) + "\":1,";
        body.back() = '}';
        if (nested)
            body += "}";
        return "vmess://" + base64(body);
    };
    EXPECT_EQ(parse(wide(17, false)), Json("unsupported_vmess_parameter"));
    EXPECT_EQ(parse(wide(249'999, false)), Json("unsupported_vmess_parameter"));
    EXPECT_EQ(parse(wide(100'000, true)), Json("unsupported_vmess_parameter"));
}

TEST(ServerLinkParser, ShadowsocksForms) {
    const Json expected = Json::parse(R"({"outbounds":[{"tag":"proxy","protocol":"shadowsocks",
        "settings":{"servers":[{"address":"198.51.100.4","port":8388,"method":
        "chacha20-ietf-poly1305","password":"p%ss:w@rd"}]}}],"remarks":"Tokyo"})");
    const std::string pair = "chacha20-ietf-poly1305:p%ss:w@rd";
    // SIP002 with URL-safe base64 user info, and the legacy form with everything in base64
    EXPECT_EQ(parse("ss://" + base64(pair, true) + "@198.51.100.4:8388#Tokyo"), expected);
    EXPECT_EQ(parse("ss://" + base64(pair + "@198.51.100.4:8388") + "#Tokyo"), expected);
    // Shadowsocks-2022 style: the pair percent-encoded instead of base64
    EXPECT_EQ(parse("ss://chacha20-ietf-poly1305%3Ap%25ss%3Aw%40rd@198.51.100.4:8388/#Tokyo"),
              expected);
}

TEST(ServerLinkParser, HysteriaPortsAndInsecure) {
    const Json doc = parse("hy2://s3cret%21@hy.example.org?sni=front.example");
    EXPECT_EQ(doc, Json::parse(R"({"outbounds":[{"tag":"proxy","protocol":"hysteria","settings":
        {"version":2,"address":"hy.example.org","port":443},"streamSettings":{"network":
        "hysteria","security":"tls","hysteriaSettings":{"version":2,"auth":"s3cret!"},
        "tlsSettings":{"serverName":"front.example","alpn":["h3"]}}}]})"));
    const std::vector<std::pair<std::string, Json>> insecure = {
        {"?insecure=0", false}, {"?insecure=false", false}, {"?insecure=1", true},
        {"?insecure=yes", true}, {"", nullptr}};
    for (const auto& [query, allow] : insecure) {
        const Json d = parse("hysteria2://a@[2001:db8::2]:9443" + query);
        ASSERT_TRUE(d.is_object()) << query;
        const Json& tls = d["outbounds"][0]["streamSettings"]["tlsSettings"];
        EXPECT_EQ(tls["serverName"], "2001:db8::2");
        EXPECT_EQ(d["outbounds"][0]["settings"]["port"], 9443);
        if (allow.is_null()) {
            EXPECT_FALSE(tls.contains("allowInsecure")) << query;
        } else {
            EXPECT_EQ(tls["allowInsecure"], allow) << query;
        }
    }
}

TEST(ServerLinkParser, FragmentNamesAndDescriptions) {
    const std::string v = std::string("vless://") + uuid + "@h.example:443";
    // percent-encoded Cyrillic city, a space and the Russian flag; "+" stays "+"
    Json doc = parse(v + "#%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0%20%F0%9F%87%B7%F0%9F%87%BA+1");
    EXPECT_EQ(doc["remarks"], "Москва 🇷🇺+1");
    EXPECT_FALSE(doc.contains("meta"));
    // raw (unencoded) Cyrillic as many apps share it
    EXPECT_EQ(parse(v + "#Франкфурт 2")["remarks"], "Франкфурт 2");
    // a base64 description with "+" in it, and a plain one
    const std::string description = "Быстрый сервер\nбез ограничений ~~";
    doc = parse(v + "#Paris?serverDescription=" + base64(description));
    EXPECT_EQ(doc["remarks"], "Paris");
    EXPECT_EQ(doc["meta"]["serverDescription"], description);
    EXPECT_EQ(parse(v + "#Paris?serverDescription=%D0%9E%D0%9A")["meta"]["serverDescription"],
              "ОК");
    // "remarks" and "meta" follow "outbounds"
    const Json ordered = parse(v + "#A?serverDescription=B%21");
    std::vector<std::string> keys;
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"outbounds", "remarks", "meta"}));
    // a fragment that is not UTF-8 names nothing but does not break the link
    EXPECT_FALSE(parse(v + "#%FF%FE").contains("remarks"));
}

TEST(ServerLinkParser, ListsKeepLineIndexes) {
    const std::string v = std::string("vless://") + uuid + "@h.example:443";
    const std::string list = "\r\n" + v + "#one\r\n\r\n   \nnot a link\r\n" +
                             "trojan://pw@t.example:443#three\n";
    for (const bool strict : {false, true}) {
        for (const std::string& text : {list, base64(list), base64(list, true)}) {
            if (!strict && text != list) continue;
            const LinkListResult r = ServerLinkParser::parseList(text, strict);
            ASSERT_EQ(r.successes.size(), 2u) << text;
            EXPECT_EQ(r.successes[0].index, 0);
            EXPECT_EQ(r.successes[1].index, 2);
            EXPECT_EQ(Json::parse(r.successes[1].document)["remarks"], "three");
            ASSERT_EQ(r.failures.size(), 1u);
            EXPECT_EQ(r.failures[0].index, 1);
            EXPECT_EQ(r.failures[0].code, "malformed_server_link");
        }
    }
    // a base64 list wrapped at 76 columns still decodes
    std::string wrapped = base64(list);
    for (size_t i = 76; i < wrapped.size(); i += 77) wrapped.insert(i, "\n");
    EXPECT_EQ(ServerLinkParser::parseList(wrapped, true).successes.size(), 2u);

    auto onlyFailure = [](const LinkListResult& r) {
        return r.successes.empty() && r.failures.size() == 1 ? r.failures[0].code
                                                             : std::string("several results");
    };
    EXPECT_EQ(onlyFailure(ServerLinkParser::parseList("not base64 at all!", true)),
              "invalid_base64_list");
    EXPECT_EQ(onlyFailure(ServerLinkParser::parseList(base64("\xff\xfe bad utf8"), true)),
              "invalid_base64_list");
    EXPECT_EQ(onlyFailure(ServerLinkParser::parseList("not base64 at all!", false)),
              "malformed_server_link");
}

TEST(ServerLinkParser, ListLimits) {
    const std::string line = std::string("vless://") + uuid + "@h.example:443\n";
    std::string list;
    for (int i = 0; i < 10000; ++i) list += line;
    const LinkListResult full = ServerLinkParser::parseList(list, false);
    EXPECT_EQ(full.successes.size(), 10000u);
    EXPECT_EQ(full.successes.back().index, 9999);
    list += "\n\n" + line;
    const LinkListResult over = ServerLinkParser::parseList(list, true);
    ASSERT_EQ(over.failures.size(), 1u);
    EXPECT_TRUE(over.successes.empty());
    EXPECT_EQ(over.failures[0].code, "configuration_limit");

    const std::string huge(50'000'001, 'A');
    const LinkListResult big = ServerLinkParser::parseList(huge, true);
    ASSERT_EQ(big.failures.size(), 1u);
    EXPECT_EQ(big.failures[0].code, "payload_limit");
}

}  // namespace
