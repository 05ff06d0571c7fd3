/*
 * Runs the parse, strict-json and link commands of the command-line program and checks the JSON
 * they print. Faults inside an import payload are listed in a normal parse result, while
 * strict-json and link answer refused input with exit code 1 and an "error" code; a bad option
 * value or an absent link gives 2. One test starts the process directly instead of through runCli,
 * because it needs the printed text as it stands.
 */
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "tests/support/cli_support.h"
#include "tests/support/test_support.h"

namespace {

using Json = nlohmann::json;

using pyxol::test::CliRun;
using pyxol::test::runCli;

const char* link = "trojan://pw@t.example:443#%D0%A0%D0%B8%D0%B3%D0%B0";

TEST(ParseCli, PreviewOfPayloads) {
    const QByteArray list = QByteArray(link) + "\nvless://bad@h:1\n" + link + "\n";
    const CliRun fromStdin = runCli({"parse", "-"}, list.toBase64());
    EXPECT_EQ(fromStdin.exitCode, 0);
    ASSERT_EQ(fromStdin.output["candidates"].size(), 1u) << fromStdin.output;
    const Json& candidate = fromStdin.output["candidates"][0];
    EXPECT_EQ(candidate["index"], 0);
    EXPECT_EQ(candidate["fromLink"], true);
    EXPECT_EQ(candidate["profileId"], nullptr);
    EXPECT_EQ(candidate["displayName"], "Рига");
    EXPECT_EQ(candidate["identityDigest"].get<std::string>().size(), 64u);
    EXPECT_EQ(candidate["document"]["outbounds"][0]["protocol"], "trojan");
    EXPECT_EQ(fromStdin.output["issues"], Json::parse(R"([{"code":"invalid_vless_id","index":1},
                              {"code":"duplicate_configuration","index":2}])"));

    QTemporaryDir dir;
    const QString file = dir.filePath("config.json");
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(R"({"pyxol":{"schemaVersion":1,"profileId":"p-1"},"outbounds":[]})");
    // Closed before the program starts, so that the buffered text is in the file when it is read.
    out.close();
    const CliRun json = runCli({"parse", "--mode", "fullJson", file});
    EXPECT_EQ(json.exitCode, 0);
    EXPECT_EQ(json.output["candidates"][0]["profileId"], "p-1");
    EXPECT_EQ(json.output["candidates"][0]["displayName"], "Сервер 1");
    // The metadata appears as profileId and is gone from the document.
    EXPECT_EQ(json.output["candidates"][0]["document"], Json::parse(R"({"outbounds":[]})"));

    // Without a file argument the command reads standard input, as it does with "-".
    const CliRun refused = runCli({"parse", "--mode", "serverList"}, "[{}]");
    EXPECT_EQ(refused.output, Json::parse(R"({"candidates":[],"issues":
        [{"code":"invalid_base64_list","index":0}]})"));
    const CliRun limit = runCli({"parse"}, QByteArray(50'000'001, '['));
    EXPECT_EQ(limit.output["issues"], Json::parse(R"([{"code":"payload_limit","index":null}])"));
    EXPECT_EQ(runCli({"parse", "--mode", "links"}).exitCode, 2);
}

TEST(ParseCli, AWideDocumentIsPrintedInItsOwnOrder) {
    // Printing once decoded every candidate again with a decoder that grew with the square of an
    // object's width: 150,000 keys took minutes. The wait is generous because the machine that
    // runs the tests may be busy; the work itself takes a second or two.
    std::string doc = R"({"outbounds":[],"extra":{)";
    // Counting down gives an order that sorting would not produce, so a sorted printout would be
    // noticed.
    for (int i = 149'999; i >= 0; --i)
        doc += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    doc.back() = '}';
    doc += "}";
    QProcess process;
    process.start(pyxol::test::buildDir() + "/pyxol-cli", {"parse", "--mode", "fullJson", "-"});
    process.write(QByteArray::fromStdString(doc));
    // Marks the end of the input; without it the program would go on waiting for more.
    process.closeWriteChannel();
    ASSERT_TRUE(process.waitForFinished(180000));
    const std::string text = process.readAllStandardOutput().toStdString();
    const Json out = Json::parse(text, nullptr, false);
    ASSERT_EQ(out["candidates"][0]["document"]["extra"].size(), 150'000u);
    // The order as written, checked on the text (an ordered decode here would be slow too).
    const auto document = text.find(R"("document":{"outbounds":[],"extra":{"k149999":149999,)");
    ASSERT_NE(document, std::string::npos);
    // The search starts at the document found above, and the match has to close the object, so k0
    // is still its last key.
    EXPECT_NE(text.find(R"("k1":1,"k0":0}})", document), std::string::npos);
}

TEST(ParseCli, StrictJsonAndLink) {
    const CliRun ok = runCli({"strict-json"}, R"({"b":[1,true],"a":"ж"})");
    EXPECT_EQ(ok.exitCode, 0);
    EXPECT_EQ(ok.output, Json::parse(R"({"b":[1,true],"a":"ж"})"));
    // A repeated key is refused here, although the import parser accepts one and keeps the last
    // value.
    const CliRun duplicate = runCli({"strict-json", "-"}, R"({"a":1,"a":2})");
    EXPECT_EQ(duplicate.exitCode, 1);
    EXPECT_EQ(duplicate.output["error"], "invalid_json");
    // The text has 11 bytes against a limit of 8.
    const CliRun big = runCli({"strict-json", "--max-bytes", "8"}, "[1,2,3,4,5]");
    EXPECT_EQ(big.exitCode, 1);
    EXPECT_EQ(big.output["error"], "json_limit");
    EXPECT_EQ(runCli({"strict-json", "--max-bytes", "x"}).exitCode, 2);

    const CliRun parsed = runCli({"link", link});
    EXPECT_EQ(parsed.exitCode, 0);
    EXPECT_EQ(parsed.output["remarks"], "Рига");
    EXPECT_EQ(parsed.output["outbounds"][0]["settings"]["servers"][0]["password"], "pw");
    const CliRun failed = runCli({"link", "wireguard://k@h:1"});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.output["error"], "unsupported_link_scheme_use_full_json");
    EXPECT_EQ(runCli({"link"}).exitCode, 2);
}

}  // namespace
