/*
 * Builds the page of saved subscriptions as a column of cards, each made from a copy of its
 * record. The model drives the page: sourcesChanged discards the whole stack of cards and builds
 * another, while stateChanged only switches the add button on or off. User input goes back through
 * optional callbacks in the model's actions, so a card never edits a subscription itself. Titles
 * and counts are worked out once when a card is built, and painting only elides and draws them.
 */
#include "app/ui/brand/subscriptions_page.h"

#include <QBoxLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSet>

#include "app/appearance/appearance_controller.h"
#include "app/appearance/pyxol_ui_theme.h"
#include "app/base/app_identity.h"
#include "app/l10n/app_language_controller.h"
#include "app/l10n/localized_theme_name.h"
#include "app/l10n/translation.h"
#include "app/ui/brand/pyxol_shell.h"
#include "app/ui/home_screen_model.h"

namespace pyxol {

namespace {

// One subscription on page 1: pressing the card opens its options; the menu holds the rest.
class SubscriptionCard : public QAbstractButton {
public:
    SubscriptionCard(HomeScreenModel* home, const SubscriptionRecord& record, QWidget* parent)
        : QAbstractButton(parent), _home(home), _record(record) {
        setObjectName(QStringLiteral("subscriptionCard"));
        setCursor(Qt::PointingHandCursor);
        setMinimumHeight(72);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        _title = QString::fromStdString(record.displayTitle());
        // The ids go into a set so that counting costs one lookup per profile instead of a scan of
        // the record's ids. An id listed twice counts once and an id without a profile counts
        // nothing: ids a, b and h, with h a group heading, give 2.
        QSet<std::string> ids;
        for (const std::string& id : record.profileIds)
            ids.insert(id);
        int count = 0;
        for (const ProfileRecord& p : home->profiles()) {
            if (!p.isGroup && ids.contains(p.id))
                ++count;
        }
        // lastValidAt is optional; without it the subtitle shows a dash in place of the local
        // time.
        const QString updated =
            record.lastValidAt
                ? record.lastValidAt->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                : QStringLiteral("—");
        _subtitle =
            pyxol::tr(this, QStringLiteral("{0} серверов · обновлено {1}"), {count, updated});
        setAccessibleName(_title);
        _menu = new IconButton(PyxolIcon::moreVertical,
                               pyxol::tr(this, QStringLiteral("Меню подписки")), this);
        _menu->setEnabled(!home->state().operationBusy);
        connect(_menu, &QAbstractButton::clicked, this, [this] { showMenu(); });
        connect(this, &QAbstractButton::clicked, this, [this] { run(QStringLiteral("options")); });
    }
    QSize sizeHint() const override { return {400, 72}; }

protected:
    // The menu button is in no layout, so it is placed by hand as a 40 px square, centred
    // vertically, with its left edge 52 px from the right. A card of 400 by 72 puts it at (348,
    // 16).
    void resizeEvent(QResizeEvent*) override { _menu->move(width() - 52, (height() - 40) / 2); }
    void paintEvent(QPaintEvent*) override {
        const PyxolPalette& p = PyxolThemeScope::palette(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(p.border(), 1));
        QColor fill = p.surface();
        if (underMouse())
            fill = PyxolPalette::compositeOver(inkColor(p, Ink::text, 0.03), fill);
        painter.setBrush(fill);
        // The half-pixel inset puts the 1 px outline on pixel centres; without it antialiasing
        // would smear the line over two pixels and the widget's edge would cut it.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
        const QRectF lead(16, (height() - 40) / 2.0, 40, 40);
        // Asked for at each paint, so a logo that becomes available later shows at the next
        // repaint. A null image falls back to the tinted tile with the icon.
        const QImage logo = _home->logo(QString::fromStdString(_record.id));
        if (!logo.isNull()) {
            painter.drawImage(lead, logo);
        } else {
            painter.setPen(Qt::NoPen);
            painter.setBrush(inkColor(p, Ink::primary, 0.15));
            painter.drawRoundedRect(lead, 10, 10);
            paintIcon(painter, PyxolIcon::subscriptions, lead.adjusted(9, 9, -9, -9), p.primary());
        }
        const int left = 70;
        // The 64 px kept free on the right stop the elided text before the menu button: a 400 px
        // card leaves 400 - 70 - 64 = 266 px, ending at 336, while the button begins at 348.
        const int width = this->width() - left - 64;
        painter.setPen(p.text());
        const QFont titleFont = PyxolUiTheme::font(16, QFont::DemiBold);
        painter.setFont(titleFont);
        painter.drawText(QRect(left, height() / 2 - 22, width, 22),
                         Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetrics(titleFont).elidedText(_title, Qt::ElideRight, width));
        const QFont subFont = PyxolUiTheme::font(12);
        painter.setFont(subFont);
        painter.setPen(p.muted());
        painter.drawText(QRect(left, height() / 2 + 2, width, 20), Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetrics(subFont).elidedText(_subtitle, Qt::ElideRight, width));
    }

private:
    // The card press and the menu entries both end here. The callback receives the card's own copy
    // of the record, and with no callback set nothing happens.
    void run(const QString& action) {
        if (_home->actions.subscriptionAction)
            _home->actions.subscriptionAction(action, _record);
    }
    // Opens without a nested event loop; the chosen entry acts when it is triggered, unless an
    // operation started while the menu was open.
    void showMenu() {
        // popup() returns at once, so the menu has to live on the heap and deletes itself on
        // closing. As a child of the card it also goes when a rebuild deletes the card first.
        auto* menu = new QMenu(this);
        menu->setObjectName(QStringLiteral("subscriptionCardMenu"));
        menu->setAttribute(Qt::WA_DeleteOnClose);
        const QString id = QString::fromStdString(_record.id);
        // The action name travels as the entry's data, so one triggered handler serves the whole
        // menu and the translated text has no influence on what runs.
        auto entry = [&](const QString& text, const QString& action) {
            menu->addAction(pyxol::tr(this, text))->setData(action);
        };
        entry(QStringLiteral("Обновить"), QStringLiteral("refresh"));
        entry(QStringLiteral("Переименовать"), QStringLiteral("rename"));
        // The two provider conditions are independent: neither, one or both entries can appear,
        // and both run the same action.
        if (_home->providerKnows(id))
            entry(QStringLiteral("Провайдер"), QStringLiteral("provider"));
        if (_home->providerOffersSources(id))
            entry(QStringLiteral("Выбрать источник"), QStringLiteral("provider"));
        entry(QStringLiteral("Удалить"), QStringLiteral("delete"));
        connect(menu, &QMenu::triggered, this, [this](QAction* item) {
            if (!_home->state().operationBusy)
                run(item->data().toString());
        });
        menu->popup(_menu->mapToGlobal(QPoint(0, _menu->height())));
    }

    HomeScreenModel* _home;
    // A copy, so that the card does not depend on the model's list after it was built.
    SubscriptionRecord _record;
    QString _title;
    QString _subtitle;
    IconButton* _menu;
};

}  // namespace

SubscriptionsPage::SubscriptionsPage(HomeScreenModel* home, QWidget* parent)
    : PageFrame(parent), _home(home) {
    setObjectName(QStringLiteral("subscriptionsPage"));
    auto* add = makeFilledButton(pyxol::tr(this, QStringLiteral("Добавить подписку")), this);
    add->setObjectName(QStringLiteral("pageAddSubscription"));
    connect(add, &QPushButton::clicked, this, [this] {
        if (_home->actions.addSubscription)
            _home->actions.addSubscription();
    });
    column()->addWidget(add, 0, Qt::AlignLeft);
    connect(home, &HomeScreenModel::sourcesChanged, this, &SubscriptionsPage::rebuild);
    connect(home, &HomeScreenModel::stateChanged, this,
            [this, add] { add->setEnabled(!_home->state().operationBusy); });
    // The signal reports later changes only, so the current state is applied once by hand.
    add->setEnabled(!_home->state().operationBusy);
    rebuild();
}

// Replaces all cards at once. Deleting the container takes its layout, cards and open menus along
// and removes it from the column; on the first call _cards is null and the delete does nothing.
// Whatever is created below must be a child of the new container, or the next call would leave it
// behind.
void SubscriptionsPage::rebuild() {
    delete _cards;
    _cards = new QWidget(this);
    auto* list = new QVBoxLayout(_cards);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(10);
    for (const SubscriptionRecord& record : _home->subscriptions())
        list->addWidget(new SubscriptionCard(_home, record, _cards));
    // An empty list still gives the container one child, a muted note in place of the cards.
    if (_home->subscriptions().empty()) {
        auto* none = new ThemedLabel(pyxol::tr(this, QStringLiteral("Нет сохранённых подписок")),
                                     14, QFont::Normal, Ink::muted, _cards);
        none->setObjectName(QStringLiteral("noSubscriptions"));
        list->addWidget(none);
    }
    column()->insertWidget(1, _cards);
    column()->addStretch(1);
}

}  // namespace pyxol
