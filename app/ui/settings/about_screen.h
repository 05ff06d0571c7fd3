#pragma once

#include <functional>
#include <vector>

#include "app/ui/settings/kornvel_page.h"

namespace pyxol {

// "О приложении": the wordmark with the version and the tagline, the rows "Обновления",
// "Как пользоваться", "Конфиденциальность" and "Лицензии", and the engine licence card.
class PyxolAboutScreen : public KornvelPage {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> updates;  // the update page; the row is inactive without it
        std::function<void()> tour;
    };
    // The Xray release whose licence the builds carry.
    static inline const QString xrayVersion = QStringLiteral("v26.3.27");

    PyxolAboutScreen(QString version, Actions actions, QWidget* parent = nullptr);

protected:
    void build() override;

private:
    QString _version;
    Actions _actions;
};

// "Конфиденциальность": what leaves the device and what stays.
class PyxolPrivacyScreen : public KornvelPage {
    Q_OBJECT
public:
    explicit PyxolPrivacyScreen(QWidget* parent = nullptr);

protected:
    void build() override;
};

// "Лицензии": the application's version and the licence of every bundled part.
class PyxolLicensesScreen : public KornvelPage {
    Q_OBJECT
public:
    struct Part {
        const char* name;
        const char* licence;
    };
    static const std::vector<Part>& parts();

    explicit PyxolLicensesScreen(QString version, QWidget* parent = nullptr);

protected:
    void build() override;

private:
    QString _version;
};

}  // namespace pyxol
