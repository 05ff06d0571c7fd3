// The home screen over the real vault and repositories: the layout switch, back navigation, the
// server list's rows, selection, collapse and incremental updates, the connect button's actions
// and live language changes.

#include <QAbstractItemModel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "app/base/subscription_metadata.h"
#include "app/data/vault_key_store.h"
#include "app/importing/import_parser.h"
#include "app/l10n/app_language_controller.h"
#include "app/ui/app_resources.h"
#include "app/ui/application_home.h"
#include "app/ui/brand/home_page.h"
#include "app/ui/brand/pyxol_components.h"
#include "app/ui/brand/pyxol_dialog.h"
#include "app/ui/brand/pyxol_shell.h"
#include "app/ui/brand/subscription_server_list.h"
#include "app/ui/brand/subscription_server_list_model.h"
#include "app/ui/brand/vpn_button.h"
#include "app/ui/home_screen_model.h"
#include "tests/support/home_window_fixture.h"
#include "tests/support/test_support.h"

namespace pyxol {
namespace {

using namespace std::chrono_literals;
using Kind = SubscriptionServerListModel::RowKind;

// Builds one link per name, all with the same user id and host. The port goes up with each name so
// that every link is a different server, and a second batch needs a start port that does not
// overlap the first.
std::string links(std::initializer_list<const char*> names, int port = 21000) {
    std::string out;
    // Names go into the link's fragment and may hold flags or spaces, so they are percent-encoded
    // from UTF-8.
    for (const char* name : names)
        out += "vless://d2f1c6a4-8b7e-4c1d-9f3a-5e6b7c8d9e0f@127.0.0.1:" + std::to_string(port++) +
               "?security=none&type=tcp#" +
               QUrl::toPercentEncoding(QString::fromUtf8(name)).toStdString() + "\n";
    return out;
}

class ScreensTest : public test::HomeWindowTest {
protected:
    void SetUp() override {
        // The base class has to run first, because the resources used below come from it.
        HomeWindowTest::SetUp();
        // These tests are about the frame, not the first-start tour laid over it.
        resources->profiles().setSetting("tourVersion", 1);
    }

    // Two subscription servers and two hand-added ones.
    void seed() {
        SubscriptionMetadata metadata(nlohmann::json{{"title", "North"}});
        resources->subscriptions().importSource(
            resources->profiles().snapshot().version, metadata, false,
            ImportParser::parse(links({"🇩🇪 Frankfurt", "🇳🇱 Amsterdam"})),
            "https://sub.example/north", "North");
        // Starting at 22000 keeps these two servers apart from the subscription's, which use 21000
        // and 21001.
        const ImportPreview manual = ImportParser::parse(links({"Home", "Office"}, 22000));
        std::vector<ProfileDraft> drafts;
        for (const auto& c : manual.candidates())
            drafts.push_back(
                {c.displayName(), c.document(), c.identityDigest(), false, std::nullopt});
        // The snapshot version is read again here rather than reused from the import above, since
        // that import has just changed the profiles.
        resources->profiles().commit(drafts, resources->profiles().snapshot().version);
    }
};

// The wide layout starts at exactly 1100 pixels. findChild also finds hidden widgets, so a null
// result proves that the other layout's bar is really gone from the shell and not merely hidden.
TEST_F(ScreensTest, LayoutSwitchesBetween1099And1100) {
    seed();
    showHome(1099);
    PyxolShell* shell = home->shell();
    EXPECT_FALSE(shell->isWide());
    EXPECT_NE(shell->findChild<QWidget*>("titleBar"), nullptr);
    EXPECT_EQ(shell->findChild<QWidget*>("sideBar"), nullptr);
    EXPECT_NE(shell->homePage()->findChild<QWidget*>("serverSheet"), nullptr);
    auto* menu = shell->findChild<QAbstractButton*>("menuButton");
    ASSERT_NE(menu, nullptr);
    // The drawer is opened on purpose before the window grows, to check that the switch to the
    // wide layout closes it.
    QTest::mouseClick(menu, Qt::LeftButton);
    EXPECT_TRUE(shell->drawerOpen());
    EXPECT_TRUE(shell->drawer()->isVisible());

    home->resize(1100, 800);
    // Lets the event loop handle the resize before the layout is checked. The shell object stays
    // the same across the switch, but the page is asked for again afterwards.
    test::spinFor(20ms);
    EXPECT_TRUE(shell->isWide());
    EXPECT_FALSE(shell->drawerOpen());
    EXPECT_NE(shell->findChild<QWidget*>("sideBar"), nullptr);
    EXPECT_EQ(shell->findChild<QWidget*>("titleBar"), nullptr);
    EXPECT_NE(shell->homePage()->findChild<QWidget*>("connectionPanel"), nullptr);
}

TEST_F(ScreensTest, BackGoesFromAdvancedToSettingsToHomeAndLeavesOnlyFromHome) {
    showHome();
    PyxolShell* shell = home->shell();
    // Watches from the start, so a count of 1 after three steps back shows that only the last one
    // asked to leave.
    QSignalSpy leaving(shell, &PyxolShell::leaveRequested);
    // Page 3 goes back to 2 and then to 0. back() returns true while it has handled the request,
    // and false on page 0, where it emits leaveRequested instead.
    shell->setPage(3);
    EXPECT_TRUE(shell->back());
    EXPECT_EQ(shell->page(), 2);
    EXPECT_TRUE(shell->back());
    EXPECT_EQ(shell->page(), 0);
    EXPECT_FALSE(shell->back());
    EXPECT_EQ(leaving.count(), 1);
    // The title bar's back button does the same.
    shell->setPage(1);
    auto* back = shell->findChild<QAbstractButton*>("backButton");
    ASSERT_NE(back, nullptr);
    QTest::mouseClick(back, Qt::LeftButton);
    EXPECT_EQ(shell->page(), 0);
    // While the tour shows, back ends the tour instead of navigating.
    HomeScreenState state = home->model()->state();
    // The state is copied, changed and set as a whole, so the other fields keep their values.
    // back() still returns true here because ending the tour counts as handling the request,
    // though the page stays at 2.
    state.tourShowing = true;
    home->model()->setState(state);
    shell->setPage(2);
    EXPECT_TRUE(shell->back());
    EXPECT_EQ(shell->page(), 2);
}

TEST_F(ScreensTest, ClickingAServerSelectsItThroughTheRepository) {
    seed();
    showHome();
    auto* list = home->shell()->homePage()->serverPanel()->list();
    SubscriptionServerListModel* model = home->listModel();
    // Rows also include group headers, so a profile's index in the snapshot is not its row and has
    // to be looked up.
    const int row = model->rowOfProfile(
        QString::fromStdString(resources->profiles().snapshot().profiles()[1].id));
    ASSERT_GE(row, 0);
    const QRect rect = list->visualRect(model->index(row));
    // Clicks about a quarter of the way across the row, at its vertical middle, rather than at its
    // centre.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      rect.center() - QPoint(rect.width() / 4, 0));
    // The click does not store the selection at once, so the test waits for the repository to have
    // one before comparing ids.
    ASSERT_TRUE(
        test::waitUntil([&] { return resources->profiles().snapshot().selected.has_value(); }));
    EXPECT_EQ(*resources->profiles().snapshot().selected,
              resources->profiles().snapshot().profiles()[1].id);
    EXPECT_EQ(home->model()->state().shownSelectedId(),
              QString::fromStdString(resources->profiles().snapshot().profiles()[1].id));

    // No selection while an operation runs.
    HomeScreenState busy = home->model()->state();
    // This is the row that was just clicked successfully, so only the running operation can be
    // what makes it unselectable.
    busy.operationBusy = true;
    home->model()->setState(busy);
    EXPECT_FALSE(list->rowSelectable(row));
}

TEST_F(ScreensTest, CollapsedGroupsSurviveARestart) {
    seed();
    showHome();
    SubscriptionServerListModel* model = home->listModel();
    auto* list = home->shell()->homePage()->serverPanel()->list();
    const QString subscription = QString::fromStdString(resources->subscriptions().records()[0].id);
    // Groups are addressed by the subscription's id, and the hand-added servers by the fixed id
    // "local".
    list->activate(model->rowOfGroup(subscription), "toggle");
    list->activate(model->rowOfGroup("local"), "toggle");
    // Collapsing hides rows in the view but keeps them in the model, so the row after the header
    // still exists and can be asked about.
    EXPECT_TRUE(list->isRowHidden(model->rowOfGroup("local") + 1));
    // Stored in the background, in order: the second toggle's state is the one kept.
    ASSERT_TRUE(test::waitUntil([&] {
        // Both groups must be in the stored value before the restart. Waiting for the setting
        // alone could stop at the first toggle's write.
        const auto stored = resources->profiles().getSetting("subscriptionList");
        return stored && (*stored)["collapsed"].size() == 2u;
    }));

    restart();
    // The restart builds a new window, so the old model and list pointers must not be used again.
    // The subscription id is a copy and stays valid.
    model = home->listModel();
    list = home->shell()->homePage()->serverPanel()->list();
    EXPECT_TRUE(model->isCollapsed(subscription));
    EXPECT_TRUE(model->isCollapsed("local"));
    EXPECT_TRUE(list->isRowHidden(model->rowOfGroup(subscription) + 1));
    EXPECT_FALSE(list->isRowHidden(model->rowOfGroup(subscription)));
    // Expanding again shows the rows.
    list->activate(model->rowOfGroup("local"), "toggle");
    EXPECT_FALSE(list->isRowHidden(model->rowOfGroup("local") + 1));
    // The stored setting may hold unexpected values. The number 5 is skipped and the string beside
    // it is still used.
    EXPECT_EQ(
        SubscriptionServerListModel::collapsedFrom(nlohmann::json{{"collapsed", {5, "local"}}}),
        QSet<QString>{"local"});
}

// Rows of the list for a small profile list, without a vault.
ProfileRecord profile(const std::string& id, std::optional<std::string> source,
                      bool isGroup = false) {
    // An unset source marks a hand-added server. Fields not set here keep their defaults, and the
    // id doubles as the title to keep failures readable.
    ProfileRecord p;
    p.id = id;
    p.title = id;
    p.source = std::move(source);
    p.isGroup = isGroup;
    return p;
}

SubscriptionRecord subscription(const std::string& id, std::vector<std::string> ids) {
    SubscriptionRecord r;
    r.id = id;
    r.title = id;
    r.profileIds = std::move(ids);
    return r;
}

// Rows come out one group at a time, each opened by a header. Within a group the subscription's
// own id list gives the order, and its servers missing from that list follow, as p3 does in the
// first case.
TEST(ServerListRows, GroupsFollowTheSubscriptionOrderAndHandAddedGoLast) {
    struct Case {
        const char* name;
        std::vector<ProfileRecord> profiles;
        std::vector<SubscriptionRecord> subscriptions;
        std::vector<std::string> expected;  // "h:<group>" or the profile id, "!" marks last rows
    };
    // In the second case the source "gone" has no subscription record, so p1 joins p2 under
    // "local". In the third, the empty subscription b keeps its header, but no "local" header
    // appears because nothing was added by hand.
    const std::vector<Case> cases = {
        {"subscription order wins, unlisted follow",
         {profile("p1", "s"), profile("p2", "s"), profile("p3", "s")},
         {subscription("s", {"p2", "p1"})},
         {"h:s", "p2", "p1", "p3!"}},
        {"a deleted subscription's servers are hand-added",
         {profile("p1", "gone"), profile("p2", std::nullopt)},
         {},
         {"h:local", "p1", "p2!"}},
        {"no hand-added group without hand-added servers; empty subscriptions keep a header",
         {profile("p1", "a")},
         {subscription("a", {"p1"}), subscription("b", {})},
         {"h:a", "p1!", "h:b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row is flattened to a short string, so a mismatch prints the whole layout. A row
        // refers to its profile by index into the list passed in, so that list has to outlive the
        // rows that are read.
        std::vector<std::string> got;
        for (const auto& r :
             SubscriptionServerListModel::prepareRows(c.profiles, c.subscriptions)) {
            if (r.kind == Kind::header)
                got.push_back("h:" + r.groupId.toStdString());
            else
                got.push_back(c.profiles[std::size_t(r.profile)].id + (r.lastInGroup ? "!" : ""));
        }
        EXPECT_EQ(got, c.expected);
    }
    // The heading is a row of its own under the header and the subscription lists it, yet the
    // header counts just the one real server.
    const auto rows = SubscriptionServerListModel::prepareRows(
        {profile("h", "s", true), profile("p", "s")}, {subscription("s", {"h", "p"})});
    EXPECT_EQ(rows[0].serverCount, 1);  // headings are not servers
    EXPECT_EQ(rows[1].kind, Kind::heading);
}

TEST(ServerListUpdates, RefreshesAndLatencyTouchOnlyTheRowsThatChanged) {
    HomeScreenModel home;
    // Every call builds a new list, so the model cannot tell changes by pointer and has to compare
    // contents. Only the indices in "retitled" get a different title.
    auto makeProfiles = [](int count, const std::set<int>& retitled) {
        auto list = std::make_shared<std::vector<ProfileRecord>>();
        for (int i = 0; i < count; ++i) {
            ProfileRecord p = profile("profile-" + std::to_string(i), "s");
            if (retitled.count(i))
                p.title += " (new)";
            list->push_back(p);
        }
        return list;
    };
    std::vector<std::string> ids;
    for (int i = 0; i < 300; ++i)
        ids.push_back("profile-" + std::to_string(i));
    // Set before the model is created, so building the first 301 rows is not seen by the spies
    // below. The header is row 0 and profile-N is row N + 1.
    home.setSources(makeProfiles(300, {}), {subscription("s", ids)});
    SubscriptionServerListModel model(&home);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removals(&model, &QAbstractItemModel::rowsRemoved);

    // 1% of the servers changed by a refresh.
    home.setSources(makeProfiles(300, {3, 150, 299}), {subscription("s", ids)});
    // The three changed servers are far apart and each gets its own notification. Nothing is
    // inserted, removed or reset, so the view can keep its scroll position and selection.
    EXPECT_EQ(changes.count(), 3);
    EXPECT_EQ(model.lastUpdate().changedRows, 3);
    EXPECT_EQ(inserts.count() + removals.count() + resets.count(), 0);

    // One latency result redraws its one row.
    changes.clear();
    // Latency is keyed by profile id and revision, joined by a colon, not by the profile id alone.
    home.setLatency("profile-7:1", LatencyView{LatencyView::Outcome::measured, 42, {}});
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes[0][0].value<QModelIndex>().row(), model.rowOfProfile("profile-7"));
    home.setMeasuring("profile-8:1", true);
    // The spy was not cleared, so this is one notification for the latency and one for the
    // measuring mark.
    EXPECT_EQ(changes.count(), 2);

    // A run starting or ending changes many rows in one notification; the same again none.
    changes.clear();
    // An unset value in this map removes a stored result, which is how profile-7 loses its 42 ms
    // below.
    QHash<QString, std::optional<LatencyView>> results;
    QSet<QString> measured;
    // Results cover servers 10 to 209 and the measuring marks cover 60 to 259, so some servers get
    // both changes and others only one.
    for (int i = 10; i < 210; ++i) {
        results.insert(QStringLiteral("profile-%1:1").arg(i),
                       LatencyView{LatencyView::Outcome::measured, i, {}});
        measured.insert(QStringLiteral("profile-%1:1").arg(i + 50));
    }
    results.insert("profile-7:1", std::nullopt);
    home.replaceLatency(results, measured);
    // A single notification spans the first to the last row, where one per server would mean well
    // over two hundred.
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes[0][0].value<QModelIndex>().row(), 0);
    EXPECT_EQ(changes[0][1].value<QModelIndex>().row(), model.rowCount() - 1);
    EXPECT_EQ(home.latencyOf("profile-12:1")->milliseconds, 12);
    EXPECT_FALSE(home.latencyOf("profile-7:1"));
    // The given set replaces the old one instead of being merged into it.
    EXPECT_EQ(home.measuring(), measured);  // profile-8 no longer measured
    home.replaceLatency(results, measured);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(inserts.count() + removals.count() + resets.count(), 0);

    // A refresh that drops a server removes its row only.
    changes.clear();
    // Dropping index 100 removes profile-100, while the subscription still lists its id. An id
    // without a profile gets no row. Profile-101 moves up from row 102 to 101, and the model must
    // find it there.
    auto shorter = makeProfiles(300, {3, 150, 299});
    shorter->erase(shorter->begin() + 100);
    home.setSources(shorter, {subscription("s", ids)});
    EXPECT_EQ(removals.count(), 1);
    EXPECT_EQ(model.lastUpdate().removedRows, 1);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(model.rowCount(), 300);  // header + 299
    EXPECT_EQ(model.rowOfProfile("profile-101"), 101);
}

TEST_F(ScreensTest, ConnectButtonCallsTheActionOfItsStateAndSlotOffersCancel) {
    seed();
    showHome();
    HomeScreenModel* model = home->model();
    int connects = 0, disconnects = 0, cancels = 0;
    // The actions are swapped for counters, so clicks show which action the button picked without
    // starting a real connection.
    model->actions.connect = [&] { ++connects; };
    model->actions.disconnect = [&] { ++disconnects; };
    model->actions.cancel = [&] { ++cancels; };
    HomePage* page = home->shell()->homePage();
    VpnButton* button = page->connectButton();
    // Builds every state from the current one. While an operation runs it counts as connecting
    // unless it is marked as disconnecting, so the two flags are never both set.
    auto set = [&](const char* state, bool busy, bool disconnecting = false) {
        HomeScreenState s = model->state();
        EncodableMap map;
        map["state"] = state;
        map["scope"] = "proxy";
        s.status = NativeStatus::fromMap(map);
        EncodableMap caps;
        // With the runtime available and the selection connectable, only the connection state and
        // the running operation differ between the steps.
        caps["runtimeAvailable"] = true;
        s.capabilities = NativeCapabilities::fromMap(caps);
        s.canConnectSelection = true;
        s.operationBusy = busy;
        s.connecting = busy && !disconnecting;
        s.disconnecting = disconnecting;
        model->setState(s);
    };
    const QPoint centre(button->width() / 2, button->height() / 2);
    set("idle", false);
    EXPECT_EQ(button->status(), VpnStatus::disconnected);
    QTest::mouseClick(button, Qt::LeftButton, {}, centre);
    EXPECT_EQ(connects, 1);
    set("idle", true);
    EXPECT_EQ(button->status(), VpnStatus::connecting);
    EXPECT_TRUE(button->isSpinning());
    // The button is disabled while connecting, so the click below must leave the count at 1.
    // Cancelling is offered on the separate slot button instead.
    EXPECT_FALSE(button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton, {}, centre);
    EXPECT_EQ(connects, 1);
    ASSERT_TRUE(page->slotButton()->isVisible());
    EXPECT_EQ(page->slotButton()->text(), "Отменить");
    QTest::mouseClick(page->slotButton(), Qt::LeftButton);
    EXPECT_EQ(cancels, 1);
    set("connected", false);
    EXPECT_EQ(button->status(), VpnStatus::connected);
    EXPECT_FALSE(button->isSpinning());
    EXPECT_EQ(button->accessibleName(), "Отключить");
    QTest::mouseClick(button, Qt::LeftButton, {}, centre);
    EXPECT_EQ(disconnects, 1);
    set("connected", true, true);
    // The status still says "connected" here. The disconnecting flag takes precedence for both the
    // button and the text.
    EXPECT_EQ(button->status(), VpnStatus::disconnecting);
    EXPECT_EQ(page->statusText(), "Отключение…");
    set("idle", false);
    EXPECT_EQ(button->status(), VpnStatus::disconnected);
    EXPECT_EQ(button->activeLook(), 0.0);
    // A press in the button's corner, outside the circle, does nothing.
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(2, 2));
    // The button's hit area is a circle inside a square widget. The state is idle again, so a
    // counted click would have raised this to 2.
    EXPECT_EQ(connects, 1);
}

TEST_F(ScreensTest, LanguageSwitchesLive) {
    seed();
    showHome();
    // Looks the entry up on every call, since the widget may be rebuilt in between. A missing
    // entry gives an empty string, which fails the comparison instead of crashing.
    auto navText = [&] {
        auto* entry = home->shell()->findChild<QAbstractButton*>("nav0");
        return entry ? entry->text() : QString();
    };
    EXPECT_EQ(navText(), "Главная");
    test::spinFor(20ms);  // the stored choice binds after the first frame
    language.select("en");
    test::spinFor(20ms);
    EXPECT_EQ(navText(), "Home");
    EXPECT_EQ(home->shell()->homePage()->statusText(), "Status unconfirmed");
    // The narrow page, built after the change, is English throughout.
    home->resize(900, 800);
    test::spinFor(20ms);
    // At 900 pixels the narrow layout is in use, and its page is fetched anew. Text set at
    // construction has to be in the new language too, not just text updated by the switch.
    EXPECT_EQ(home->shell()->homePage()->modeSelector()->segment("proxy")->text(), "Proxy");
    // Back above 1100 pixels, so the wide layout is in place for the last language switch.
    home->resize(1280, 800);
    test::spinFor(20ms);
    language.select("ru");
    test::spinFor(20ms);
    EXPECT_EQ(navText(), "Главная");
    // The choice was stored through the bound repository.
    EXPECT_EQ(resources->profiles().getSetting("language"), nlohmann::json("ru"));
}

TEST(ConfigurationDialog, ShowsJsonIndentedAndAnythingElseAsStored) {
    // The text is indented without sorting the keys, so "b" stays ahead of "a" as in the stored
    // document.
    EXPECT_EQ(ConfigurationDialog::displayText(R"({"b":1,"a":[true]})"),
              "{\n  \"b\": 1,\n  \"a\": [\n    true\n  ]\n}");
    EXPECT_EQ(ConfigurationDialog::displayText("vless://not json"), "vless://not json");
    // Parsing would keep just one of the two "a" values, so a document with a repeated key is
    // shown exactly as stored and nothing in it is hidden.
    EXPECT_EQ(ConfigurationDialog::displayText(R"({"a":1,"a":2})"), R"({"a":1,"a":2})");
}

}  // namespace
}  // namespace pyxol
