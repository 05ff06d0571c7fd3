// What the home page shows for each controller state: the status text, the connect button's
// state and action, the slot under it, and the figures and sizes.

#include <QObject>

#include <gtest/gtest.h>

#include "app/l10n/app_language_controller.h"
#include "app/ui/home_presentation.h"

namespace pyxol {
namespace {

// Builds the status through the same map conversion that takes key names and text states, so a
// renamed key would show up here. The defaults describe a proxy without protection or restoration,
// and the revision is the same for every state.
NativeStatus status(const std::string& state, const std::string& scope = "proxy",
                    bool protection = false, bool restoration = false) {
    EncodableMap map;
    map["state"] = state;
    map["scope"] = scope;
    map["protectionActive"] = protection;
    map["restorationAttempted"] = restoration;
    map["revisionId"] = "profile-1:1";
    return NativeStatus::fromMap(map);
}

// An empty elevated value leaves the key out of the map, which keeps "unknown" apart from an
// explicit false. The two tun rows below depend on that difference.
NativeCapabilities caps(bool runtime, std::optional<bool> elevated) {
    EncodableMap map;
    map["runtimeAvailable"] = runtime;
    if (elevated)
        map["elevated"] = *elevated;
    return NativeCapabilities::fromMap(map);
}

// One row of the table. The rows are filled by position, so the field order here must match them.
struct Case {
    const char* name;
    // Changes a freshly made state, so a row needs to set only what differs from the defaults.
    std::function<void(HomeScreenState&)> set;
    const char* text;
    VpnStatus look;
    ConnectAction action;
    // Whether cancelling is offered. It is independent of the action: recovering offers both
    // disconnect and cancel, while a plain running connection offers only disconnect.
    bool cancel;
};

// Checks four rules against one state per row, so that the text, look, action and cancel offer
// cannot drift apart. Neighbouring rows often differ in a single input, which shows what decides
// the result.
TEST(HomeRules, StatusTextButtonStateAndActionFollowTheController) {
    const std::vector<Case> cases = {
        {"no status yet, connectable selection",
         [](auto& s) {
             // A missing status does not block connecting. A connectable selection and an
             // available runtime are enough, and the next row turns off only the runtime to get no
             // action.
             s.canConnectSelection = true;
             s.capabilities = caps(true, std::nullopt);
         },
         "Состояние не подтверждено", VpnStatus::disconnected, ConnectAction::connect, false},
        {"no status, runtime unavailable",
         [](auto& s) {
             s.canConnectSelection = true;
             s.capabilities = caps(false, std::nullopt);
         },
         "Состояние не подтверждено", VpnStatus::disconnected, ConnectAction::none, false},
        {"idle, nothing selected",
         [](auto& s) {
             // Runtime and rights are both fine here, so the missing selection alone takes the
             // action away.
             s.status = status("idle");
             s.capabilities = caps(true, true);
         },
         "Отключено", VpnStatus::disconnected, ConnectAction::none, false},
        {"tun without administrator rights blocks connecting",
         [](auto& s) {
             s.status = status("idle");
             s.canConnectSelection = true;
             // Only an explicit false blocks tun. With the value unknown, as in the row after
             // this, connecting is still offered.
             s.capabilities = caps(true, false);
             s.windowsMode = "tun";
         },
         "Отключено", VpnStatus::disconnected, ConnectAction::none, false},
        {"tun with elevated unknown still connects",
         [](auto& s) {
             s.status = status("idle");
             s.canConnectSelection = true;
             s.capabilities = caps(true, std::nullopt);
             s.windowsMode = "tun";
         },
         "Отключено", VpnStatus::disconnected, ConnectAction::connect, false},
        {"connect in progress",
         [](auto& s) {
             // The status is still idle, so the text and look come from the controller's own flags
             // and not from the runtime.
             s.status = status("idle");
             s.operationBusy = true;
             s.connecting = true;
         },
         "Подключение…", VpnStatus::connecting, ConnectAction::none, true},
        {"running proxy", [](auto& s) { s.status = status("connected", "proxy"); },
         "Прокси запущен", VpnStatus::connected, ConnectAction::disconnect, false},
        {"running device scope", [](auto& s) { s.status = status("verifying", "device"); },
         "Подключено", VpnStatus::connected, ConnectAction::disconnect, false},
        {"disconnecting while the runtime still reports connected",
         [](auto& s) {
             // The reverse case: the runtime says connected, but the disconnect under way wins for
             // the text, the look and the action.
             s.status = status("connected");
             s.operationBusy = true;
             s.disconnecting = true;
         },
         "Отключение…", VpnStatus::disconnecting, ConnectAction::none, true},
        {"recovering", [](auto& s) { s.status = status("recovering", "device"); },
         "Восстановление подключения…", VpnStatus::connected, ConnectAction::disconnect, true},
        {"failure with protection",
         [](auto& s) { s.status = status("protected_failure", "device", true); },
         "Сбой · защита активна", VpnStatus::disconnected, ConnectAction::none, false},
        {"busy status (starting)", [](auto& s) { s.status = status("starting"); }, "Подключение…",
         VpnStatus::connecting, ConnectAction::none, true},
        {"server switch in progress",
         [](auto& s) {
             // Switching servers keeps the running text and look and removes only the action.
             // Cancel is not offered either, unlike during connecting.
             s.status = status("connected");
             s.selecting = true;
         },
         "Прокси запущен", VpnStatus::connected, ConnectAction::none, false},
    };
    for (const Case& c : cases) {
        HomeScreenState s;
        c.set(s);
        // Names the row in every failure below it until the end of the loop pass.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(homeRules::statusText(s), QString::fromUtf8(c.text));
        EXPECT_EQ(homeRules::vpnStatus(s), c.look);
        EXPECT_EQ(homeRules::connectAction(s), c.action);
        EXPECT_EQ(homeRules::cancelOffered(s), c.cancel);
    }
}

// Starts from the one state where the offer appears and then spoils one condition at a time.
TEST(HomeRules, ConnectSelectedOnlyWhileRunningWithADifferentSelectionAndNothingUnderWay) {
    HomeScreenState s;
    s.status = status("connected");
    s.selectionDiffers = true;
    EXPECT_TRUE(homeRules::connectSelectedOffered(s));
    s.operationBusy = true;
    EXPECT_FALSE(homeRules::connectSelectedOffered(s));
    // Cleared again so that only the equal selection can explain the next result.
    s.operationBusy = false;
    s.selectionDiffers = false;
    EXPECT_FALSE(homeRules::connectSelectedOffered(s));
    // Restored so that the idle status is the only reason left for refusing.
    s.selectionDiffers = true;
    s.status = status("idle");
    EXPECT_FALSE(homeRules::connectSelectedOffered(s));
}

TEST(HomeRules, IssueLinePrefersTheMessageThenRestorationThenTheErrorDescription) {
    QObject root;
    AppLanguageController language;
    // Ties the language to the root object, which is then passed to the rule as the context for
    // its texts.
    AppLanguageScope::attach(&root, &language);
    language.select("ru");
    HomeScreenState s;
    EXPECT_FALSE(homeRules::issueLine(&root, s));
    // The restoration flag stays set for the next three checks and only the state changes:
    // connecting means still restoring, connected means restored, idle means it failed.
    s.status = status("connecting", "proxy", false, true);
    EXPECT_EQ(*homeRules::issueLine(&root, s),
              "Переключение не удалось. Восстанавливается предыдущая конфигурация…");
    s.status = status("connected", "proxy", false, true);
    EXPECT_EQ(*homeRules::issueLine(&root, s), "Восстановлена предыдущая конфигурация.");
    s.status = status("idle", "proxy", false, true);
    EXPECT_EQ(*homeRules::issueLine(&root, s), "Не удалось восстановить предыдущую конфигурацию.");
    // The idle status with the restoration flag is still in place, so this shows the message
    // winning over it.
    s.message = QStringLiteral("Сообщение");
    EXPECT_EQ(*homeRules::issueLine(&root, s), "Сообщение");
}

// The units are powers of 1024. One byte below a boundary stays in the smaller unit: 1,048,575 /
// 1024 is just under 1024 and rounds to 1024.0 KB, while 1,048,576 becomes 1.0 MB.
TEST(TrafficFigures, UnitsSwitchAtEachBoundaryWithOneDecimal) {
    QObject root;
    AppLanguageController language;
    AppLanguageScope::attach(&root, &language);
    struct Row {
        // No value and zero are different things: the first shows a dash, the second "0.0" with a
        // unit.
        std::optional<std::int64_t> bytes;
        const char* ru;
        const char* en;
    };
    const Row rows[] = {
        {std::nullopt, "—", "—"},
        {0, "0.0 КБ", "0.0 KB"},
        {1'048'575, "1024.0 КБ", "1024.0 KB"},
        {1'048'576, "1.0 МБ", "1.0 MB"},
        {1'073'741'823, "1024.0 МБ", "1024.0 MB"},
        {1'073'741'824, "1.0 ГБ", "1.0 GB"},
        {5'905'580'032, "5.5 ГБ", "5.5 GB"},
    };
    for (const Row& r : rows) {
        language.select("ru");
        EXPECT_EQ(formatTrafficFigure(&root, r.bytes), QString::fromUtf8(r.ru));
        // Switches the language on the same root, so the unit must be looked up at each call and
        // not kept from the first one.
        language.select("en");
        EXPECT_EQ(formatTrafficFigure(&root, r.bytes), QString::fromUtf8(r.en));
    }
    // Header sizes: kilobytes without decimals.
    language.select("en");
    EXPECT_EQ(formatHeaderSize(&root, 1'048'575), "1024 KB");
    // 629,145,600 is 600 × 1,048,576. From megabytes up the decimal is back, unlike in the
    // kilobyte case above.
    EXPECT_EQ(formatHeaderSize(&root, 629'145'600), "600.0 MB");
}

TEST(HomeLayout, ButtonSizesAndSheetFractions) {
    EXPECT_FALSE(homeLayout::isWide(1099));
    EXPECT_TRUE(homeLayout::isWide(1100));
    // The wide size is held between 180 and 270. Only 300 falls between these limits here, giving
    // 228.
    EXPECT_EQ(homeLayout::wideButtonSize(200), 180);
    EXPECT_EQ(homeLayout::wideButtonSize(300), 228);
    EXPECT_EQ(homeLayout::wideButtonSize(600), 270);
    // The first argument is the height and the second the width. Height 700 allows the full 270,
    // while 619 drops to the small size whatever the width.
    EXPECT_EQ(homeLayout::narrowButtonSize(700, 1000, false), 270);
    EXPECT_EQ(homeLayout::narrowButtonSize(619, 1000, false), 180);
    EXPECT_EQ(homeLayout::narrowButtonSize(700, 250, false), 226);  // width − 24
    EXPECT_EQ(homeLayout::narrowButtonSize(700, 150, false), 180);  // never below 180
    // With the flag set, the button is small even where height and width would allow 270.
    EXPECT_EQ(homeLayout::narrowButtonSize(700, 1000, true), 180);

    // These stops are reused by all the settle, collapse and title checks below.
    const auto f = homeLayout::sheetFractions(800, false);
    EXPECT_DOUBLE_EQ(f.minimum, 0.13);
    EXPECT_DOUBLE_EQ(f.preferred, 0.42);
    // The minimum has limits at both ends. 0.13 of 800 is 104, which would be 1.04 of 100 and
    // 0.052 of 2000, but the results stop at 0.6 and 0.08.
    EXPECT_EQ(homeLayout::sheetFractions(100, false).minimum, 0.6);
    EXPECT_DOUBLE_EQ(homeLayout::sheetFractions(2000, false).minimum, 0.08);
    // A downward fling collapses, an upward one expands, otherwise the nearest stop wins.
    EXPECT_DOUBLE_EQ(homeLayout::settleFraction(0.8, 600, f), f.minimum);
    // The speed outweighs the position: 0.2 is closest to 0.13, yet the fling takes the sheet to
    // the top stop.
    EXPECT_DOUBLE_EQ(homeLayout::settleFraction(0.2, -600, f), 0.92);
    // Without a fling the distance decides: 0.7 is 0.22 away from 0.92 but 0.28 from 0.42.
    EXPECT_DOUBLE_EQ(homeLayout::settleFraction(0.7, 0, f), 0.92);
    EXPECT_DOUBLE_EQ(homeLayout::settleFraction(0.5, 0, f), 0.42);
    // Collapsed allows a small margin above the minimum, so a sheet that is almost down counts as
    // well. The limit lies between 0.015 and 0.02.
    EXPECT_TRUE(homeLayout::sheetCollapsed(f.minimum + 0.015, f));
    EXPECT_FALSE(homeLayout::sheetCollapsed(f.minimum + 0.02, f));
    // The title is hidden at the preferred stop and fully visible when the sheet is down.
    EXPECT_DOUBLE_EQ(homeLayout::sheetTitleOpacity(0.42, f), 0.0);
    EXPECT_DOUBLE_EQ(homeLayout::sheetTitleOpacity(f.minimum, f), 1.0);
}

}  // namespace
}  // namespace pyxol
