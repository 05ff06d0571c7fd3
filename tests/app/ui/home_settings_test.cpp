// The home controller's settings-side flows against the real vault, diagnostics and runtime
// log: network repair and releasing protection behind their confirmations, the check endpoints
// stored only when a probe service accepts them, the log's export (redacted, to the chosen
// file) and clear, and the detailed-interface switch.

#include <QFile>

#include <gtest/gtest.h>

#include "app/services/runtime_logs.h"
#include "tests/app/ui/home_fixture.h"

namespace pyxol {
namespace {

using namespace test;

// The scripted runtime plus the repair and protection operations.
class RepairRuntime : public ScriptedRuntime {
public:
    // Held as a general value and not as text, so a test can hand out a plan id of the wrong type.
    // Without a value the key is left out of the reply.
    std::optional<EncodableValue> planId = EncodableValue(std::string("plan-7"));
    // When set, a release is refused with this code. When empty, it succeeds.
    std::optional<std::string> releaseError;
    std::vector<std::string> repairedPlans;
    int releases = 0;

    // Answers the three operations these tests need and passes everything else on to the scripted
    // runtime.
    QCoro::Task<EncodableMap> call(std::string operation, EncodableMap arguments) override {
        if (operation == "repairPlan") {
            EncodableMap plan{{"ok", EncodableValue(true)}};
            if (planId)
                plan["planId"] = *planId;
            co_return plan;
        }
        if (operation == "repair") {
            const auto found = arguments.find("planId");
            // A repair without a text id is still recorded, as "?". The tests that expect no
            // repair would then fail on the extra entry instead of missing the call.
            repairedPlans.push_back(found != arguments.end() && found->second.string()
                                        ? *found->second.string()
                                        : std::string("?"));
            co_return EncodableMap{{"ok", EncodableValue(true)}};
        }
        if (operation == "releaseProtection") {
            // Counted before the outcome is chosen, so a refused release counts as well.
            ++releases;
            // The refusal is a normal reply with ok set to false and a code, not an exception.
            if (releaseError)
                co_return EncodableMap{{"ok", EncodableValue(false)},
                                       {"errorCode", text(*releaseError)}};
            co_return EncodableMap{{"ok", EncodableValue(true)}};
        }
        // The arguments are moved away here, so any operation that needs them has to be handled
        // above this point.
        auto scripted = ScriptedRuntime::call(std::move(operation), std::move(arguments));
        co_return co_await std::move(scripted);
    }
};

class SettingsPresenter : public ScriptedPresenter {
public:
    // Answers in the order of the dialogs. An entry without a value means the dialog was
    // cancelled, and so does an empty queue.
    std::deque<std::optional<QString>> endpointTexts;
    std::vector<QString> shownEndpointTexts;
    // No value stands for a cancelled save dialog.
    std::optional<QString> savePath;
    std::vector<QString> suggestedNames;

    QCoro::Task<std::optional<QString>> probeEndpointsDialog(QString text) override {
        shownEndpointTexts.push_back(text);
        std::optional<QString> answer;
        if (!endpointTexts.empty()) {
            answer = endpointTexts.front();
            endpointTexts.pop_front();
        }
        co_return answer;
    }
    QCoro::Task<std::optional<QString>> saveFileDialog(QString suggestedName) override {
        suggestedNames.push_back(suggestedName);
        // The path is copied and not used up, so the same answer is given until the test sets
        // another.
        std::optional<QString> answer = savePath;
        co_return answer;
    }
};

struct SettingsHome {
    // Only a view for the tests: the environment owns the runtime. It must stay declared before
    // env, whose initialiser wraps this pointer, because members are initialised in declaration
    // order.
    RepairRuntime* runtime;
    HomeEnvironment env;
    SettingsPresenter presenter;
    std::unique_ptr<HomeController> controller;

    SettingsHome() : runtime(new RepairRuntime), env(std::unique_ptr<InAppRuntime>(runtime)) {
        // Stored before the controller is built, so it starts with the proxy mode already in
        // place.
        env.profiles().setSetting("windowsConnectionMode", "proxy");
        controller = std::make_unique<HomeController>(*env.resources, presenter, quietOptions());
        controller->start();
        // Start returns before its work is finished, so the flows under test wait for the
        // controller to report itself ready.
        waitUntil([&] { return controller->initialised(); });
    }
    HomeController& c() { return *controller; }
};

// Each row differs in the answer or the plan id. Only a yes together with a text id leads to a
// repair, and declining is not a failure, so it leaves no message.
TEST(HomeSettings, RepairRunsThePlanOnlyAfterConfirmation) {
    struct Case {
        const char* name;
        bool confirm;
        std::optional<EncodableValue> planId;
        std::vector<std::string> repaired;
        // Whether a message is expected after the flow.
        bool failure;
    };
    const std::vector<Case> cases = {
        {"confirmed", true, EncodableValue(std::string("plan-7")), {"plan-7"}, false},
        {"declined", false, EncodableValue(std::string("plan-7")), {}, false},
        {"plan id not a text", true, EncodableValue(std::int64_t(7)), {}, true},
        {"no plan id", true, std::nullopt, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsHome home;
        home.runtime->planId = c.planId;
        home.presenter.confirmations.push_back(c.confirm);
        ASSERT_TRUE(finish(home.c()._repair()));
        // One question in every row, including those where the plan id turns out to be unusable.
        ASSERT_EQ(home.presenter.confirmRequests.size(), 1u);
        EXPECT_EQ(home.presenter.confirmRequests[0].title, "Восстановить сеть?");
        EXPECT_EQ(home.presenter.confirmRequests[0].confirmLabel, "Подтвердить");
        EXPECT_EQ(home.runtime->repairedPlans, c.repaired);
        EXPECT_EQ(home.c().message().has_value(), c.failure);
        // The busy flag must be released on every way out, or the controller would go on showing
        // an operation under way.
        EXPECT_FALSE(home.c().operationBusy());
    }
}

TEST(HomeSettings, ReleaseProtectionAsksFirstAndShowsTheRuntimeFailure) {
    SettingsHome home;
    home.presenter.confirmations = {false};
    ASSERT_TRUE(finish(home.c()._releaseProtection()));
    // Declining stops the flow before the runtime is called at all.
    EXPECT_EQ(home.runtime->releases, 0);
    ASSERT_EQ(home.presenter.confirmRequests.size(), 1u);
    EXPECT_EQ(home.presenter.confirmRequests[0].title, "Снять защиту?");
    EXPECT_EQ(home.presenter.confirmRequests[0].text, "Трафик сможет выходить вне VPN.");

    home.presenter.confirmations = {true};
    ASSERT_TRUE(finish(home.c()._releaseProtection()));
    EXPECT_EQ(home.runtime->releases, 1);
    // No message after a success, so the one checked at the end can only come from the refused
    // release.
    EXPECT_FALSE(home.c().message());

    home.runtime->releaseError = "controller_timeout";
    home.presenter.confirmations = {true};
    ASSERT_TRUE(finish(home.c()._releaseProtection()));
    // The second call did reach the runtime, so the failure is the runtime's reply and not a
    // refusal on the controller's side.
    EXPECT_EQ(home.runtime->releases, 2);
    ASSERT_TRUE(home.c().message());
    EXPECT_TRUE(home.c().message()->contains("controller_timeout"));
}

// One bad entry rejects the whole list: most failing rows pair it with a good one, and nothing is
// stored in part.
TEST(HomeSettings, CheckEndpointsAreStoredOnlyWhenEveryEntryIsValid) {
    const QString valid = QStringLiteral(
        R"([{"dnsName": "one.example", "httpsUrl": "https://one.example/check"},
            {"dnsName": "two.example", "httpsUrl": "https://two.example/check"}])");
    struct Case {
        const char* name;
        QString text;
        bool stored;
    };
    // Each failing row breaks one rule: the outer type, the syntax, a missing key, the scheme, two
    // different hosts, at least two entries, or the type of a value.
    const std::vector<Case> cases = {
        {"two independent endpoints", valid, true},
        {"not a list", QStringLiteral(R"({"dnsName": "one.example"})"), false},
        {"broken JSON", QStringLiteral("[{"), false},
        {"missing httpsUrl", QStringLiteral(R"([{"dnsName": "one.example"},
             {"dnsName": "two.example", "httpsUrl": "https://two.example/"}])"),
         false},
        {"plain http",
         QStringLiteral(R"([{"dnsName": "one.example", "httpsUrl": "http://one.example/"},
             {"dnsName": "two.example", "httpsUrl": "https://two.example/"}])"),
         false},
        {"same host twice",
         QStringLiteral(R"([{"dnsName": "one.example", "httpsUrl": "https://same.example/a"},
             {"dnsName": "two.example", "httpsUrl": "https://same.example/b"}])"),
         false},
        {"one endpoint",
         QStringLiteral(R"([{"dnsName": "a.example", "httpsUrl": "https://a.example/"}])"), false},
        {"dnsName not a text",
         QStringLiteral(R"([{"dnsName": 5, "httpsUrl": "https://one.example/"},
             {"dnsName": "two.example", "httpsUrl": "https://two.example/"}])"),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each row, so an accepted list cannot leak into the next one.
        SettingsHome home;
        // Nothing stored yet: the dialog offers two empty entries.
        home.presenter.endpointTexts = {c.text};
        ASSERT_TRUE(finish(home.c()._configureProbeDialog()));
        ASSERT_EQ(home.presenter.shownEndpointTexts.size(), 1u);
        // Both sides are parsed before comparing, so spacing and key order in the dialog text do
        // not matter.
        EXPECT_EQ(Json::parse(home.presenter.shownEndpointTexts[0].toStdString()),
                  Json::parse(R"([{"dnsName": "", "httpsUrl": ""},
                                  {"dnsName": "", "httpsUrl": ""}])"));
        const auto stored = home.env.profiles().getSetting("probeEndpoints");
        EXPECT_EQ(stored.has_value(), c.stored);
        // The message is the opposite of storing: a refused list is always explained, an accepted
        // one passes silently.
        EXPECT_EQ(home.c().message().has_value(), !c.stored);
        if (c.stored) {
            // The setting holds the parsed list, not the text as typed.
            EXPECT_EQ(*stored, Json::parse(c.text.toStdString()));
            // The checks use them from now on, and the dialog shows them next time.
            EXPECT_EQ(home.c().probeService()->endpoints()[0].httpsUrl,
                      QUrl("https://one.example/check"));
            EXPECT_EQ(Json::parse(home.c().probeEndpointsText().toStdString()), *stored);
        }
    }
    // Cancelling the dialog stores nothing and says nothing.
    SettingsHome home;
    // One entry without a value, meaning the dialog is shown and cancelled.
    home.presenter.endpointTexts = {std::nullopt};
    ASSERT_TRUE(finish(home.c()._configureProbeDialog()));
    EXPECT_FALSE(home.env.profiles().getSetting("probeEndpoints"));
    EXPECT_FALSE(home.c().message());
}

TEST(HomeSettings, LogExportWritesTheRedactedDocumentAndClearEmptiesIt) {
    SettingsHome home;
    RuntimeLogs& logs = home.env.resources->logs();
    // The line holds the two kinds of private data looked for later, a URL with a token and an id
    // in UUID form.
    logs.append("xray",
                "dial https://secret.example/path?token=abc for "
                "3f2b8c1e-9d4a-4b7e-8f6a-1c2d3e4f5a6b failed");
    // Adds a record from the second source, so the merged document has to contain both kinds.
    home.env.resources->diagnostics().append(DiagnosticRecord::now(
        QStringLiteral("app"), QStringLiteral("connect"), QStringLiteral("failed")));
    // Log lines are written in the background. Without this wait the merged document could miss
    // the line just appended.
    ASSERT_TRUE(finish(logs.pendingWrites()));
    const QString document = home.env.resources->diagnostics().mergedLogDocument(logs);

    // Cancelled save dialog: nothing written.
    ASSERT_TRUE(finish(home.c()._exportLog(document)));
    // No path is set yet, which counts as cancelled, but the dialog was shown once with the
    // suggested name.
    ASSERT_EQ(home.presenter.suggestedNames, std::vector<QString>{"pyxol-diagnostics.json"});

    home.presenter.savePath = home.env.dir.path() + "/export/pyxol-diagnostics.json";
    // The folder is created for this case only. The later one leaves its folder out to make the
    // write fail.
    QDir().mkpath(home.env.dir.path() + "/export");
    ASSERT_TRUE(finish(home.c()._exportLog(document)));
    const std::string written = readFile(*home.presenter.savePath);
    EXPECT_EQ(QString::fromStdString(written), document);
    const Json exported = Json::parse(written);
    // At least one record from each source. The controller may have added its own, so the count is
    // not exact.
    ASSERT_GE(exported["records"].size(), 2u);
    EXPECT_EQ(written.find("secret.example"), std::string::npos);
    EXPECT_EQ(written.find("3f2b8c1e"), std::string::npos);
    // The placeholders must be present as well. The two checks above would also pass if the record
    // had been dropped altogether.
    EXPECT_NE(written.find("[url]"), std::string::npos);
    EXPECT_NE(written.find("[id]"), std::string::npos);

    // A folder that cannot be written: the message, no crash.
    home.presenter.savePath = home.env.dir.path() + "/missing/pyxol-diagnostics.json";
    ASSERT_TRUE(finish(home.c()._exportLog(document)));
    EXPECT_TRUE(home.c().message());

    // Clear: declined keeps everything, confirmed removes both kinds of record.
    home.presenter.confirmations = {false, true};
    // The two answers are used in order, so this call is declined and the next one confirmed.
    EXPECT_FALSE(resultWithin(home.c()._clearLog(), 10s));
    EXPECT_EQ(home.env.resources->diagnostics().recordFiles().size(), 1u);
    const QList<QVariantMap> kept = logs.records();
    EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [](const QVariantMap& r) {
        // The placeholder is already in the stored record, so the redaction happens on the way
        // into the log and not only at export.
        return r.value("safeCode").toString().contains("[url]");
    }));
    EXPECT_TRUE(resultWithin(home.c()._clearLog(), 10s));
    EXPECT_EQ(home.presenter.confirmRequests.back().title, "Очистить журнал?");
    EXPECT_TRUE(home.env.resources->diagnostics().recordFiles().isEmpty());
    EXPECT_TRUE(logs.records().isEmpty());
    // An emptied log still gives a well-formed document with its schema version and an empty list.
    EXPECT_EQ(Json::parse(home.env.resources->diagnostics().mergedLogDocument(logs).toStdString()),
              Json::parse(R"({"schemaVersion": 1, "records": []})"));
}

// The switches store in the background: memory follows the committed frame, and quick changes
// end on the last one.
TEST(HomeSettings, DetailedInterfaceSwitchStoresItsValue) {
    SettingsHome home;
    const auto setting = [&](const char* key) { return home.env.profiles().getSetting(key); };
    home.c().setDetailedInterface(true);
    // Waits for this value before the quick changes start, so they begin from a known stored
    // state.
    ASSERT_TRUE(waitUntil([&] { return setting("representation") == Json("detailed"); }));
    // Three changes without waiting between them. The last one is false, which is stored as
    // "simple".
    home.c().setDetailedInterface(false);
    home.c().setDetailedInterface(true);
    home.c().setDetailedInterface(false);
    home.c().setAnnouncementsConsent(true);
    // The consent was set last, so once it is visible the earlier changes are expected to be in
    // place too. Waiting for "simple" itself could succeed on the first of the three changes and
    // miss a later wrong one.
    ASSERT_TRUE(waitUntil([&] { return setting("announcementsConsent") == Json(true); }));
    EXPECT_EQ(setting("representation"), Json("simple"));
}

}  // namespace
}  // namespace pyxol
