#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "app/appearance/appearance_controller.h"
#include "app/appearance/theme_offer_prompt.h"
#include "app/ui/brand/pyxol_dialog.h"

namespace pyxol {

class ThemePreviewCard;
class ThemeGrid;

// "Подписка предлагает тему" / "Какую тему подписки включить?": one card per offer; "Применить"
// returns the selected one, "Оставить текущую" none.
class SubscriptionThemesDialog : public PyxolDialog {
    Q_OBJECT
public:
    SubscriptionThemesDialog(QWidget* parent, std::vector<SubscriptionThemeOffer> offers,
                             const AppThemeDefinition& active,
                             const std::optional<std::string>& sourceId);

    // Index of the selected offer.
    std::optional<std::size_t> selected() const { return _selected; }
    void select(std::size_t index);
    const std::vector<SubscriptionThemeOffer>& offers() const { return _offers; }
    QPushButton* applyButton() const { return _apply; }
    const std::vector<ThemePreviewCard*>& cards() const { return _cards; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::vector<SubscriptionThemeOffer> _offers;
    std::optional<std::size_t> _selected;
    std::vector<ThemePreviewCard*> _cards;
    ThemeGrid* _grid;
    QPushButton* _apply;
};

// "Низкий контраст темы" with the contrast message, "Отмена" and "Всё равно включить".
class LowContrastDialog : public PyxolDialog {
    Q_OBJECT
public:
    LowContrastDialog(QWidget* parent, const QString& contrastMessage);
};

// The theme questions asked with the product's dialogs over `context`. Once the context is gone
// every question answers "no".
class WidgetThemeOfferPresenter : public ThemeOfferPresenter {
public:
    WidgetThemeOfferPresenter(QWidget* context, std::function<void(QString)> showError);

    QCoro::Task<std::optional<SubscriptionThemeOffer>> chooseThemeOffer(
        std::vector<SubscriptionThemeOffer> offers, AppThemeDefinition active,
        std::optional<std::string> sourceId) override;
    QCoro::Task<bool> confirmLowContrast(QString contrastMessage) override;
    void showThemeError(QString message) override;

private:
    QPointer<QWidget> _context;
    std::function<void(QString)> _showError;
};

}  // namespace pyxol
