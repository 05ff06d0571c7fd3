/*
 * Shows one card near the bottom edge of the context's window and deletes it after four seconds.
 * The window owns the card, and the card's object name is how a later call finds it.
 */
#include "app/ui/theme/transient_message.h"

#include <QBoxLayout>
#include <QTimer>

#include "app/ui/brand/pyxol_components.h"

namespace pyxol {

void showTransientMessage(QWidget* context, const QString& text) {
    if (!context)
        return;
    QWidget* window = context->window();
    // One message at a time: a newer one replaces the one showing.
    if (auto* old = window->findChild<QWidget*>(QStringLiteral("transientMessage"),
                                                Qt::FindDirectChildrenOnly)) {
        // The deferred deletion leaves the old card a child of the window for a while, so its name
        // is cleared first; otherwise a later lookup could find it in place of the new card.
        old->setObjectName(QString());
        old->hide();
        old->deleteLater();
    }
    auto* card = new Card(window, Ink::text, 12);
    card->setObjectName(QStringLiteral("transientMessage"));
    card->column()->setContentsMargins(16, 10, 16, 10);
    auto* label = new ThemedLabel(text, 14, QFont::Normal, Ink::background, card);
    label->setWordWrap(true);
    card->column()->addWidget(label);
    // A window 400 wide gives a card of 368; from 512 up the card stays at 480.
    const int width = std::min(480, window->width() - 32);
    card->setFixedWidth(width);
    card->adjustSize();
    card->move((window->width() - width) / 2, window->height() - card->height() - 24);
    card->show();
    card->raise();
    QTimer::singleShot(4000, card, &QObject::deleteLater);
}

}  // namespace pyxol
