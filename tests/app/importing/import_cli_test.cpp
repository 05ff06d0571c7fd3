/*
 * Runs the command-line program on deep links and QR pictures and checks the JSON it prints
 * together with the exit code. An accepted input gives 0, a refused one gives 1 with an "error"
 * code in the output, and a wrong argument list gives 2. The QR half needs the qrencode tool on
 * the machine and feeds the same picture in by path and by standard input.
 */
#include <QProcess>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "tests/support/cli_support.h"
#include "tests/support/test_support.h"

namespace {

using pyxol::test::CliRun;
using pyxol::test::runCli;

TEST(ImportCli, DeepLinkAndQrPicture) {
    auto ok = runCli({"deeplink", "pyxol://import/vless%3A%2F%2Fid%40h.io%3A443%23%D0%AF"});
    EXPECT_EQ(ok.exitCode, 0);
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(ok.output, (nlohmann::json{{"kind", "payload"}, {"text", "vless://id@h.io:443#Я"}}));
    auto open = runCli({"deeplink", "pyxol://"});
    EXPECT_EQ(open.output, (nlohmann::json{{"kind", "open"}, {"text", nullptr}}));
    auto refused = runCli({"deeplink", "pyxol://import?url=http%3A%2F%2Fh.io"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.output["error"], "https_required");
    EXPECT_EQ(runCli({"deeplink"}).exitCode, 2);

    // A picture made by the qrencode tool, read from a file and from standard input.
    QTemporaryDir dir;
    const QString picture = dir.filePath("code.png");
    const QString link = "https://sub.example.com/s/cli?x=1";
    QProcess encoder;
    encoder.start("qrencode", {"-o", picture, link});
    ASSERT_TRUE(encoder.waitForFinished(10000));
    ASSERT_EQ(encoder.exitCode(), 0);
    const nlohmann::json expected{{"kind", "qr"}, {"text", link.toStdString()}};
    auto fromFile = runCli({"qr", picture});
    EXPECT_EQ(fromFile.exitCode, 0);
    EXPECT_EQ(fromFile.output, expected);
    EXPECT_EQ(runCli({"qr", "-"}, QByteArray::fromStdString(pyxol::test::readFile(picture))).output,
              expected);
    auto notPicture = runCli({"qr", "-"}, "plain text");
    EXPECT_EQ(notPicture.exitCode, 1);
    EXPECT_EQ(notPicture.output["error"], "image_dimensions_unsupported");
}

}  // namespace
