// pyxol-cli validate DOCFILE: the runtime's structural check, then the real core's own test
// run of the configuration it would be started with in proxy mode.

#include <QCoreApplication>

#include <iostream>

#include <nlohmann/json.hpp>

#include "app/base/errors.h"
#include "app/platform/native_failure.h"
#include "app/platform/native_gateway.h"
#include "app/platform/windows_process_runtime.h"
#include "app/platform/windows_runtime_config.h"
#include "cli/cli_command.h"
#include "host/posix/native_services.h"

namespace {

using namespace pyxol;

// Returns an empty string when the document passes, otherwise the failure code. The structural
// check comes first, so a malformed document is refused before any file is written or the core is
// run.
QCoro::Task<std::string> validateDocument(NativeGateway& gateway, SystemWindowsRuntimeHost& host,
                                          QString document) {
    try {
        co_await gateway.validate(document);
    } catch (const NativeFailure& failure) {
        co_return failure.errorCode();
    }
    if (!co_await host.filesAvailable(false))
        co_return "windows_runtime_files_missing";
    // From here on failures are recorded instead of returned, so that control reaches
    // removeConfigs on every path and no written configuration is left behind.
    std::string failure;
    try {
        auto config = WindowsRuntimeConfig::proxy(document.toStdString());
        WindowsRuntimeConfig::enableRuntimeLogging(config);
        const QString path = co_await host.writeConfig(QStringLiteral("xray"), std::move(config));
        if (!co_await host.validate(path))
            failure = "config_validation_failed";
    } catch (const FormatError&) {
        failure = "invalid_xray_config";
    } catch (...) {
        failure = "core_launch_failed";
    }
    host.removeConfigs();
    co_return failure;
}

int runValidate(const std::vector<std::string>& args) {
    if (args.size() != 1)
        return cli::usageError("validate DOCFILE");
    std::string document;
    if (!cli::readInput(args[0], document))
        return cli::printError("file_unreadable", {{"file", args[0]}});

    // Declared first so that it is destroyed last: the runtime and the gateway both keep a pointer
    // to it.
    Messenger messenger;
    host::registerNativeServices(messenger);
    auto runtime = std::make_unique<WindowsProcessRuntime>(&messenger);
    // Taken before the runtime is moved into the gateway. Moving a unique_ptr leaves the object
    // where it is, so the reference holds for as long as the gateway keeps the runtime.
    SystemWindowsRuntimeHost& host = runtime->host();
    // The core's log goes to stderr, which leaves stdout to the JSON result.
    host.setLogSink([&](const QString&, const QString& text) {
        std::cerr << "xray: " << text.toStdString() << std::endl;
    });
    NativeGateway gateway(std::move(runtime), &messenger);
    const std::string failure =
        QCoro::waitFor(validateDocument(gateway, host, QString::fromStdString(document)));
    // Runs before the result is looked at, so success and failure both shut the services down.
    host::shutdownNativeServices();
    if (!failure.empty())
        return cli::printError(native::safeCode(failure));
    std::cout << nlohmann::json{{"valid", true}}.dump() << std::endl;
    return 0;
}

const cli::Registration reg{{"validate", "validate DOCFILE", runValidate}};

}  // namespace
