#pragma once

// Running the real pyxol-cli from the build folder, for black-box tests of its commands.
// Header-only: only tests that drive the program include it.

#include <QByteArray>
#include <QProcess>
#include <QStringList>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace pyxol::test {

struct CliRun {
    int exitCode = -1;
    nlohmann::json output;  // standard output as JSON; discarded when it is none
    QByteArray raw;         // standard output as printed
};

// Runs `pyxol-cli arguments...` with `input` on its standard input (closed afterwards) and waits
// for it to end.
inline CliRun runCli(const QStringList& arguments, const QByteArray& input = {}) {
    QProcess process;
    process.start(buildDir() + "/pyxol-cli", arguments);
    process.write(input);
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(60000));
    CliRun run;
    run.exitCode = process.exitCode();
    run.raw = process.readAllStandardOutput();
    run.output = nlohmann::json::parse(run.raw.toStdString(), nullptr, false);
    return run;
}

}  // namespace pyxol::test
