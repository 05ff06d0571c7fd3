/*
 * Gives a test full control over what surrounds the home controller. Plain public fields decide
 * each scripted answer: the test sets a field, the double reads it while handling a call, and
 * counters or lists keep what was asked. Gates hold a scripted coroutine at a known point, so a
 * test can act while a call is still in flight. HomeEnvironment stacks the repositories on an
 * opened vault, hands everything to AppResources, and keeps a raw pointer to the scripted runtime
 * so that it can still be steered once the gateway owns it.
 */
#pragma once

// What the home controller's tests share: a real vault and repositories in a temporary data
// folder, a scripted runtime behind the real gateway (for fault injection and timing that a
// real core cannot give), a scripted presenter and a recording tray.

#include <QObject>
#include <QTemporaryDir>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>
#include <nlohmann/json.hpp>

#include "app/data/encrypted_secret_store.h"
#include "app/data/profile_repository.h"
#include "app/data/subscription_repository.h"
#include "app/platform/in_app_runtime.h"
#include "app/platform/native_gateway.h"
#include "app/services/diagnostics_service.h"
#include "app/ui/app_resources.h"
#include "app/ui/home_controller.h"
#include "engine/native_contract.h"
#include "tests/support/test_support.h"

namespace pyxol::test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Something a scripted call waits for until the test opens it.
class Gate : public QObject {
    Q_OBJECT
public:
    bool open = false;
    // The flag is set before the signal goes out, so a wait() that starts while the signal is
    // being delivered sees an open gate instead of waiting for a signal that has already passed.
    void release() {
        open = true;
        Q_EMIT opened();
    }
    // Returns at once on an open gate, so release() may come before or after the wait. The gate
    // stays open for later waits unless the test sets the flag back.
    QCoro::Task<void> wait() {
        if (!open) {
            auto waiting = qCoro(this, &Gate::opened);
            co_await std::move(waiting);
        }
    }

Q_SIGNALS:
    void opened();
};

inline EncodableValue text(const std::string& value) {
    return EncodableValue(value);
}

// A runtime whose every answer the test decides.
class ScriptedRuntime : public InAppRuntime {
public:
    // From here to protectionActive, apart from the capability flags, the fields form the status
    // reply. statusMap() reads them at the moment it is called, so a change shows up in the next
    // reply without any notification.
    std::string state = "idle";
    std::string revisionId;
    std::string sessionId;
    std::string scope = "unknown";
    std::int64_t generation = 0;
    std::int64_t networkEpoch = 1;
    bool pathConfirmed = false;
    bool protectionActive = false;
    bool elevated = true;
    bool runtimeAvailable = true;
    bool reachabilityCapability = false;

    // Makes both "capabilities" and "status" answer ok=false; the other operations keep their own
    // outcomes.
    bool failStatus = false;
    // When set, "connect" is still counted but fails with this code, and neither the status fields
    // nor connectedRevisions change.
    std::optional<std::string> connectError;
    std::optional<std::string> disconnectError;
    bool disconnectKeepsRunning = false;
    // A null gate means the call does not wait.
    std::shared_ptr<Gate> connectGate;
    std::shared_ptr<Gate> statusGate;
    std::shared_ptr<Gate> validateGate;
    // Answers of "probe" by endpoint id and step; missing means confirmed.
    std::function<bool(const std::string& endpoint, const std::string& step)> probeAnswer;
    // Runs before the probe's answer is chosen, so the hook can still change probeAnswer for the
    // very probe that triggered it.
    std::function<void()> onProbe;
    bool reachable = true;

    int connects = 0;
    int disconnects = 0;
    int cancels = 0;
    int validates = 0;
    // Operation names in order of arrival, added before any gate or failure, so held, failed and
    // unknown calls appear too.
    std::vector<std::string> calls;
    // Holds successful connects only, so it can be shorter than the connects counter.
    std::vector<std::string> connectedRevisions;

    EncodableMap statusMap() const {
        return {{"state", text(state)},
                {"sessionId", text(sessionId)},
                {"revisionId", text(revisionId)},
                {"scope", text(scope)},
                {"generation", EncodableValue(generation)},
                {"networkEpoch", EncodableValue(networkEpoch)},
                {"pathConfirmed", EncodableValue(pathConfirmed)},
                {"protectionActive", EncodableValue(protectionActive)}};
    }

    // Used by a successful "connect", and callable directly to pretend that a run already exists.
    // The generation is raised first: starting from 0, the first run is "session-1" and the next
    // "session-2".
    void setRunning(const std::string& revision, const std::string& runScope = "proxy") {
        state = "connected";
        revisionId = revision;
        sessionId = "session-" + std::to_string(++generation);
        scope = runScope;
    }

    QCoro::Task<EncodableMap> call(std::string operation, EncodableMap arguments) override {
        calls.push_back(operation);
        if (operation == "capabilities") {
            if (failStatus)
                co_return EncodableMap{{"ok", EncodableValue(false)}};
            co_return EncodableMap{
                {"runtimeAvailable", EncodableValue(runtimeAvailable)},
                {"elevated", EncodableValue(elevated)},
                {"internetReachability", EncodableValue(reachabilityCapability)}};
        }
        if (operation == "status") {
            if (statusGate) {
                // The local copy keeps the gate alive while this coroutine is suspended, even if
                // the test resets or replaces the field meanwhile. The other gated operations do
                // the same.
                auto gate = statusGate;
                co_await gate->wait();
            }
            // Read after the gate, so a test can decide the outcome while the call is held.
            if (failStatus)
                co_return EncodableMap{{"ok", EncodableValue(false)}};
            co_return statusMap();
        }
        if (operation == "validate") {
            // Counted before the gate, so a test can watch the counter to learn that the call has
            // arrived.
            ++validates;
            if (validateGate) {
                auto gate = validateGate;
                co_await gate->wait();
            }
            co_return EncodableMap{{"ok", EncodableValue(true)}, {"valid", EncodableValue(true)}};
        }
        if (operation == "connect") {
            ++connects;
            std::string revision;
            std::string backend;
            // A missing or non-string argument leaves its variable empty. An empty backend is not
            // "proxy", so that run gets the scope "device".
            for (const auto& [key, value] : arguments) {
                if (key == "revisionId" && value.string())
                    revision = *value.string();
                if (key == "backend" && value.string())
                    backend = *value.string();
            }
            if (connectGate) {
                auto gate = connectGate;
                co_await gate->wait();
            }
            if (connectError) {
                // The failed reply still carries the current status fields beside ok=false, as
                // they were before the attempt.
                EncodableMap failed = statusMap();
                failed["ok"] = EncodableValue(false);
                failed["errorCode"] = text(*connectError);
                co_return failed;
            }
            connectedRevisions.push_back(revision);
            setRunning(revision, backend == "proxy" ? "proxy" : "device");
            co_return statusMap();
        }
        if (operation == "disconnect") {
            ++disconnects;
            // Leaves the status fields alone, so a run that failed to stop is still reported by
            // the next "status".
            if (disconnectError) {
                co_return EncodableMap{{"ok", EncodableValue(false)},
                                       {"errorCode", text(*disconnectError)}};
            }
            // The generation is kept on purpose: a run started after this one gets a new session
            // id instead of reusing the old one.
            if (!disconnectKeepsRunning) {
                state = "idle";
                revisionId.clear();
                sessionId.clear();
                scope = "unknown";
            }
            co_return statusMap();
        }
        if (operation == "cancel") {
            // Only counts. A "connect" held at connectGate stays held until the test releases that
            // gate.
            ++cancels;
            co_return statusMap();
        }
        if (operation == "internetReachability") {
            EncodableMap answer = statusMap();
            answer["reachable"] = EncodableValue(reachable);
            answer["checks"] = EncodableValue(EncodableList{});
            co_return answer;
        }
        if (operation == "probe") {
            std::string endpoint, step;
            for (const auto& [key, value] : arguments) {
                if (key == "endpointId" && value.string())
                    endpoint = *value.string();
                if (key == "step" && value.string())
                    step = *value.string();
            }
            if (onProbe)
                onProbe();
            // With no probeAnswer set, every probe succeeds.
            const bool ok = !probeAnswer || probeAnswer(endpoint, step);
            co_return EncodableMap{{"ok", EncodableValue(ok)},
                                   {"pathConfirmed", EncodableValue(true)}};
        }
        co_return EncodableMap{{"ok", EncodableValue(false)},
                               {"errorCode", text("unsupported_operation")}};
    }
    void attachLogs(LogSink) override {}
};

// Answers every dialog from queues the test fills; records what was asked.
class ScriptedPresenter : public HomePresenter {
public:
    // Each queue is used up from the front, one entry per dialog. An empty queue does not block:
    // the dialog falls back to the default set in its method.
    std::deque<bool> confirmations;
    std::deque<std::optional<QString>> texts;
    std::deque<std::optional<SubscriptionOptionsResult>> options;
    std::deque<AdministratorChoice> administratorChoices;
    std::deque<std::optional<WindowsCloseChoice>> closeChoices;
    std::function<QCoro::Task<bool>(ImportDialogRequest)> importHandler;
    std::shared_ptr<Gate> administratorGate;

    std::vector<ConfirmRequest> confirmRequests;
    std::vector<TextInputRequest> textRequests;
    std::vector<SubscriptionOptionsForm> optionForms;
    std::vector<ImportDialogRequest> importRequests;
    int administratorDialogs = 0;
    int closeDialogs = 0;
    int appearanceSyncs = 0;

    QCoro::Task<bool> confirm(ConfirmRequest request) override {
        confirmRequests.push_back(request);
        // With nothing queued the question is answered with a refusal, so a test must queue true
        // for an action to go ahead.
        bool answer = false;
        if (!confirmations.empty()) {
            answer = confirmations.front();
            confirmations.pop_front();
        }
        co_return answer;
    }
    QCoro::Task<std::optional<QString>> textInput(TextInputRequest request) override {
        textRequests.push_back(request);
        // A queued nullopt and an empty queue give the same result. Queuing nullopt first and a
        // text second yields no text for the first dialog and the text for the next.
        std::optional<QString> answer;
        if (!texts.empty()) {
            answer = texts.front();
            texts.pop_front();
        }
        co_return answer;
    }
    QCoro::Task<std::optional<SubscriptionOptionsResult>> subscriptionOptions(
        SubscriptionOptionsForm form) override {
        optionForms.push_back(form);
        std::optional<SubscriptionOptionsResult> answer;
        if (!options.empty()) {
            answer = options.front();
            options.pop_front();
        }
        co_return answer;
    }
    QCoro::Task<AdministratorChoice> administratorDialog(
        AdministratorDialogRequest request) override {
        (void)request;
        // Counted before the gate, while the choice is taken after it, so a test can see the
        // dialog open and then queue the answer.
        ++administratorDialogs;
        if (administratorGate) {
            auto gate = administratorGate;
            co_await gate->wait();
        }
        AdministratorChoice answer = AdministratorChoice::gotIt;
        if (!administratorChoices.empty()) {
            answer = administratorChoices.front();
            administratorChoices.pop_front();
        }
        co_return answer;
    }
    QCoro::Task<bool> partialConsent(PartialConsentRequest) override { co_return false; }
    QCoro::Task<bool> importDialog(ImportDialogRequest request) override {
        importRequests.push_back(request);
        // The handler returns a task that is awaited here, so it can suspend and keep the import
        // dialog open. Without a handler the answer is false.
        if (importHandler) {
            auto handling = importHandler(request);
            co_return co_await std::move(handling);
        }
        co_return false;
    }
    QCoro::Task<std::optional<WindowsCloseChoice>> closeDialog() override {
        ++closeDialogs;
        std::optional<WindowsCloseChoice> answer;
        if (!closeChoices.empty()) {
            answer = closeChoices.front();
            closeChoices.pop_front();
        }
        co_return answer;
    }
    QCoro::Task<std::optional<WindowsCloseBehavior>> closeBehaviorDialog(
        WindowsCloseBehavior) override {
        co_return std::nullopt;
    }
    QCoro::Task<void> connectionHealthDialog() override { co_return; }
    void syncAppearance(bool) override { ++appearanceSyncs; }
};

// Stands in for the tray and keeps the callbacks it was given, so a test can invoke them as tray
// actions would.
class RecordingTray : public HomeTray {
public:
    std::vector<TrayState> updates;
    int shows = 0;
    int minimizes = 0;
    int exits = 0;
    bool started = false;
    TrayCallbacks callbacks;

    void start(TrayCallbacks c) override {
        started = true;
        callbacks = std::move(c);
    }
    void update(const TrayState& state) override {
        // Drops only a state equal to the one just before it: A, A, B, A is stored as A, B, A.
        if (updates.empty() || !(updates.back() == state))
            updates.push_back(state);
    }
    QCoro::Task<void> show() override {
        ++shows;
        co_return;
    }
    QCoro::Task<void> minimize() override {
        ++minimizes;
        co_return;
    }
    QCoro::Task<void> finishExit() override {
        ++exits;
        co_return;
    }
    // Clears only the started flag; recorded updates, counters and callbacks remain for checks
    // afterwards.
    void dispose() override { started = false; }
};

// A profile document whose one proxy outbound points at `port` on loopback.
inline std::string serverDocument(const std::string& name, int port,
                                  const std::string& address = "127.0.0.1") {
    // The brace depth matters: nlohmann::json turns a list made only of string-keyed pairs into an
    // object and other lists into an array. The extra pair of braces around the address and port
    // makes "servers" an array holding one object.
    Json outbound = {{"protocol", "socks"},
                     {"tag", "proxy"},
                     {"settings", {{"servers", {{{"address", address}, {"port", port}}}}}}};
    Json doc = {{"remarks", name},
                {"outbounds", {outbound, {{"protocol", "freedom"}, {"tag", "direct"}}}}};
    return doc.dump();
}

// The resources of one run in a temporary data folder, around a scripted or given runtime.
struct HomeEnvironment {
    // Declared first so that it is destroyed last: the folder is removed only after resources, and
    // the store within it, are gone.
    QTemporaryDir dir;
    std::shared_ptr<InMemoryVaultKeyStore> keys = std::make_shared<InMemoryVaultKeyStore>();
    // Not owned. It stays null when a custom runtime is passed in, and otherwise points into the
    // gateway held by resources.
    ScriptedRuntime* runtime = nullptr;
    std::unique_ptr<AppResources> resources;

    explicit HomeEnvironment(std::unique_ptr<InAppRuntime> custom = nullptr) {
        std::unique_ptr<EncryptedSecretStore> store;
        // A constructor cannot co_await, so runWithin drives the task and puts its result into
        // store.
        runWithin(EncryptedSecretStore::open(dir.path() + "/vault", keys), 20s, &store);
        // The repositories are built on references to the objects, not to the unique_ptrs. Moving
        // the pointers into AppResources later passes on ownership without moving the objects, so
        // the references stay valid.
        auto profiles = std::make_unique<ProfileRepository>(*store);
        auto subscriptions = std::make_unique<SubscriptionRepository>(*store, *profiles);
        auto diagnostics = std::make_unique<DiagnosticsService>(dir.path() + "/diagnostics");
        std::unique_ptr<InAppRuntime> owned = std::move(custom);
        if (!owned) {
            auto scripted = std::make_unique<ScriptedRuntime>();
            // Taken before the move, since the unique_ptr is empty afterwards.
            runtime = scripted.get();
            owned = std::move(scripted);
        }
        auto gateway = std::make_unique<NativeGateway>(std::move(owned), nullptr);
        resources = std::make_unique<AppResources>(std::move(store), std::move(profiles),
                                                   std::move(subscriptions), std::move(diagnostics),
                                                   std::move(gateway));
    }

    ProfileRepository& profiles() { return resources->profiles(); }

    // Adds servers by hand (no subscription) and returns their records in order.
    std::vector<ProfileRecord> addServers(const std::vector<std::string>& documents) {
        std::vector<ProfileDraft> drafts;
        int i = 0;
        for (const auto& document : documents) {
            ProfileDraft draft;
            draft.title = "Server " + std::to_string(++i);
            draft.document = document;
            // The snapshot version keeps identities from separate calls apart once a commit has
            // changed it, as the counter restarts at 1 each time. At version 4, two documents get
            // "identity-4-1" and "identity-4-2".
            draft.identity = "identity-" + std::to_string(profiles().snapshot().version) + "-" +
                             std::to_string(i);
            drafts.push_back(draft);
        }
        const ProfileSnapshot snapshot = profiles().commit(drafts, profiles().snapshot().version);
        // Relies on commit putting new records at the end in draft order. With three profiles
        // present and two added, this copies the records at indexes 3 and 4; an empty input gives
        // an empty result.
        std::vector<ProfileRecord> out(snapshot.profiles().end() - documents.size(),
                                       snapshot.profiles().end());
        return out;
    }
};

// Timings long enough that no timer fires during a test; tests drive the steps themselves.
inline HomeControllerOptions quietOptions() {
    HomeControllerOptions options;
    options.timings.statusPoll = 1h;
    options.timings.dueSources = 1h;
    options.timings.updateCheck = 1h;
    options.timings.providerReread = 1h;
    options.timings.providerRefresh = 1h;
    // The stop timings stay short, unlike the hour-long ones, so waiting for a stop can run its
    // course within a test: 2s at 20ms leaves room for about 100 polls.
    options.timings.stopPoll = 20ms;
    options.timings.stopDeadline = 2s;
    return options;
}

// Lets an ordinary test function run a task to its end. Only runWithin's bool comes back; a value
// produced by the task is not handed out, so call runWithin with an output pointer when it is
// needed.
template <typename T>
bool finish(QCoro::Task<T>&& task, std::chrono::milliseconds timeout = 20s) {
    return runWithin(std::move(task), timeout);
}

}  // namespace pyxol::test
