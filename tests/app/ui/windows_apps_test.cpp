// The application routing screen's state against the real vault: adding names (typed, from a
// file, from the running programs the host lists), changing and removing rules, saving, and what
// the next TUN connect then runs with.

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/platform/windows_app_routing.h"
#include "app/platform/windows_runtime_config.h"
#include "app/services/applied_policy.h"
#include "app/ui/rules/windows_apps_model.h"
#include "engine/native_contract.h"
#include "host/posix/native_services.h"
#include "tests/app/ui/home_fixture.h"

namespace pyxol {
namespace {

using namespace test;

// Exercises the model that edits routing rules, each pairing a program name with an action such as
// direct or proxy. Names arrive as typed text, through add(), or by a choice among the programs
// the host reports, and take the action currently set for new rules. Changes stay in the model
// until save() writes them to the profile settings, where a new model or a running controller
// picks them up. A refused name leaves the rules as they were and sets an error text. Saving and
// listing are asynchronous, so the tests wait for them with a time limit.
TEST(WindowsAppsModel, AddingNormalisesAndRefusesWhatTheRulesCannotHold) {
    HomeEnvironment env;
    WindowsAppsModel model(env.profiles());
    EXPECT_TRUE(model.rules().empty());
    EXPECT_EQ(model.newAction(), "direct");

    struct Step {
        const char* typed;
        const char* action;
        bool added;
        const char* error;
    };
    // The steps share one model, so their order matters: the path in the first is cut down to
    // "firefox", which is why the third is a duplicate even though its action differs. The
    // reserved name is refused in capitals too, and the final "curl" shows that a success clears
    // the previous error.
    const std::vector<Step> steps = {
        {"/usr/lib/firefox/firefox", "direct", true, ""},
        {"telegram", "proxy", true, ""},
        {"firefox", "proxy", false, "Приложение уже добавлено"},
        {"pyxol-xray", "direct", false, "Маршрут служебных процессов Pyxol изменить нельзя"},
        {"PYXOL-CORE", "direct", false, "Маршрут служебных процессов Pyxol изменить нельзя"},
        {"   ", "direct", false, "Укажите имя программы, например firefox"},
        {"bad|name", "direct", false, "Укажите имя программы, например firefox"},
        {"curl", "direct", true, ""},
    };
    for (const Step& step : steps) {
        model.setNewAction(step.action);
        model.setNameInput(step.typed);
        EXPECT_EQ(model.addTyped(), step.added) << step.typed;
        EXPECT_EQ(model.shownError(), step.error) << step.typed;
        // A refused name stays in the field for the user to correct.
        EXPECT_EQ(model.nameInput().isEmpty(), step.added) << step.typed;
    }
    // Rules are kept sorted by name, not in the order of adding, which was firefox, telegram,
    // curl.
    std::vector<WindowsProcessRule> expected = {
        {"curl", "direct"}, {"firefox", "direct"}, {"telegram", "proxy"}};
    EXPECT_EQ(model.rules(), expected);

    model.setAction("curl", "proxy");
    model.remove("telegram");
    expected = {{"curl", "proxy"}, {"firefox", "direct"}};
    EXPECT_EQ(model.rules(), expected);

    // Nothing is stored until saved; leaving without saving keeps what was stored.
    EXPECT_FALSE(env.profiles().getSetting("windowsProcessRules"));
    // A second model reads the settings afresh, so it shows what is stored and not what the first
    // model holds.
    EXPECT_TRUE(WindowsAppsModel(env.profiles()).rules().empty());
    ASSERT_TRUE(resultWithin(model.save(), std::chrono::seconds(10)));
    EXPECT_EQ(WindowsAppsModel(env.profiles()).rules(), expected);

    // The 129th rule is refused.
    for (int i = 0; model.rules().size() < std::size_t(WindowsProcessRule::maxRules); ++i)
        ASSERT_TRUE(model.add("app" + QString::number(i)));
    // The loop began with the 2 saved rules and added app0 to app125, 126 names, so the list
    // stands at its limit of 128.
    EXPECT_FALSE(model.add("one-more"));
    EXPECT_EQ(model.error(), "Можно добавить не более 128 приложений");
}

TEST(WindowsAppsModel, AStoredValueThatDoesNotParseOpensEmptyAndSavingReplacesIt) {
    HomeEnvironment env;
    // Valid JSON with an action the rules do not know, so it is the reading of the rule that fails
    // and not the JSON parsing.
    env.profiles().setSetting("windowsProcessRules",
                              Json::parse(R"([{"name":"a","action":"teleport"}])"));
    WindowsAppsModel model(env.profiles());
    EXPECT_TRUE(model.rules().empty());
    EXPECT_EQ(model.error(), "Некорректное правило приложения");
    // The load error must not block editing: the new rule takes the default action, direct, and
    // saving then replaces the whole stored value, entry "a" included.
    ASSERT_TRUE(model.add("zoom"));
    ASSERT_TRUE(resultWithin(model.save(), std::chrono::seconds(10)));
    EXPECT_EQ(*env.profiles().getSetting("windowsProcessRules"),
              Json::parse(R"([{"name":"zoom","action":"direct"}])"));
}

TEST(WindowsAppsModel, RunningProgramsComeFromTheHostWithoutThoseAlreadyRouted) {
    // A program with a name of our own, running while the list is taken.
    QTemporaryDir dir;
    const QString probe = dir.filePath("pyxol-apps-probe");
    // A renamed copy of sleep gives a process whose name can be told apart from other programs on
    // the machine.
    ASSERT_TRUE(QFile::copy("/bin/sleep", probe));
    QFile::setPermissions(probe, QFile::ReadOwner | QFile::ExeOwner);
    QProcess running;
    // Sleeps for 30 seconds, longer than the 20 second limit on the request below, so it is still
    // running when the list is taken.
    running.start(probe, {"30"});
    ASSERT_TRUE(running.waitForStarted());

    HomeEnvironment env;
    Messenger messenger;
    host::registerNativeServices(messenger);
    WindowsAppRouting routing(&messenger);
    WindowsAppsModel model(env.profiles());
    // Added before the action is switched to proxy, so this rule stays direct while the program
    // chosen later gets proxy.
    ASSERT_TRUE(model.add("sleep"));

    QStringList offered;
    model.setNewAction("proxy");
    // Takes the place of the selection dialog: it records the names offered and picks the probe.
    // The loading flag must still be set while the choice is pending. EXPECT is used because the
    // plain return inside ASSERT is not allowed in a coroutine.
    auto choose = [&](QStringList names) -> QCoro::Task<std::optional<QString>> {
        offered = names;
        EXPECT_TRUE(model.loadingRunning());
        co_return QString("pyxol-apps-probe");
    };
    ASSERT_TRUE(runWithin(model.addFromRunning(routing, choose), 20s));
    running.kill();
    running.waitForFinished();

    EXPECT_TRUE(offered.contains("pyxol-apps-probe"));
    EXPECT_FALSE(offered.contains("sleep")) << "already routed";
    // Offered names have to be in the form the rules hold, a bare program name with no directory
    // or .exe ending.
    for (const QString& name : offered) {
        EXPECT_FALSE(name.endsWith(".exe")) << name.toStdString();
        EXPECT_FALSE(name.contains('/')) << name.toStdString();
    }
    EXPECT_FALSE(model.loadingRunning());
    EXPECT_TRUE(model.error().isEmpty());
    EXPECT_TRUE(std::count(model.rules().begin(), model.rules().end(),
                           WindowsProcessRule("pyxol-apps-probe", "proxy")));

    // The search of the dialog.
    EXPECT_EQ(WindowsAppsModel::filtered({"Firefox", "firefox-bin", "curl"}, "  FIRE "),
              QStringList({"Firefox", "firefox-bin"}));

    // A host that cannot list its processes: the error line, and nothing added.
    Messenger silent;
    // A separate messenger whose handler answers each call with an error, so the failure comes
    // back along the same channel as a real listing would.
    MethodChannel host(&silent, native::channelName);
    host.setMethodCallHandler([](const MethodCall&, std::shared_ptr<MethodReply> reply) {
        reply->reply(MethodResult::error("process_list_failed", "Native operation failed"));
    });
    WindowsAppRouting failing(&silent);
    const auto before = model.rules();
    bool asked = false;
    auto never = [&](QStringList) -> QCoro::Task<std::optional<QString>> {
        asked = true;
        co_return std::nullopt;
    };
    ASSERT_TRUE(runWithin(model.addFromRunning(failing, never), 20s));
    // The failure must end the request before the choice is offered; a dialog with an empty list
    // would hide the error.
    EXPECT_FALSE(asked);
    EXPECT_EQ(model.error(),
              "Не удалось получить список приложений. Повторите попытку или "
              "добавьте имя вручную.");
    EXPECT_FALSE(model.loadingRunning());
    EXPECT_EQ(model.rules(), before);
}

TEST(WindowsAppsModel, SavedRulesReachTheNextTunConnect) {
    HomeEnvironment env;
    // Stored before the controller is created, so it starts in TUN mode.
    env.profiles().setSetting("windowsConnectionMode", "tun");
    const auto servers = env.addServers({serverDocument("s", 20001)});
    ScriptedPresenter presenter;
    HomeController controller(*env.resources, presenter, quietOptions());
    controller.startHeadless();
    {
        // The model lives just in this block and the controller is already running, so the rules
        // can reach the controller only through the saved settings, without a restart.
        WindowsAppsModel model(env.profiles());
        model.setNewAction("proxy");
        ASSERT_TRUE(model.add("telegram"));
        ASSERT_TRUE(resultWithin(model.save(), std::chrono::seconds(10)));
    }
    ASSERT_EQ(controller.windowsMode(), "tun");
    const auto rules = controller.windowsProcessRules();
    ASSERT_EQ(rules.size(), 1u);
    const auto config = WindowsRuntimeConfig::tun(10808, rules);
    // Searches the dumped text, so the order of the keys and the compact spacing must match too,
    // not just the values.
    EXPECT_NE(config.dump().find(R"({"process_name":["telegram"],"outbound":"proxy"})"),
              std::string::npos)
        << config["route"].dump();

    ASSERT_TRUE(finish(controller._selectServer(servers[0], false)));
    ASSERT_TRUE(finish(controller._connect()));
    // Asserted because the next check reads element 0.
    ASSERT_EQ(env.runtime->connectedRevisions.size(), 1u);
    EXPECT_EQ(AppliedPolicy::appsDigest(QString::fromStdString(env.runtime->connectedRevisions[0])),
              controller.windowsAppsDigest());
    // Two absent digests would also compare equal, so the digest must be shown to exist as well.
    EXPECT_TRUE(controller.windowsAppsDigest());
    controller.dispose();
}

}  // namespace
}  // namespace pyxol
