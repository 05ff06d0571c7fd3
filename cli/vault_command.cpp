// pyxol-cli vault [--directory DIR]: opens the vault (creating it and its key on first use) the
// way the application does and prints where its key is kept:
//   {"directory": "...", "keyStore": "key file /home/me/pyxol.key", "generation": 3}
// A key store that refuses prints {"error": code} with the reason on stderr and exits 1.
//
// With the global option --key-file FILE (or PYXOL_VAULT_KEY_FILE) the vault key lives in that
// file instead of the Secret Service; the file must be the user's own with mode 0600.

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QStandardPaths>

#include <iostream>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "app/base/errors.h"
#include "app/data/encrypted_secret_store.h"
#include "cli/cli_command.h"

namespace {

constexpr const char* usage = "[--key-file FILE] vault [--directory DIR]";

QCoro::Task<void> openVault(QString directory, nlohmann::json* out, std::string* code,
                            std::string* message, bool* done) {
    try {
        // A named task: g++ 12 mishandles temporaries inside a co_await expression.
        auto opening = pyxol::EncryptedSecretStore::open(directory);
        auto store = co_await std::move(opening);
        *out = {{"directory", store->directory().toStdString()},
                {"keyStore", store->keyStoreDescription().toStdString()},
                {"generation", store->generation()}};
    } catch (const pyxol::VaultKeyStoreError& error) {
        *code = error.code().toStdString();
        *message = error.what();
    } catch (const std::exception& error) {
        *code = "vault_unavailable";
        *message = error.what();
    }
    *done = true;
}

int run(const std::vector<std::string>& args) {
    QString directory;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--directory" && i + 1 < args.size())
            directory = QString::fromStdString(args[++i]);
        else
            return pyxol::cli::usageError(usage);
    }
    if (directory.isEmpty()) {
        directory = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
                    QStringLiteral("/vault");
    }
    nlohmann::json out;
    std::string code;
    std::string message;
    bool done = false;
    auto task = openVault(QDir::cleanPath(directory), &out, &code, &message, &done);
    // The key stores answer on the event loop; drive it until the open has finished.
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (!code.empty()) {
        std::cerr << "pyxol-cli: " << message << std::endl;
        if (code != "vault_unavailable" && !code.starts_with("key_file"))
            std::cerr << "pyxol-cli: without a Secret Service, name a key file of yours with mode "
                         "0600: pyxol-cli --key-file FILE vault"
                      << std::endl;
        return pyxol::cli::printError(code);
    }
    std::cout << out.dump() << std::endl;
    return 0;
}

const pyxol::cli::Registration registration{{"vault", usage, run}};

}  // namespace
