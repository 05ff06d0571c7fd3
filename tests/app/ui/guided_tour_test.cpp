// The guided tour over the real home screen and vault: it starts once on a first start, ends on
// skip or Escape storing tourVersion 1, starts again from "Как пользоваться", and follows the
// layout when the window crosses the wide width.

#include <QAbstractButton>
#include <QAccessible>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "app/appearance/appearance_controller.h"
#include "app/data/vault_key_store.h"
#include "app/l10n/app_language_controller.h"
#include "app/ui/app_resources.h"
#include "app/ui/application_home.h"
#include "app/ui/brand/pyxol_shell.h"
#include "app/ui/home_screen_model.h"
#include "app/ui/tour/guided_tour.h"
#include "tests/support/home_window_fixture.h"
#include "tests/support/test_support.h"

namespace pyxol {
namespace {

using namespace std::chrono_literals;

class GuidedTourTest : public test::HomeWindowTest {
protected:
    std::optional<nlohmann::json> tourVersion() {
        return resources->profiles().getSetting("tourVersion");
    }
};

TEST_F(GuidedTourTest, RunsOnceEndsOnSkipAndRestartsFromSettings) {
    showHome();
    ASSERT_TRUE(test::waitUntil([&] { return home->tour() != nullptr; }, 5s));
    GuidedTour* tour = home->tour();
    EXPECT_TRUE(home->model()->state().tourShowing);
    EXPECT_EQ(tour->stepCount(), 6);
    EXPECT_EQ(tour->step(), 0);
    EXPECT_FALSE(tour->findChild<QPushButton*>("tourBack")->isEnabled());
    // Nothing lies under the first step's "+" button's spotlight but the button.
    ASSERT_TRUE(test::waitUntil([&] { return tour->spotlight().has_value(); }, 2s));
    QWidget* add = findTourTarget(home->shell(), "tour-add");
    ASSERT_NE(add, nullptr);
    EXPECT_TRUE(
        tour->spotlight()->contains(QRectF(add->mapTo(home->shell(), QPoint()), add->size())));
    tour->findChild<QPushButton*>("tourSkip")->click();
    test::spinFor(20ms);
    EXPECT_EQ(home->tour(), nullptr);
    EXPECT_FALSE(home->model()->state().tourShowing);
    // Stored in the background: the mark is in memory once the frame has committed.
    ASSERT_TRUE(test::waitUntil([&] { return tourVersion() == std::optional<nlohmann::json>(1); }));

    restart();
    test::spinFor(200ms);
    EXPECT_EQ(home->tour(), nullptr);

    // "Как пользоваться" in the settings starts it again, on the home page at step 1.
    home->shell()->setPage(2);
    auto* howTo = home->shell()->currentPage()->findChild<QAbstractButton*>("howToUse");
    ASSERT_NE(howTo, nullptr);
    howTo->click();
    ASSERT_NE(home->tour(), nullptr);
    EXPECT_EQ(home->shell()->page(), 0);
    EXPECT_EQ(home->tour()->step(), 0);
    QTest::keyClick(home->tour(), Qt::Key_Escape);
    test::spinFor(20ms);
    EXPECT_EQ(home->tour(), nullptr);
    // The back action while it shows ends it too, and stays on the page.
    home->startTour();
    ASSERT_NE(home->tour(), nullptr);
    EXPECT_TRUE(home->shell()->back());
    test::spinFor(20ms);
    EXPECT_EQ(home->tour(), nullptr);
    EXPECT_FALSE(home->model()->state().tourShowing);
    EXPECT_EQ(home->shell()->page(), 0);
}

// Every object a screen reader reaches walking down from `window`.
std::set<QObject*> reachable(QWidget* window) {
    std::set<QObject*> seen;
    std::function<void(QAccessibleInterface*, int)> walk = [&](QAccessibleInterface* node,
                                                               int depth) {
        if (!node || depth > 64 || !seen.insert(node->object()).second)
            return;
        for (int i = 0; i < node->childCount(); ++i)
            walk(node->child(i), depth + 1);
    };
    walk(QAccessible::queryAccessibleInterface(window), 0);
    return seen;
}

TEST_F(GuidedTourTest, ScreenReadersReachOnlyTheCardAndTheSpotlitControl) {
    showHome();
    ASSERT_TRUE(
        test::waitUntil([&] { return home->tour() && home->tour()->spotlightTarget(); }, 5s));
    GuidedTour* tour = home->tour();
    QWidget* add = findTourTarget(home->shell(), "tour-add");
    QWidget* connect = findTourTarget(home->shell(), "desktop-connect");
    QWidget* menu = findTourTarget(home->shell(), "desktop-nav-2");
    ASSERT_TRUE(add && connect && menu);
    auto* next = tour->findChild<QPushButton*>("tourNext");
    auto* skip = tour->findChild<QPushButton*>("tourSkip");

    auto seen = reachable(&root);
    EXPECT_TRUE(seen.count(next) && seen.count(skip));
    EXPECT_EQ(tour->spotlightTarget(), add);
    EXPECT_TRUE(seen.count(add));
    EXPECT_FALSE(seen.count(connect));
    EXPECT_FALSE(seen.count(menu));
    // Pointing at a control under the veil finds the tour, not the control.
    QAccessibleInterface* shell = QAccessible::queryAccessibleInterface(home->shell());
    const QPoint overConnect = connect->mapToGlobal(connect->rect().center());
    QAccessibleInterface* hit = shell->childAt(overConnect.x(), overConnect.y());
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->object(), tour);
    EXPECT_EQ(hit->childAt(overConnect.x(), overConnect.y()), nullptr);

    // The spotlight moves on to the connect button: it is reachable now, the "+" button is not.
    for (int i = 0; i < 3; ++i)
        tour->next();
    ASSERT_TRUE(test::waitUntil([&] { return tour->spotlightTarget() == connect; }, 2s));
    seen = reachable(&root);
    EXPECT_TRUE(seen.count(connect));
    EXPECT_FALSE(seen.count(add));
    hit = shell->childAt(overConnect.x(), overConnect.y());
    ASSERT_NE(hit, nullptr);
    ASSERT_NE(hit->childAt(overConnect.x(), overConnect.y()), nullptr);
    EXPECT_EQ(hit->childAt(overConnect.x(), overConnect.y())->object(), connect);

    // Once the tour ends, everything is there again.
    skip->click();
    test::spinFor(20ms);
    ASSERT_EQ(home->tour(), nullptr);
    seen = reachable(&root);
    EXPECT_TRUE(seen.count(add) && seen.count(connect) && seen.count(menu));
}

TEST_F(GuidedTourTest, FollowsTheLayoutAcrossTheWideWidth) {
    resources->profiles().setSetting("tourVersion", 1);
    showHome(1280);
    home->startTour();
    GuidedTour* tour = home->tour();
    ASSERT_NE(tour, nullptr);
    while (tour->step() < tour->stepCount() - 1)
        tour->next();
    EXPECT_EQ(tour->step(), 5);
    ASSERT_TRUE(test::waitUntil([&] { return tour->spotlight().has_value(); }, 2s));
    const QRectF wideSpot = *tour->spotlight();  // the side bar's "Настройки"

    // Narrow: five steps (no theme entry), the step stays the last, the menu button is lit.
    home->resize(760, 800);
    root.resize(760, 800);
    ASSERT_TRUE(test::waitUntil([&] { return tour->stepCount() == 5; }, 2s));
    EXPECT_EQ(tour->step(), 4);
    ASSERT_TRUE(test::waitUntil(
        [&] { return tour->spotlight().has_value() && *tour->spotlight() != wideSpot; }, 2s));
    QWidget* menu = findTourTarget(home->shell(), "tour-menu");
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(
        tour->spotlight()->contains(QRectF(menu->mapTo(home->shell(), QPoint()), menu->size())));
    EXPECT_EQ(tour->findChild<QPushButton*>("tourNext")->text(), "Готово");
    tour->next();
    test::spinFor(20ms);
    EXPECT_EQ(home->tour(), nullptr);
}

}  // namespace
}  // namespace pyxol
