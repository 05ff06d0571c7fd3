/*
 * Covers the rewriting of Xray configurations and the writing of the TUN core's own document.
 * xray() pins one loopback SOCKS5 inbound at a given port, and proxy() also pins an HTTP inbound
 * at fixed ports. Logging and traffic counting then change that result in place, and
 * listenerViolation judges the document after rewriting, not as the user supplied it. tun() starts
 * from nothing but a port and the process rules. The last test hands a fully prepared document to
 * an installed core.
 */
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "app/base/errors.h"
#include "app/platform/windows_runtime_config.h"
#include "tests/support/test_support.h"

using namespace pyxol;
using Json = WindowsRuntimeConfig::Json;

namespace {

// Key order does not matter to Xray, so Xray documents are compared as unordered values.
nlohmann::json unordered(const Json& j) {
    // Going through text turns the ordered document into the plain type, which sorts its keys.
    // Lists still compare in order, so the positions of inbounds and rules are checked.
    return nlohmann::json::parse(j.dump());
}

// What a single share link becomes: one outbound and nothing else.
const char* const shareLinkConfig = R"({
  "outbounds": [{"tag": "proxy", "protocol": "vmess", "settings": {"vnext": [{
    "address": "127.0.0.1", "port": 443,
    "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811", "alterId": 0}]}]}},
    {"tag": "direct", "protocol": "freedom"}],
  "routing": {"rules": [
    {"type": "field", "inboundTag": ["pyxol-windows-socks"], "outboundTag": "proxy"},
    {"type": "field", "inboundTag": ["api"], "outboundTag": "direct"},
    {"type": "field", "domain": ["example.com"], "outboundTag": "direct"}]}
})";

// This is the exact inbound expected from proxy mode; the xray() cases reuse it with another tag
// and port.
const nlohmann::json pinnedSocks = {{"tag", "pyxol-windows-socks"},
                                    {"listen", "127.0.0.1"},
                                    {"port", 10808},
                                    {"protocol", "socks"},
                                    {"settings", {{"auth", "noauth"}, {"udp", true}}}};

TEST(WindowsRuntimeConfig, XrayPinsTheSocksInbound) {
    auto socks = [](const char* tag, int port) {
        auto s = pinnedSocks;
        s["tag"] = tag;
        s["port"] = port;
        return s;
    };
    struct Case {
        const char* name;
        std::string inbounds;     // JSON list, or "" for no "inbounds" key
        nlohmann::json expected;  // the resulting "inbounds"
    };
    const std::vector<Case> cases{
        {"no inbounds: one is added", "",
         nlohmann::json::array({socks("pyxol-windows-socks", 4000)})},
        {"a tun inbound becomes the SOCKS5 inbound and keeps its tag and sniffing",
         R"([{"protocol": "tun", "tag": "tun-in", "sniffing": {"enabled": true}}])",
         nlohmann::json::array({[&] {
             // The lambda runs on the spot, because the expected value needs one more key than
             // `socks` supplies.
             auto s = socks("tun-in", 4000);
             s["sniffing"] = {{"enabled", true}};
             return s;
         }()})},
        {"an untagged tun inbound takes the pinned tag", R"([{"protocol": "tun"}])",
         nlohmann::json::array({socks("pyxol-windows-socks", 4000)})},
        {"a loopback no-auth SOCKS5 inbound is reused; its settings are replaced",
         R"([{"tag": "in", "protocol": "socks", "listen": "::1", "port": 1,
              "settings": {"udp": false, "ip": "1.2.3.4"}}])",
         nlohmann::json::array({socks("in", 4000)})},
        {"a public inbound holding the pinned tag pushes the new tag one dash further",
         R"([{"tag": "pyxol-windows-socks", "protocol": "socks", "listen": "0.0.0.0", "port": 1}])",
         nlohmann::json::array({{{"tag", "pyxol-windows-socks"},
                                 {"protocol", "socks"},
                                 {"listen", "0.0.0.0"},
                                 {"port", 1}},
                                socks("pyxol-windows-socks-", 4000)})},
        {"a SOCKS5 inbound with passwords is not reused",
         R"([{"tag": "auth", "protocol": "socks", "listen": "127.0.0.1", "port": 4000,
              "settings": {"auth": "password"}}, 7])",
         nlohmann::json::array({{{"tag", "auth"},
                                 {"protocol", "socks"},
                                 {"listen", "127.0.0.1"},
                                 {"port", 4000},
                                 {"settings", {{"auth", "password"}}}},
                                7,
                                socks("pyxol-windows-socks", 4000)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string doc =
            R"({"outbounds": [{"protocol": "freedom"}], "dns": {"servers": ["1.1.1.1"]}})";
        // Position 1 is just after the opening brace, so the new key comes first and its trailing
        // comma joins it to "outbounds". An empty string leaves the key out altogether, which is
        // not the same as an empty list.
        if (!c.inbounds.empty())
            doc.insert(1, R"("inbounds": )" + c.inbounds + ",");
        Json out = WindowsRuntimeConfig::xray(doc, 4000);
        EXPECT_EQ(unordered(out["inbounds"]), c.expected);
        // Keys the rewrite does not own pass through.
        EXPECT_EQ(unordered(out["dns"]), nlohmann::json({{"servers", {"1.1.1.1"}}}));
        EXPECT_EQ(out["outbounds"].size(), 1u);
    }
}

TEST(WindowsRuntimeConfig, AWideObjectKeepsItsOrderAndDecodesInLinearTime) {
    // The guard allows 250,000 values; an object of nearly that many keys once took minutes.
    std::string doc = R"({"outbounds": [{"protocol": "freedom"}], "extra": {)";
    const int keys = 240'000;
    // Counting down makes the written order differ from sorted order, so a decoder that sorts its
    // keys would fail the checks below.
    for (int i = keys - 1; i >= 0; --i)
        doc += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // The repeated key brings the members written to 240,001, still under the guard.
    doc += R"("k5": "again"}})";
    const Json out = WindowsRuntimeConfig::xray(doc, 10808);
    const Json& extra = out["extra"];
    // The second "k5" must not add an entry, so the size is the number of different keys.
    ASSERT_EQ(extra.size(), static_cast<std::size_t>(keys));
    // Written order, a repeated key in its first place with its last value.
    EXPECT_EQ(extra.begin().key(), "k239999");
    EXPECT_EQ((--extra.end()).key(), "k0");
    EXPECT_EQ(extra["k5"], "again");
    // Key kN stands at index 239999 - N, which puts k5 at 239994, or keys - 6. Had the repeat
    // moved it, it would be at the end instead.
    EXPECT_EQ(std::next(extra.begin(), keys - 6).key(), "k5");
}

// Unreadable JSON, a top level that is not an object, outbounds that are missing, empty or not a
// list, and inbounds that are not a list all give the same message. The JSON library's own parse
// error must not get through, since only FormatError is caught here.
TEST(WindowsRuntimeConfig, BrokenConfigurationsAreRejected) {
    const std::vector<std::string> broken{
        "",
        "{",
        "[]",
        R"({"inbounds": []})",
        R"({"outbounds": []})",
        R"({"outbounds": {"protocol": "freedom"}})",
        R"({"outbounds": [{}], "inbounds": {"protocol": "socks"}})",
        std::string(70, '[') + std::string(70, ']'),
    };
    for (const auto& doc : broken) {
        try {
            WindowsRuntimeConfig::xray(doc, 10808);
            ADD_FAILURE() << "accepted " << doc;
        } catch (const FormatError& e) {
            EXPECT_STREQ(e.what(), "invalid_xray_config") << doc;
        }
    }
}

TEST(WindowsRuntimeConfig, ProxyAddsTheHttpInboundAndExtendsRoutingRules) {
    // The sample has no inbounds, so both are added, SOCKS5 first. Its three rules differ in their
    // "inboundTag": the pinned SOCKS5 tag, an unrelated tag, and none.
    Json out = WindowsRuntimeConfig::proxy(shareLinkConfig);
    nlohmann::json http = {{"tag", "pyxol-windows-http"},
                           {"listen", "127.0.0.1"},
                           {"port", 10809},
                           {"protocol", "http"},
                           {"settings", nlohmann::json::object()}};
    EXPECT_EQ(unordered(out["inbounds"]), nlohmann::json::array({pinnedSocks, http}));
    const auto& rules = out["routing"]["rules"];
    // A rule written for the SOCKS5 inbound has to name the HTTP inbound too, or traffic entering
    // there would not match it.
    EXPECT_EQ(unordered(rules[0]["inboundTag"]),
              nlohmann::json({"pyxol-windows-socks", "pyxol-windows-http"}));
    EXPECT_EQ(unordered(rules[1]["inboundTag"]), nlohmann::json({"api"}));
    // A rule without "inboundTag" already applies to every inbound; adding the key would narrow
    // it.
    EXPECT_FALSE(rules[2].contains("inboundTag"));

    // An existing loopback HTTP inbound is replaced in place and keeps its tag; nothing else
    // changes.
    Json reused = WindowsRuntimeConfig::proxy(R"({
      "inbounds": [{"tag": "web", "protocol": "http", "listen": "localhost", "port": 8080,
                    "settings": {"accounts": [{"user": "u", "pass": "p"}]}}],
      "outbounds": [{"protocol": "freedom"}],
      "routing": {"rules": [{"inboundTag": ["pyxol-windows-socks"], "outboundTag": "x"}]}})");
    http["tag"] = "web";
    // The HTTP inbound keeps first place and SOCKS5 is appended after it. Its port 8080 becomes
    // 10809 and its accounts go, because the settings are replaced by an empty object.
    EXPECT_EQ(unordered(reused["inbounds"]), nlohmann::json::array({http, pinnedSocks}));
    // The HTTP inbound is called "web" here, and the rule is not extended with that tag.
    EXPECT_EQ(unordered(reused["routing"]["rules"][0]["inboundTag"]),
              nlohmann::json({"pyxol-windows-socks"}));
}

TEST(WindowsRuntimeConfig, LoggingAndTrafficCounters) {
    Json config = WindowsRuntimeConfig::proxy(R"({
      "log": {"loglevel": "debug", "access": "/tmp/access.log"},
      "stats": {"keep": 1},
      "policy": {"levels": {"0": {"handshake": 4}}, "system": {"statsOutboundUplink": true}},
      "inbounds": [{"tag": "pyxol-metrics", "protocol": "dokodemo-door", "listen": "127.0.0.1",
                    "port": 10809}],
      "outbounds": [{"tag": "pyxol-metrics-", "protocol": "freedom"}]})");
    WindowsRuntimeConfig::enableRuntimeLogging(config);
    // The result names the inbounds whose traffic counts as the user's, so a reader of the
    // counters can leave out the others.
    auto counted = WindowsRuntimeConfig::enableTraffic(config, 45123);

    // The user's log level and access file are both overridden, so no access log is written to the
    // path given.
    EXPECT_EQ(unordered(config["log"]),
              nlohmann::json({{"loglevel", "warning"}, {"access", "none"}, {"error", ""}}));
    EXPECT_EQ(unordered(config["stats"]), nlohmann::json({{"keep", 1}}));
    // New switches are merged in: the handshake level and the outbound switch that were already
    // set survive.
    EXPECT_EQ(unordered(config["policy"]),
              nlohmann::json::parse(R"({"levels": {"0": {"handshake": 4}},
                  "system": {"statsOutboundUplink": true, "statsInboundUplink": true,
                             "statsInboundDownlink": true}})"));
    // Tags of inbounds and outbounds are both avoided. An inbound holds "pyxol-metrics" and an
    // outbound "pyxol-metrics-", so the first free name ends in two dashes.
    EXPECT_EQ(unordered(config["metrics"]),
              nlohmann::json({{"tag", "pyxol-metrics--"}, {"listen", "127.0.0.1:45123"}}));
    // The dokodemo-door inbound on 10809 is not a proxy the user's traffic goes through.
    EXPECT_EQ(counted, (std::set<std::string>{"pyxol-windows-socks", "pyxol-windows-http"}));

    Json bare = WindowsRuntimeConfig::proxy(R"({"outbounds": [{"protocol": "freedom"}]})");
    WindowsRuntimeConfig::enableTraffic(bare, 1);
    // Without a "stats" section an empty object is added, since the presence of the key is what
    // turns counting on in Xray.
    EXPECT_EQ(unordered(bare["stats"]), nlohmann::json::object());
}

TEST(WindowsRuntimeConfig, TunConfigurationIsWrittenWhole) {
    std::vector<WindowsProcessRule> rules{WindowsProcessRule("zoom", "proxy"),
                                          WindowsProcessRule("Telegram", "direct")};
    // Rules are grouped by action with "direct" first, although "zoom" with "proxy" is given
    // first. The order of the route rules matters because the first match decides. The cores' own
    // programs go direct ahead of the user's rules; otherwise their outgoing traffic would be led
    // back into the tunnel.
    Json out = WindowsRuntimeConfig::tun(41000, rules);
    // Compared with key order: this whole document is ours.
    const Json expected = Json::parse(R"({
      "log": {"level": "warn", "timestamp": true},
      "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "pyxol",
                    "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"], "mtu": 9000,
                    "auto_route": true, "strict_route": true, "stack": "gvisor"}],
      "outbounds": [{"type": "socks", "tag": "proxy", "server": "127.0.0.1",
                     "server_port": 41000, "version": "5"},
                    {"type": "direct", "tag": "direct"}],
      "route": {"auto_detect_interface": true, "rules": [
        {"action": "sniff"},
        {"process_name": ["pyxol-xray", "pyxol-core", "xray", "v2ray"], "outbound": "direct"},
        {"ip_cidr": ["127.0.0.0/8", "::1/128"], "outbound": "direct"},
        {"ip_is_private": true, "outbound": "direct"},
        {"process_name": ["Telegram"], "outbound": "direct"},
        {"process_name": ["zoom"], "outbound": "proxy"}
      ], "final": "proxy"}})");
    EXPECT_EQ(out.dump(), expected.dump());

    // These rules are built directly and have not been through parse, so tun() has to refuse a
    // repeated name itself.
    std::vector<WindowsProcessRule> twice{WindowsProcessRule("a", "proxy"),
                                          WindowsProcessRule("a", "direct")};
    EXPECT_THROW(WindowsRuntimeConfig::tun(1, twice), FormatError);
}

TEST(WindowsRuntimeConfig, UniqueTags) {
    EXPECT_EQ(WindowsRuntimeConfig::uniqueTag("t", {}), "t");
    // Dashes are added one at a time until a name is free: "t" and "t-" are taken, "t--" is not.
    // The longer "t---" has no influence.
    EXPECT_EQ(WindowsRuntimeConfig::uniqueTag("t", {"t", "t-", "t---"}), "t--");
    EXPECT_EQ(WindowsRuntimeConfig::uniqueTag("t", {"t-"}), "t");
}

TEST(WindowsRuntimeConfig, OnlyLocalListenersPass) {
    struct Case {
        const char* doc;
        bool accepted;
    };
    const std::vector<Case> cases{
        {R"({"outbounds": [{"protocol": "freedom"}]})", true},
        {R"({"inbounds": [{"protocol": "dokodemo-door", "listen": "localhost", "port": 1}],
             "outbounds": [{"protocol": "freedom"}]})",
         true},
        {R"({"inbounds": [{"protocol": "dokodemo-door", "port": 1}],
             "outbounds": [{"protocol": "freedom"}]})",
         false},
        {R"({"inbounds": [{"protocol": "http", "listen": "0.0.0.0", "port": 1}],
             "outbounds": [{"protocol": "freedom"}]})",
         false},
        {R"({"inbounds": [{"protocol": "socks", "listen": "192.168.1.5", "port": 1}],
             "outbounds": [{"protocol": "freedom"}]})",
         false},
        {R"({"inbounds": [{"protocol": "socks", "listen": "127.0.0.2", "port": 1}],
             "outbounds": [{"protocol": "freedom"}]})",
         false},
        // A second tun inbound is not the one rewritten and listens nowhere in particular.
        {R"({"inbounds": [{"protocol": "tun"}, {"protocol": "tun", "tag": "b"}],
             "outbounds": [{"protocol": "freedom"}]})",
         false},
        {R"({"outbounds": [{"protocol": "freedom"}], "metrics": {"listen": "0.0.0.0:9090"}})",
         false},
        {R"({"outbounds": [{"protocol": "freedom"}], "metrics": {"listen": "[::1]:9090"}})", true},
        {R"({"outbounds": [{"protocol": "freedom"}], "api": {"listen": ":10085"}})", false},
    };
    for (const auto& c : cases) {
        Json config = WindowsRuntimeConfig::xray(c.doc, 10808);
        auto violation = WindowsRuntimeConfig::listenerViolation(config);
        if (c.accepted) {
            EXPECT_EQ(violation, std::nullopt) << c.doc;
        } else {
            EXPECT_EQ(violation, "non_loopback_inbound_rejected") << c.doc;
        }
    }
    // Proxy mode's own metrics listener is local.
    Json config = WindowsRuntimeConfig::proxy(shareLinkConfig);
    WindowsRuntimeConfig::enableTraffic(config, 45000);
    EXPECT_EQ(WindowsRuntimeConfig::listenerViolation(config), std::nullopt);
}

// The rewritten configuration must be one the real core accepts.
TEST(WindowsRuntimeConfig, RealCoreAcceptsTheProxyConfiguration) {
    const QString core = QStandardPaths::findExecutable("v2ray");
    // The skip also returns from the test, so nothing below runs with an empty program path.
    if (core.isEmpty())
        GTEST_SKIP() << "v2ray is not installed";
    Json config = WindowsRuntimeConfig::proxy(shareLinkConfig);
    WindowsRuntimeConfig::enableRuntimeLogging(config);
    WindowsRuntimeConfig::enableTraffic(config, 45000);
    QTemporaryDir dir;
    QFile file(dir.filePath("xray.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(config.dump()));
    // Closing writes out the buffered data before the other process opens the file.
    file.close();
    QProcess process;
    // With the null device as input the core cannot wait on the terminal of the test run.
    process.setStandardInputFile(QProcess::nullDevice());
    // With "-test" the core loads the configuration, reports and exits instead of starting to
    // serve, so the exit code is the verdict.
    process.start(core, {"-test", "-config", file.fileName()});
    // A core that could not be started fails here as well as one that takes over 30 seconds, so
    // the exit code below belongs to a finished run.
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAll().toStdString();
}

}  // namespace
