// Prepared configurations checked by the real core: documents from the import pipeline, a
// provider routing profile whose geodata is downloaded from the loopback HTTPS fixture and
// expanded, and user rules of every kind, validated by the Xray launcher beside the build.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/importing/import_parser.h"
#include "app/services/applied_policy.h"
#include "app/services/connection_preparation.h"
#include "app/services/header_geodata.h"
#include "tests/support/test_support.h"
#include "tools/geodata/geodata_writer.h"
#include "tools/https_fixture/https_fixture_process.h"

namespace pyxol {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Checks that configurations built by the app are accepted by the core itself, not just shaped as
// expected. The fixture writes small geosite and geoip files; the main test imports share links
// and a full JSON document, expands a provider profile from the same files served over HTTPS,
// merges in user rules and runs the launcher on each result. A second test shows that the launcher
// does refuse a bad rule. The asset folder has to be filled before validate() runs, because user
// rules keep their group names and the core looks them up there.
const char* uuid = "0b5a4c2e-8d1f-4e6a-9c3b-7f2d1e0a9b8c";

// A failed ASSERT leaves only this helper; the caller carries on, with the test marked as failed.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Encodes both the vmess JSON and the method:password pair of the ss link.
std::string base64(const std::string& text) {
    return QByteArray::fromStdString(text).toBase64().toStdString();
}

// Exit code and output of "pyxol-xray run -test -c FILE" with the given asset folder.
std::pair<int, QString> validate(const QString& config, const QString& assets) {
    QProcess core;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Added to the inherited environment, so the core reads geosite.dat and geoip.dat from the
    // test's folder and not from an installed set.
    environment.insert("XRAY_LOCATION_ASSET", assets);
    core.setProcessEnvironment(environment);
    // Merges stderr into stdout, so a failure message shows the core's complaint wherever it was
    // printed.
    core.setProcessChannelMode(QProcess::MergedChannels);
    core.start(test::buildDir() + "/pyxol-xray", {"run", "-test", "-c", config});
    if (!core.waitForFinished(30000))
        return {-1, "timeout"};
    // After a crash the exit code means nothing, so -1 stands in for it and can't pass for the 0
    // of an accepted configuration.
    return {core.exitStatus() == QProcess::NormalExit ? core.exitCode() : -1,
            QString::fromUtf8(core.readAll())};
}

class PolicyCore : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp() skips the test body, so a build without the launcher reports
        // this one line.
        ASSERT_TRUE(QFile::exists(test::buildDir() + "/pyxol-xray"));
        // The core's own files: rules that still name groups are resolved from these.
        const QByteArray sites = QByteArray::fromStdString(geodata::geosite({
            {"PRIVATE", {{3, "localhost"}, {2, "lan"}}},
            {"CN", {{2, "baidu.com"}, {3, "ad.qq.com", {"ads"}}, {0, "tracker", {"ads"}}}},
            {"CATEGORY-ADS-ALL", {{2, "ads.example"}, {1, "^ad[0-9]+\\.example$"}}},
            {"TEST", {{3, "geosite.test"}, {2, "test.example"}}},
        }));
        // Networks are given as address and prefix length, with IPv4 and IPv6 mixed in both
        // groups.
        const QByteArray addresses = QByteArray::fromStdString(geodata::geoip({
            {"PRIVATE", {{"10.0.0.0", 8}, {"192.168.0.0", 16}, {"fc00::", 7}}},
            {"TEST", {{"192.0.2.0", 24}, {"2001:db8::", 32}}},
        }));
        writeFile(_assets.path() + "/geosite.dat", sites);
        writeFile(_assets.path() + "/geoip.dat", addresses);
    }

    // Returns a path the core can read at once: the local QFile is closed, and so flushed, when
    // the function ends.
    QString writeConfig(const QString& name, const QString& json) {
        const QString path = _work.path() + "/" + name + ".json";
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(json.toUtf8());
        return path;
    }

    // GoogleTest builds a new fixture for each test, so both folders start empty and are removed
    // afterwards. This one holds the core's geodata, the other the configurations.
    QTemporaryDir _assets;
    QTemporaryDir _work;
};

TEST_F(PolicyCore, ImportedDocumentsWithExpandedProviderRoutingAndUserRulesPassTheCore) {
    fixture::HttpsFixture server(test::sourceDir());
    ASSERT_TRUE(server.ready());
    // The provider serves the very files the core uses, so expanded lists and group names left in
    // user rules rest on the same data.
    QFile::copy(_assets.path() + "/geosite.dat", server.staticDirectory() + "/geosite.dat");
    QFile::copy(_assets.path() + "/geoip.dat", server.staticDirectory() + "/geoip.dat");

    // Share links of several schemes, as a subscription body, through the import parser. They
    // name their transport: without one the parser writes Xray's "raw", which the v2ray behind
    // the test launcher does not know.
    const std::string vmess = Json{{"v", "2"},      {"ps", "VMess WS"}, {"add", "203.0.113.8"},
                                   {"port", "443"}, {"id", uuid},       {"aid", "0"},
                                   {"net", "ws"},   {"type", "none"},   {"host", "cdn.example"},
                                   {"path", "/ws"}, {"tls", "tls"},     {"sni", "cdn.example"}}
                                  .dump();
    // One link per line and one per scheme. Each must give a candidate without an issue, hence the
    // six expected below.
    const std::string links =
        std::string("vless://") + uuid +
        "@203.0.113.7:443?security=tls&sni=edge.example&type=tcp#VLESS\n" + "vmess://" +
        base64(vmess) + "\n" + "trojan://secret@203.0.113.9:443?sni=t.example&type=tcp#Trojan\n" +
        "ss://" + base64("aes-256-gcm:pass") + "@203.0.113.10:8388#SS\n" +
        "socks://10.0.0.1:1080?type=tcp#Socks\n" + "http://u:pw@10.0.0.1:3128?type=tcp#HTTP\n";
    const ImportPreview fromLinks = ImportParser::parse(links);
    ASSERT_TRUE(fromLinks.issues().empty());
    ASSERT_EQ(fromLinks.candidates().size(), 6u);

    // A provider's full-JSON document with a balancer and a rule of its own.
    const std::string full = R"([{
      "remarks": "Balanced",
      "outbounds": [
        {"tag": "de", "protocol": "trojan",
         "settings": {"servers": [{"address": "203.0.113.20", "port": 443, "password": "x"}]},
         "streamSettings": {"security": "tls", "tlsSettings": {"serverName": "de.example"}}},
        {"tag": "nl", "protocol": "trojan",
         "settings": {"servers": [{"address": "203.0.113.21", "port": 443, "password": "x"}]},
         "streamSettings": {"security": "tls", "tlsSettings": {"serverName": "nl.example"}}},
        {"tag": "direct", "protocol": "freedom", "settings": {}}],
      "routing": {"domainStrategy": "AsIs",
                  "balancers": [{"tag": "auto", "selector": ["de", "nl"]}],
                  "rules": [{"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"},
                            {"type": "field", "network": "tcp,udp", "balancerTag": "auto"}]}
    }])";
    // The three outbounds belong to one document, so the array's single element yields a single
    // candidate.
    const ImportPreview fromJson = ImportParser::parse(full, ImportMode::fullJson);
    ASSERT_TRUE(fromJson.issues().empty());
    ASSERT_EQ(fromJson.candidates().size(), 1u);

    // Six link candidates plus the full document make seven configurations for the loop below.
    std::vector<ImportCandidate> documents = fromLinks.candidates();
    documents.push_back(fromJson.candidates().front());

    // The provider's routing profile as it arrives in the header, with group references.
    const Json delivered = {
        {"Name", "Provider"},
        {"GlobalProxy", "true"},
        {"RouteOrder", "block-proxy-direct"},
        {"DomainStrategy", "IPIfNonMatch"},
        {"DomesticDNSType", "DoU"},
        {"DomesticDNSIP", "77.88.8.8"},
        {"RemoteDNSType", "DoH"},
        {"RemoteDNSDomain", "https://1.1.1.1/dns-query"},
        {"DnsHosts", {{"dns.google", "8.8.8.8"}}},
        {"Geositeurl", "https://sub.test/static/geosite.dat"},
        {"Geoipurl", "https://sub.test/static/geoip.dat"},
        {"LastUpdated", "1733000000"},
        {"BlockSites", {"geosite:category-ads-all"}},
        {"DirectSites", {"geosite:cn@!ads", "geosite:TEST", "domain:gosuslugi.ru"}},
        {"DirectIp", {"geoip:test", "geoip:private", "203.0.113.0/24"}},
        {"ProxySites", {"domain:youtube.com", "keyword:openai"}},
        {"ProxyIp", Json::array()},
        {"BlockIp", Json::array()},
    };
    QTemporaryDir vault;
    // Downloads go under the temporary folder, and the fixture's policy comes along because the
    // profile's URLs point at the fixture.
    HeaderGeodata geodata(vault.path() + "/header-geodata", server.policy());
    Json expanded;
    ASSERT_TRUE(test::runWithin(geodata.prepare(delivered, {}), 30s, &expanded));
    // Order follows the references. "geosite:cn@!ads" drops the two entries marked ads and leaves
    // baidu.com, TEST adds its two entries, and the plain domain passes through untouched.
    EXPECT_EQ(expanded["DirectSites"], Json({"domain:baidu.com", "full:geosite.test",
                                             "domain:test.example", "domain:gosuslugi.ru"}));
    // Group names match whatever their case: "geoip:test" finds TEST. Two networks from it, three
    // from PRIVATE and the literal one make six.
    EXPECT_EQ(expanded["DirectIp"], Json({"192.0.2.0/24", "2001:db8::/32", "10.0.0.0/8",
                                          "192.168.0.0/16", "fc00::/7", "203.0.113.0/24"}));
    // The expanded profile is what gets applied. The delivered one is passed to
    // prepareConnection() separately, for its own digest.
    const Json routing = {{"enabled", true}, {"mode", "onadd"}, {"profile", expanded}};

    // User rules of every kind, two of them naming the core's own groups.
    const Json userRules = Json::parse(R"([
      {"pyxolLabel": "Тест", "pyxolAction": "direct", "type": "field",
       "domain": ["geosite:test"], "enabled": true},
      {"pyxolLabel": "Адреса", "pyxolAction": "block", "type": "field", "ip": ["geoip:test"]},
      {"pyxolAction": "proxy", "type": "field", "domain": ["domain:chat.example"],
       "outboundTag": "direct"},
      {"pyxolAction": "direct", "type": "field", "port": "123", "network": "udp",
       "enabled": false},
      {"type": "field", "domain": ["full:own.example"], "outboundTag": "direct"}
    ])");

    for (const ImportCandidate& candidate : documents) {
        SCOPED_TRACE(candidate.displayName());
        PreparedConnection prepared;
        ASSERT_TRUE(
            test::runWithin(prepareConnection(candidate.document(), userRules, routing, delivered),
                            30s, &prepared));
        const Json config = Json::parse(prepared.configJson.toStdString());
        const Json& rules = config["routing"]["rules"];
        // Fatal, as the checks below index up to rules[3]. Five user rules go in and the disabled
        // one is left out, so four lead the list.
        ASSERT_GE(rules.size(), 4u);
        // Groups in user rules are not expanded, unlike those of the provider's profile; the core
        // resolves them from its own files.
        EXPECT_EQ(rules[0]["domain"], Json({"geosite:test"}));
        EXPECT_EQ(rules[1]["ip"], Json({"geoip:test"}));
        // This rule came with only an action, "block", so the outbound tag was filled in during
        // preparation.
        EXPECT_TRUE(rules[1].contains("outboundTag"));
        // The fifth user rule lands at index 3 because the disabled one before it is gone. Having
        // no pyxol keys, it must come through unchanged.
        EXPECT_EQ(rules[3], Json::parse(R"({"type": "field", "domain": ["full:own.example"],
                                             "outboundTag": "direct"})"));
        // The two digests cover different things: this one the profile as delivered, with group
        // references, the next one its expanded form.
        EXPECT_EQ(prepared.routingDigest, AppliedPolicy::digest(delivered));
        EXPECT_EQ(prepared.geoDigest, AppliedPolicy::digest(expanded));
        // The outline lists the disabled user rule too, which the configuration omits. With 10
        // rules in the configuration it has 5 + 10 - 4 = 11 entries.
        EXPECT_EQ(prepared.outline.size(), userRules.size() + rules.size() - 4);

        // The digest joins the index in the name because the candidates come from two separate
        // imports, where an index alone might repeat.
        const QString path = writeConfig(QString::number(candidate.index()) + "-" +
                                             QString::fromStdString(candidate.contentDigest()),
                                         prepared.configJson);
        const auto [code, output] = validate(path, _assets.path());
        // Prints the core's output and the whole configuration on failure, since the temporary
        // files are gone after the test.
        EXPECT_EQ(code, 0) << output.toStdString() << "\n" << prepared.configJson.toStdString();
    }
}

// The validation is real: the same kind of rule naming a group the files lack is refused.
TEST_F(PolicyCore, CoreRefusesARuleNamingAMissingGroup) {
    const Json document = Json::parse(R"({"outbounds": [
        {"tag": "proxy", "protocol": "socks",
         "settings": {"servers": [{"address": "127.0.0.1", "port": 1080}]}},
        {"tag": "direct", "protocol": "freedom", "settings": {}}]})");
    // Both rounds differ only in the group name. The accepted one is the control: without it, a
    // launcher that failed on everything would look like a correct refusal.
    for (const auto& [domain, accepted] : std::vector<std::pair<std::string, bool>>{
             {"geosite:test", true}, {"geosite:absent", false}}) {
        const Json rules = {{{"pyxolAction", "direct"}, {"type", "field"}, {"domain", {domain}}}};
        PreparedConnection prepared;
        // With no routing profile the user rule is the only one supplied. Preparation succeeds for
        // the absent group as well, so the refusal has to come from the core.
        ASSERT_TRUE(test::runWithin(
            prepareConnection(document.dump(), rules, std::nullopt, std::nullopt), 10s, &prepared));
        // The colon is removed to keep the file name plain: "geosite:test" becomes
        // geositetest.json.
        const auto [code, output] =
            validate(writeConfig(QString::fromStdString(domain).remove(':'), prepared.configJson),
                     _assets.path());
        EXPECT_EQ(code == 0, accepted) << domain << ": " << output.toStdString();
    }
}

}  // namespace
}  // namespace pyxol
