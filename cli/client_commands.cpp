// The headless client: pyxol-cli over the same home controller and vault as the application.
//   subscribe URL [--partial]            import FILE|- [--partial]
//   servers [--json]                     select ID
//   refresh [ID]                         ping [ID|--all]
//   connect [ID|LINK] [--mode proxy|tun] status
//   rename ID NAME                       rollback ID          delete ID
// Each takes --data-dir DIR (default: the application's own data folder). Output is JSON on
// stdout (servers without --json prints a table); exit 0 on success, 1 on a failure with its
// code, 2 on a usage error. While the application runs it holds the vault: every command then
// fails at once with "vault_locked" and writes nothing.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QStandardPaths>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>
#include <nlohmann/json.hpp>

#include "app/base/app_identity.h"
#include "app/base/errors.h"
#include "app/data/encrypted_secret_store.h"
#include "app/l10n/translation.h"
#include "app/platform/native_failure.h"
#include "app/platform/native_gateway.h"
#include "app/services/applied_policy.h"
#include "app/ui/app_opening.h"
#include "app/ui/app_resources.h"
#include "app/ui/home_controller.h"
#include "app/ui/import_flow.h"
#include "cli/cli_command.h"
#include "cli/stop_signal.h"
#include "host/posix/native_services.h"

namespace pyxol::cli {
namespace {

using Json = nlohmann::ordered_json;

// Prints one compact JSON value per line. The replace handler turns invalid UTF-8, which can come
// from imported titles, into U+FFFD; with the default handler dump would throw and the command
// would end without an answer. endl flushes, so a program reading the pipe gets a line as soon as
// it is printed.
void print(const Json& value) {
    std::cout << value.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

// Takes the Russian source text and asks the catalogue for its English form, so a literal passed
// here has to match the catalogue's wording exactly.
QString english(const QString& russian, const QVariantList& args = {}) {
    return translate(QStringLiteral("en"), russian, args);
}

// Builds the failure object and returns 1, so a caller can write `return failWith(...)`. The
// ordered JSON type keeps the insertion order: failWith("x", "Text", {{"id", "a"}}) prints error,
// then message, then id. An entry of `extra` named "error" or "message" would overwrite the
// standard one.
int failWith(const std::string& code, const QString& message, Json extra = Json::object()) {
    Json out = {{"error", code}, {"message", message.toStdString()}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        out[it.key()] = it.value();
    print(out);
    return 1;
}

// Runs the event loop until the task is done: several awaits in a row (workers, sockets,
// timers) need the real loop, not a private one.
template <typename T>
T drive(QCoro::Task<T> task) {
    // Optional, so that T needs no default constructor; it stays empty when the task throws.
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    // The wrapper captures nothing and gets everything as parameters, because a coroutine's frame
    // keeps its parameters but not the lambda object it was called on. The references point at
    // locals of drive, which stay alive since the loop below ends only once `done` is set.
    auto wrapper = [](QCoro::Task<T> t, std::optional<T>& v, std::exception_ptr& e,
                      bool& d) -> QCoro::Task<void> {
        try {
            v.emplace(co_await std::move(t));
        } catch (...) {
            e = std::current_exception();
        }
        // Set last, after the value or the exception is in place, since the loop below reads
        // `done` as permission to use them.
        d = true;
    };
    auto running = wrapper(std::move(task), value, error, done);
    // A task that finishes without suspending has set `done` already, and the loop body is then
    // skipped; waiting for an event first could block for good.
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // Rethrown on the caller's stack, so an ordinary try block around drive() catches what the
    // coroutine threw; open() and runRefresh depend on this.
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

// The same loop for tasks without a result. It needs its own overload because std::optional<void>
// does not exist; only the exception and the end of the task are carried out.
void drive(QCoro::Task<void> task) {
    std::exception_ptr error;
    bool done = false;
    auto wrapper = [](QCoro::Task<void> t, std::exception_ptr& e, bool& d) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (...) {
            e = std::current_exception();
        }
        d = true;
    };
    auto running = wrapper(std::move(task), error, done);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (error)
        std::rethrow_exception(error);
}

// Dialogs answered by the command line itself: the command is the user's confirmation.
class CliPresenter : public HomePresenter {
public:
    // Both pointers are null until Client::open sets them, and importDialog dereferences them, so
    // an import may start only after open has returned 0.
    AppResources* resources = nullptr;
    HomeController* controller = nullptr;
    // The --partial option: the answer to each question about adding the readable servers of an
    // input that has unreadable entries.
    bool partial = false;
    // The new name for a rename, handed out by textInput. It must be set before the controller's
    // rename is started; while it is empty, textInput returns no text.
    std::optional<QString> name;
    // The way an import's result gets back to runImportText: importDialog fills it in, and it
    // stays empty if that dialog was never reached.
    std::optional<ImportOutcome> lastImport;

    QCoro::Task<bool> confirm(ConfirmRequest) override { co_return true; }
    QCoro::Task<std::optional<QString>> textInput(TextInputRequest) override { co_return name; }
    QCoro::Task<std::optional<SubscriptionOptionsResult>> subscriptionOptions(
        SubscriptionOptionsForm) override {
        co_return std::nullopt;
    }
    QCoro::Task<AdministratorChoice> administratorDialog(AdministratorDialogRequest) override {
        co_return AdministratorChoice::gotIt;
    }
    QCoro::Task<bool> partialConsent(PartialConsentRequest) override { co_return partial; }
    QCoro::Task<bool> importDialog(ImportDialogRequest request) override {
        // The flow is a local of this coroutine, so it lives in the coroutine's frame and is still
        // there when the awaited run resumes.
        ImportFlow flow(resources->profiles(), controller->imports());
        // Copied into a local so that the consent callback holds the plain value and does not
        // reach back into the presenter.
        const bool agree = partial;
        auto running =
            flow.run(request.text.value_or(QString()).toStdString(), request.kind,
                     [agree](PartialConsentRequest) -> QCoro::Task<bool> { co_return agree; });
        // Stored before returning, because the bool result alone would lose the code, the message
        // and the rejected entries that a failed import has to report.
        lastImport = co_await std::move(running);
        co_return lastImport->saved;
    }
    QCoro::Task<std::optional<WindowsCloseChoice>> closeDialog() override {
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<WindowsCloseBehavior>> closeBehaviorDialog(
        WindowsCloseBehavior) override {
        co_return std::nullopt;
    }
    QCoro::Task<void> connectionHealthDialog() override { co_return; }
};

// What parseArguments collects. An empty dataDir means the default folder, and an empty mode means
// that --mode was not given, which runConnect treats differently from an explicit "proxy".
struct Arguments {
    QString dataDir;
    bool json = false;
    bool partial = false;
    bool all = false;
    std::optional<std::string> mode;
    std::vector<std::string> positional;
};

// The command's own options; false for anything it does not know.
bool parseArguments(const std::vector<std::string>& args, Arguments& out, bool allowMode,
                    bool allowJson, bool allowPartial, bool allowAll) {
    // The allow flags decide which options exist for a command; one that is not allowed falls
    // through to the last branch and is refused, as `status --json` is. Options and positionals
    // may be mixed in any order, and a repeated option overwrites the earlier value.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The bounds test makes a trailing `--data-dir` without a value miss this branch and end
        // as an unknown option. Otherwise the next argument is taken as it stands, and ++i keeps
        // it from being parsed again.
        if (a == "--data-dir" && i + 1 < args.size()) {
            out.dataDir = QString::fromStdString(args[++i]);
        } else if (allowMode && a == "--mode" && i + 1 < args.size()) {
            // Checked here, so a wrong word such as `--mode vpn` is a usage error before the vault
            // is opened or a setting is written.
            out.mode = args[++i];
            if (*out.mode != "proxy" && *out.mode != "tun")
                return false;
        } else if (allowJson && a == "--json") {
            out.json = true;
        } else if (allowPartial && a == "--partial") {
            out.partial = true;
        } else if (allowAll && a == "--all") {
            out.all = true;
        } else if (a == "-" || !a.starts_with("--")) {
            // Only a double dash marks an option, so "-" and "-x" both count as positionals. A
            // value that starts with "--", for example the new name in `rename ID --x`, is
            // refused.
            out.positional.push_back(a);
        } else {
            return false;
        }
    }
    return true;
}

// The opened vault and a controller over it, as the home screen has them.
struct Client {
    // Declared first and therefore destroyed last: the native services and the resources are both
    // given this object.
    Messenger messenger;
    std::unique_ptr<AppResources> resources;
    CliPresenter presenter;
    std::unique_ptr<HomeController> controller;

    // Runs on each way out of a command once a Client exists, also after a failed open(), when
    // there is no controller and only the later steps have work to do.
    ~Client() {
        if (controller) {
            // dispose() comes before the wait, while the controller still exists, so that the
            // remaining answers arrive at a live object. The wait has to run the event loop, since
            // those answers are delivered through it.
            controller->dispose();
            // Measurements and checks still on their way end first (each within its deadline):
            // none may answer into a controller or runtime that is gone.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            while ((controller->pingRunning() || controller->reachabilityRunning()) &&
                   std::chrono::steady_clock::now() < deadline) {
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            }
        }
        // The order follows the references: the controller was built over *resources, so it goes
        // first, and the native services behind the messenger are shut down when neither is left.
        controller.reset();
        resources.reset();
        host::shutdownNativeServices();
    }

    // Prints the failure and returns its exit code, or 0 when opened.
    int open(const QString& dataDir) {
        // Identity first, then the native services, then the vault: openAppResources is handed the
        // messenger and expects the services to be registered on it. Qt derives AppDataLocation
        // from the application's names, so the folder is looked up after the identity step too.
        drive(initializeAppIdentity());
        host::registerNativeServices(messenger);
        const QString directory =
            dataDir.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                              : dataDir;
        try {
            resources = drive(openAppResources(directory, &messenger));
        } catch (const StateError& error) {
            // The exception's text is what tells a held lock from other failures. If the wording
            // compared below changes where it is thrown, a locked vault is reported as
            // "vault_unavailable".
            const std::string text = error.what();
            if (text == "Vault already open or lock unavailable") {
                return failWith("vault_locked",
                                QStringLiteral("The vault is in use, most likely by the running "
                                               "Pyxol application. Close it and try again."),
                                {{"dataDir", directory.toStdString()}});
            }
            return failWith("vault_unavailable",
                            english(QStringLiteral(
                                "Не удалось открыть защищённое хранилище. Данные сохранены. "
                                "Проверьте доступ к хранилищу учётных данных ОС и перезапустите "
                                "приложение.")),
                            {{"reason", text}, {"dataDir", directory.toStdString()}});
        } catch (const std::exception& error) {
            // Exceptions of other types get the same code and message as an unrecognised
            // StateError; the original text goes into "reason", as it is the one clue to the
            // cause.
            return failWith("vault_unavailable",
                            english(QStringLiteral(
                                "Не удалось открыть защищённое хранилище. Данные сохранены. "
                                "Проверьте доступ к хранилищу учётных данных ОС и перезапустите "
                                "приложение.")),
                            {{"reason", error.what()}, {"dataDir", directory.toStdString()}});
        }
        // The presenter and the controller need each other. The controller takes the presenter in
        // its constructor, so the presenter's pointer back can be set only afterwards, and both
        // must be in place before the controller is started.
        presenter.resources = resources.get();
        HomeControllerOptions options;
        // An interval of a day keeps the periodic status poll out of the way of short commands.
        // Code that needs the current state calls _refresh() itself, as runStatus and
        // stayConnected do.
        options.timings.statusPoll = std::chrono::hours(24);
        controller = std::make_unique<HomeController>(*resources, presenter, options);
        presenter.controller = controller.get();
        controller->startHeadless();
        return 0;
    }

    // Valid only after open() has returned 0; before that the pointer is null.
    HomeController& c() { return *controller; }

    // Looks the id up in a fresh snapshot and returns a copy, because the snapshot is gone when
    // the function returns. The copy does not follow later changes: after an operation the record
    // has to be fetched again, as runEdit does for the revision.
    std::optional<ProfileRecord> profile(const std::string& id) {
        const ProfileSnapshot snapshot = resources->profiles().snapshot();
        if (const ProfileRecord* found = snapshot.find(id))
            return *found;
        return std::nullopt;
    }
    // The same for subscriptions, by a linear search for the exact id; an unknown id gives none.
    std::optional<SubscriptionRecord> subscription(const std::string& id) {
        for (auto& record : resources->subscriptions().records())
            if (record.id == id)
                return record;
        return std::nullopt;
    }
};

int unknownServer(const std::string& id) {
    return failWith("unknown_server", QStringLiteral("No server with this id."), {{"id", id}});
}

// The outcome's numeric value is the index into the table, so the names must stay in the order of
// the enumerators, and a new enumerator needs a new name or the access runs past the end. For
// example, value 1 prints "timeout".
Json latencyJson(const TcpMeasurement& m) {
    static const char* names[] = {"measured", "timeout", "unavailable", "unsupported"};
    Json out = {{"outcome", names[static_cast<int>(m.outcome)]}};
    // Tests for presence and not for the number, so a measured 0 is still printed.
    if (m.milliseconds)
        out["milliseconds"] = *m.milliseconds;
    return out;
}

// The common form of a status line for status and connect. stayConnected compares its dumped text
// to detect a change, so adding a field that differs on every poll would make it print on every
// poll.
Json statusJson(const NativeStatus& status) {
    Json out = {{"state", status.state().toStdString()},
                {"scope", status.scope().toStdString()},
                {"revisionId", status.revisionId().toStdString()},
                {"sessionId", status.sessionId().toStdString()},
                {"networkEpoch", status.networkEpoch()}};
    // Both keys are absent when there is no error code, so a reader can test for "errorCode"
    // itself.
    if (auto code = status.safeErrorCode()) {
        out["errorCode"] = code->toStdString();
        out["message"] = english(HomeController::_nativeIssue(*code)).toStdString();
    }
    return out;
}

// ---- Commands ------------------------------------------------------------------------------

int runImportText(Client& client, const std::string& text, InputKind kind) {
    // Nothing is read from the import call: the outcome comes back by way of the presenter, whose
    // importDialog runs the flow and stores it in lastImport.
    auto importing = client.c()._import(QString::fromStdString(text), kind);
    drive(std::move(importing));
    const auto& outcome = client.presenter.lastImport;
    if (!outcome)
        return failWith("import_failed", QStringLiteral("Nothing was imported."));
    if (!outcome->saved) {
        // An empty message stays empty and is not looked up. For missing consent the text is
        // replaced, since the answer on the command line is an option and not a button.
        QString message = outcome->message.isEmpty() ? QString() : english(outcome->message);
        if (outcome->code == "partial_consent_required") {
            message = QStringLiteral(
                "Some entries could not be read; run again with --partial "
                "to add the readable servers.");
        }
        return failWith(outcome->code, message, {{"rejected", outcome->rejected}});
    }
    Json out = {{"added", outcome->added}, {"rejected", outcome->rejected}};
    if (outcome->subscriptionId)
        out["subscription"] = *outcome->subscriptionId;
    print(out);
    return 0;
}

int runSubscribe(const std::vector<std::string>& args) {
    const char* usage = "subscribe URL [--partial] [--data-dir DIR]";
    Arguments a;
    // The four flags stand for mode, json, partial and all, in that order; here only --partial is
    // accepted, together with exactly one positional.
    if (!parseArguments(args, a, false, false, true, false) || a.positional.size() != 1)
        return usageError(usage);
    try {
        // Validation comes before the vault is opened, so a malformed URL is reported even while
        // the application holds the vault.
        SubscriptionFetcher::validateUri(QString::fromStdString(a.positional[0]));
    } catch (const DownloadFailure& failure) {
        return failWith(failure.code(), english(QStringLiteral("Укажите корректную HTTPS-ссылку")),
                        {{"parameter", "URL"}});
    }
    Client client;
    client.presenter.partial = a.partial;
    if (int code = client.open(a.dataDir))
        return code;
    return runImportText(client, a.positional[0], InputKind::text);
}

int runImport(const std::vector<std::string>& args) {
    const char* usage = "import FILE|- [--partial] [--data-dir DIR]";
    Arguments a;
    if (!parseArguments(args, a, false, false, true, false) || a.positional.size() != 1)
        return usageError(usage);
    std::string text;
    // Read before the client is opened: an unreadable file costs no vault access, and the vault is
    // not held while standard input is still being typed or piped in.
    if (!readInput(a.positional[0], text)) {
        return failWith("file_unreadable", QStringLiteral("The file cannot be read."),
                        {{"file", a.positional[0]}});
    }
    Client client;
    client.presenter.partial = a.partial;
    if (int code = client.open(a.dataDir))
        return code;
    return runImportText(client, text, a.positional[0] == "-" ? InputKind::text : InputKind::file);
}

int runServers(const std::vector<std::string>& args) {
    const char* usage = "servers [--json] [--data-dir DIR]";
    Arguments a;
    if (!parseArguments(args, a, false, true, false, false) || !a.positional.empty())
        return usageError(usage);
    Client client;
    if (int code = client.open(a.dataDir))
        return code;
    const ProfileSnapshot snapshot = client.resources->profiles().snapshot();
    // Maps each subscription's id to its display title once, so the loop below does not search the
    // subscriptions again for every server.
    std::map<std::string, std::string> titles;
    for (const auto& record : client.resources->subscriptions().records())
        titles[record.id] = record.displayTitle();
    Json list = Json::array();
    for (const auto& profile : snapshot.profiles()) {
        if (!client.c().listed(profile))
            continue;
        // "selected" compares an optional with the id, so with no selection it is false for every
        // entry.
        Json entry = {{"id", profile.id},
                      {"title", profile.title},
                      {"revision", profile.revision},
                      {"group", profile.isGroup},
                      {"selected", snapshot.selected == profile.id}};
        // "subscription" is present in every entry and null for a server without a source, while
        // "subscriptionTitle" is left out in that case. The table therefore reads the title with
        // value() and an empty default.
        entry["subscription"] = profile.source ? Json(*profile.source) : Json(nullptr);
        if (profile.source)
            entry["subscriptionTitle"] = titles[*profile.source];
        entry["tags"] = profile.tags();
        list.push_back(std::move(entry));
    }
    if (a.json) {
        print(list);
        return 0;
    }
    // The widths are minimums: a longer title pushes the last column to the right and is not cut.
    // The first column has no heading and carries the "*" of the selected server.
    std::printf("%-3s %-14s %-40s %s\n", "", "ID", "TITLE", "SUBSCRIPTION");
    for (const auto& entry : list) {
        const std::string title = entry["title"].get<std::string>();
        std::printf("%-3s %-14s %-40s %s\n", entry["selected"].get<bool>() ? "*" : "",
                    entry["id"].get<std::string>().c_str(), title.c_str(),
                    entry.value("subscriptionTitle", std::string()).c_str());
    }
    return 0;
}

int runSelect(const std::vector<std::string>& args) {
    const char* usage = "select ID [--data-dir DIR]";
    Arguments a;
    if (!parseArguments(args, a, false, false, false, false) || a.positional.size() != 1)
        return usageError(usage);
    Client client;
    if (int code = client.open(a.dataDir))
        return code;
    const auto profile = client.profile(a.positional[0]);
    if (!profile)
        return unknownServer(a.positional[0]);
    // Checked before selecting, so that a group heading or a server dropped from its subscription
    // gets a reason of its own and not the general "selection_failed".
    if (!client.c().available(*profile)) {
        return failWith("server_unavailable",
                        QStringLiteral("This server is a group heading or no longer part of its "
                                       "subscription."),
                        {{"id", profile->id}});
    }
    drive(client.c()._selectServer(*profile, false));
    // The selecting call is judged by its effect: the stored selection is read again, and anything
    // but the wanted id counts as a failure.
    if (client.resources->profiles().snapshot().selected != profile->id)
        return failWith("selection_failed", QStringLiteral("The selection was not saved."));
    print({{"selected", profile->id}});
    return 0;
}

int runRefresh(const std::vector<std::string>& args) {
    const char* usage = "refresh [SUBSCRIPTION-ID] [--data-dir DIR]";
    Arguments a;
    if (!parseArguments(args, a, false, false, false, false) || a.positional.size() > 1)
        return usageError(usage);
    Client client;
    if (int code = client.open(a.dataDir))
        return code;
    // The work list is a copy, so updating one subscription cannot disturb the loop over the
    // others. With no id and no subscriptions it is empty: nothing is printed and the command
    // returns 0.
    std::vector<SubscriptionRecord> records;
    if (a.positional.empty()) {
        records = client.resources->subscriptions().records();
    } else if (auto record = client.subscription(a.positional[0])) {
        records.push_back(*record);
    } else {
        return failWith("unknown_subscription", QStringLiteral("No subscription with this id."),
                        {{"id", a.positional[0]}});
    }
    // One failure sets the exit code to 1 for good, but the loop goes on. With three subscriptions
    // of which the second fails, three lines are printed and the exit code is 1.
    int exit = 0;
    for (const auto& record : records) {
        Json line = {{"subscription", record.id}};
        try {
            drive(client.c()._updateSource(record));
            // Fetched again by id, because `record` is the copy made before the update and would
            // describe the old state.
            line["servers"] = client.c().serverCount(*client.subscription(record.id));
        } catch (const DownloadFailure& failure) {
            line["error"] = failure.code();
            line["message"] =
                english(QStringLiteral("Не удалось обновить. Сохранённые серверы доступны."))
                    .toStdString();
            exit = 1;
        } catch (const std::exception& error) {
            // A rejected update is recognised by the exception's exact text; anything else becomes
            // "operation_failed". The stored servers stay available either way, as the message
            // says.
            line["error"] = std::string(error.what()) == "Invalid update" ? "invalid_update"
                                                                          : "operation_failed";
            line["message"] =
                english(QStringLiteral("Не удалось обновить. Сохранённые серверы доступны."))
                    .toStdString();
            exit = 1;
        }
        print(line);
    }
    return exit;
}

int runPing(const std::vector<std::string>& args) {
    const char* usage = "ping [ID|--all] [--data-dir DIR]";
    Arguments a;
    // An id and --all exclude each other. With neither, the command measures everything, just as
    // with --all.
    if (!parseArguments(args, a, false, false, false, true) || a.positional.size() > 1 ||
        (a.all && !a.positional.empty()))
        return usageError(usage);
    Client client;
    if (int code = client.open(a.dataDir))
        return code;
    HomeController& c = client.c();
    // Each result is printed the moment it arrives.
    QObject::connect(&c, &HomeController::latencyChanged, [&c](const QString& revision) {
        // The handler is connected before any measurement starts, so no result is missed. It
        // prints only finished ones: a signal with an empty revision, for a measurement still
        // running or without a stored result is passed over. The connection ends with the
        // controller, its sender, so the captured reference stays valid.
        const std::string id = revision.toStdString();
        const auto it = c.latencyResults().find(id);
        if (id.empty() || c.measuring(id) || it == c.latencyResults().end())
            return;
        Json line = {{"revision", id}};
        line["latency"] = latencyJson(it->second);
        print(line);
    });
    if (!a.positional.empty()) {
        const auto profile = client.profile(a.positional[0]);
        if (!profile)
            return unknownServer(a.positional[0]);
        try {
            // The result is printed by the handler above. Exit code 1 means that measuring itself
            // threw; a server that timed out is a valid answer and gives 0.
            drive(c._measure(*profile));
        } catch (const std::exception&) {
            return failWith("measure_failed", QStringLiteral("The server could not be measured."));
        }
        return 0;
    }
    // Every server: the hand-added ones and each subscription's, four at a time.
    drive(c._pingAll(false, std::nullopt));
    for (const auto& record : client.resources->subscriptions().records())
        drive(c._pingAll(false, record.id));
    // Measurements may still be running after the calls above return. Without this wait the
    // command would go straight to the client's destructor, which waits only for a limited time.
    while (c.pingRunning())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return 0;
}

int runStatus(const std::vector<std::string>& args) {
    const char* usage = "status [--data-dir DIR]";
    Arguments a;
    if (!parseArguments(args, a, false, false, false, false) || !a.positional.empty())
        return usageError(usage);
    Client client;
    if (int code = client.open(a.dataDir))
        return code;
    // Asks for the state explicitly, since the periodic poll is set to a day and cannot be relied
    // on here.
    drive(client.c()._refresh());
    Json out = Json::object();
    // Without an answer the state fields are left out, but the selection and the mode are still
    // printed and the command succeeds.
    if (const auto& status = client.c().status())
        out = statusJson(*status);
    const auto selected = client.resources->profiles().snapshot().selected;
    out["selected"] = selected ? Json(*selected) : Json(nullptr);
    out["mode"] = client.c().windowsMode().toStdString();
    print(out);
    return 0;
}

int runEdit(const std::vector<std::string>& args, const std::string& action) {
    const std::string usage =
        action == "rename" ? "rename ID NAME [--data-dir DIR]" : action + " ID [--data-dir DIR]";
    Arguments a;
    // A rename takes exactly two positionals, so a name with spaces must be quoted: `rename a1 My
    // Server` has three and is a usage error.
    const std::size_t wanted = action == "rename" ? 2 : 1;
    if (!parseArguments(args, a, false, false, false, false) || a.positional.size() != wanted)
        return usageError(usage);
    Client client;
    if (int code = client.open(a.dataDir))
        return code;
    const std::string id = a.positional[0];
    // The id is looked up among the servers and the subscriptions alike. Where both are possible
    // below, the server is tried first.
    const auto profile = client.profile(id);
    const auto record = client.subscription(id);
    if (!profile && !record)
        return unknownServer(id);
    if (action == "rename") {
        // Set before the rename starts: the controller asks for the new name through textInput,
        // and the presenter answers with this value.
        client.presenter.name = QString::fromStdString(a.positional[1]);
        if (profile) {
            drive(client.c()._rename(*profile));
        } else {
            drive(client.c()._renameSubscription(*record));
        }
    } else if (action == "rollback") {
        // Only servers can be rolled back, so the id of a subscription is answered as an unknown
        // server.
        if (!profile)
            return unknownServer(id);
        // Revisions count from 1, so 1 has nothing before it, while 2 can be rolled back.
        if (profile->revision <= 1) {
            return failWith("no_previous_revision",
                            QStringLiteral("This server has no earlier version."), {{"id", id}});
        }
        drive(client.c()._rollback(*profile));
    } else {
        // Reached by every action that is neither "rename" nor "rollback". A new action needs its
        // own branch above, or it would delete.
        if (profile) {
            drive(client.c()._delete(*profile));
        } else {
            drive(client.c()._deleteSubscription(*record));
        }
    }
    // The edits report trouble through the controller's message, and no message means success. The
    // exception is recognised by a Russian word, so the test has to run on the original text,
    // before it is translated.
    if (const auto message = client.c().message()) {
        // Clean-up notes are successes; everything else is the operation's failure.
        if (!message->contains(QStringLiteral("Очистка")))
            return failWith("operation_failed", english(*message), {{"id", id}});
    }
    Json out = {{action == "delete"   ? "deleted"
                 : action == "rename" ? "renamed"
                                      : "rolledBack",
                 id}};
    // Read again, because `profile` still holds the record as it was before the rollback.
    if (action == "rollback")
        out["revision"] = client.profile(id)->revision;
    print(out);
    return 0;
}

// connect: stays up until SIGINT or SIGTERM, then disconnects cleanly.

QCoro::Task<int> stayConnected(Client& client, StopSignal& stop) {
    HomeController& c = client.c();
    // The last status line printed; it starts empty, so the first status obtained is always shown.
    QString shown;
    int exit = 0;
    // A signal that came during the connect or the check has set `requested` already: the loop is
    // then skipped and the disconnect below runs at once.
    while (!stop.requested) {
        // Wakes up on the stop signal or after two seconds, whichever comes first, so stopping
        // does not have to wait for the next poll.
        auto waiting = qCoro(&stop, &StopSignal::stop, std::chrono::seconds(2));
        co_await std::move(waiting);
        if (stop.requested)
            break;
        co_await c._refresh();
        // A lost controller does not end the command: it prints the warning and tries again on the
        // next round, leaving the exit code alone.
        if (!c.status()) {
            print({{"error", "controller_unreachable"},
                   {"message",
                    english(QStringLiteral(
                                "Связь с контроллером потеряна. Состояние туннеля и защиты не "
                                "подтверждено."))
                        .toStdString()}});
            continue;
        }
        const Json line = statusJson(*c.status());
        const QString text = QString::fromStdString(line.dump());
        // Only changes are printed, so a steady connection stays silent however long it lasts.
        if (text != shown) {
            shown = text;
            print(line);
        }
        if (c.status()->state() == QStringLiteral("error")) {
            exit = 1;
            break;
        }
    }
    // Reached by the stop signal and by an error state alike, so the tunnel is taken down on both
    // paths and the final status is printed last.
    co_await c._disconnect();
    if (c.status())
        print(statusJson(*c.status()));
    co_return exit;
}

int runConnect(const std::vector<std::string>& args, bool& handled) {
    handled = true;
    const char* usage = "connect [ID|LINK] [--mode proxy|tun] [--data-dir DIR]";
    Arguments a;
    if (!parseArguments(args, a, true, false, false, false) || a.positional.size() > 1)
        return usageError(usage);
    Client client;
    if (int code = client.open(a.dataDir))
        return code;
    // From here on SIGINT and SIGTERM end the command cleanly, during the connect too.
    StopSignal stop;
    HomeController& c = client.c();
    ProfileRepository& profiles = client.resources->profiles();
    // The mode is stored as a setting and not passed to the connect, so it outlasts this run:
    // after `connect --mode tun`, a plain `connect` uses tun again. It has to be written before
    // _connect().
    if (a.mode)
        profiles.setSetting("windowsConnectionMode", *a.mode);
    // Without a choice the command line connects in proxy mode, which needs no rights.
    else if (!profiles.getSetting("windowsConnectionMode"))
        profiles.setSetting("windowsConnectionMode", "proxy");

    if (!a.positional.empty()) {
        // "://" tells a link from an id. Whatever contains it is imported first.
        std::string id = a.positional[0];
        if (id.find("://") != std::string::npos) {
            // A share link: added as a server of its own, then connected.
            const auto before = profiles.snapshot();
            // On success this prints the import's own JSON line, so a connect by link writes one
            // line more than a connect by id.
            if (int code = runImportText(client, id, InputKind::text))
                return code;
            const auto after = profiles.snapshot();
            if (after.profiles().empty())
                return unknownServer(id);
            id = after.profiles().back().id;
            // The import does not say which id it created, so the snapshots before and after are
            // compared. With a and b before and a, b and c after, c is taken; of several new ones
            // the last in order wins.
            for (const auto& p : after.profiles())
                if (!before.find(p.id))
                    id = p.id;
        }
        const auto profile = client.profile(id);
        if (!profile)
            return unknownServer(id);
        drive(c._selectServer(*profile, false));
        if (profiles.snapshot().selected != id)
            return failWith("server_unavailable", QStringLiteral("This server cannot be selected."),
                            {{"id", id}});
    }
    // Without an argument the selection saved by an earlier command or by the application is used.
    if (!profiles.snapshot().selected) {
        return failWith("no_selected_server",
                        QStringLiteral("No server is selected; give an id or a share link."));
    }
    drive(c._refresh());
    drive(c._connect());
    // Success is judged by the status after the call. On failure the status's own error code is
    // preferred, and "connect_failed" stands in when there is none.
    if (!c.status() || !c.status()->running()) {
        const std::optional<QString> message = c.message();
        std::string code = "connect_failed";
        if (c.status() && c.status()->safeErrorCode())
            code = c.status()->safeErrorCode()->toStdString();
        return failWith(code, message ? english(*message) : QStringLiteral("Not connected."));
    }
    Json connected = statusJson(*c.status());
    // Local ports are reported for the proxy scope only. They are literals here and not read from
    // the status, so they have to be kept equal to the ports the proxy listens on.
    if (c.status()->scope() == QStringLiteral("proxy")) {
        connected["ports"] = {{"socks", "127.0.0.1:10808"}, {"http", "127.0.0.1:10809"}};
    }
    print(connected);
    // The tunnel check after connecting: a tunnel that carries nothing must not look working.
    // The poll may have started it already; then its answer is the one to report.
    while (c.reachabilityRunning())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    bool reachable = false;
    // With the reachability capability, an answer that already exists is reused and a new check
    // runs only if there is none; without the capability a launch probe decides.
    if (c.capabilities() && c.capabilities()->internetReachability()) {
        reachable = c.reachability() ? c.internetAvailable() : drive(c._checkInternet());
    } else {
        reachable = drive(c._launchProbe());
    }
    Json check = {{"reachable", reachable},
                  {"label", english(c.connectionCheckLabel()).toStdString()}};
    // A failed check only adds a warning. The connection stays up and the exit code is not
    // affected.
    if (!reachable) {
        check["warning"] =
            "The tunnel is up but the check endpoints did not answer through it: the server may "
            "refuse these credentials or its certificate cannot be verified.";
    }
    print({{"check", check}});
    // The coroutine refers to `client` and `stop` in this frame; drive() returns only when it has
    // finished, so both outlive it. Its result is the exit code: 0 after a stop signal, 1 after an
    // error state.
    return drive(stayConnected(client, stop));
}

int connectEntry(const std::vector<std::string>& args) {
    bool handled = false;
    return runConnect(args, handled);
}

// Each of these objects adds its command to commands() from its constructor, during static
// initialisation. The usage text here repeats the one in the command's function, so the two must
// be changed together. connect is not among them; it is reached through runClientConnect.
const Registration subscribeRegistration{
    {"subscribe", "subscribe URL [--partial] [--data-dir DIR]", runSubscribe}};
const Registration importRegistration{
    {"import", "import FILE|- [--partial] [--data-dir DIR]", runImport}};
const Registration serversRegistration{
    {"servers", "servers [--json] [--data-dir DIR]", runServers}};
const Registration selectRegistration{{"select", "select ID [--data-dir DIR]", runSelect}};
const Registration refreshRegistration{
    {"refresh", "refresh [SUBSCRIPTION-ID] [--data-dir DIR]", runRefresh}};
const Registration pingRegistration{{"ping", "ping [ID|--all] [--data-dir DIR]", runPing}};
const Registration statusRegistration{{"status", "status [--data-dir DIR]", runStatus}};
// run receives only the arguments, so these three lambdas supply the action that runEdit branches
// on. The word must match the one tested there.
const Registration renameRegistration{
    {"rename", "rename ID NAME [--data-dir DIR]",
     [](const std::vector<std::string>& args) { return runEdit(args, "rename"); }}};
const Registration rollbackRegistration{
    {"rollback", "rollback ID [--data-dir DIR]",
     [](const std::vector<std::string>& args) { return runEdit(args, "rollback"); }}};
const Registration deleteRegistration{
    {"delete", "delete ID [--data-dir DIR]",
     [](const std::vector<std::string>& args) { return runEdit(args, "delete"); }}};

}  // namespace

// The vault-backed connect, for connect_command's dispatcher.
int runClientConnect(const std::vector<std::string>& args) {
    return connectEntry(args);
}

}  // namespace pyxol::cli
