/*
 * Asks the user about themes offered by subscriptions: which one to apply, and whether to apply
 * one despite low contrast. The presenter's coroutines build a dialog over the context widget,
 * suspend until it is answered, turn the result into a plain value and schedule the dialog's
 * deletion. In the choice dialog a card click goes through select(), which records the index,
 * marks the cards and enables the apply button; the presenter reads that index back after
 * acceptance.
 */
#include "app/ui/theme/theme_offer_dialogs.h"

#include <QBoxLayout>
#include <QPushButton>
#include <QScrollArea>

#include "app/l10n/localized_theme_name.h"
#include "app/l10n/translation.h"
#include "app/ui/brand/pyxol_components.h"
#include "app/ui/brand/pyxol_style.h"
#include "app/ui/theme/theme_grid.h"
#include "app/ui/theme/theme_preview.h"

namespace pyxol {

namespace {

QString offerTitle(QWidget* parent, std::size_t count) {
    return count == 1 ? pyxol::tr(parent, QStringLiteral("Подписка предлагает тему"))
                      : pyxol::tr(parent, QStringLiteral("Какую тему подписки включить?"));
}

}  // namespace

// The title needs the number of offers, and the base class is initialised before the members, so
// `offers` is counted before it is moved into _offers. Below that point the code reads _offers,
// not the parameter.
SubscriptionThemesDialog::SubscriptionThemesDialog(QWidget* parent,
                                                   std::vector<SubscriptionThemeOffer> offers,
                                                   const AppThemeDefinition& active,
                                                   const std::optional<std::string>& sourceId)
    : PyxolDialog(parent, offerTitle(parent, offers.size())), _offers(std::move(offers)) {
    setObjectName(QStringLiteral("subscriptionThemesDialog"));
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    _grid = new ThemeGrid(scroll, 560, 0);
    _grid->setAutoFillBackground(false);
    for (std::size_t i = 0; i < _offers.size(); ++i) {
        const SubscriptionThemeOffer& offer = _offers[i];
        auto* card = new ThemePreviewCard(offer.theme(), localizedThemeName(parent, offer.theme()),
                                          offer.subscriptionName(), false, _grid);
        card->setObjectName(QStringLiteral("offerCard%1").arg(i));
        // The captured index serves both _cards and _offers, so the two must keep the same order
        // and length.
        connect(card, &QAbstractButton::clicked, this, [this, i] { select(i); });
        _grid->addCard(card);
        _cards.push_back(card);
    }
    scroll->setWidget(_grid);
    // Repeated because QScrollArea::setWidget() switches the widget's background filling on again.
    _grid->setAutoFillBackground(false);
    body()->addWidget(scroll, 1);
    addButton(pyxol::tr(parent, QStringLiteral("Оставить текущую")), int(ButtonKind::text),
              QDialog::Rejected);
    _apply = addButton(pyxol::tr(parent, QStringLiteral("Применить")), int(ButtonKind::filled),
                       QDialog::Accepted);
    _apply->setObjectName(QStringLiteral("applyOffer"));
    // Stays disabled until select() runs. select() touches both the cards and _apply, hence the
    // preselection comes last.
    _apply->setEnabled(false);
    // The offer applied now, else the only one, else none.
    for (std::size_t i = 0; i < _offers.size(); ++i) {
        if (_offers[i].isApplied(active, sourceId)) {
            select(i);
            break;
        }
    }
    if (!_selected && _offers.size() == 1)
        select(0);
}

void SubscriptionThemesDialog::select(std::size_t index) {
    if (index >= _offers.size())
        return;
    // Keeps the exact index even if several cards light up: when offers 0 and 2 share a
    // fingerprint, choosing 2 marks both, yet the answer is offer 2 with its own subscription.
    _selected = index;
    // Cards are compared by fingerprint: the same theme may come from two subscriptions.
    for (std::size_t i = 0; i < _cards.size(); ++i)
        _cards[i]->setSelected(_offers[i].fingerprint() == _offers[index].fingerprint());
    _apply->setEnabled(true);
}

void SubscriptionThemesDialog::showEvent(QShowEvent* event) {
    // At most 760 wide and the window's height less 48.
    if (QWidget* window = parentWidget() ? parentWidget()->window() : nullptr) {
        const int width = std::min(760, window->width() - 32);
        const int height = std::min(window->height() - 48, sizeHint().height() + 40);
        // The floor of 240 wins over the window's height. Over a 700 by 500 window with a hint of
        // 600, the size becomes 668 by min(452, 640) = 452, and the centring below adds offsets of
        // 16 and 24. That step reads this->width() and this->height(), so it has to follow the
        // resize.
        resize(width, std::max(240, height));
        move(window->mapToGlobal(QPoint((window->width() - this->width()) / 2,
                                        (window->height() - this->height()) / 2)));
    }
    PyxolDialog::showEvent(event);
}

LowContrastDialog::LowContrastDialog(QWidget* parent, const QString& contrastMessage)
    : PyxolDialog(parent, pyxol::tr(parent, QString::fromUtf8(lowContrastTitle))) {
    setObjectName(QStringLiteral("lowContrastDialog"));
    setMaximumWidth(440);
    auto* text =
        new ThemedLabel(pyxol::tr(parent, contrastMessage), 14, QFont::Normal, Ink::muted, this);
    text->setWordWrap(true);
    body()->addWidget(text);
    addButton(pyxol::tr(parent, QStringLiteral("Отмена")), int(ButtonKind::text),
              QDialog::Rejected);
    addButton(pyxol::tr(parent, QStringLiteral("Всё равно включить")), int(ButtonKind::filled),
              QDialog::Accepted)
        ->setObjectName(QStringLiteral("applyLowContrast"));
}

WidgetThemeOfferPresenter::WidgetThemeOfferPresenter(QWidget* context,
                                                     std::function<void(QString)> showError)
    : _context(context), _showError(std::move(showError)) {}

// The parameters are values because the coroutine keeps them in its frame while it is suspended,
// when the caller's own objects may be gone.
QCoro::Task<std::optional<SubscriptionThemeOffer>> WidgetThemeOfferPresenter::chooseThemeOffer(
    std::vector<SubscriptionThemeOffer> offers, AppThemeDefinition active,
    std::optional<std::string> sourceId) {
    if (!_context)
        co_return std::nullopt;
    QPointer<SubscriptionThemesDialog> dialog =
        new SubscriptionThemesDialog(_context, std::move(offers), active, sourceId);
    auto showing = showDialog(dialog);
    const int result = co_await std::move(showing);
    // The dialog is a child of the context and can be destroyed with it during the wait; the
    // QPointer is then null and there is no selection left to read.
    if (!dialog)
        co_return std::nullopt;
    std::optional<SubscriptionThemeOffer> chosen;
    if (result == QDialog::Accepted && dialog->selected())
        chosen = dialog->offers()[*dialog->selected()];
    // Without this the finished dialog would live on as a child of the context, one more for each
    // question.
    dialog->deleteLater();
    co_return chosen;
}

QCoro::Task<bool> WidgetThemeOfferPresenter::confirmLowContrast(QString contrastMessage) {
    if (!_context)
        co_return false;
    QPointer<LowContrastDialog> dialog = new LowContrastDialog(_context, contrastMessage);
    auto showing = showDialog(dialog);
    const int result = co_await std::move(showing);
    if (dialog)
        dialog->deleteLater();
    // `result` is a local copy, so it can be read whether or not the dialog still exists.
    co_return result == QDialog::Accepted;
}

void WidgetThemeOfferPresenter::showThemeError(QString message) {
    // With no context or no callback the message is dropped silently.
    if (_context && _showError)
        _showError(message);
}

}  // namespace pyxol
