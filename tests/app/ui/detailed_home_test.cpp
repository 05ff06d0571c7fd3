// The narrow detailed layout and the list menus, bound to the real home controller over the real
// vault and repositories (scripted runtime behind the real gateway): the switch between the
// layouts, the bottom navigation with back navigation, the detailed list's group choice and
// selection, the card's status rules, and menus that leave the event loop running.

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "app/importing/import_parser.h"
#include "app/l10n/app_language_controller.h"
#include "app/ui/application_home.h"
#include "app/ui/brand/detailed_home.h"
#include "app/ui/brand/home_page.h"
#include "app/ui/brand/pyxol_shell.h"
#include "app/ui/brand/subscription_server_list.h"
#include "app/ui/brand/subscription_server_list_model.h"
#include "app/ui/home_screen_model.h"
#include "tests/app/ui/home_fixture.h"

namespace pyxol {
namespace {

using namespace test;

// Operates the home screen by mouse and through its model's actions, then waits for the result in
// the model, the widgets or the repositories. The fixture writes the settings first, then show()
// builds the home over the environment's resources and waits until its controller is ready. Work
// in the controller is asynchronous, so nearly each step is followed by a wait, and a gate in the
// scripted runtime holds a connect open while a test acts in the middle of it. The last test needs
// no window: it calls the status rules on states filled in by hand.
QWidget* visibleDialog(const char* name) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String(name) && w->isVisible())
            return w;
    }
    return nullptr;
}

// A closed menu may still exist as a hidden widget, so visibility is part of the match. Without a
// match the result is null.
QMenu* openMenu(const char* name) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* menu = qobject_cast<QMenu*>(w);
            menu && menu->objectName() == QLatin1String(name) && menu->isVisible())
            return menu;
    }
    return nullptr;
}

// A click at the entry's place takes the same path as a user's click, including closing the menu,
// which triggering the action directly would skip. The text must match exactly, in Russian.
void choose(QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions()) {
        if (action->text() == text) {
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
            return;
        }
    }
    ADD_FAILURE() << "no menu entry " << text.toStdString();
}

// The status goes through fromMap, so the state name is interpreted by the real parsing and not
// set as a ready value.
NativeStatus statusOf(const std::string& state, const std::string& scope = "proxy") {
    return NativeStatus::fromMap({{"state", EncodableValue(state)},
                                  {"scope", EncodableValue(scope)},
                                  {"revisionId", EncodableValue(std::string("p:1"))}});
}

class DetailedHomeTest : public ::testing::Test {
protected:
    // The settings are written before show() creates the home, so start-up already finds them.
    // "detailed" selects the detailed layout for narrow windows.
    void SetUp() override {
        AppLanguageScope::attach(&root, &language);
        language.select("ru");
        env.profiles().setSetting("windowsConnectionMode", "proxy");
        env.profiles().setSetting("tourVersion", 1);
        env.profiles().setSetting("representation", "detailed");
    }
    // Dialogs and menus are windows of their own and are removed first. The home goes next, while
    // the environment it uses is still alive; deleting it also takes it out of its parent, so root
    // does not delete it again. The pointer is null if a test never called show(), and deleting
    // null does nothing.
    void TearDown() override {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (qobject_cast<QDialog*>(w) || qobject_cast<QMenu*>(w))
                delete w;
        }
        delete home;
    }

    // A test prepares its servers before calling this, so they are part of the first load. A
    // failed ASSERT leaves this helper, not the test.
    void show(int width, HomeControllerOptions options = quietOptions()) {
        ApplicationHomeOptions homeOptions;
        homeOptions.controllerOptions = options;
        home = new ApplicationHome(*env.resources, &root, homeOptions);
        root.resize(width, 860);
        home->resize(width, 860);
        root.show();
        ASSERT_TRUE(waitUntil([&] { return home->controller()->initialised(); }));
        spinFor(30ms);
        // Selected a second time so that the texts are Russian whatever start-up did to the
        // language.
        language.select("ru");
    }
    // Both widgets are resized because the home does not follow root by itself. The short spin
    // lets a change of layout happen before the caller looks.
    void resize(int width) {
        root.resize(width, 860);
        home->resize(width, 860);
        spinFor(20ms);
    }
    PyxolShell* shell() { return home->shell(); }
    // Null while the normal page shows. Changing layout or page can replace the widgets, so the
    // tests call this again after such a step instead of keeping the pointer.
    DetailedHomePage* detailed() { return shell()->detailedHomePage(); }
    QWidget* bottomNavigation() {
        return shell()->findChild<QWidget*>(QStringLiteral("bottomNavigation"));
    }
    void clickBottomEntry(const QString& text) {
        QWidget* bar = bottomNavigation();
        ASSERT_NE(bar, nullptr);
        for (auto* entry : bar->findChildren<QAbstractButton*>()) {
            if (entry->text() == text) {
                QTest::mouseClick(entry, Qt::LeftButton);
                return;
            }
        }
        FAIL() << "no entry " << text.toStdString();
    }
    // The row is scrolled into view first, because visualRect is relative to the viewport and a
    // row outside it could not be clicked.
    QRect rowRect(const ProfileRecord& profile) {
        DetailedServerList* list = detailed()->list();
        const int row = list->listModel()->rowOfProfile(QString::fromStdString(profile.id));
        EXPECT_GE(row, 0);
        list->scrollTo(list->listModel()->index(row));
        return list->visualRect(list->listModel()->index(row));
    }
    void clickCard(const ProfileRecord& profile) {
        const QRect rect = rowRect(profile);
        // An item view receives its mouse events on the viewport, so the click is sent there and
        // not to the list itself.
        QTest::mouseClick(detailed()->list()->viewport(), Qt::LeftButton, {}, rect.center());
    }
    // Writes straight to the repository with no download. The home does not learn of it by itself,
    // so call this before show() or reload afterwards. The import is given the version of the
    // current snapshot, read at the moment of the call.
    SubscriptionRecord addSubscription(const std::string& link, const std::string& title) {
        const ImportPreview preview = ImportParser::parse(link);
        return env.resources->subscriptions().importSource(
            env.profiles().snapshot().version, SubscriptionMetadata(Json::object()), false, preview,
            "https://provider.test/" + title, title);
    }

    // Declared first and so destroyed last, after the widgets that use it.
    HomeEnvironment env;
    QWidget root;
    AppLanguageController language;
    ApplicationHome* home = nullptr;
};

TEST_F(DetailedHomeTest, NarrowWindowsShowTheDetailedCardAndWideOnesTheNormalPage) {
    env.addServers({serverDocument("a", 20001)});
    // The layouts meet between 1099 and 1100: the first is the widest detailed window, the second
    // the narrowest one with the normal page.
    show(1099);
    ASSERT_NE(detailed(), nullptr);
    EXPECT_EQ(shell()->homePage(), nullptr);
    ASSERT_NE(bottomNavigation(), nullptr);
    EXPECT_TRUE(bottomNavigation()->isVisible());
    EXPECT_EQ(detailed()->card()->statusText(), "Отключено");
    EXPECT_EQ(detailed()->card()->mainButton()->text(), "Подключить");

    resize(1100);
    EXPECT_EQ(detailed(), nullptr);
    ASSERT_NE(shell()->homePage(), nullptr);
    EXPECT_TRUE(shell()->homePage()->isWide());
    EXPECT_EQ(bottomNavigation(), nullptr);

    resize(1099);
    ASSERT_NE(detailed(), nullptr);

    // "Подробный интерфейс" off on the advanced page by mouse: back home shows the hero and
    // sheet, without the bottom bar.
    shell()->setPage(3);
    // The page is looked up through the shell because the switch exists just while the advanced
    // page is current.
    auto* toggle = shell()->currentPage()->findChild<QAbstractButton*>("detailedSwitch");
    ASSERT_NE(toggle, nullptr);
    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return home->model()->state().representation == "simple"; }));
    // Two steps back: from the advanced page to the settings, then home.
    EXPECT_TRUE(shell()->back());
    EXPECT_TRUE(shell()->back());
    ASSERT_NE(shell()->homePage(), nullptr);
    // The window is still 1099 wide, so this is the normal page in its narrow form, a third
    // arrangement beside the two above.
    EXPECT_FALSE(shell()->homePage()->isWide());
    EXPECT_EQ(bottomNavigation(), nullptr);

    // A change of the preference while the home page shows rebuilds the frame at once.
    home->model()->actions.setDetailedInterface(true);
    ASSERT_TRUE(waitUntil([&] { return detailed() != nullptr; }));
    EXPECT_NE(bottomNavigation(), nullptr);
    // The choice is also stored, not just held in the model.
    EXPECT_EQ(env.profiles().getSetting("representation"), Json("detailed"));
}

TEST_F(DetailedHomeTest, BottomNavigationReachesItsPagesAndBackReturnsHome) {
    show(800);
    ASSERT_NE(detailed(), nullptr);
    // A new user with no servers sees the invitation in the list's place.
    EXPECT_TRUE(detailed()->showsEmptyNote());

    clickBottomEntry("Подписки");
    EXPECT_EQ(shell()->page(), 1);
    EXPECT_NE(shell()->findChild<QWidget*>("subscriptionsPage"), nullptr);
    ASSERT_NE(bottomNavigation(), nullptr);
    clickBottomEntry("Настройки");
    EXPECT_EQ(shell()->page(), 2);
    EXPECT_TRUE(shell()->back());
    EXPECT_EQ(shell()->page(), 0);
    ASSERT_NE(detailed(), nullptr);
    clickBottomEntry("Подписки");
    EXPECT_EQ(shell()->page(), 1);
    clickBottomEntry("Серверы");
    EXPECT_EQ(shell()->page(), 0);

    // The advanced page has no bottom bar; back goes to the settings, which have one again.
    shell()->setPage(3);
    EXPECT_EQ(bottomNavigation(), nullptr);
    EXPECT_TRUE(shell()->back());
    EXPECT_EQ(shell()->page(), 2);
    EXPECT_NE(bottomNavigation(), nullptr);
    EXPECT_TRUE(shell()->back());
    EXPECT_EQ(shell()->page(), 0);
    // From the home page back would leave the application.
    EXPECT_FALSE(shell()->back());
}

TEST_F(DetailedHomeTest, GroupChoiceFiltersAndCardsSelectThroughTheController) {
    const auto local = env.addServers({serverDocument("a", 20001), serverDocument("b", 20002)});
    const SubscriptionRecord record = addSubscription(
        "vless://b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:20003?encryption=none#far",
        "Provider");
    ASSERT_EQ(record.profileIds.size(), 1u);
    // Copied out of the snapshot, so the record stays valid when later changes produce new
    // snapshots.
    const ProfileRecord remote = *env.profiles().snapshot().find(record.profileIds[0]);
    show(900);
    ASSERT_NE(detailed(), nullptr);
    DetailedServerListModel* model = detailed()->list()->listModel();
    EXPECT_EQ(model->rowCount(), 3);

    QComboBox* groups = detailed()->groupChoice();
    ASSERT_EQ(groups->count(), 3);
    EXPECT_EQ(groups->itemText(0), "Все серверы");
    EXPECT_EQ(groups->itemText(1), "Добавлены вручную");
    EXPECT_EQ(groups->itemText(2), "Provider");
    groups->setCurrentIndex(2);
    // setCurrentIndex does not emit activated, which Qt reserves for a choice made by the user, so
    // the signal is sent by hand. Without it the filter would not change.
    Q_EMIT groups->activated(2);
    ASSERT_EQ(model->rowCount(), 1);
    EXPECT_EQ(model->profileAt(0)->id, remote.id);
    groups->setCurrentIndex(1);
    Q_EMIT groups->activated(1);
    ASSERT_EQ(model->rowCount(), 2);
    EXPECT_EQ(model->profileAt(0)->id, local[0].id);

    // The choice outlives a trip to another page.
    shell()->setPage(2);
    shell()->setPage(0);
    EXPECT_EQ(detailed()->groupChoice()->currentIndex(), 1);
    EXPECT_EQ(detailed()->list()->listModel()->rowCount(), 2);

    clickCard(local[1]);
    ASSERT_TRUE(waitUntil([&] { return env.profiles().snapshot().selected == local[1].id; }));
    // The saved selection changes before the controller has finished with it. Clicking the main
    // button before connecting is possible would do nothing.
    ASSERT_TRUE(waitUntil([&] {
        return !home->controller()->selecting() && home->model()->state().canConnectSelection;
    }));
    EXPECT_EQ(detailed()->card()->mainButton()->isEnabled(), true);

    // Connecting from the card's button; while connected the button disconnects.
    QTest::mouseClick(detailed()->card()->mainButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return home->model()->state().running(); }));
    EXPECT_EQ(detailed()->card()->statusText(), "Прокси запущен");
    EXPECT_EQ(detailed()->card()->mainButton()->text(), "Отключить");

    // While an operation runs a card cannot be chosen.
    auto gate = std::make_shared<Gate>();
    // The gate keeps the next connect from finishing, so the server switch started by the next
    // click stays busy until it is released.
    env.runtime->connectGate = gate;
    clickCard(local[0]);
    ASSERT_TRUE(waitUntil([&] { return home->model()->state().operationBusy; }));
    // The selection at this moment is recorded, and not assumed, because what matters is that the
    // click below does not change it.
    const auto switching = env.profiles().snapshot().selected;
    EXPECT_FALSE(detailed()->list()->listModel()->selectable(
        detailed()->list()->listModel()->rowOfProfile(QString::fromStdString(local[1].id))));
    clickCard(local[1]);
    // Gives a wrongly accepted click time to take effect, so the check cannot pass merely by being
    // early.
    spinFor(30ms);
    EXPECT_EQ(env.profiles().snapshot().selected, switching);
    gate->release();
    ASSERT_TRUE(waitUntil([&] { return !home->model()->state().operationBusy; }));
    EXPECT_EQ(env.profiles().snapshot().selected, local[0].id);

    // A subscription that disappears takes the group choice back to every server.
    shell()->setPage(0);
    groups = detailed()->groupChoice();
    groups->setCurrentIndex(2);
    Q_EMIT groups->activated(2);
    ASSERT_EQ(detailed()->list()->listModel()->rowCount(), 1);
    // The source is removed behind the home's back, directly in the repository, so a reload is
    // needed before the list can notice.
    env.resources->subscriptions().removeSource(env.profiles().snapshot().version,
                                                record.sourceRevision, record.id);
    home->reload();
    // Three groups become two: all servers and those added by hand. The choice had pointed at
    // index 2, which no longer exists.
    ASSERT_TRUE(waitUntil([&] { return detailed()->groupChoice()->count() == 2; }));
    EXPECT_EQ(detailed()->groupChoice()->currentIndex(), 0);
    EXPECT_EQ(detailed()->list()->listModel()->rowCount(), 2);
}

// Menus open without a nested event loop: the controller's status poll keeps running while one
// is open, a chosen entry reaches the controller, and an operation started meanwhile wins.
TEST_F(DetailedHomeTest, MenusLeaveTheControllerRunningAndActWhenChosen) {
    const auto servers = env.addServers({serverDocument("a", 20001), serverDocument("b", 20002)});
    HomeControllerOptions options = quietOptions();
    // The quiet options are overridden in this one value so that polls come often enough to count.
    options.timings.statusPoll = 40ms;
    show(1280, options);
    HomePage* page = shell()->homePage();
    ASSERT_NE(page, nullptr);
    SubscriptionServerList* list = page->serverPanel()->list();
    SubscriptionServerListModel* model = home->listModel();
    const int row = model->rowOfProfile(QString::fromStdString(servers[0].id));
    const QRect rect = list->visualRect(model->index(row));
    // The event carries the position twice, in viewport coordinates to find the row and in screen
    // coordinates to place the menu.
    QContextMenuEvent event(QContextMenuEvent::Mouse, rect.center(),
                            list->viewport()->mapToGlobal(rect.center()));
    // With a blocking menu this call would not return until the menu closed.
    QApplication::sendEvent(list->viewport(), &event);
    QMenu* menu = openMenu("serverMenu");
    ASSERT_NE(menu, nullptr);
    const auto polls = [&] {
        return std::count(env.runtime->calls.begin(), env.runtime->calls.end(), "status");
    };
    const auto before = polls();
    // Three more polls prove that the timer keeps firing; a single one could have been under way
    // when the menu opened.
    EXPECT_TRUE(waitUntil([&] { return polls() >= before + 3; }));
    EXPECT_TRUE(menu->isVisible());

    choose(menu, "Пинг");
    const QString revision = QString::fromStdString(servers[0].revisionId());
    // Latency is filed under the revision id, not the profile id.
    EXPECT_TRUE(waitUntil([&] { return home->model()->latencyOf(revision).has_value(); }));

    // The detailed list's card menu, opened by mouse on its button. An operation starts while
    // it is open: the stale choice does nothing.
    resize(900);
    ASSERT_NE(detailed(), nullptr);
    // Returns a guarded pointer, which turns null if the menu is deleted. The checks below can
    // therefore tell a menu that is still there from one that has gone.
    auto openCardMenu = [&] {
        const QRect card = rowRect(servers[1]);
        QTest::mouseClick(detailed()->list()->viewport(), Qt::LeftButton, {},
                          DetailedServerDelegate::menuRect(card).center().toPoint());
        return QPointer<QMenu>(openMenu("detailedServerMenu"));
    };
    // The first server is selected and ready before the menu opens on the second, so the connect
    // below has a valid target and the menu's server is not the one in use.
    home->model()->actions.selectServer(servers[0]);
    ASSERT_TRUE(waitUntil([&] {
        return !home->controller()->selecting() && home->model()->state().canConnectSelection &&
               env.profiles().snapshot().selected == servers[0].id;
    }));
    QPointer<QMenu> menu2 = openCardMenu();
    ASSERT_FALSE(menu2.isNull());
    auto gate = std::make_shared<Gate>();
    env.runtime->connectGate = gate;
    home->model()->actions.connect();
    ASSERT_TRUE(waitUntil([&] { return home->model()->state().operationBusy; }));
    // Starting the operation must not close the menu, or the stale choice below would have nothing
    // to click.
    ASSERT_FALSE(menu2.isNull());
    choose(menu2, "Удалить");
    spinFor(50ms);
    // Deleting would ask for confirmation first, so no dialog means that the choice was dropped at
    // the start. The server is looked up again once the operation has ended.
    EXPECT_EQ(visibleDialog("confirmDialog"), nullptr);
    gate->release();
    ASSERT_TRUE(waitUntil([&] { return !home->model()->state().operationBusy; }));
    EXPECT_NE(env.profiles().snapshot().find(servers[1].id), nullptr);

    // Chosen with nothing running, the entry reaches the controller's rename flow.
    menu2 = openCardMenu();
    ASSERT_FALSE(menu2.isNull());
    choose(menu2, "Переименовать");
    EXPECT_TRUE(waitUntil([&] { return visibleDialog("textInputDialog") != nullptr; }));
}

// The card's status rules differ from the home page's in two places.
TEST(DetailedRules, StatusTextAndButtonAction) {
    struct Case {
        const char* name;
        std::optional<std::string> state;
        bool disconnecting, connecting, operation;
        const char* text;
    };
    // Each row sets flags that compete, so the text shows which one wins. In the stopped row all
    // three flags are set and the text is still "Отключено"; in the last row the connecting flag
    // does not hide the missing status.
    const Case cases[] = {
        {"recovering wins over disconnecting", "recovering", true, false, false,
         "Восстановление подключения…"},
        {"disconnecting while running", "connected", true, false, false, "Отключение…"},
        {"running", "connected", false, false, false, "Прокси запущен"},
        {"flags ignored while stopped", "stopped", true, true, true, "Отключено"},
        {"busy status", "connecting", false, false, false, "Подключение…"},
        {"no status", std::nullopt, false, true, false, "Состояние не подтверждено"},
    };
    for (const Case& c : cases) {
        HomeScreenState s;
        // Without a state the status stays unset, which is a different case from a stopped one.
        if (c.state)
            s.status = statusOf(*c.state);
        s.disconnecting = c.disconnecting;
        s.connecting = c.connecting;
        s.operationBusy = c.operation;
        EXPECT_EQ(detailedRules::statusText(s).toStdString(), c.text) << c.name;
    }

    // Connecting is offered even while a connect is flagged or TUN lacks rights; a busy status,
    // an operation or a switch holds the button.
    HomeScreenState s;
    s.status = statusOf("stopped");
    s.capabilities = NativeCapabilities::fromMap(
        {{"runtimeAvailable", EncodableValue(true)}, {"elevated", EncodableValue(false)}});
    s.canConnectSelection = true;
    s.connecting = true;
    s.windowsMode = QStringLiteral("tun");
    // The same state gives two answers: the connecting flag, and TUN mode without elevated rights,
    // leave the detailed card's button on connect, while the home page's rule offers no action.
    EXPECT_EQ(detailedRules::buttonAction(s), ConnectAction::connect);
    EXPECT_EQ(homeRules::connectAction(s), ConnectAction::none);
    s.selecting = true;
    EXPECT_EQ(detailedRules::buttonAction(s), ConnectAction::none);
    s.selecting = false;
    s.status = statusOf("connected");
    EXPECT_EQ(detailedRules::buttonAction(s), ConnectAction::disconnect);
    // Even disconnecting is held back while an operation runs, although the status is connected.
    s.operationBusy = true;
    EXPECT_EQ(detailedRules::buttonAction(s), ConnectAction::none);
}

}  // namespace
}  // namespace pyxol
