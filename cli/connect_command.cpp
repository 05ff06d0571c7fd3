// pyxol-cli connect DOCFILE [--mode proxy|tun] [--rules RULES.json] [--routing ROUTING.json]:
// runs the tunnel headless through the same gateway and in-app runtime the application uses,
// until SIGINT or SIGTERM. With rules or routing the document is prepared first, as a connect in
// the application prepares it (see `prepare`).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>

#include <iostream>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>
#include <nlohmann/json.hpp>

#include "app/l10n/translation.h"
#include "app/platform/native_failure.h"
#include "app/platform/native_gateway.h"
#include "app/platform/windows_process_runtime.h"
#include "app/services/applied_policy.h"
#include "app/ui/home_controller.h"
#include "cli/cli_command.h"
#include "cli/policy_input.h"
#include "cli/stop_signal.h"
#include "host/posix/native_services.h"

namespace {

using namespace pyxol;

// Optional figures are left out when absent rather than written as null, so a reader must test for
// the key. runTunnel uses the same object twice: whole for printing, and without its traffic
// counters for spotting a change.
nlohmann::json statusJson(const NativeStatus& status) {
    nlohmann::json line = {{"state", status.state().toStdString()},
                           {"scope", status.scope().toStdString()},
                           {"generation", status.generation()},
                           {"networkEpoch", status.networkEpoch()},
                           {"revisionId", status.revisionId().toStdString()},
                           {"sessionId", status.sessionId().toStdString()}};
    if (auto code = status.safeErrorCode())
        line["errorCode"] = code->toStdString();
    if (auto read = status.tunBytesRead())
        line["tunBytesRead"] = *read;
    if (auto written = status.tunBytesWritten())
        line["tunBytesWritten"] = *written;
    return line;
}

// A runtime failure with its code and the English text the home screen shows for it.
void printNativeFailure(const NativeFailure& failure) {
    const QString code = QString::fromStdString(failure.errorCode());
    std::cout << nlohmann::json{{"error", failure.errorCode()},
                                {"message",
                                 translate(QStringLiteral("en"), HomeController::_nativeIssue(code))
                                     .toStdString()}}
                     .dump()
              << std::endl;
}

// std::endl flushes each line, so a program reading the pipe sees a state as soon as it is
// printed.
void print(const NativeStatus& status) {
    std::cout << statusJson(status).dump() << std::endl;
}

// Connects, polls until a stop request or an error state, then disconnects; the result is the
// process exit code. The strings are taken by value and live in the coroutine frame across
// suspensions, while gateway and stopSignal are references that the caller must keep alive until
// the task ends.
QCoro::Task<int> runTunnel(NativeGateway& gateway, StopSignal& stopSignal, QString backend,
                           QString document, QString revisionId) {
    NativeStatus status;
    try {
        // A failed connect ends here with 1, before the polling loop and without the disconnect
        // below.
        status = co_await gateway.connect(backend, document, {}, revisionId);
    } catch (const NativeFailure& failure) {
        printNativeFailure(failure);
        co_return 1;
    }
    print(status);
    std::string shown = statusJson(status).dump();
    int exitCode = 0;
    // Each change of the tunnel's state is one line; traffic figures alone are no change.
    while (!stopSignal.requested) {
        // The wait ends on the stop signal or after two seconds, whichever comes first. The
        // timeout sets the polling pace, and the flag is read again afterwards because the wait
        // ending does not say which of the two happened.
        co_await qCoro(&stopSignal, &StopSignal::stop, std::chrono::seconds(2));
        if (stopSignal.requested)
            break;
        try {
            status = co_await gateway.status();
        } catch (const NativeFailure& failure) {
            // A failed poll is reported but does not end the tunnel; the next round asks again,
            // and the exit code stays as it was.
            printNativeFailure(failure);
            continue;
        }
        // The counters are removed from this copy only. If just tunBytesRead moves from 100 to
        // 900, the texts match and nothing is printed; a new generation or networkEpoch does
        // print, with the counters included.
        auto line = statusJson(status);
        line.erase("tunBytesRead");
        line.erase("tunBytesWritten");
        if (line.dump() != shown) {
            shown = line.dump();
            print(status);
        }
        // Leaving the loop instead of returning lets the disconnect below run for a tunnel in the
        // error state too, while exitCode keeps the 1.
        if (status.state() == QStringLiteral("error")) {
            exitCode = 1;
            break;
        }
    }
    try {
        print(co_await gateway.disconnect());
    } catch (const NativeFailure& failure) {
        printNativeFailure(failure);
        co_return 1;
    }
    co_return exitCode;
}

// Chooses between the two clients first, then reads the arguments strictly, prepares the document
// if rules or routing were given, and blocks until the tunnel ends.
int runConnect(const std::vector<std::string>& args) {
    const std::string usage =
        "connect DOCFILE [--mode proxy|tun] [--rules RULES.json] [--routing ROUTING.json]";
    // A document file (or rules and routing with it) runs that document without the vault;
    // anything else is the vault-backed client: a server id, a share link or the selection.
    bool documentMode = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--rules" || args[i] == "--routing")
            documentMode = true;
        // The option's value is skipped so that it is not taken for a document: with a file named
        // "proxy" in the working directory, "--mode proxy" must not switch to document mode.
        if (args[i] == "--mode" || args[i] == "--data-dir") {
            ++i;
            continue;
        }
        if (!args[i].starts_with("--") && QFileInfo(QString::fromStdString(args[i])).isFile())
            documentMode = true;
    }
    if (!documentMode)
        return cli::runClientConnect(args);
    std::string file;
    std::string mode = "proxy";
    std::string rules, routing;
    // An option without its value, such as a trailing --rules, fails its own test and the file
    // test and so ends as a usage error. So do a second file name and --data-dir, which document
    // mode does not take.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--mode" && i + 1 < args.size()) {
            mode = args[++i];
        } else if (args[i] == "--rules" && i + 1 < args.size()) {
            rules = args[++i];
        } else if (args[i] == "--routing" && i + 1 < args.size()) {
            routing = args[++i];
        } else if (file.empty() && !args[i].starts_with("--")) {
            file = args[i];
        } else {
            return cli::usageError(usage);
        }
    }
    if (file.empty() || (mode != "proxy" && mode != "tun"))
        return cli::usageError(usage);
    std::string document;
    // A file given as "-" is read from standard input. It gets this far only together with --rules
    // or --routing, unless a file of that name exists.
    if (!cli::readInput(file, document))
        return cli::printError("file_unreadable", {{"file", file}});
    // "tun" is the command line's word; the gateway is given "singbox" for it.
    const QString backend = mode == "proxy" ? QStringLiteral("proxy") : QStringLiteral("singbox");
    QString revisionId = QStringLiteral("cli");
    if (!rules.empty() || !routing.empty()) {
        cli::PolicyInput input;
        std::string failedFile;
        if (auto code = cli::readPolicyInput(rules, routing, input, &failedFile))
            return cli::printError(*code, {{"file", failedFile}});
        // The rules are copied before input is moved away below, because the revision is computed
        // from them after the preparation.
        const nlohmann::json userRules = input.userRules;
        cli::PolicyOutcome outcome =
            cli::preparePolicyNow(std::move(document), std::move(input), {});
        if (!outcome.prepared)
            return cli::printError(outcome.failureCode);
        // document was moved into the preparation, so it holds usable text again only from this
        // assignment on.
        document = outcome.prepared->configJson.toStdString();
        // The plain "cli" id is the base of the new one, which also takes in the rules, the
        // backend and both digests. Without rules or routing the id stays "cli".
        revisionId =
            AppliedPolicy::revision(revisionId, userRules, std::nullopt, backend,
                                    outcome.prepared->geoDigest, outcome.prepared->routingDigest);
    }

    // Declared before the gateway, which keeps a pointer to it: locals are destroyed in reverse
    // order, so the messenger goes last.
    Messenger messenger;
    host::registerNativeServices(messenger);
    NativeGateway gateway(std::make_unique<WindowsProcessRuntime>(&messenger), &messenger);
    // Logs go to stderr, which keeps stdout to the JSON lines alone.
    gateway.attachLogs([](const QString& component, const QString& text) {
        std::cerr << component.toStdString() << ": " << text.toStdString() << std::endl;
    });
    StopSignal stopSignal;
    // waitFor runs an event loop until the task finishes, so the locals passed by reference
    // outlive it, and the services are shut down only after the task's last gateway call.
    const int code = QCoro::waitFor(
        runTunnel(gateway, stopSignal, backend, QString::fromStdString(document), revisionId));
    host::shutdownNativeServices();
    return code;
}

const cli::Registration reg{
    {"connect",
     "connect [ID|LINK] [--mode proxy|tun] [--data-dir DIR]  |  connect DOCFILE [--mode "
     "proxy|tun] [--rules RULES.json] [--routing ROUTING.json]",
     runConnect}};

}  // namespace
