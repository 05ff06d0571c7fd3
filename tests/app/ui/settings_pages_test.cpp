// The settings side over the real home screen and vault: the secondary-page frame pushed over
// the shell and left by its back button or Escape; the settings and advanced pages showing the
// stored preferences and acting through the model; the language page; the log page's filter,
// search, empty state and actions over the real diagnostics and runtime log.

#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "app/appearance/appearance_controller.h"
#include "app/data/vault_key_store.h"
#include "app/l10n/app_language_controller.h"
#include "app/platform/native_capabilities.h"
#include "app/services/diagnostics_service.h"
#include "app/services/runtime_logs.h"
#include "app/ui/app_resources.h"
#include "app/ui/application_home.h"
#include "app/ui/brand/pyxol_shell.h"
#include "app/ui/home_screen_model.h"
#include "app/ui/settings/about_screen.h"
#include "app/ui/settings/kornvel_page.h"
#include "app/ui/settings/logs_screen.h"
#include "app/ui/settings/settings_page.h"
#include "tests/support/home_window_fixture.h"
#include "tests/support/test_support.h"

namespace pyxol {
namespace {

using namespace std::chrono_literals;

// Drives widgets by clicks and keys, then checks the page stack, the labels and the calls that
// reach the model. Two fixtures split the work: one builds the home window and reaches pages
// through the shell, by page number or by row; the other opens the log page over a plain window
// with its own diagnostics, runtime log and language. Widgets are looked up by object name, so
// renaming one in the interface breaks these tests. Log writes, reloads and clearing finish
// asynchronously, so a test must wait for pending writes before it reads the page.
class SettingsPagesTest : public test::HomeWindowTest {
protected:
    void SetUp() override {
        // Set before the base SetUp, so whatever that builds already finds the variable.
        qputenv("PYXOL_REDUCED_MOTION", "1");
        HomeWindowTest::SetUp();
        // Stored before a test calls showHome(), so the home screen finds the value when it is
        // built.
        resources->profiles().setSetting("tourVersion", 1);
    }
};

TEST_F(SettingsPagesTest, SecondaryPageFrameOpensOverTheShellAndLeavesByBackOrEscape) {
    showHome();
    PyxolShell* shell = home->shell();
    shell->setPage(2);

    int closed = 0;
    auto* first = new KornvelPage(QStringLiteral("Журнал"));
    // Counts closings of the first page alone, which is why it must still be 0 after the second
    // page has been left.
    QObject::connect(first, &KornvelPage::closed, [&] { ++closed; });
    auto* action = new IconButton(PyxolIcon::more, QStringLiteral("Действия журнала"));
    first->addAction(action);
    // The page is created without a parent and opened from a widget inside the shell; that is
    // enough for it to land on the shell's stack.
    openKornvelPage(shell->currentPage(), first);
    EXPECT_EQ(shell->pushedPageCount(), 1);
    EXPECT_EQ(shell->topPushedPage(), first);
    EXPECT_EQ(first->findChild<QLabel*>("kornvelTitle")->text(), "Журнал");
    // The page covers the whole shell, its action sits in the header.
    EXPECT_EQ(first->window(), root.window());
    // Origin and size are checked together: either one alone would also hold for a page that
    // covers just part of the shell.
    EXPECT_EQ(first->mapTo(shell, QPoint(0, 0)), QPoint(0, 0));
    EXPECT_EQ(first->size(), shell->size());
    EXPECT_TRUE(action->isVisible());

    // A second page over the first; the back button leaves only the top one.
    auto* second = new KornvelPage(QStringLiteral("О приложении"));
    // Opened from the first page instead of a shell page, yet it must join the same stack, giving
    // a count of 2.
    openKornvelPage(first, second);
    EXPECT_EQ(shell->pushedPageCount(), 2);
    second->findChild<QAbstractButton*>("kornvelBack")->click();
    // Lets the event loop run before the stack is read, so the check does not depend on the
    // removal finishing inside click().
    test::spinFor(20ms);
    EXPECT_EQ(shell->pushedPageCount(), 1);
    EXPECT_EQ(shell->topPushedPage(), first);
    EXPECT_EQ(closed, 0);

    // Escape is the system back action: the first page goes, the settings page stays.
    QTest::keyClick(first, Qt::Key_Escape);
    test::spinFor(20ms);
    EXPECT_EQ(shell->pushedPageCount(), 0);
    EXPECT_EQ(closed, 1);
    // Escape must be used up by the pushed page; if it also reached the shell's own navigation,
    // the page number could change from 2.
    EXPECT_EQ(shell->page(), 2);
}

// With no shell above the opener, the page has to lie directly over the window it was opened from
// and track that window's rectangle by itself.
TEST_F(SettingsPagesTest, SecondaryPageOutsideTheShellCoversItsWindowAndFollowsItsSize) {
    QWidget window;
    window.resize(600, 500);
    window.show();
    int closed = 0;
    auto* page = new KornvelPage(QStringLiteral("Конфиденциальность"));
    QObject::connect(page, &KornvelPage::closed, [&] { ++closed; });
    auto* empty = new KornvelEmpty(PyxolIcon::terminal, QStringLiteral("Здесь пока тихо"),
                                   QStringLiteral("События подключения и диагностики появятся "
                                                  "здесь."));
    page->body()->addWidget(empty);
    openKornvelPage(&window, page);
    EXPECT_EQ(page->geometry(), window.rect());
    // Width shrinks from 600 to 420 while height grows from 500 to 700, so a page that follows
    // just one dimension, or only growth, fails.
    window.resize(420, 700);
    test::spinFor(20ms);
    EXPECT_EQ(page->geometry(), window.rect());
    // A QPointer turns null when its object is destroyed, so the deletion can be checked without
    // touching a dangling pointer.
    QPointer<KornvelPage> guard(page);
    QTest::keyClick(page, Qt::Key_Escape);
    // Read with no event loop run in between: the signal has to be emitted while the key press is
    // being handled, before the page is deleted.
    EXPECT_EQ(closed, 1);
    // No event loop is running here to carry out a deleteLater(), so the deferred deletions are
    // delivered explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
    // Destroying the page must not report the closing a second time.
    EXPECT_EQ(closed, 1);
}

// Collects row names in the order of the child objects, nested ones included, so comparing the
// result checks the order of the rows as well as their presence. The section must not be null.
QStringList rowNames(QWidget* section) {
    QStringList names;
    for (auto* row : section->findChildren<SettingsRow*>())
        names << row->objectName();
    return names;
}

TEST_F(SettingsPagesTest, SettingsPageListsItsSectionsAndSwitchesPages) {
    showHome();
    PyxolShell* shell = home->shell();
    int logs = 0;
    // The row acts through the model's callback, so replacing that callback is enough to count the
    // click without opening the log page.
    home->model()->actions.openLogs = [&] { ++logs; };
    shell->setPage(2);
    QWidget* page = shell->currentPage();
    EXPECT_EQ(rowNames(page->findChild<QWidget*>("generalSection")),
              (QStringList{"languageRow", "appearanceRow", "closeBehaviorRow", "subscriptionsRow",
                           "howToUse"}));
    EXPECT_EQ(rowNames(page->findChild<QWidget*>("managementSection")),
              (QStringList{"tunnelingRow", "rulesRow", "appsRow", "logsRow", "advancedRow"}));
    EXPECT_EQ(rowNames(page->findChild<QWidget*>("otherSection")),
              (QStringList{"updatesRow", "aboutRow", "privacyRow", "repairRow"}));
    EXPECT_TRUE(page->findChild<QLabel*>("settingsVersion")->text().startsWith("pyxol "));

    page->findChild<SettingsRow*>("logsRow")->click();
    EXPECT_EQ(logs, 1);
    page->findChild<SettingsRow*>("aboutRow")->click();
    // Checks the type of the page on top, since a count of pushed pages would not tell which one
    // the row opened. It is left again with back() so that the next click starts from the settings
    // page.
    ASSERT_NE(qobject_cast<PyxolAboutScreen*>(shell->topPushedPage()), nullptr);
    shell->back();
    page->findChild<SettingsRow*>("subscriptionsRow")->click();
    EXPECT_EQ(shell->page(), 1);
    shell->setPage(2);
    // The page is fetched again after the shell went to page 1 and back, so the test does not rely
    // on the earlier pointer surviving the switch.
    shell->currentPage()->findChild<SettingsRow*>("advancedRow")->click();
    EXPECT_EQ(shell->page(), 3);
}

TEST_F(SettingsPagesTest, AdvancedPageFollowsPreferencesAndCapabilities) {
    showHome();
    PyxolShell* shell = home->shell();
    // Keeps the value of each call in order, so the final comparison proves both that there was
    // one call and that it asked for true.
    std::vector<bool> detailed;
    home->model()->actions.setDetailedInterface = [&](bool on) { detailed.push_back(on); };
    shell->setPage(3);
    struct Case {
        const char* name;
        QString representation;
        QString mode;
        bool runtime;
        bool switchOn;
        QString chain;
        QString engine;
    };
    // Three separate inputs drive three outputs: the representation sets the switch, the mode
    // picks the chain text and runtimeAvailable picks the engine text. In the last case "fancy" is
    // neither known value and must read as off, while the runtime flag still gives the ready text.
    const std::vector<Case> cases = {
        {"detailed proxy, engines ready", "detailed", "proxy", true, true, "Прокси → Xray",
         "готовы"},
        {"simple TUN, engines missing", "simple", "tun", false, false, "TUN → sing-box → Xray",
         "не найдены"},
        {"unknown value is off", "fancy", "tun", true, false, "TUN → sing-box → Xray", "готовы"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from the model's current state and changes three fields, leaving the rest as the
        // home screen set them.
        HomeScreenState state = home->model()->state();
        state.representation = c.representation;
        state.shownWindowsMode = c.mode;
        EncodableMap capabilities{{"runtimeAvailable", EncodableValue(c.runtime)}};
        state.capabilities = NativeCapabilities::fromMap(capabilities);
        home->model()->setState(state);
        // Fetched after setState() in each round, because a change of state may replace the page
        // or its children.
        QWidget* page = shell->currentPage();
        EXPECT_EQ(page->findChild<QAbstractButton*>("detailedSwitch")->isChecked(), c.switchOn);
        EXPECT_EQ(page->findChild<QLabel*>("connectionChain")->text(), c.chain);
        EXPECT_TRUE(page->findChild<QLabel*>("engineText")->text().contains(c.engine));
        // No subscription is bound to a provider: no announcements row.
        EXPECT_EQ(page->findChild<QWidget*>("announcementsRow"), nullptr);
    }
    // The last case left the switch off, so one click has to request true.
    shell->currentPage()->findChild<QAbstractButton*>("detailedSwitch")->click();
    EXPECT_EQ(detailed, std::vector<bool>{true});
}

TEST_F(SettingsPagesTest, LanguagePageSwitchesTheInterfaceAtOnce) {
    showHome();
    PyxolShell* shell = home->shell();
    shell->setPage(2);
    shell->currentPage()->findChild<SettingsRow*>("languageRow")->click();
    auto* page = qobject_cast<LanguagePage*>(shell->topPushedPage());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->findChild<QLabel*>("kornvelTitle")->text(), "Язык приложения");
    page->findChild<SettingsRow*>("language-en")->click();
    // Stored in the background, then applied.
    EXPECT_TRUE(test::waitUntil([&] { return language.choice() == "en"; }));
    EXPECT_EQ(resources->profiles().getSetting("language"), nlohmann::json("en"));
    // The same page object must stay on top through the change of language; the checks below go
    // through this pointer, hence the assertion.
    ASSERT_EQ(shell->topPushedPage(), page);
    EXPECT_EQ(page->findChild<QLabel*>("kornvelTitle")->text(), "App language");
    // Accessible names have to follow the language as well as the visible text.
    EXPECT_EQ(page->findChild<SettingsRow*>("language-system")->accessibleName(), "System default");
}

class LogsPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("PYXOL_REDUCED_MOTION", "1");
        AppLanguageScope::attach(&window, &language);
        language.select("ru");
        window.resize(900, 700);
        window.show();
    }
    // Opens the page and waits for a full read, so the rows are ready when it returns. It uses
    // EXPECT because a gtest ASSERT can't be used in a function that returns a value.
    PyxolLogsScreen* open(PyxolLogsScreen::Actions actions = {}) {
        auto* page = new PyxolLogsScreen(diagnostics, logs, std::move(actions));
        openKornvelPage(&window, page);
        EXPECT_TRUE(test::runWithin(page->reload(), 10s));
        return page;
    }
    QStringList shown(PyxolLogsScreen* page) {
        QStringList out;
        for (const LogRow& row : page->shownRows())
            out << row.component + "/" + row.safeCode;
        return out;
    }

    // Members are destroyed in reverse order, so the directory outlives the two stores that were
    // given paths inside it, and the window goes before those stores.
    QTemporaryDir temp;
    DiagnosticsService diagnostics{temp.path() + "/diagnostics"};
    RuntimeLogs logs{temp.path() + "/logs"};
    QWidget window;
    AppLanguageController language;
};

TEST_F(LogsPageTest, FilterAndSearchPickRecordsNewestFirst) {
    // With nothing written yet the page must show its empty state; it is then deleted so that the
    // next page does not open over it.
    auto* empty = open();
    EXPECT_TRUE(empty->showingEmpty());
    delete empty;

    logs.append("xray", "started with PID 4242");
    logs.append("sing-box", "pid 77 listening");
    logs.append("xray", "accepted tcp:1.1.1.1:443");
    logs.append("app", "Operation failed: controller_timeout");
    diagnostics.append(DiagnosticRecord::now("app", "connect", "failed"));
    // Runtime log lines are written in the background; without this wait the page could read the
    // log before all four lines are there.
    ASSERT_TRUE(test::runWithin(logs.pendingWrites(), 10s));
    auto* page = open();
    EXPECT_FALSE(page->showingEmpty());
    // Four runtime log lines and one diagnostic record are merged into one list of five.
    EXPECT_EQ(page->shownRows().size(), 5u);
    // Newest first: the diagnostic record was written last.
    EXPECT_EQ(page->shownRows().front().component, "app");
    EXPECT_EQ(page->shownRows().front().safeCode, "failed");
    EXPECT_TRUE(page->shownRows().front().failure);

    page->findChild<QAbstractButton*>("logFilter-xray")->click();
    EXPECT_EQ(page->filter(), "xray");
    EXPECT_EQ(page->shownRows().size(), 2u);
    // The search is stored in lower case and applies on top of the filter: "PID" also occurs in
    // the sing-box line, but with the xray filter on only the line with 4242 is left.
    page->findChild<QLineEdit*>("logSearch")->setText("PID");
    EXPECT_EQ(page->searchText(), "pid");
    ASSERT_EQ(page->shownRows().size(), 1u);
    EXPECT_TRUE(page->shownRows()[0].json.contains("4242"));
    // Nothing matches: the empty state.
    page->findChild<QLineEdit*>("logSearch")->setText("nothing like this");
    EXPECT_TRUE(page->showingEmpty());
    // Filter and search are independent, so both have to be reset before the five rows return.
    page->findChild<QAbstractButton*>("logFilter-all")->click();
    page->findChild<QLineEdit*>("logSearch")->clear();
    EXPECT_EQ(page->shownRows().size(), 5u);
}

TEST_F(LogsPageTest, RowsShowTimeCodeAndDurationOnlyWhenPresent) {
    // The array has three elements, but the last is the bare number 17, not an object; it must be
    // skipped without losing the two records before it.
    const QString document = QStringLiteral(
        R"({"schemaVersion":1,"records":[)"
        R"({"timestamp":"2026-12-14T18:05:09.123Z","component":"xray","stage":"connect","safeCode":"core_failure","durationMs":1250},)"
        R"({"timestamp":"2026-12-14T18:05:10Z","component":"app","stage":"probe","safeCode":"ok"},)"
        R"(17]})");
    const std::vector<LogRow> rows = logRows(document);
    ASSERT_EQ(rows.size(), 2u);
    // The later record comes first although it stands second in the document. The time keeps the
    // hour as written and drops the date and the fraction, so 18:05:09.123Z becomes 18:05:09.
    EXPECT_EQ(rows[0].time, "18:05:10");
    EXPECT_FALSE(rows[0].durationMs);
    EXPECT_FALSE(rows[0].failure);
    EXPECT_EQ(rows[1].time, "18:05:09");
    EXPECT_EQ(rows[1].durationMs, 1250);
    EXPECT_TRUE(rows[1].failure);
    // The search text may be a mere part of the code: "core_" finds core_failure. An empty search
    // matches anything, but the component filter below still rejects the row.
    EXPECT_TRUE(logRowShown(rows[1], "xray", "core_"));
    EXPECT_FALSE(logRowShown(rows[1], "sing-box", ""));
    EXPECT_TRUE(logRows("not json").empty());
}

TEST_F(LogsPageTest, ActionsExportCopyAndClearTheShownDocument) {
    logs.append("app", "one");
    ASSERT_TRUE(test::runWithin(logs.pendingWrites(), 10s));
    QString exported;
    int asked = 0;
    PyxolLogsScreen::Actions actions;
    actions.exportLog = [&](QString document) { exported = std::move(document); };
    // A coroutine lambda keeps its captures in the lambda object, not in the coroutine frame, so
    // the object passed to the page must live until the task ends. It clears both stores, because
    // the page shows records from both.
    actions.clear = [&]() -> QCoro::Task<bool> {
        ++asked;
        diagnostics.clear();
        auto clearing = logs.clearAsync();
        co_await std::move(clearing);
        co_return true;
    };
    auto* page = open(std::move(actions));
    ASSERT_EQ(page->shownRows().size(), 1u);
    page->exportDocument();
    EXPECT_EQ(exported, page->document());
    // Rules out the case where the export and the page's document are equal merely because both
    // are empty.
    EXPECT_TRUE(exported.contains("\"records\""));
    page->copyDocument();
    EXPECT_EQ(QApplication::clipboard()->text(), page->document());
    // clearLog() runs the clear action given above and, once that returns true, must leave the
    // page empty without a separate reload() from the test.
    ASSERT_TRUE(test::runWithin(page->clearLog(), 10s));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(page->showingEmpty());
    // New records appear on the next read.
    logs.append("app", "two");
    ASSERT_TRUE(test::runWithin(logs.pendingWrites(), 10s));
    ASSERT_TRUE(test::runWithin(page->reload(), 10s));
    EXPECT_EQ(page->shownRows().size(), 1u);
}

}  // namespace
}  // namespace pyxol
