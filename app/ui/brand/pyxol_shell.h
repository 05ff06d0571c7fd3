#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QPushButton;
class QVBoxLayout;
class QPropertyAnimation;

namespace pyxol {

class HomeScreenModel;
class SubscriptionServerListModel;
class HomePage;
class DetailedHomePage;
class AppLanguageController;

// What the frame keeps across rebuilds: the page, the narrow sheet and the drawer.
struct ShellState {
    int page = 0;  // 0 home, 1 subscriptions, 2 settings, 3 advanced settings
    double sheetFraction = 0.42;
    bool drawerOpen = false;
    // The detailed list's group choice ("" every server).
    QString detailedGroup;
};

// The update banner above every page.
struct UpdateBanner {
    QString version;
    bool downloaded = false;
    // A check, download or installation is running: "Обновить" waits for it.
    bool busy = false;
    std::function<void()> update;
};

// The frame around every page: the side bar on wide windows (from 1,100 logical pixels), the
// title bar, settings drawer and bottom navigation on narrow ones, the update banner and back
// navigation. Its content is built again when the language or the layout changes; what it
// shows lives in the home screen model and the shell state.
class PyxolShell : public QWidget {
    Q_OBJECT
public:
    PyxolShell(HomeScreenModel* home, SubscriptionServerListModel* list, ShellState* state,
               QWidget* parent = nullptr);

    bool isWide() const { return _wide; }
    int page() const { return _state->page; }
    void setPage(int page);
    // The system back action. False when it would leave the application (home page, no tour).
    bool back();
    void openDrawer();
    void closeDrawer();
    bool drawerOpen() const { return _state->drawerOpen; }
    void setUpdateBanner(std::optional<UpdateBanner> banner);
    // Builds everything again (language change).
    void rebuild();

    // Secondary pages laid over the whole frame (the appearance page, the theme editor), each
    // with a title bar whose back button closes it, as the system back action does. The shell
    // owns a pushed page until it is popped.
    void pushPage(QWidget* page, const QString& title);
    // A page that draws its own header and background (KornvelPage), slid in from the right.
    void pushFramedPage(QWidget* page, bool slide = true);
    void popPage();
    void closePushedPages();
    int pushedPageCount() const;
    QWidget* topPushedPage() const;

    HomePage* homePage() const { return _homePage; }
    // The home page of the narrow detailed layout, when that is what shows.
    DetailedHomePage* detailedHomePage() const { return _detailedPage; }
    // Whether the narrow layout shows the detailed card, its list and the bottom navigation.
    bool detailedLayout() const;
    QWidget* currentPage() const { return _pageWidget; }
    QWidget* drawer() const { return _drawer; }
    // Ends running animations (pictures).
    void settle();

Q_SIGNALS:
    void pageChanged(int page);
    // Back on the home page with no tour: the application may be left.
    void leaveRequested();
    // The side bar's theme entry or the settings row "Оформление и темы" was chosen.
    void appearanceRequested();
    // The settings row "Как пользоваться" was chosen.
    void tourRequested();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QWidget* buildSideBar();
    QWidget* buildTitleBar();
    QWidget* buildBottomNavigation();
    QWidget* buildPage(int page, QWidget* parent);
    QWidget* buildBanner();
    void placeDrawer();
    void placePushedPages();

    HomeScreenModel* _home;
    SubscriptionServerListModel* _list;
    ShellState* _state;
    bool _wide = false;
    bool _built = false;
    std::optional<UpdateBanner> _banner;
    QPointer<QPushButton> _bannerButton;
    QWidget* _content = nullptr;
    QWidget* _pageWidget = nullptr;
    HomePage* _homePage = nullptr;
    DetailedHomePage* _detailedPage = nullptr;
    // The representation the frame was built for; a change rebuilds it on the next turn.
    bool _builtDetailed = false;
    bool _rebuildQueued = false;
    QWidget* _drawer = nullptr;
    QPropertyAnimation* _drawerAnimation = nullptr;
    std::vector<QPointer<QWidget>> _pushed;
};

}  // namespace pyxol
