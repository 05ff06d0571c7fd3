// The home screen bound to the real home controller over the real vault and repositories, with a
// scripted runtime behind the real gateway: the connect button through its states, selection and
// switching while connected, latency rows, the close behaviours and the product's dialogs that
// the controller opens.

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

#include "app/l10n/app_language_controller.h"
#include "app/services/applied_policy.h"
#include "app/ui/application_home.h"
#include "app/ui/brand/home_page.h"
#include "app/ui/brand/subscription_server_list.h"
#include "app/ui/brand/subscription_server_list_model.h"
#include "app/ui/brand/vpn_button.h"
#include "app/ui/home_dialogs.h"
#include "app/ui/home_screen_model.h"
#include "app/ui/widget_home_presenter.h"
#include "tests/app/ui/home_fixture.h"

namespace pyxol {
namespace {

using namespace test;

// Searches the application's top-level windows by object name. The visibility check skips a dialog
// that was closed but not yet deleted, so a second dialog of the same name is not mistaken for the
// first. Returns null when none is open, which also lets a test assert that nothing was asked.
QWidget* openDialog(const char* name) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String(name) && w->isVisible())
            return w;
    }
    return nullptr;
}

// Keeps the result of the last poll in `found`, so running out of the 5 seconds returns null
// rather than failing here. Callers have to check the pointer before using it.
QWidget* waitForDialog(const char* name) {
    QWidget* found = nullptr;
    waitUntil([&] { return (found = openDialog(name)) != nullptr; }, 5s);
    return found;
}

// Runs one home screen per test. A test first stores its servers and settings through `env`, then
// calls show(), and from there acts with mouse clicks or the model's actions and waits for the
// state to follow.
class HomeBindingTest : public ::testing::Test {
protected:
    // The settings are stored before the home screen exists, so it starts with them. With
    // tourVersion at 1 the guided tour does not start by itself and cover the controls these tests
    // click.
    void SetUp() override {
        AppLanguageScope::attach(&root, &language);
        language.select("ru");
        env.profiles().setSetting("windowsConnectionMode", "proxy");
        env.profiles().setSetting("tourVersion", 1);
    }
    // Dialogs still open after a failed or finished test go first, then the home screen, while
    // `root`, `language` and `env` still exist. topLevelWidgets() returns its own list, so
    // deleting a window does not change the list being walked. A test that never called show()
    // deletes a null pointer, which does nothing.
    void TearDown() override {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (qobject_cast<QDialog*>(w))
                delete w;
        }
        delete home;
    }

    // Call it after adding servers, once per test, since `home` is overwritten. A failed assertion
    // in here leaves only this helper; the test itself carries on.
    void show(int width = 1280) {
        ApplicationHomeOptions options;
        options.controllerOptions = quietOptions();
        // Counts the request to end the program instead of ending the test process.
        options.quit = [this] { ++quits; };
        home = new ApplicationHome(*env.resources, &root, options);
        root.resize(width, 800);
        home->resize(width, 800);
        root.show();
        ASSERT_TRUE(waitUntil([&] { return home->controller()->initialised(); }));
        // The stored language binds after the first frame; these tests read Russian texts.
        spinFor(30ms);
        language.select("ru");
    }
    HomeController& c() { return *home->controller(); }
    HomePage* page() { return home->shell()->homePage(); }
    SubscriptionServerList* list() { return page()->serverPanel()->list(); }
    // Finds the row by profile id, because groups take up rows too and the position is not the
    // index in `servers`. visualRect() is in viewport coordinates, hence the click on the
    // viewport. The point lies a quarter of the width left of the centre: in a row 400 wide
    // starting at 0 it is about x = 100.
    void clickRow(const ProfileRecord& profile) {
        const int row = home->listModel()->rowOfProfile(QString::fromStdString(profile.id));
        ASSERT_GE(row, 0);
        const QRect rect = list()->visualRect(home->listModel()->index(row));
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, {},
                          rect.center() - QPoint(rect.width() / 4, 0));
    }
    // One click serves both directions: it connects when disconnected and disconnects when
    // connected. As it is a real mouse event, a disabled button ignores it.
    void clickConnectButton() {
        VpnButton* button = page()->connectButton();
        QTest::mouseClick(button, Qt::LeftButton, {},
                          QPoint(button->width() / 2, button->height() / 2));
    }

    // Declared first and so destroyed last: the home screen works on the resources in here.
    HomeEnvironment env;
    QWidget root;
    AppLanguageController language;
    // Null until show() creates it; TearDown() deletes it.
    ApplicationHome* home = nullptr;
    // How often the home screen asked for the program to end.
    int quits = 0;
};

TEST_F(HomeBindingTest, ConnectButtonGoesThroughEveryStateWithTheController) {
    const auto servers = env.addServers({serverDocument("a", 20001), serverDocument("b", 20002)});
    show();
    clickRow(servers[0]);
    ASSERT_TRUE(waitUntil([&] { return home->model()->state().canConnectSelection; }));
    VpnButton* button = page()->connectButton();
    EXPECT_EQ(button->status(), VpnStatus::disconnected);

    // The gate holds the runtime's connect call, so the connecting state lasts until release().
    // Without it the connect could finish between two polls and the checks below would miss that
    // state.
    auto gate = std::make_shared<Gate>();
    env.runtime->connectGate = gate;
    clickConnectButton();
    ASSERT_TRUE(waitUntil([&] { return button->status() == VpnStatus::connecting; }));
    // While connecting, the big button is out of use and the slot button below takes over as the
    // way to cancel.
    EXPECT_FALSE(button->isEnabled());
    EXPECT_TRUE(page()->slotButton()->isVisible());
    EXPECT_EQ(page()->slotButton()->text(), "Отменить");
    // The mode cannot change while connecting.
    EXPECT_TRUE(home->model()->state().modeLocked());

    gate->release();
    ASSERT_TRUE(waitUntil([&] { return button->status() == VpnStatus::connected; }));
    EXPECT_EQ(env.runtime->connects, 1);
    // The id handed to the runtime is that of the applied policy, so original() has to turn it
    // back before it can be compared with the stored server's revision.
    EXPECT_EQ(
        AppliedPolicy::original(QString::fromStdString(env.runtime->connectedRevisions.back()))
            .toStdString(),
        servers[0].revisionId());
    EXPECT_EQ(page()->statusText(), "Прокси запущен");
    EXPECT_FALSE(page()->slotButton()->isVisible());

    // The same click now means disconnect, because the button's status is connected.
    clickConnectButton();
    ASSERT_TRUE(waitUntil([&] { return button->status() == VpnStatus::disconnected; }));
    EXPECT_EQ(env.runtime->disconnects, 1);
    EXPECT_FALSE(home->model()->state().operationBusy);

    // A failed connect shows the controller's message on the issue line.
    env.runtime->connectError = "windows_proxy_port_in_use";
    // The click has to be followed by a wait for the message, not for the status: the button is
    // disconnected both before the attempt and after its failure.
    clickConnectButton();
    ASSERT_TRUE(waitUntil([&] { return home->model()->state().message.has_value(); }));
    EXPECT_TRUE(home->model()->state().message->contains("10808"));
    EXPECT_EQ(button->status(), VpnStatus::disconnected);
}

TEST_F(HomeBindingTest, CancelWhileConnectingStopsTheConnect) {
    const auto servers = env.addServers({serverDocument("a", 20001)});
    show();
    clickRow(servers[0]);
    ASSERT_TRUE(waitUntil([&] { return home->model()->state().canConnectSelection; }));
    // The gate stays closed until after the cancel, so the connect is certain to be unfinished
    // when the slot button is clicked.
    auto gate = std::make_shared<Gate>();
    env.runtime->connectGate = gate;
    clickConnectButton();
    // Cancelled once the runtime has the connect call, the runtime is told too.
    ASSERT_TRUE(waitUntil([&] { return c().connecting(); }));
    ASSERT_TRUE(page()->slotButton()->isVisible());
    QTest::mouseClick(page()->slotButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return env.runtime->cancels == 1; }));
    // The gate is still closed here, so the screen becomes free at once and does not wait for the
    // runtime to answer.
    EXPECT_FALSE(home->model()->state().operationBusy);
    // The late answer of the cancelled connect changes nothing on the screen.
    gate->release();
    // The runtime records the revision even though the connect was cancelled, which shows that the
    // late call has gone through. Since the screen must not change, there is no condition to wait
    // for afterwards, and a fixed 50 ms gives a wrong update time to appear.
    ASSERT_TRUE(waitUntil([&] { return env.runtime->connectedRevisions.size() == 1; }));
    spinFor(50ms);
    EXPECT_FALSE(home->model()->state().operationBusy);
    EXPECT_FALSE(home->model()->state().connecting);
}

TEST_F(HomeBindingTest, SelectingAnotherServerWhileConnectedSwitchesTheConnection) {
    const auto servers = env.addServers({serverDocument("a", 20001), serverDocument("b", 20002)});
    show();
    clickRow(servers[0]);
    ASSERT_TRUE(waitUntil([&] { return home->model()->state().canConnectSelection; }));
    clickConnectButton();
    ASSERT_TRUE(waitUntil([&] { return home->model()->state().running(); }));

    clickRow(servers[1]);
    // The row shows the new choice at once, and the connection follows it.
    EXPECT_EQ(home->model()->state().shownSelectedId(), QString::fromStdString(servers[1].id));
    // The first entry comes from the connect button and the second from the switch, so index 1
    // below is the server just clicked.
    ASSERT_TRUE(waitUntil([&] { return env.runtime->connectedRevisions.size() == 2; }));
    EXPECT_EQ(AppliedPolicy::original(QString::fromStdString(env.runtime->connectedRevisions[1]))
                  .toStdString(),
              servers[1].revisionId());
    // The stored selection is read only after the operation is over; until then the screen may
    // show a choice that is not yet stored.
    ASSERT_TRUE(waitUntil([&] { return !home->model()->state().operationBusy; }));
    EXPECT_EQ(env.profiles().snapshot().selected, servers[1].id);
    EXPECT_FALSE(home->model()->state().selectionDiffers);

    // While an operation runs, rows cannot be chosen.
    auto gate = std::make_shared<Gate>();
    // Holds the switch back to the first server, so that the busy state lasts while the other row
    // is asked whether it can be chosen.
    env.runtime->connectGate = gate;
    clickRow(servers[0]);
    ASSERT_TRUE(waitUntil([&] { return home->model()->state().operationBusy; }));
    const int row = home->listModel()->rowOfProfile(QString::fromStdString(servers[1].id));
    EXPECT_FALSE(list()->rowSelectable(row));
    gate->release();
    // Lets the switch finish, so no operation is left hanging when TearDown() deletes the home
    // screen.
    EXPECT_TRUE(waitUntil([&] { return !home->model()->state().operationBusy; }));
}

TEST_F(HomeBindingTest, LatencyResultsRedrawTheirRowsWithoutAReset) {
    QTcpServer open;
    ASSERT_TRUE(open.listen(QHostAddress::LocalHost));
    // Listening without a port number makes the system pick a free one. Closing the server again
    // leaves a port where nothing listens, so the connection to "down" is refused, while `open`
    // keeps listening for "up".
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const int closedPort = closed.serverPort();
    closed.close();
    const auto servers = env.addServers(
        {serverDocument("up", open.serverPort()), serverDocument("down", closedPort)});
    show();
    SubscriptionServerListModel* model = home->listModel();
    // The spies are attached after show(), so the signals from the first filling of the list are
    // not counted.
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy changes(model, &QAbstractItemModel::dataChanged);

    // "Пинг подписки" on the hand-added group measures each of its servers.
    list()->activate(model->rowOfGroup("local"), "ping");
    const QString up = QString::fromStdString(servers[0].revisionId());
    const QString down = QString::fromStdString(servers[1].revisionId());
    // Results are kept by revision id, not by profile id. Both must be there and nothing may still
    // be measuring, or late signals would escape the checks below.
    ASSERT_TRUE(waitUntil([&] {
        return home->model()->latencyOf(up) && home->model()->latencyOf(down) &&
               home->model()->measuring().isEmpty();
    }));
    EXPECT_EQ(home->model()->latencyOf(up)->outcome, LatencyView::Outcome::measured);
    EXPECT_EQ(home->model()->latencyOf(down)->outcome, LatencyView::Outcome::unavailable);
    EXPECT_EQ(resets.count(), 0);
    // Every change named one row only.
    for (const auto& change : changes) {
        EXPECT_EQ(change[0].value<QModelIndex>().row(), change[1].value<QModelIndex>().row());
    }
    // A lower bound only: each of the two servers needs at least one redraw, and further ones for
    // the same row are allowed.
    EXPECT_GE(changes.count(), 2);

    // The home page's figure follows the selected server's result.
    clickRow(servers[0]);
    ASSERT_TRUE(waitUntil([&] { return home->model()->currentProfile() != nullptr; }));
    // Drops the signals of the group's ping, which named both rows and would fail the single-row
    // check below.
    changes.clear();
    QTest::mouseClick(page()->findChild<QPushButton*>("measureServer"), Qt::LeftButton);
    // An empty measuring set alone would be true before the measurement has begun, so the redraws
    // are awaited as well.
    ASSERT_TRUE(
        waitUntil([&] { return changes.count() >= 2 && home->model()->measuring().isEmpty(); }));
    const int row = model->rowOfProfile(QString::fromStdString(servers[0].id));
    for (const auto& change : changes)
        EXPECT_EQ(change[0].value<QModelIndex>().row(), row);
    EXPECT_EQ(resets.count(), 0);
}

TEST_F(HomeBindingTest, ClosingTheWindowFollowsTheStoredBehaviour) {
    env.addServers({serverDocument("a", 20001)});
    show();
    // "minimize": the window minimises (no tray host here), nothing is asked.
    env.profiles().setSetting("windowsCloseBehavior", "minimize");
    root.close();
    ASSERT_TRUE(waitUntil([&] { return root.isMinimized(); }));
    EXPECT_EQ(openDialog("closeDialog"), nullptr);
    EXPECT_TRUE(root.isVisible());
    // Undoes the minimising, otherwise the later checks of isMinimized() would say nothing about
    // the closes that follow.
    root.showNormal();

    // "ask": the dialog; "Отмена" changes nothing and asks again.
    env.profiles().setSetting("windowsCloseBehavior", "ask");
    root.close();
    QWidget* dialog = waitForDialog("closeDialog");
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
    // The controller has to be done with this close request before the window is closed again.
    ASSERT_TRUE(waitUntil([&] { return !c().closing(); }));
    EXPECT_EQ(env.profiles().getSetting("windowsCloseBehavior"), nlohmann::json("ask"));
    EXPECT_FALSE(root.isMinimized());

    // Remembered "Свернуть": stored, minimised, and the next close asks nothing.
    root.close();
    dialog = waitForDialog("closeDialog");
    ASSERT_NE(dialog, nullptr);
    // The box is ticked first, because the choice button ends the dialog.
    QTest::mouseClick(dialog->findChild<QAbstractButton*>("rememberChoice"), Qt::LeftButton);
    QTest::mouseClick(dialog->findChild<QPushButton*>("minimizeButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return root.isMinimized(); }));
    EXPECT_EQ(env.profiles().getSetting("windowsCloseBehavior"), nlohmann::json("minimize"));
    EXPECT_EQ(quits, 0);
}

TEST_F(HomeBindingTest, ExitStopsTheConnectionBeforeTheProgramEnds) {
    const auto servers = env.addServers({serverDocument("a", 20001)});
    show();
    clickRow(servers[0]);
    ASSERT_TRUE(waitUntil([&] { return home->model()->state().canConnectSelection; }));
    clickConnectButton();
    ASSERT_TRUE(waitUntil([&] { return home->model()->state().running(); }));

    // A failed stop keeps the program running with the message.
    env.runtime->disconnectKeepsRunning = true;
    env.profiles().setSetting("windowsCloseBehavior", "exit");
    root.close();
    // exiting() is also false before the exit starts, so the message is what shows that the stop
    // was tried and failed. The stop gets up to 20 seconds.
    ASSERT_TRUE(waitUntil([&] { return !c().exiting() && home->model()->state().message; }, 20s));
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(home->model()->state().running());
    // The failed exit leaves no operation behind, so the second close below can try again.
    EXPECT_FALSE(home->model()->state().operationBusy);

    env.runtime->disconnectKeepsRunning = false;
    root.close();
    ASSERT_TRUE(waitUntil([&] { return quits == 1; }));
    // Read without another wait: the runtime must already be idle by the time the quit is counted.
    EXPECT_EQ(env.runtime->state, "idle");
}

TEST_F(HomeBindingTest, CloseBehaviourChooserStoresTheChoice) {
    show();
    home->model()->actions.chooseCloseBehavior();
    // The cast is not checked; the object name alone tells which class the dialog is. The same
    // holds for the rename dialog below.
    auto* dialog = static_cast<CloseBehaviorDialog*>(waitForDialog("closeBehaviorDialog"));
    ASSERT_NE(dialog, nullptr);
    // Neither SetUp() nor this test stores a behaviour, so this is the row marked when no choice
    // was made.
    EXPECT_TRUE(dialog->row(WindowsCloseBehavior::ask)->isChecked());
    // Clicking the row is enough to store it; there is no separate confirmation.
    QTest::mouseClick(dialog->row(WindowsCloseBehavior::exit), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] {
        return env.profiles().getSetting("windowsCloseBehavior") == nlohmann::json("exit");
    }));
}

TEST_F(HomeBindingTest, RenameAndDeleteGoThroughTheProductDialogs) {
    const auto servers = env.addServers({serverDocument("a", 20001), serverDocument("b", 20002)});
    show();
    home->model()->actions.serverAction("rename", servers[0]);
    auto* rename = static_cast<TextInputDialog*>(waitForDialog("textInputDialog"));
    ASSERT_NE(rename, nullptr);
    EXPECT_EQ(rename->field()->text(), QString::fromStdString(servers[0].title));
    // A title of spaces only counts as empty and cannot be confirmed. Spaces around a real title
    // are cut off: "  Дом  " is stored as "Дом".
    rename->field()->setText("   ");
    EXPECT_FALSE(rename->confirmButton()->isEnabled());
    rename->field()->setText("  Дом  ");
    QTest::mouseClick(rename->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] {
        const auto* p = env.profiles().snapshot().find(servers[0].id);
        return p && p->title == "Дом";
    }));
    // The list shows the new title without a restart.
    ASSERT_TRUE(waitUntil([&] {
        const int row = home->listModel()->rowOfProfile(QString::fromStdString(servers[0].id));
        return home->listModel()->profileAt(row)->title == "Дом";
    }));

    home->model()->actions.serverAction("delete", servers[1]);
    QWidget* confirm = waitForDialog("confirmDialog");
    ASSERT_NE(confirm, nullptr);
    QTest::mouseClick(confirm->findChild<QPushButton*>("confirmButton"), Qt::LeftButton);
    // The store and the list are awaited separately, because the list follows the store later. A
    // negative row means that the profile is no longer listed.
    ASSERT_TRUE(
        waitUntil([&] { return env.profiles().snapshot().find(servers[1].id) == nullptr; }));
    EXPECT_TRUE(waitUntil([&] {
        return home->listModel()->rowOfProfile(QString::fromStdString(servers[1].id)) < 0;
    }));
}

TEST(HomeDialogs, SubscriptionOptionsHideTheUrlAndCheckWhatIsSaved) {
    QWidget parent;
    SubscriptionOptionsForm form;
    form.title = "North";
    form.url = "https://sub.example/north?token=secret";
    form.useProviderInterval = true;
    form.intervalHours = 12;
    form.hasRouting = true;
    form.routingName = "Happ";
    SubscriptionOptionsDialog dialog(&parent, form);
    EXPECT_EQ(dialog.urlField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog.eyeButton()->toolTip(), "Показать ссылку");
    dialog.eyeButton()->click();
    EXPECT_EQ(dialog.urlField()->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(dialog.eyeButton()->toolTip(), "Скрыть ссылку");
    EXPECT_TRUE(dialog.saveButton()->isEnabled());

    // `hours` matters only when `provider` is false; with the provider's interval an empty field
    // does not prevent saving.
    struct Case {
        const char* url;
        bool provider;
        const char* hours;
        bool saves;
    };
    // The link must be https once the spaces around it are cut off. An own interval runs from 1 to
    // 87600 hours, both included: 87600 saves, while 87601, 0 and an empty field do not.
    const Case cases[] = {
        {" https://sub.example/a ", true, "", true},
        {"http://sub.example/a", true, "", false},
        {"not a link", true, "", false},
        {"https://sub.example/a", false, "1", true},
        {"https://sub.example/a", false, "87600", true},
        {"https://sub.example/a", false, "87601", false},
        {"https://sub.example/a", false, "0", false},
        {"https://sub.example/a", false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + c.hours);
        dialog.urlField()->setText(c.url);
        // A click toggles the switch, so it is clicked only when it differs from the case. It
        // starts on, the fourth case turns it off, and it stays off for the result read after the
        // loop.
        if (dialog.providerIntervalSwitch()->isChecked() != c.provider)
            dialog.providerIntervalSwitch()->click();
        dialog.intervalField()->setText(c.hours);
        EXPECT_EQ(dialog.saveButton()->isEnabled(), c.saves);
        // The dialog is never shown, so isVisible() would be false in every case; isVisibleTo()
        // tells whether the field would appear along with the dialog.
        EXPECT_EQ(dialog.intervalField()->isVisibleTo(&dialog), !c.provider);
    }
    dialog.urlField()->setText(" https://sub.example/b ");
    dialog.intervalField()->setText("48");
    const SubscriptionOptionsResult result = dialog.result();
    EXPECT_EQ(result.url, "https://sub.example/b");
    EXPECT_FALSE(result.useProviderInterval);
    EXPECT_EQ(result.intervalHours, 48);
}

TEST(HomeDialogs, AdministratorRestartFollowsTheLockAndHealthSheetRereads) {
    QWidget parent;
    bool locked = true;
    AdministratorDialogRequest request;
    request.title = "Для TUN нужны права администратора";
    request.restartEnabled = [&] { return !locked; };
    AdministratorDialog administrator(&parent, request);
    EXPECT_FALSE(administrator.restartButton()->isEnabled());
    // Changing the variable sends no signal, so the button can become enabled only if the dialog
    // asks restartEnabled again by itself.
    locked = false;
    administrator.show();
    EXPECT_TRUE(waitUntil([&] { return administrator.restartButton()->isEnabled(); }, 2s));

    int reads = 0;
    int checks = 0;
    ConnectionHealthDialogData data;
    data.title = "Состояние подключения";
    data.headline = "VPN отключён";
    // The reader returns a copy of `data` as it is at that moment, so changes made to `data` below
    // reach the sheet at its next read.
    ConnectionHealthSheet sheet(
        &parent,
        [&] {
            ++reads;
            return data;
        },
        [&] { ++checks; });
    EXPECT_FALSE(sheet.checkAgainButton()->isVisibleTo(&sheet));
    data.headline = "Интернет доступен";
    data.showCheckAgain = data.checkAgainEnabled = true;
    sheet.show();
    // Nothing here tells the sheet to refresh; the new headline arrives because it reads again
    // once shown.
    ASSERT_TRUE(waitUntil([&] { return sheet.headline() == "Интернет доступен"; }, 3s));
    EXPECT_TRUE(sheet.checkAgainButton()->isVisible());
    QTest::mouseClick(sheet.checkAgainButton(), Qt::LeftButton);
    // The click is handled before mouseClick() returns, so the count needs no wait. Checking again
    // leaves the sheet open.
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(sheet.isVisible());
}

}  // namespace
}  // namespace pyxol
