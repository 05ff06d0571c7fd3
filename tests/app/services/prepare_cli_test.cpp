/*
 * Runs the prepare command through runCli and checks the JSON it prints together with its exit
 * code. The inputs are small documents written into a temporary directory, and the command
 * receives their paths. A full run with user rules and a routing link comes first, then a run with
 * the document alone, then the failures. A failure found while preparing exits with 1 and names
 * its code under "error"; a call without a document exits with 2.
 */
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/cli_support.h"
#include "tests/support/test_support.h"

namespace {

using Json = nlohmann::json;

using pyxol::test::CliRun;
using pyxol::test::runCli;

// The QFile closes when it goes out of scope, so the text is on disk before the returned path
// reaches runCli. A failed open is recorded but the path is still returned.
QString write(const QTemporaryDir& dir, const QString& name, const std::string& text) {
    const QString path = dir.path() + "/" + name;
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(text));
    return path;
}

TEST(PrepareCli, PrintsThePreparedConnectionOrTheFailureCode) {
    QTemporaryDir dir;
    const QString document = write(dir, "doc.json", R"({"outbounds": [
        {"tag": "proxy", "protocol": "socks",
         "settings": {"servers": [{"address": "127.0.0.1", "port": 1080}]}}]})");
    const QString rules = write(dir, "rules.json", R"([
        {"pyxolLabel": "Банк", "pyxolAction": "direct", "type": "field",
         "domain": ["domain:bank.example"]}])");
    // A Happ routing link, as a subscription delivers it.
    const std::string profile = R"({"ProxySites": ["domain:video.example"], "GlobalProxy": false})";
    const QString routing = write(
        dir, "routing.txt",
        "happ://routing/onadd/" + QByteArray::fromStdString(profile).toBase64().toStdString());

    const CliRun prepared = runCli({"prepare", document, "--rules", rules, "--routing", routing,
                                    "--geodata-dir", dir.path() + "/geodata"});
    ASSERT_EQ(prepared.exitCode, 0) << prepared.output;
    const Json& config = prepared.output["configJson"];
    // The routing is merged before the user's rules are compiled. The document has no freedom
    // outbound, so the merge adds pyxol-happ-direct, and the user's direct rule then finds and
    // reuses it instead of adding one of its own. GlobalProxy false gives the closing rule that
    // sends the rest direct.
    EXPECT_EQ(config["routing"]["rules"], Json::parse(R"([
        {"type": "field", "domain": ["domain:bank.example"], "outboundTag": "pyxol-happ-direct"},
        {"type": "field", "domain": ["domain:video.example"], "outboundTag": "proxy"},
        {"type": "field", "network": "tcp,udp", "outboundTag": "pyxol-happ-direct"}])"));
    // One entry for the user's rule plus two for the rules the routing put into the document.
    EXPECT_EQ(prepared.output["outline"].size(), 3u);
    const std::string routingDigest = prepared.output["routingDigest"];
    const std::string geoDigest = prepared.output["geoDigest"];
    const std::string revision = prepared.output["revisionId"];
    EXPECT_TRUE(revision.starts_with("cli@rules:"));
    EXPECT_TRUE(
        revision.ends_with("@routing:" + routingDigest + "@geo:" + geoDigest + "@backend:proxy"))
        << revision;

    const CliRun plain = runCli({"prepare", document});
    ASSERT_EQ(plain.exitCode, 0);
    EXPECT_EQ(plain.output["routingDigest"], nullptr);
    EXPECT_FALSE(plain.output["configJson"].contains("routing"));

    // A proxy action needs an outbound that is neither freedom nor the like, and this second
    // document has just a freedom one.
    const QString proxyRule = write(dir, "proxy.json", R"([{"pyxolAction": "proxy"}])");
    const QString noProxy =
        write(dir, "direct.json", R"({"outbounds": [{"protocol": "freedom"}]})");
    const CliRun failed = runCli({"prepare", noProxy, "--rules", proxyRule});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.output["error"], "missing_proxy_outbound");
    // The file is valid JSON but an object where a list of rules is expected, so the error names
    // the rules file rather than the document.
    const CliRun badRules = runCli({"prepare", document, "--rules", noProxy});
    EXPECT_EQ(badRules.output["error"], "invalid_rules");
    EXPECT_EQ(badRules.output["file"], noProxy.toStdString());
    EXPECT_FALSE(badRules.output["message"].get<std::string>().empty());
    const CliRun missing = runCli({"prepare", document, "--rules", dir.path() + "/nope.json"});
    EXPECT_EQ(missing.output["error"], "file_unreadable");
    EXPECT_EQ(missing.output["file"], (dir.path() + "/nope.json").toStdString());
    EXPECT_EQ(runCli({"prepare"}).exitCode, 2);
}

}  // namespace
