// The rules pages as a user drives them: the rule list with its editor, presets and rules JSON
// page, saved through the controller into the real vault; the JSON page's refusals shown where
// the text went wrong; the application routing screen's buttons.

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "app/ui/rules/routing_rules_flow.h"
#include "app/ui/rules/rule_editor_sheet.h"
#include "app/ui/rules/rule_list_page.h"
#include "app/ui/rules/rule_presets_page.h"
#include "app/ui/rules/rules_json_page.h"
#include "app/ui/rules/rules_widgets.h"
#include "app/ui/rules/windows_apps_model.h"
#include "app/ui/rules/windows_apps_screen.h"
#include "tests/app/ui/home_fixture.h"

namespace pyxol {
namespace {

using namespace test;

// A page stack of our own: what the list pushes lands here.
struct Stack {
    std::vector<QWidget*> pages;
    RulesPageHost host() {
        return {[this](QWidget* page, const QString&) { pages.push_back(page); },
                [this] {
                    ASSERT_FALSE(pages.empty());
                    pages.back()->deleteLater();
                    pages.pop_back();
                }};
    }
};

template <typename T>
T* child(QWidget* parent, const char* name) {
    T* found = parent->findChild<T*>(QString::fromLatin1(name));
    EXPECT_TRUE(found) << name;
    return found;
}

TEST(RulesPages, ListEditorPresetsAndJsonEndInTheVaultOnlyWhenSaved) {
    HomeEnvironment env;
    env.addServers({serverDocument("s", 20001)});
    ScriptedPresenter presenter;
    HomeController controller(*env.resources, presenter, quietOptions());
    controller.startHeadless();
    RoutingRulesFlow flow(*env.resources, controller);
    Stack stack;
    RuleListPage page(flow.storedRules(), stack.host());
    page.resize(700, 900);
    page.show();
    std::optional<Json> saved;
    QObject::connect(&page, &RuleListPage::saved, [&](const Json& rules) { saved = rules; });
    EXPECT_TRUE(child<QWidget>(&page, "rulesEmpty")->isVisible());

    // A new rule through the editor: empty targets are refused in place.
    RuleEditorSheet* editor = page.openEditor(-1);
    editor->nameField()->setText("Work");
    QTest::mouseClick(child<QPushButton>(editor, "ruleDone"), Qt::LeftButton);
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(editor->errorLabel()->text(), "Добавьте хотя бы один адрес");
    editor->targetsField()->setPlainText("a.example, b.example\n");
    editor->actionChoice()->setValue("direct");
    QTest::mouseClick(child<QPushButton>(editor, "ruleDone"), Qt::LeftButton);
    QTest::qWait(0);
    ASSERT_EQ(page.rules().size(), 1u);
    EXPECT_EQ(page.rules()[0]["domain"], Json::parse(R"(["a.example","b.example"])"));
    EXPECT_EQ(page.rules()[0]["pyxolAction"], "direct");

    // A preset is appended and its page closes.
    page.openPresets();
    ASSERT_EQ(stack.pages.size(), 1u);
    QTest::mouseClick(stack.pages[0]->findChildren<QPushButton*>("presetAdd").at(0),
                      Qt::LeftButton);
    EXPECT_TRUE(stack.pages.empty());
    ASSERT_EQ(page.rules().size(), 2u);
    EXPECT_EQ(page.rules()[1]["ip"][0], "10.0.0.0/8");
    page.moveRule(1, 0);
    EXPECT_EQ(page.rules()[0]["ip"][0], "10.0.0.0/8");

    // The JSON page refuses bad text where it was typed and changes nothing.
    page.openJson();
    ASSERT_EQ(stack.pages.size(), 1u);
    auto* json = static_cast<RulesJsonPage*>(stack.pages[0]);
    json->resize(700, 900);
    json->show();
    const Json before = page.rules();
    const std::vector<std::pair<QString, int>> refused = {
        {"[\n  {},\n  42\n]", 10},    // a number among the rules
        {"[\n  {\"a\": 1,}\n]", 12},  // a trailing comma
        {"{}", 0},                    // not a list
        {"[" + QString(1000000, ' ') + "]", 1000000},
    };
    for (const auto& [text, offset] : refused) {
        json->editor()->setPlainText(text);
        QTest::mouseClick(json->applyButton(), Qt::LeftButton);
        EXPECT_EQ(stack.pages.size(), 1u) << offset;
        EXPECT_TRUE(json->errorLabel()->isVisible());
        EXPECT_TRUE(json->errorLabel()->text().startsWith("Нужен корректный JSON-массив правил"));
        EXPECT_EQ(json->editor()->textCursor().position(), offset);
        EXPECT_EQ(json->editor()->extraSelections().size(), 1);
        EXPECT_EQ(page.rules(), before);
    }
    EXPECT_FALSE(env.profiles().getSetting("userRules"));
    json->editor()->setPlainText(
        R"([{"type":"field","domain":["x.example"],"port":"443","outboundTag":"direct"}])");
    QTest::mouseClick(json->applyButton(), Qt::LeftButton);
    QTest::qWait(0);
    EXPECT_TRUE(stack.pages.empty());
    ASSERT_EQ(page.rules().size(), 1u);

    // Tapping the imported rule edits it: its own target is replaced, its port kept.
    editor = page.openEditor(0);
    EXPECT_TRUE(child<QWidget>(editor, "customTargetNote"));
    QTest::mouseClick(child<QPushButton>(editor, "ruleDone"), Qt::LeftButton);
    QTest::qWait(0);
    EXPECT_EQ(page.rules()[0], Json::parse(R"({"type":"field","domain":["x.example"],"port":"443",
        "pyxolAction":"proxy","enabled":true})"));

    // Only "Сохранить правила" hands the list over; the controller stores it.
    EXPECT_FALSE(saved);
    QTest::mouseClick(child<QPushButton>(&page, "saveRules"), Qt::LeftButton);
    ASSERT_TRUE(saved);
    bool stored = false;
    ASSERT_TRUE(runWithin(flow.saveRules(*saved), 20s, &stored));
    EXPECT_TRUE(stored);
    EXPECT_EQ(flow.storedRules(), page.rules());
    controller.dispose();
}

TEST(RulesPages, ApplicationScreenSavesOnlyOnSaveAndShowsErrorsInPlace) {
    HomeEnvironment env;
    int saves = 0;
    int closes = 0;
    WindowsAppsScreen::Hooks hooks;
    hooks.onSaved = [&] { ++saves; };
    hooks.close = [&] { ++closes; };
    hooks.chooseFile = [](QWidget*) -> std::optional<QString> {
        return QString("/opt/apps/telegram-desktop");
    };
    WindowsAppsScreen screen(env.profiles(), true, nullptr, hooks);
    screen.resize(900, 1200);
    screen.show();
    EXPECT_TRUE(child<QWidget>(&screen, "appsModeNotice")
                    ->property("text")
                    .toString()
                    .startsWith("Сейчас выбран «Прокси»"));

    QTest::keyClicks(screen.nameField(), "firefox");
    QTest::keyClick(screen.nameField(), Qt::Key_Return);
    EXPECT_TRUE(screen.nameField()->text().isEmpty());
    QTest::keyClicks(screen.nameField(), "firefox");
    QTest::mouseClick(child<QPushButton>(&screen, "appAdd"), Qt::LeftButton);
    EXPECT_EQ(child<QWidget>(&screen, "appsError")->property("text").toString(),
              "Приложение уже добавлено");
    EXPECT_EQ(screen.nameField()->text(), "firefox");
    QTest::mouseClick(child<QPushButton>(&screen, "appChooseFile"), Qt::LeftButton);
    ASSERT_EQ(screen.model().rules().size(), 2u);
    EXPECT_EQ(screen.model().rules()[1].name(), "telegram-desktop");

    // A picker that cannot open.
    hooks.chooseFile = [](QWidget*) -> std::optional<QString> {
        throw std::runtime_error("no picker");
    };
    WindowsAppsScreen broken(env.profiles(), false, nullptr, hooks);
    broken.chooseFile();
    EXPECT_EQ(broken.model().error(), "Не удалось открыть выбор файла. Введите имя вручную.");

    EXPECT_FALSE(env.profiles().getSetting("windowsProcessRules"));
    QTest::mouseClick(child<QPushButton>(&screen, "appsSave"), Qt::LeftButton);
    // Written in the background: the button waits for it, a second click saves nothing more.
    EXPECT_TRUE(screen.model().saving());
    for (QPushButton* button : screen.findChildren<QPushButton*>("appsSave")) {
        if (button->isVisibleTo(&screen)) {
            EXPECT_FALSE(button->isEnabled());
        }
    }
    screen.save();
    EXPECT_TRUE(test::waitUntil([&] { return closes == 1; }));
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(*env.profiles().getSetting("windowsProcessRules"),
              Json::parse(R"([{"name":"firefox","action":"direct"},
                              {"name":"telegram-desktop","action":"direct"}])"));
}

}  // namespace
}  // namespace pyxol
