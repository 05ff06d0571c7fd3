// pyxol-cli check-url, is-public and fetch, run as the real binary. The command has no way to
// reach a loopback fixture (that is the point), so fetch is only seen refusing.

#include <QProcess>

#include <nlohmann/json.hpp>

#include "tests/support/cli_support.h"
#include "tests/support/test_support.h"

namespace {

using Json = nlohmann::json;

using pyxol::test::CliRun;
using pyxol::test::runCli;

TEST(FetchCli, CheckUrlAndIsPublic) {
    // The origin keeps only scheme and host: the host is lowercased, the default port 443 dropped,
    // and the path and query with its token left out.
    CliRun ok = runCli({"check-url", "https://Sub.Example.com:443/s?token=secret"});
    EXPECT_EQ(ok.exitCode, 0);
    EXPECT_EQ(ok.output, Json::parse(R"({"valid":true,"origin":"https://sub.example.com"})"));

    CliRun bad = runCli({"check-url", "http://sub.example.com/s?token=secret"});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(bad.output["valid"], false);
    EXPECT_EQ(bad.output["error"], "invalid_https_source");
    EXPECT_EQ(bad.output["message"], "Enter a valid HTTPS URL.");
    // The refusal must not echo the URL, since its query can carry a token.
    EXPECT_FALSE(bad.raw.contains("secret"));

    EXPECT_EQ(runCli({"is-public", "100.128.0.1"}).output, Json::parse(R"({"public":true})"));
    EXPECT_EQ(runCli({"is-public", "100.100.1.1"}).output, Json::parse(R"({"public":false})"));
    EXPECT_EQ(runCli({"is-public", "::1"}).output, Json::parse(R"({"public":false})"));
    // A missing argument exits with 2, while a refused URL exits with 1.
    EXPECT_EQ(runCli({"is-public"}).exitCode, 2);

    // An address that every download refuses is no valid source either.
    CliRun privateAddress = runCli({"check-url", "https://10.0.0.1/"});
    // The URL is well formed HTTPS, so the error names the address and not the source format.
    EXPECT_EQ(privateAddress.exitCode, 1);
    EXPECT_EQ(privateAddress.output["valid"], false);
    EXPECT_EQ(privateAddress.output["error"], "non_public_address");
}

TEST(FetchCli, HelpAndVersionAnswerEverywhere) {
    for (const QString command :
         {"check-url", "is-public", "fetch", "parse", "subscribe", "connect", "servers", "ping"}) {
        QProcess process;
        // Help is plain text, so the binary is started directly here instead of through runCli,
        // whose output is compared as JSON.
        process.start(pyxol::test::buildDir() + "/pyxol-cli", {command, "--help"});
        ASSERT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitCode(), 0) << command.toStdString();
        // The usage line must name the command itself, so falling back to the general help would
        // fail.
        EXPECT_TRUE(
            process.readAllStandardOutput().startsWith("usage: pyxol-cli " + command.toUtf8()))
            << command.toStdString();
    }
    QProcess help;
    help.start(pyxol::test::buildDir() + "/pyxol-cli", {"--help"});
    ASSERT_TRUE(help.waitForFinished(30000));
    EXPECT_EQ(help.exitCode(), 0);
    EXPECT_TRUE(help.readAllStandardOutput().contains("subscribe URL"));
    QProcess version;
    version.start(pyxol::test::buildDir() + "/pyxol-cli", {"--version"});
    ASSERT_TRUE(version.waitForFinished(30000));
    // PYXOL_VERSION is joined to the literal at compile time, so it must be a string literal;
    // trimmed() removes the line end.
    EXPECT_EQ(version.readAllStandardOutput().trimmed(), "pyxol-cli " PYXOL_VERSION);
}

TEST(FetchCli, FetchRefusesNonPublicHostsAndBadUrls) {
    // A host name and, below, a literal loopback address must both end in the same error code.
    CliRun local = runCli({"fetch", "https://localhost/sub?token=secret"});
    EXPECT_EQ(local.exitCode, 1);
    EXPECT_EQ(local.output["error"], "non_public_address");
    EXPECT_FALSE(local.raw.contains("secret"));

    CliRun literal = runCli({"fetch", "https://127.0.0.1/sub"});
    EXPECT_EQ(literal.output["error"], "non_public_address");

    // The scheme is refused with the same code that check-url gives, although example.com is a
    // public name.
    CliRun http = runCli({"fetch", "http://example.com/sub"});
    EXPECT_EQ(http.exitCode, 1);
    EXPECT_EQ(http.output["error"], "invalid_https_source");
    EXPECT_EQ(runCli({"fetch"}).exitCode, 2);
}

}  // namespace
