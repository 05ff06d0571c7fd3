#pragma once

#include <QPointer>

#include "app/ui/brand/pyxol_components.h"
#include "app/ui/settings/kornvel_page.h"

namespace pyxol {

class AppLanguageController;
class HomeScreenModel;

// Page 2 of the shell and the narrow window's settings menu (`_kornvelSettings`): the sections
// "ОСНОВНОЕ", "УПРАВЛЕНИЕ" and "ДРУГОЕ" and the version line. Rows act through the home screen
// model's actions; a row whose action is not installed is shown without one.
class SettingsPage : public PageFrame {
    Q_OBJECT
public:
    explicit SettingsPage(HomeScreenModel* home, QWidget* parent = nullptr);

private:
    void rebuild();
    HomeScreenModel* _home;
    QWidget* _content = nullptr;
};

// Page 3 (`_kornvelAdvanced`): the interface switches, the connection chain, checks and
// recovery, and the engine card. The routing section holds the rows of the rules pages; it is
// shown when their actions are installed.
class AdvancedSettingsPage : public PageFrame {
    Q_OBJECT
public:
    explicit AdvancedSettingsPage(HomeScreenModel* home, QWidget* parent = nullptr);

private:
    void rebuild();
    HomeScreenModel* _home;
    QWidget* _content = nullptr;
};

// "Язык приложения": the note and three cards with radio marks; follows the controller.
class LanguagePage : public KornvelPage {
    Q_OBJECT
public:
    explicit LanguagePage(AppLanguageController* language, QWidget* parent = nullptr);

protected:
    void build() override;

private:
    QPointer<AppLanguageController> _language;
};

}  // namespace pyxol
