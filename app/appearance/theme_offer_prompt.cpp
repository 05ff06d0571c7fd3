/*
 * Runs the dialogue about themes offered by subscriptions, from taking the offers to saving the
 * answer. syncAppearance() binds and updates the controller first, then holds the prompt mark
 * while the presenter asks, and confirmThemeSelection() adds a second question for a low-contrast
 * choice. Each wait may outlive the controller, so it is checked again before use.
 */
#include "app/appearance/theme_offer_prompt.h"

#include "app/data/profile_repository.h"
#include "app/data/subscription_record.h"

namespace pyxol {

QCoro::Task<std::optional<AppThemeDefinition>> confirmThemeSelection(
    AppThemeDefinition theme, std::shared_ptr<ThemeOfferPresenter> presenter) {
    // Consent already in the theme skips the question, even if its contrast is poor.
    if (theme.allowLowContrast())
        co_return theme;
    const std::optional<QString> warning = theme.contrastWarning();
    if (!warning)
        co_return theme;
    auto question = presenter->confirmLowContrast(*warning);
    const bool accepted = co_await std::move(question);
    if (!accepted)
        co_return std::nullopt;
    AppThemeDefinition::Changes consent;
    consent.allowLowContrast = true;
    co_return theme.copyWith(consent);
}

namespace {

// Clears the prompt mark however the prompt ends.
struct PromptMark {
    // Becomes null when the controller is destroyed, so the destructor can run after that.
    QPointer<AppearanceController> controller;
    ~PromptMark() {
        if (controller)
            controller->setOfferPromptOpen(false);
    }
};

}  // namespace

QCoro::Task<void> syncAppearance(QPointer<AppearanceController> controller,
                                 std::shared_ptr<ThemeOfferPresenter> presenter,
                                 AppearanceSyncRequest request) {
    if (!controller || !request.repository)
        co_return;
    try {
        controller->bind(*request.repository);
        controller->syncSources(request.records);
    } catch (...) {
        presenter->showThemeError(QString::fromUtf8(themeSaveFailedMessage));
        co_return;
    }
    // The prompt check comes last, so it runs only when there is something to ask; an empty
    // function counts as permission.
    if (!request.offer || controller->offerPromptOpen() || !controller->hasNewOffers() ||
        (request.mayPrompt && !request.mayPrompt()))
        co_return;
    // Set before the first wait: a second sync started while the dialog is open sees the mark and
    // returns.
    controller->setOfferPromptOpen(true);
    PromptMark mark{controller};
    try {
        const std::vector<SubscriptionThemeOffer> offers = controller->offers();
        const AppThemeDefinition active = controller->active();
        const std::optional<std::string> sourceId = controller->sourceId();
        auto choosing = presenter->chooseThemeOffer(offers, active, sourceId);
        const std::optional<SubscriptionThemeOffer> chosen = co_await std::move(choosing);
        if (!controller)
            co_return;
        if (!chosen) {
            auto acknowledging = controller->acknowledgeOffersAsync();
            co_await std::move(acknowledging);
            co_return;
        }
        auto confirming = confirmThemeSelection(chosen->theme(), presenter);
        const std::optional<AppThemeDefinition> theme = co_await std::move(confirming);
        if (!controller)
            co_return;
        // No theme here means the low-contrast question was declined, so the offers are only
        // marked as seen.
        auto saving = theme ? controller->applyAsync(*theme, chosen->subscriptionId())
                            : controller->acknowledgeOffersAsync();
        co_await std::move(saving);
    } catch (...) {
        presenter->showThemeError(QString::fromUtf8(themeSaveFailedMessage));
    }
}

}  // namespace pyxol
