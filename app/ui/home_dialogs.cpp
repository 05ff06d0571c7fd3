/*
 * Builds the home screen's dialogs from plain request and form values. Each constructor fills the
 * body of the base dialog with widgets and adds the buttons, giving them a result code or a
 * callback. The two dialogs with text fields check their input again on every edit and enable the
 * confirming button to match. The administrator dialog and the health sheet instead poll a
 * function from the caller with a timer. Answers are read back through the dialog's result code or
 * through accessors such as result(), text() and choice().
 */
#include "app/ui/home_dialogs.h"

#include <QBoxLayout>
#include <QIntValidator>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>

#include "app/appearance/pyxol_ui_theme.h"
#include "app/l10n/translation.h"
#include "app/ui/brand/pyxol_components.h"
#include "app/ui/brand/pyxol_style.h"

namespace pyxol {

namespace {

// The eye button of a hidden field: an open eye while the text is hidden ("show"), a struck-out
// one while it is shown.
class EyeButton : public QAbstractButton {
public:
    explicit EyeButton(QWidget* parent) : QAbstractButton(parent) {
        // Checkable, so that its toggled signal can switch the field's echo mode and paintEvent()
        // can tell the two states apart.
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFixedSize(40, 40);
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const PyxolPalette& p = PyxolThemeScope::palette(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (underMouse() || hasFocus()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(inkColor(p, Ink::text, 0.08));
            painter.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
        }
        const QPointF c = QRectF(rect()).center();
        QPainterPath eye;
        // A quadratic curve reaches only half way to its control point: with the control points 9
        // above and below the centre, the lids peak at 4.5. In the 40 by 40 button the eye
        // therefore spans x 11 to 29 and y 15.5 to 24.5.
        eye.moveTo(c.x() - 9, c.y());
        eye.quadTo(c.x(), c.y() - 9, c.x() + 9, c.y());
        eye.quadTo(c.x(), c.y() + 9, c.x() - 9, c.y());
        painter.setPen(QPen(p.muted(), 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(eye);
        painter.drawEllipse(c, 2.6, 2.6);
        if (isChecked())
            painter.drawLine(QPointF(c.x() - 8, c.y() + 8), QPointF(c.x() + 8, c.y() - 8));
    }
    // The highlight depends on underMouse(), so entering and leaving must each ask for a repaint;
    // otherwise the disc would appear or vanish only with the next unrelated one.
    void enterEvent(QEnterEvent* e) override {
        update();
        QAbstractButton::enterEvent(e);
    }
    void leaveEvent(QEvent* e) override {
        update();
        QAbstractButton::leaveEvent(e);
    }
};

// A radio mark and a title; the current one in `primary`.
class ChoiceRow : public QAbstractButton {
public:
    // The mark follows `_current`, fixed here, and not the checked state, so a click does not move
    // the mark. The dialog that uses these rows closes on a click and never shows a changed
    // selection.
    ChoiceRow(const QString& title, bool current, QWidget* parent)
        : QAbstractButton(parent), _current(current) {
        setText(title);
        setCursor(Qt::PointingHandCursor);
        setMinimumHeight(48);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setAccessibleName(title);
        setCheckable(true);
        setChecked(current);
        // Makes Qt repaint the row when the pointer enters or leaves, which the highlight in
        // paintEvent() relies on.
        setAttribute(Qt::WA_Hover);
    }
    // The 64 covers the 44 before the title, the 8 after it and 12 to spare. A title 200 wide asks
    // for 264, and paintEvent() then gives it a rectangle of 264 - 52 = 212.
    QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(text()) + 64, 48}; }

protected:
    void paintEvent(QPaintEvent*) override {
        const PyxolPalette& p = PyxolThemeScope::palette(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (underMouse() || hasFocus()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(inkColor(p, Ink::text, 0.06));
            painter.drawRoundedRect(QRectF(rect()).adjusted(0, 2, 0, -2), 12, 12);
        }
        const QColor ink = _current ? p.primary() : p.text();
        // Centred vertically: in a row 48 high the mark spans y 14 to 34. The ring is inset by 1
        // because its pen is 2 wide and would otherwise spill half its width over the mark's edge.
        const QRectF mark(12, height() / 2.0 - 10, 20, 20);
        painter.setPen(QPen(_current ? p.primary() : p.muted(), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(mark.adjusted(1, 1, -1, -1));
        if (_current) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(p.primary());
            painter.drawEllipse(mark.center(), 5, 5);
        }
        QFont f = PyxolUiTheme::font(15);
        f.setWeight(_current ? QFont::DemiBold : QFont::Normal);
        painter.setFont(f);
        painter.setPen(ink);
        painter.drawText(QRectF(44, 0, width() - 52, height()), Qt::AlignVCenter | Qt::AlignLeft,
                         text());
    }

private:
    bool _current;
};

// Plain text is set explicitly because some callers pass text from outside, such as a routing
// name; Qt would otherwise guess the format and could render tags in it instead of showing them.
ThemedLabel* wrapped(const QString& text, int size, Ink ink, QWidget* parent,
                     QFont::Weight weight = QFont::Normal) {
    auto* label = new ThemedLabel(text, size, weight, ink, parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A switch row: the title (15, medium), an optional note (12, muted) and the switch on the right.
PyxolSwitch* addSwitchRow(QVBoxLayout* column, QWidget* parent, const QString& title,
                          const QString& note, bool on, const QString& objectName) {
    // The texts take all the spare width, which keeps the switch at the right edge. The title is a
    // separate label, so the switch needs it again as its accessible name. The widgets belong to
    // `parent`; the returned pointer is only for reading the state later.
    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    texts->addWidget(wrapped(title, 15, Ink::text, parent, QFont::Medium));
    if (!note.isEmpty())
        texts->addWidget(wrapped(note, 12, Ink::muted, parent));
    row->addLayout(texts, 1);
    auto* toggle = new PyxolSwitch(parent);
    toggle->setObjectName(objectName);
    toggle->setAccessibleName(title);
    toggle->setChecked(on);
    row->addWidget(toggle, 0, Qt::AlignVCenter);
    column->addLayout(row);
    return toggle;
}

}  // namespace

// ---- Confirm and text input ------------------------------------------------------------------

ConfirmDialog::ConfirmDialog(QWidget* parent, const ConfirmRequest& request)
    : PyxolDialog(parent, pyxol::tr(parent, request.title, request.titleArgs)) {
    setObjectName(QStringLiteral("confirmDialog"));
    auto* text = wrapped(pyxol::tr(parent, request.text, request.textArgs), 14, Ink::text, this);
    // A wrapping label has no natural width, so a fixed one decides where lines break and how high
    // the dialog becomes.
    text->setFixedWidth(400);
    body()->addWidget(text);
    addButton(pyxol::tr(parent, request.cancelLabel), int(ButtonKind::text), QDialog::Rejected);
    QPushButton* confirm = addButton(pyxol::tr(parent, request.confirmLabel),
                                     int(ButtonKind::filled), QDialog::Accepted);
    confirm->setObjectName(QStringLiteral("confirmButton"));
    // Enter confirms, as long as no other button has the focus.
    confirm->setDefault(true);
}

TextInputDialog::TextInputDialog(QWidget* parent, const TextInputRequest& request)
    : PyxolDialog(parent, pyxol::tr(parent, request.title)) {
    setObjectName(QStringLiteral("textInputDialog"));
    _field = new QLineEdit(this);
    _field->setObjectName(QStringLiteral("textField"));
    // A limit of zero or less becomes 1, so the field can always hold something. With a limit of
    // 0, an initial text of "abc" is cut to "a".
    _field->setMaxLength(std::max(1, request.maxLength));
    _field->setText(request.initialText.left(_field->maxLength()));
    _field->setAccessibleName(pyxol::tr(parent, request.title));
    _field->setMinimumWidth(400);
    // The initial text starts out selected, so typing replaces it.
    _field->selectAll();
    body()->addWidget(_field);
    addButton(pyxol::tr(parent, request.cancelLabel), int(ButtonKind::text), QDialog::Rejected);
    _confirm = addButton(pyxol::tr(parent, request.confirmLabel), int(ButtonKind::filled),
                         QDialog::Accepted);
    _confirm->setObjectName(QStringLiteral("confirmButton"));
    _confirm->setDefault(true);
    // Uses text(), which trims, so a field of spaces counts as empty. The initial text was set
    // before the connection below, so check() has to be called once by hand.
    auto check = [this] { _confirm->setEnabled(!text().isEmpty()); };
    connect(_field, &QLineEdit::textChanged, this, check);
    check();
}

// Trimmed here so that the caller receives the same text the confirm button was judged by.
QString TextInputDialog::text() const {
    return _field->text().trimmed();
}

// ---- Subscription options --------------------------------------------------------------------

SubscriptionOptionsDialog::SubscriptionOptionsDialog(QWidget* parent,
                                                     const SubscriptionOptionsForm& form)
    : PyxolDialog(parent, form.title), _form(form) {
    setObjectName(QStringLiteral("subscriptionOptionsDialog"));
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("optionsScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget(scroll);
    content->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 8, 0);
    column->setSpacing(12);

    column->addWidget(
        wrapped(pyxol::tr(parent, QStringLiteral("Ссылка подписки")), 13, Ink::muted, content));
    auto* urlRow = new QHBoxLayout();
    urlRow->setSpacing(4);
    _url = new QLineEdit(content);
    _url->setObjectName(QStringLiteral("subscriptionUrl"));
    // The link starts hidden, matching the unchecked eye button; the toggled handler below keeps
    // the two in step.
    _url->setEchoMode(QLineEdit::Password);
    _url->setText(form.url);
    _url->setAccessibleName(pyxol::tr(parent, QStringLiteral("Ссылка подписки")));
    urlRow->addWidget(_url, 1);
    _eye = new EyeButton(content);
    _eye->setObjectName(QStringLiteral("showUrlButton"));
    // The tip names what the next click will do, not the current state. It is called once by hand
    // because toggled does not fire for the starting state.
    auto eyeTip = [this, parent] {
        const QString tip = _eye->isChecked()
                                ? pyxol::tr(parent, QStringLiteral("Скрыть ссылку"))
                                : pyxol::tr(parent, QStringLiteral("Показать ссылку"));
        _eye->setToolTip(tip);
        _eye->setAccessibleName(tip);
    };
    connect(_eye, &QAbstractButton::toggled, this, [this, eyeTip](bool shown) {
        _url->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
        eyeTip();
    });
    eyeTip();
    urlRow->addWidget(_eye);
    column->addLayout(urlRow);
    _urlError = wrapped(pyxol::tr(parent, QStringLiteral("Укажите корректную HTTPS-ссылку")), 12,
                        Ink::error, content);
    _urlError->setObjectName(QStringLiteral("urlError"));
    column->addWidget(_urlError);
    column->addWidget(wrapped(
        pyxol::tr(parent, QStringLiteral("Ссылка хранится только на устройстве. После изменения "
                                         "сохранённые серверы останутся до успешного обновления "
                                         "подписки.")),
        12, Ink::muted, content));

    _announcements = addSwitchRow(
        column, content, pyxol::tr(parent, QStringLiteral("Объявления провайдера")),
        pyxol::tr(parent, QStringLiteral("Сообщения из кабинета провайдера. Настройка общая для "
                                         "всех подписок.")),
        form.announcements, QStringLiteral("announcementsSwitch"));
    _pingOnLaunch =
        addSwitchRow(column, content, pyxol::tr(parent, QStringLiteral("Пинг при запуске")), {},
                     form.pingOnLaunch, QStringLiteral("pingOnLaunchSwitch"));
    _autoUpdate = addSwitchRow(column, content, pyxol::tr(parent, QStringLiteral("Автообновление")),
                               {}, form.autoUpdate, QStringLiteral("autoUpdateSwitch"));
    _useProvider =
        addSwitchRow(column, content, pyxol::tr(parent, QStringLiteral("Интервал провайдера")),
                     pyxol::tr(parent, QStringLiteral("{0} ч"), {form.providerIntervalHours}),
                     form.useProviderInterval, QStringLiteral("providerIntervalSwitch"));
    // The label and the field share one widget, so check() can hide both with a single call while
    // the provider's interval is in use.
    _intervalRow = new QWidget(content);
    auto* intervalColumn = new QVBoxLayout(_intervalRow);
    intervalColumn->setContentsMargins(0, 0, 0, 0);
    intervalColumn->setSpacing(4);
    intervalColumn->addWidget(
        wrapped(pyxol::tr(parent, QStringLiteral("Интервал, часы")), 13, Ink::muted, _intervalRow));
    _interval = new QLineEdit(_intervalRow);
    _interval->setObjectName(QStringLiteral("intervalField"));
    _interval->setAccessibleName(pyxol::tr(parent, QStringLiteral("Интервал, часы")));
    // The validator limits what can be typed but still lets the field be emptied; result() handles
    // that case.
    _interval->setValidator(new QIntValidator(0, 999999, _interval));
    _interval->setText(QString::number(form.intervalHours));
    intervalColumn->addWidget(_interval);
    column->addWidget(_intervalRow);
    // Without routing there is no switch and `_routing` stays null, so any code that uses it must
    // test it first.
    if (form.hasRouting) {
        _routing = addSwitchRow(
            column, content, pyxol::tr(parent, QStringLiteral("Маршрутизация")),
            pyxol::tr(parent, QStringLiteral("{0} · применяется после переподключения"),
                      {form.routingName}),
            form.routingEnabled, QStringLiteral("routingSwitch"));
    }
    column->addWidget(
        wrapped(pyxol::tr(parent, QStringLiteral("TCP-пинг · обновление при открытом приложении и "
                                                 "после возвращения в него.")),
                11, Ink::muted, content));
    column->addStretch(1);
    scroll->setWidget(content);
    // setWidget() turns the background filling on; the dialog's surface shows through instead.
    content->setAutoFillBackground(false);
    // The width must be fixed before the height is measured below, since the wrapped labels get
    // taller as the column gets narrower. The 12 added to the scroll area leaves room beside the
    // content for the vertical scroll bar.
    content->setFixedWidth(400);
    scroll->setFixedWidth(400 + 12);
    // The height follows the content up to a cap of the window height less 220, but the cap never
    // drops below 240. In a window 900 high, content of 500 gives 508 and content of 1000 gives
    // 680; in one 400 high the cap is 240, not 180. Without a parent, 800 stands in for the
    // window.
    const int windowHeight = parent && parent->window() ? parent->window()->height() : 800;
    scroll->setFixedHeight(
        std::min(content->sizeHint().height() + 8, std::max(240, windowHeight - 220)));
    body()->addWidget(scroll);

    addButton(pyxol::tr(parent, QStringLiteral("Отмена")), int(ButtonKind::text),
              QDialog::Rejected);
    _save = addButton(pyxol::tr(parent, QStringLiteral("Сохранить")), int(ButtonKind::filled),
                      QDialog::Accepted);
    _save->setObjectName(QStringLiteral("saveButton"));
    // Connected only now, because check() reads nearly every control and would use unset pointers
    // if a signal reached it earlier. The final call sets the starting state.
    connect(_url, &QLineEdit::textChanged, this, &SubscriptionOptionsDialog::check);
    connect(_interval, &QLineEdit::textChanged, this, &SubscriptionOptionsDialog::check);
    connect(_useProvider, &QAbstractButton::toggled, this, &SubscriptionOptionsDialog::check);
    check();
}

// Collects the current state of the controls. It serves both the caller, once the dialog closes,
// and check(), while the user edits.
SubscriptionOptionsResult SubscriptionOptionsDialog::result() const {
    SubscriptionOptionsResult r;
    r.url = _url->text().trimmed();
    r.announcements = _announcements->isChecked();
    r.pingOnLaunch = _pingOnLaunch->isChecked();
    r.autoUpdate = _autoUpdate->isChecked();
    r.useProviderInterval = _useProvider->isChecked();
    bool ok = false;
    // An empty or unfinished number fails to parse and is reported as 0, leaving it to canSave()
    // to judge the value. A hidden interval field keeps its text and is still read.
    const int hours = _interval->text().trimmed().toInt(&ok);
    r.intervalHours = ok ? hours : 0;
    // With no switch to read, the form's own value is handed back, so saving other options does
    // not change the routing setting.
    r.routingEnabled = _routing ? _routing->isChecked() : _form.routingEnabled;
    return r;
}

// Judges the very values that result() would return, so the Save button and the saved data cannot
// disagree.
void SubscriptionOptionsDialog::check() {
    const SubscriptionOptionsResult r = result();
    _urlError->setVisible(!SubscriptionOptionsResult::urlValid(r.url));
    _intervalRow->setVisible(!r.useProviderInterval);
    _save->setEnabled(r.canSave());
}

// ---- Administrator rights --------------------------------------------------------------------

AdministratorDialog::AdministratorDialog(QWidget* parent, AdministratorDialogRequest request)
    : PyxolDialog(parent, pyxol::tr(parent, request.title)), _request(std::move(request)) {
    // The title was taken from `request` while the base was initialised, before the move into
    // `_request`. From here on only `_request` may be read.
    setObjectName(QStringLiteral("administratorDialog"));
    auto* text = wrapped(pyxol::tr(parent, _request.text), 14, Ink::text, this);
    text->setFixedWidth(460);
    body()->addWidget(text);
    // The choices are shifted by 10 to keep them apart from QDialog's own codes, Rejected (0) and
    // Accepted (1). A choice with the value 0 closes the dialog with 10, so the reader of the
    // result must subtract 10 again.
    addButton(pyxol::tr(parent, QStringLiteral("Использовать прокси")), int(ButtonKind::text),
              int(AdministratorChoice::useProxy) + 10);
    addButton(pyxol::tr(parent, QStringLiteral("Понятно")), int(ButtonKind::text),
              int(AdministratorChoice::gotIt) + 10);
    _restart =
        addButton(pyxol::tr(parent, QStringLiteral("Перезапустить с правами администратора")),
                  int(ButtonKind::filled), int(AdministratorChoice::restart) + 10);
    _restart->setObjectName(QStringLiteral("restartButton"));
    _timer = new QTimer(this);
    // `restartEnabled` is a function to be asked and sends no signal of its own, so the button can
    // lag behind its answer by about a quarter of a second.
    _timer->setInterval(250);
    connect(_timer, &QTimer::timeout, this, &AdministratorDialog::refresh);
    refresh();
}

// A request without the function leaves the button enabled.
void AdministratorDialog::refresh() {
    const bool enabled = !_request.restartEnabled || _request.restartEnabled();
    if (_restart->isEnabled() != enabled)
        _restart->setEnabled(enabled);
}

// Refreshes before the dialog appears, since the answer may have changed since the constructor
// ran, and only then starts polling.
void AdministratorDialog::showEvent(QShowEvent* event) {
    refresh();
    _timer->start();
    PyxolDialog::showEvent(event);
}

// ---- Partial consent -------------------------------------------------------------------------

PartialConsentDialog::PartialConsentDialog(QWidget* parent, const PartialConsentRequest& request)
    : PyxolDialog(parent, pyxol::tr(parent, QStringLiteral("Добавить доступные серверы"))) {
    setObjectName(QStringLiteral("partialConsentDialog"));
    // The order of the arguments matters: {0} takes the accepted count and {1} the rejected one.
    auto* counts = wrapped(pyxol::tr(parent,
                                     QStringLiteral("Найдено серверов: {0}. Не удалось "
                                                    "прочитать: {1}."),
                                     {request.acceptedCount, request.rejectedCount}),
                           14, Ink::text, this);
    counts->setFixedWidth(400);
    body()->addWidget(counts);
    addButton(pyxol::tr(parent, QStringLiteral("Отмена")), int(ButtonKind::text),
              QDialog::Rejected);
    addButton(pyxol::tr(parent, QStringLiteral("Добавить")), int(ButtonKind::filled),
              QDialog::Accepted)
        ->setObjectName(QStringLiteral("confirmButton"));
}

// ---- Close -----------------------------------------------------------------------------------

CloseDialog::CloseDialog(QWidget* parent)
    : PyxolDialog(parent, pyxol::tr(parent, QStringLiteral("Закрыть Pyxol?"))) {
    setObjectName(QStringLiteral("closeDialog"));
    auto* content = new QWidget(this);
    content->setFixedWidth(400);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    column->addWidget(wrapped(
        pyxol::tr(parent, QStringLiteral("При сворачивании приложение останется в трее, VPN "
                                         "продолжит работать. При выходе VPN будет отключён.")),
        14, Ink::text, content));
    _remember =
        addSwitchRow(column, content, pyxol::tr(parent, QStringLiteral("Запомнить выбор")),
                     pyxol::tr(parent, QStringLiteral("Можно изменить в настройках приложения")),
                     false, QStringLiteral("rememberChoice"));
    body()->addWidget(content);
    // Makes the handler for a closing button. The returned lambda holds its own copies of `this`
    // and the behaviour, so it stays valid after this local helper is gone.
    auto close = [this](WindowsCloseBehavior behavior) {
        return [this, behavior] {
            // The choice is stored before accept(), so it is there for whoever reads it when the
            // dialog closes. Cancelling never gets here and leaves the choice empty, and with it
            // the state of the remember switch.
            _choice = WindowsCloseChoice{behavior, _remember->isChecked()};
            accept();
        };
    };
    addButton(pyxol::tr(parent, QStringLiteral("Отмена")), int(ButtonKind::text), QDialog::Rejected)
        ->setObjectName(QStringLiteral("cancelButton"));
    addButton(pyxol::tr(parent, QStringLiteral("Свернуть")), int(ButtonKind::outlined), 0,
              close(WindowsCloseBehavior::minimize))
        ->setObjectName(QStringLiteral("minimizeButton"));
    addButton(pyxol::tr(parent, QStringLiteral("Выключить VPN и закрыть")), int(ButtonKind::filled),
              0, close(WindowsCloseBehavior::exit))
        ->setObjectName(QStringLiteral("exitButton"));
}

CloseBehaviorDialog::CloseBehaviorDialog(QWidget* parent, WindowsCloseBehavior current)
    : PyxolDialog(parent, pyxol::tr(parent, QStringLiteral("При закрытии окна"))) {
    setObjectName(QStringLiteral("closeBehaviorDialog"));
    // row() finds a row by the numeric value of its behaviour, so this list must keep the order of
    // the enum. A new behaviour has to be added at the matching place.
    for (WindowsCloseBehavior behavior :
         {WindowsCloseBehavior::ask, WindowsCloseBehavior::exit, WindowsCloseBehavior::minimize}) {
        auto* row = new ChoiceRow(pyxol::tr(parent, windowsCloseBehaviorText(behavior)),
                                  behavior == current, this);
        row->setObjectName(QStringLiteral("closeBehavior_") + windowsCloseBehaviorName(behavior));
        row->setMinimumWidth(360);
        // One click both picks and closes. Clicking the current row also counts as a choice, while
        // cancelling leaves `_choice` empty.
        connect(row, &QAbstractButton::clicked, this, [this, behavior] {
            _choice = behavior;
            accept();
        });
        body()->addWidget(row);
        _rows.push_back(row);
    }
    addButton(pyxol::tr(parent, QStringLiteral("Отмена")), int(ButtonKind::text),
              QDialog::Rejected);
}

QAbstractButton* CloseBehaviorDialog::row(WindowsCloseBehavior behavior) const {
    // at() throws std::out_of_range for a behaviour that has no row.
    return _rows.at(std::size_t(behavior));
}

// ---- Connection health -----------------------------------------------------------------------

ConnectionHealthSheet::ConnectionHealthSheet(QWidget* parent,
                                             std::function<ConnectionHealthDialogData()> read,
                                             std::function<void()> checkAgain)
    : PyxolDialog(parent, read ? read().title : QString()), _read(std::move(read)) {
    // The title was read once, while the base was initialised and before `read` was moved into
    // `_read`. Later refreshes change the content but not the title.
    setObjectName(QStringLiteral("connectionHealthDialog"));
    auto* content = new QWidget(this);
    content->setFixedWidth(440);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    // The labels start empty; refresh() at the end of the constructor fills them.
    _headline = wrapped({}, 16, Ink::text, content, QFont::DemiBold);
    _headline->setObjectName(QStringLiteral("healthHeadline"));
    _body = wrapped({}, 14, Ink::text, content);
    _body->setObjectName(QStringLiteral("healthBody"));
    _note = wrapped({}, 12, Ink::muted, content);
    _updated = wrapped({}, 12, Ink::muted, content);
    column->addWidget(_headline);
    column->addWidget(_body);
    column->addWidget(_note);
    column->addWidget(_updated);
    body()->addWidget(content);
    // The handler only asks for a new check. What comes of it appears when the timer next calls
    // refresh(), within about a second.
    _checkAgain = addButton(pyxol::tr(parent, QStringLiteral("Проверить ещё раз")),
                            int(ButtonKind::outlined), 0, [checkAgain] {
                                if (checkAgain)
                                    checkAgain();
                            });
    _checkAgain->setObjectName(QStringLiteral("checkAgainButton"));
    addButton(pyxol::tr(parent, QStringLiteral("Понятно")), int(ButtonKind::filled),
              QDialog::Accepted);
    _timer = new QTimer(this);
    _timer->setInterval(1000);
    connect(_timer, &QTimer::timeout, this, &ConnectionHealthSheet::refresh);
    _timer->start();
    // Comes last because refresh() uses the labels and the button, and it fills the sheet before
    // it is first shown.
    refresh();
}

// Takes one snapshot per call, so all the parts shown belong to the same reading. Without a read
// function the sheet stays as built.
void ConnectionHealthSheet::refresh() {
    if (!_read)
        return;
    const ConnectionHealthDialogData data = _read();
    _headline->setText(data.headline);
    _body->setText(data.body);
    _note->setText(data.automaticNote.value_or(QString()));
    // An absent note is hidden and not just emptied, so that it takes up no line or spacing in the
    // column.
    _note->setVisible(data.automaticNote.has_value());
    _updated->setText(data.updatedAt.value_or(QString()));
    _updated->setVisible(data.updatedAt.has_value());
    _checkAgain->setVisible(data.showCheckAgain);
    _checkAgain->setEnabled(data.checkAgainEnabled);
    // The texts may wrap to a different number of lines and parts may come or go, so the size is
    // fitted again each time.
    adjustSize();
}

// The base handler runs first, so the position set here is the one that lasts.
void ConnectionHealthSheet::showEvent(QShowEvent* event) {
    PyxolDialog::showEvent(event);
    // A sheet: it rises from the bottom edge of the window it belongs to.
    if (QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr) {
        // For a window at (100, 100) sized 1000 by 800, the centre is x 599 and the bottom is 899.
        // A sheet of 460 by 300 then goes to x 599 - 230 = 369 and y 899 - 300 - 16 = 583.
        const QRect frame = owner->geometry();
        move(frame.center().x() - width() / 2, frame.bottom() - height() - 16);
    }
}

// Returns what the label shows, as of the last refresh, without asking `_read` again.
QString ConnectionHealthSheet::headline() const {
    return _headline->text();
}

QString ConnectionHealthSheet::bodyText() const {
    return _body->text();
}

}  // namespace pyxol
