#pragma once

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/appearance/appearance_controller.h"

namespace pyxol {

class ProfileRepository;
struct SubscriptionRecord;

// The questions the theme choice asks the user. The screens answer them with dialogs, tests
// and the command line with scripted answers. Texts are Russian source texts, shown translated.
class ThemeOfferPresenter {
public:
    virtual ~ThemeOfferPresenter() = default;

    // The subscription themes dialog: the offer chosen with "Применить", or none for "Оставить
    // текущую" and a dismissed dialog.
    virtual QCoro::Task<std::optional<SubscriptionThemeOffer>> chooseThemeOffer(
        std::vector<SubscriptionThemeOffer> offers, AppThemeDefinition active,
        std::optional<std::string> sourceId) = 0;
    // "Низкий контраст темы" with the contrast message: true for "Всё равно включить".
    virtual QCoro::Task<bool> confirmLowContrast(QString contrastMessage) = 0;
    // The home screen's error message.
    virtual void showThemeError(QString message) = 0;
};

// The theme to apply after the low-contrast question: the theme itself when it has the
// consent or no contrast problem, a copy carrying the consent when the user accepts, else none.
QCoro::Task<std::optional<AppThemeDefinition>> confirmThemeSelection(
    AppThemeDefinition theme, std::shared_ptr<ThemeOfferPresenter> presenter);

// What a sync needs from the home screen.
struct AppearanceSyncRequest {
    // The profile repository to bind; none once the home screen is gone.
    ProfileRepository* repository = nullptr;
    std::vector<SubscriptionRecord> records;
    // Ask about new offers (false before the appearance page opens and after a subscription
    // change that must not interrupt).
    bool offer = true;
    // Asked right before the prompt: the home screen still exists, is the topmost page and no
    // tour is showing.
    std::function<bool()> mayPrompt;
};

// Binds the controller, takes the subscriptions' offers and, when asked and allowed, asks the
// user once about offers not seen before: a dismissed prompt and a declined low-contrast theme
// count as seen, a chosen offer is applied with its subscription as source. Failures reach the
// presenter as "Не удалось сохранить тему. Повторите выбор в настройках.". At most one prompt is
// open at a time; its mark is cleared whatever happens, also when the home screen has gone.
QCoro::Task<void> syncAppearance(QPointer<AppearanceController> controller,
                                 std::shared_ptr<ThemeOfferPresenter> presenter,
                                 AppearanceSyncRequest request);

inline constexpr const char* themeSaveFailedMessage =
    "Не удалось сохранить тему. Повторите выбор в настройках.";
inline constexpr const char* lowContrastTitle = "Низкий контраст темы";

}  // namespace pyxol
