/*
 * Builds a provider's page from the JSON that came with a subscription, the announcements and the
 * history of read ones. redraw() creates every widget anew from the stored state, section by
 * section, and leaves out sections whose data is absent; setState() swaps the data and redraws a
 * page that is already built. Widgets hold no state worth keeping: clicks go out through the
 * callbacks in `_actions`, each of which may be unset, and a changed result comes back through
 * setState(). Pictures arrive later, from coroutines that may outlive the widgets they fill.
 */
#include "app/ui/provider_center.h"

#include <QBoxLayout>
#include <QDateTime>
#include <QEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QSvgRenderer>
#include <QUrl>

#include "app/appearance/pyxol_ui_theme.h"
#include "app/base/subscription_metadata.h"
#include "app/l10n/translation.h"
#include "app/ui/brand/pyxol_icons.h"
#include "app/ui/brand/pyxol_style.h"

namespace pyxol {

namespace {

using Json = nlohmann::json;

// Gives an empty string for a non-object, a missing key, a value that is not a string (a "price"
// of 5, say) or a text that cannot be decoded. Callers use emptiness as their test for "leave this
// part out", so provider data of the wrong shape just drops a piece of the page.
QString textOf(const Json& object, const char* key) {
    if (!object.is_object())
        return {};
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return {};
    // Provider texts are shown cleaned, never as markup.
    return QString::fromStdString(decodeText(it->get<std::string>(), true).value_or(std::string()));
}

// Returns a reference into `object`, which must therefore outlive the result; do not pass a
// temporary. The shared static array gives the fallback cases something lasting to refer to, so
// callers can loop without testing the type.
const Json& listOf(const Json& object, const char* key) {
    static const Json empty = Json::array();
    if (!object.is_object())
        return empty;
    auto it = object.find(key);
    return it != object.end() && it->is_array() ? *it : empty;
}

// A missing or unknown state, such as "paused", falls through to the "no data" wording, so a new
// provider state never passes for a working service. The result is the Russian source text;
// callers translate it.
QString stateWord(const QString& state) {
    if (state == QLatin1String("operational"))
        return QStringLiteral("Работает");
    if (state == QLatin1String("maintenance"))
        return QStringLiteral("Плановые работы");
    if (state == QLatin1String("degraded"))
        return QStringLiteral("Частичные сбои");
    if (state == QLatin1String("outage"))
        return QStringLiteral("Недоступен");
    return QStringLiteral("Нет данных");
}

// A logo or cover drawn from checked bytes; a generic icon while none is there.
class Picture : public QWidget {
public:
    // An icon is a fixed square; a cover fixes only its height and takes its width from the
    // layout.
    Picture(int height, bool icon, QWidget* parent) : QWidget(parent), _icon(icon) {
        if (icon)
            setFixedSize(height, height);
        else
            setFixedHeight(height);
    }
    // Bytes that cannot be decoded leave nothing to draw: an invalid renderer is dropped at once,
    // and QImage::fromData() gives a null image. empty() then still reports true, which the cover
    // relies on to stay hidden.
    void setLogo(const SubscriptionLogo& logo) {
        if (logo.type.contains(QLatin1String("svg"))) {
            _svg = std::make_unique<QSvgRenderer>(logo.bytes);
            if (!_svg->isValid())
                _svg.reset();
        } else {
            _image = QImage::fromData(logo.bytes);
        }
        update();
    }
    bool empty() const { return !_svg && _image.isNull(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const PyxolPalette& p = PyxolThemeScope::palette(this);
        if (_svg) {
            _svg->render(&painter, QRectF(rect()));
        } else if (!_image.isNull()) {
            // Fits the whole picture into the widget and centres it: a 400x100 image in a 64x64
            // logo becomes 64x16, drawn 24 pixels from the top.
            const QSize size = _image.size().scaled(this->size(), Qt::KeepAspectRatio);
            const QRect box(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2),
                            size);
            painter.drawImage(box, _image);
        } else if (_icon) {
            // Only a logo gets this placeholder; a cover without a picture paints nothing.
            painter.setPen(Qt::NoPen);
            painter.setBrush(p.primaryContainer());
            painter.drawRoundedRect(QRectF(rect()), 16, 16);
            // For the 64 pixel logo the inset is 17.92 on each side, which leaves a glyph of about
            // 28 pixels in the middle.
            const double inset = width() * 0.28;
            paintIcon(painter, PyxolIcon::card,
                      QRectF(rect()).adjusted(inset, inset, -inset, -inset), p.primary(), 2.0);
        }
    }

private:
    bool _icon;
    std::unique_ptr<QSvgRenderer> _svg;
    QImage _image;
};

ThemedLabel* heading(const QString& text, QWidget* parent) {
    auto* label = new ThemedLabel(text, 18, QFont::Bold, Ink::text, parent);
    label->setWordWrap(true);
    return label;
}

ThemedLabel* line(const QString& text, QWidget* parent, Ink ink = Ink::text, int size = 14) {
    auto* label = new ThemedLabel(text, size, QFont::Normal, ink, parent);
    label->setWordWrap(true);
    // With plain text, a provider's "<b>x</b>" appears with its tags as characters instead of
    // being formatted.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A link URL the page may show: http or https with a host and no user information.
bool drawableLink(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() &&
           (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")) &&
           !url.host().isEmpty() && url.userInfo().isEmpty();
}

}  // namespace

QString ProviderCenter::titleOf(const ProviderState& state) {
    return state.displayName && !state.displayName->isEmpty() ? *state.displayName
                                                              : QStringLiteral("Провайдер");
}

// Only stores what it is given; the widgets come from redraw(). setState() leaves
// `_announcementsOn` as it was set here.
ProviderCenter::ProviderCenter(ProviderState state, bool announcementsOn, Json readHistory,
                               ProviderCenterActions actions, QWidget* parent)
    : RebuiltPage(parent, 720),
      _state(std::move(state)),
      _announcementsOn(announcementsOn),
      _history(std::move(readHistory)),
      _actions(std::move(actions)) {
    setObjectName(QStringLiteral("providerCenter"));
}

// Both members are replaced before the redraw, so announcements are never matched against an older
// history. On a page not yet built the new data just waits for the first redraw().
void ProviderCenter::setState(ProviderState state, Json readHistory) {
    _state = std::move(state);
    _history = std::move(readHistory);
    if (built())
        redraw();
}

void ProviderCenter::redraw() {
    auto* col = freshContent(14);
    QWidget* page = content();
    // Refers into `_state`, which setState() may replace while old buttons still exist. Handlers
    // made below therefore capture copies of a link, preset or announcement, never this reference.
    const Json& x = _state.experience;
    auto button = [&](const QString& text, bool filled, std::function<void()> action) {
        auto* b = filled ? makeFilledButton(text, page) : makeOutlinedButton(text, page);
        // `page` is the connection's context, so the handler goes away together with the content
        // it belongs to.
        connect(b, &QPushButton::clicked, page, [action] {
            if (action)
                action();
        });
        return b;
    };
    // Makes a click handler that owns a copy of the link. `_actions` is looked up at the click,
    // not when the page is drawn.
    auto open = [this](const QString& link) {
        return [this, link] {
            if (_actions.openLink)
                _actions.openLink(link);
        };
    };

    // 1. Announcements switched off.
    if (!_announcementsOn) {
        auto* card = new Card(page);
        card->setOutline(true);
        card->column()->addWidget(
            new ThemedLabel(pyxol::tr(this, QStringLiteral("Объявления провайдера выключены")), 15,
                            QFont::DemiBold, Ink::text, card));
        card->column()->addWidget(
            line(pyxol::tr(this, QStringLiteral("Разрешите сервисные сообщения, чтобы видеть их в "
                                                "карточке подписки и здесь.")),
                 card, Ink::muted, 13));
        auto* enable =
            makeOutlinedButton(pyxol::tr(this, QStringLiteral("Включить объявления")), card);
        connect(enable, &QPushButton::clicked, this, [this] {
            if (_actions.enableAnnouncements)
                _actions.enableAnnouncements();
        });
        card->column()->addWidget(enable, 0, Qt::AlignLeft);
        col->addWidget(card);
    }

    // 2. Logo, tagline, cover and description.
    auto* head = new QHBoxLayout();
    head->setSpacing(14);
    auto* logo = new Picture(64, true, page);
    logo->setObjectName(QStringLiteral("providerLogo"));
    head->addWidget(logo, 0, Qt::AlignTop);
    auto* names = new QVBoxLayout();
    names->addWidget(heading(titleOf(_state), page));
    if (const QString tagline = textOf(x, "tagline"); !tagline.isEmpty())
        names->addWidget(line(tagline, page, Ink::muted));
    head->addLayout(names, 1);
    col->addLayout(head);
    const QString logoUrl = textOf(_state.branding, "logoUrl");
    if (drawableLink(logoUrl) && _actions.loadPicture) {
        // A later redraw can delete this widget while its picture is still loading; the QPointer
        // then turns null and the late result is dropped.
        QPointer<Picture> target(logo);
        // The lambda captures nothing on purpose. It is a temporary that dies at the end of this
        // statement, and captures would die with it, while parameters taken by value are copied
        // into the coroutine's frame and survive the suspension. Keep it that way when adding
        // anything the code after co_await needs.
        [](auto load, QString url, QPointer<Picture> target) -> QCoro::Task<void> {
            auto task = load(url);
            auto picture = co_await std::move(task);
            if (target && picture)
                target->setLogo(*picture);
        }(_actions.loadPicture, logoUrl, target);
    }
    const QString coverUrl = textOf(x, "coverUrl");
    if (drawableLink(coverUrl) && _actions.loadPicture) {
        auto* cover = new Picture(160, false, page);
        // Hidden widgets take no room in the layout, so a cover that is slow or fails leaves no
        // gap. The logo differs: it is visible from the start with its placeholder.
        cover->hide();
        col->addWidget(cover);
        QPointer<Picture> target(cover);
        [](auto load, QString url, QPointer<Picture> target) -> QCoro::Task<void> {
            auto task = load(url);
            auto picture = co_await std::move(task);
            if (target && picture) {
                target->setLogo(*picture);
                // Bytes may arrive and still not decode, so visibility follows what can really be
                // drawn.
                target->setVisible(!target->empty());
            }
        }(_actions.loadPicture, coverUrl, target);
    }
    if (const QString description = textOf(x, "description"); !description.isEmpty())
        col->addWidget(line(description, page));

    // 3. Service status.
    if (x.is_object() && x.contains("status") && x["status"].is_object()) {
        // Reached only after contains(): operator[] on a const Json must not be used with a key
        // that is absent.
        const Json& status = x["status"];
        auto* card = new Card(page);
        card->column()->addWidget(
            new ThemedLabel(pyxol::tr(this, QStringLiteral("Статус сервиса: {0}"),
                                      {pyxol::tr(this, stateWord(textOf(status, "state")))}),
                            15, QFont::DemiBold, Ink::text, card));
        if (const QString message = textOf(status, "message"); !message.isEmpty())
            card->column()->addWidget(line(message, card, Ink::muted, 13));
        for (const auto& location : listOf(status, "locations")) {
            // Joins into one line per location: name "A", state "outage" and message "until noon"
            // give "A: Недоступен · until noon". The name and message stay as the provider wrote
            // them; only the state word is translated.
            QString text = textOf(location, "name") + QStringLiteral(": ") +
                           pyxol::tr(this, stateWord(textOf(location, "state")));
            if (const QString message = textOf(location, "message"); !message.isEmpty())
                text += QStringLiteral(" · ") + message;
            card->column()->addWidget(line(text, card, Ink::text, 13));
        }
        col->addWidget(card);
    }

    // 4. Plans.
    if (const Json& plans = listOf(x, "plans"); !plans.empty()) {
        col->addWidget(heading(pyxol::tr(this, QStringLiteral("Тарифы провайдера")), page));
        for (const auto& plan : plans) {
            auto* card = new Card(page);
            // simplified() removes the doubled or trailing spaces that absent parts leave: name
            // "Pro", no price and period "month" read "Pro month".
            const QString title = (textOf(plan, "name") + QLatin1Char(' ') + textOf(plan, "price") +
                                   QLatin1Char(' ') + textOf(plan, "period"))
                                      .simplified();
            card->column()->addWidget(new ThemedLabel(title, 15, QFont::DemiBold, Ink::text, card));
            if (const QString d = textOf(plan, "description"); !d.isEmpty())
                card->column()->addWidget(line(d, card, Ink::muted, 13));
            if (const QString url = textOf(plan, "url"); !url.isEmpty()) {
                card->column()->addWidget(
                    button(pyxol::tr(this, QStringLiteral("Подключить тариф")), true, open(url)), 0,
                    Qt::AlignLeft);
            }
            col->addWidget(card);
        }
    }

    // 5. Benefits.
    for (const auto& benefit : listOf(x, "benefits")) {
        // textOf() reads by key, so the bare string is wrapped in a one-entry object to get the
        // same cleaning as other provider texts. Entries that are not strings are skipped.
        if (benefit.is_string())
            col->addWidget(line(QStringLiteral("✓ ") + textOf(Json{{"b", benefit}}, "b"), page));
    }

    // 6. Getting started, support hours, terms and privacy.
    if (const QString started = textOf(x, "gettingStarted"); !started.isEmpty()) {
        col->addWidget(heading(pyxol::tr(this, QStringLiteral("Как подключиться")), page));
        col->addWidget(line(started, page));
    }
    if (const QString hours = textOf(x, "supportHours"); !hours.isEmpty()) {
        col->addWidget(
            line(pyxol::tr(this, QStringLiteral("Поддержка: {0}"), {hours}), page, Ink::muted));
    }
    auto* legal = new QHBoxLayout();
    if (const QString terms = textOf(x, "termsUrl"); !terms.isEmpty())
        legal->addWidget(
            button(pyxol::tr(this, QStringLiteral("Условия сервиса")), false, open(terms)));
    if (const QString privacy = textOf(x, "privacyUrl"); !privacy.isEmpty())
        legal->addWidget(button(pyxol::tr(this, QStringLiteral("Конфиденциальность провайдера")),
                                false, open(privacy)));
    // The stretch pushes the buttons to the left. With neither link present the row holds nothing
    // else.
    legal->addStretch(1);
    col->addLayout(legal);

    // 7. The provider's buttons.
    for (const auto& entry : listOf(x, "buttons")) {
        const QString text = textOf(entry, "text");
        const QString url = textOf(entry, "url");
        // A button needs both its caption and its target; an entry with only one of them is
        // skipped.
        if (!text.isEmpty() && !url.isEmpty())
            col->addWidget(button(text, false, open(url)), 0, Qt::AlignLeft);
    }

    // 8. Support and FAQ.
    const QString supportUrl = textOf(x, "supportUrl");
    const QString websiteUrl = textOf(x, "websiteUrl");
    const Json& faq = listOf(x, "faq");
    // The FAQ reference counts too: questions alone are enough to bring up the heading, with the
    // button row then left without buttons.
    if (!supportUrl.isEmpty() || !websiteUrl.isEmpty() || !faq.empty()) {
        col->addWidget(heading(pyxol::tr(this, QStringLiteral("Поддержка и инструкции")), page));
        auto* row = new QHBoxLayout();
        if (!supportUrl.isEmpty())
            row->addWidget(button(pyxol::tr(this, QStringLiteral("Связаться с поддержкой")), true,
                                  open(supportUrl)));
        if (!websiteUrl.isEmpty())
            row->addWidget(button(pyxol::tr(this, QStringLiteral("Сайт провайдера")), false,
                                  open(websiteUrl)));
        row->addStretch(1);
        col->addLayout(row);
        for (const auto& entry : faq) {
            auto* question = makeTextButton(textOf(entry, "question"), page);
            auto* answer = line(textOf(entry, "answer"), page, Ink::muted, 13);
            auto* reveal = new PanelReveal(answer, page);
            // Answers start closed. As a redraw builds new widgets, answers the user had opened
            // are closed again after setState().
            reveal->setRevealed(false, false);
            connect(question, &QPushButton::clicked, reveal,
                    [reveal] { reveal->setRevealed(!reveal->isRevealed()); });
            col->addWidget(question, 0, Qt::AlignLeft);
            col->addWidget(reveal);
        }
    }

    // 9. Routing presets.
    if (const Json& presets = listOf(x, "presets"); !presets.empty()) {
        col->addWidget(heading(pyxol::tr(this, QStringLiteral("Режимы маршрутизации")), page));
        col->addWidget(line(pyxol::tr(this, QStringLiteral("Применяются при следующем "
                                                           "подключении. Ваши правила сохраняют "
                                                           "приоритет.")),
                            page, Ink::muted, 13));
        for (const auto& preset : presets) {
            auto* card = new Card(page);
            card->column()->addWidget(
                new ThemedLabel(textOf(preset, "name"), 15, QFont::DemiBold, Ink::text, card));
            if (const QString d = textOf(preset, "description"); !d.isEmpty())
                card->column()->addWidget(line(d, card, Ink::muted, 13));
            card->column()->addWidget(button(pyxol::tr(this, QStringLiteral("Применить")), false,
                                             [this, preset] {
                                                 if (_actions.applyPreset)
                                                     _actions.applyPreset(preset);
                                             }),
                                      0, Qt::AlignLeft);
            col->addWidget(card);
        }
        col->addWidget(
            button(pyxol::tr(this, QStringLiteral("Вернуть прежнюю маршрутизацию")), false,
                   [this] {
                       // An empty optional is the request to go back to the former routing, sent
                       // through the same callback that applies a preset. The button exists only
                       // while the provider offers at least one preset.
                       if (_actions.applyPreset)
                           _actions.applyPreset(std::nullopt);
                   }),
            0, Qt::AlignLeft);
    }

    // 10. Announcements.
    if (!_state.announcements.empty()) {
        col->addWidget(heading(pyxol::tr(this, QStringLiteral("Объявления")), page));
        for (const auto& announcement : _state.announcements) {
            auto* card = new Card(page);
            // Only "critical" and "important" add a label, and at most one of them; any other
            // priority is shown without one. The pinned label is independent, so a card can carry
            // both, but pinning does not reorder the cards here.
            const std::string priority = announcement.value("priority", std::string());
            if (announcement.value("pinned", false))
                card->column()->addWidget(
                    line(pyxol::tr(this, QStringLiteral("Закреплено")), card, Ink::primary, 12));
            if (priority == "critical")
                card->column()->addWidget(line(
                    pyxol::tr(this, QStringLiteral("Важное уведомление")), card, Ink::error, 12));
            else if (priority == "important")
                card->column()->addWidget(line(pyxol::tr(this, QStringLiteral("Обратите внимание")),
                                               card, Ink::warning, 12));
            card->column()->addWidget(line(textOf(announcement, "text"), card));
            const std::string id = announcement.value("announcementId", std::string());
            // The history is keyed by announcement id, and the presence of the key alone means
            // read; what the entry holds matters only to the history list below.
            const bool read = _history.is_object() && _history.contains(id);
            auto* mark =
                makeTextButton(pyxol::tr(this, read ? QStringLiteral("Прочитано")
                                                    : QStringLiteral("Отметить прочитанным")),
                               card);
            mark->setEnabled(!read);
            // The click only reports the announcement. The button keeps its caption and stays
            // enabled until setState() brings a history that contains this id.
            connect(mark, &QPushButton::clicked, this, [this, announcement] {
                if (_actions.markRead)
                    _actions.markRead(announcement);
            });
            card->column()->addWidget(mark, 0, Qt::AlignLeft);
            col->addWidget(card);
        }
    }

    // 11. Read history.
    if (_history.is_object() && !_history.empty()) {
        auto* toggle =
            makeTextButton(pyxol::tr(this, QStringLiteral("История прочитанных объявлений")), page);
        auto* list = new QWidget(page);
        auto* listColumn = new QVBoxLayout(list);
        listColumn->setContentsMargins(0, 0, 0, 0);
        // Iteration follows the object's key order, which in nlohmann::json's default object is
        // sorted by key. Entries are therefore listed by announcement id, not by the time they
        // were read.
        for (auto it = _history.begin(); it != _history.end(); ++it) {
            // The stored time is converted to the user's zone for display: 09:30Z reads 12:30 at
            // UTC+3. A time that cannot be parsed gives an empty text after the separator.
            const QDateTime at = QDateTime::fromString(
                QString::fromStdString(it->value("readAt", std::string())), Qt::ISODateWithMs);
            listColumn->addWidget(
                line(textOf(*it, "text") + QStringLiteral(" · ") +
                         at.toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm")),
                     list, Ink::muted, 13));
        }
        auto* reveal = new PanelReveal(list, page);
        reveal->setRevealed(false, false);
        connect(toggle, &QPushButton::clicked, reveal,
                [reveal] { reveal->setRevealed(!reveal->isRevealed()); });
        col->addWidget(toggle, 0, Qt::AlignLeft);
        col->addWidget(reveal);
    }

    // 12. Diagnostics.
    col->addWidget(button(pyxol::tr(this, QStringLiteral("Отправить диагностику")), false,
                          [this] {
                              // The button is present whatever the provider sent; with no callback
                              // set, a click does nothing.
                              if (_actions.sendDiagnostics)
                                  _actions.sendDiagnostics();
                          }),
                   0, Qt::AlignLeft);
    // Takes up the remaining height, so the sections of a short page stay together at the top.
    col->addStretch(1);
}

}  // namespace pyxol
