/*
 * Shows a JSON array of rules as a column of cards and edits that array in memory. The array is
 * the one source of truth: a row holds just an index into it, and a change to the order or number
 * of rules ends in rebuild(), which makes new rows with new indexes. A row turns mouse input into
 * a tap, which opens the editor, or a drag, whose payload comes back in dropEvent() and becomes a
 * queued moveRule(). The editor, presets and JSON pages report back through signals, and save()
 * emits the finished array.
 */
#include "app/ui/rules/rule_list_page.h"

#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/appearance/pyxol_ui_theme.h"
#include "app/l10n/translation.h"
#include "app/ui/brand/pyxol_components.h"
#include "app/ui/brand/pyxol_style.h"
#include "app/ui/rules/rule_editor_sheet.h"
#include "app/ui/rules/rule_presets_page.h"
#include "app/ui/rules/rules_json_page.h"
#include "app/ui/rules/rules_widgets.h"
#include "app/ui/rules/user_rules.h"

namespace pyxol {

namespace {

// Private drag format whose payload is the row's index as decimal text, so row 3 travels as "3".
// Rows write it and the page's drop handlers look for it, which keeps foreign drags such as files
// or text out of the list.
const char* const ruleMime = "application/x-pyxol-rule-index";

// The coloured route mark of a rule: red for block, green for direct, primary otherwise.
class RouteMark : public QWidget {
public:
    RouteMark(user_rules::Tone tone, QWidget* parent) : QWidget(parent), _tone(tone) {
        setFixedSize(36, 36);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // The palette is looked up on each paint, so a repaint picks up the theme in force at that
        // moment.
        const PyxolPalette& p = PyxolThemeScope::palette(this);
        const QColor color = _tone == user_rules::Tone::block    ? p.error()
                             : _tone == user_rules::Tone::direct ? p.success()
                                                                 : p.primary();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor tint = color;
        tint.setAlphaF(0.16);
        painter.setPen(Qt::NoPen);
        painter.setBrush(tint);
        painter.drawRoundedRect(QRectF(rect()), 10, 10);
        paintIcon(painter, PyxolIcon::swap, QRectF(8, 8, 20, 20), color);
    }

private:
    user_rules::Tone _tone;
};

// One rule: drag it to reorder, tap it to edit.
class RuleRow : public Card {
public:
    // The index is fixed for the life of the row and is captured by the switch and delete handlers
    // too, so a row must not outlive a change that shifts positions.
    RuleRow(RuleListPage* page, int index, const nlohmann::json& rule, QWidget* parent)
        : Card(parent), _page(page), _index(index) {
        setObjectName(QStringLiteral("ruleRow-%1").arg(index));
        setCursor(Qt::PointingHandCursor);
        column()->setContentsMargins(12, 10, 8, 10);
        auto* row = new QHBoxLayout();
        row->setSpacing(12);
        row->addWidget(new RouteMark(user_rules::toneOf(rule), this), 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(2);
        auto* title =
            new ThemedLabel(user_rules::titleOf(rule), 15, QFont::DemiBold, Ink::text, this);
        title->setObjectName(QStringLiteral("ruleTitle"));
        texts->addWidget(title);
        const auto detail = user_rules::detailOf(rule);
        auto* below = new ThemedLabel(
            detail ? *detail : pyxol::tr(page, QStringLiteral("Расширенное правило")), 12,
            QFont::Normal, Ink::muted, this);
        below->setObjectName(QStringLiteral("ruleDetail"));
        below->setWordWrap(true);
        // At most two lines.
        below->setMaximumHeight(QFontMetrics(below->font()).lineSpacing() * 2 + 2);
        // Without text interaction the label leaves mouse events to the row, so a press on the
        // text can still become a tap or a drag.
        below->setTextInteractionFlags(Qt::NoTextInteraction);
        texts->addWidget(below);
        row->addLayout(texts, 1);
        auto* enabled = new PyxolSwitch(this);
        enabled->setObjectName(QStringLiteral("ruleEnabled"));
        enabled->setAccessibleName(pyxol::tr(page, QStringLiteral("Правило включено")));
        // The state is set before the signal is connected; the other way round, building a row for
        // an enabled rule would already call setEnabled() on the page.
        enabled->setChecked(user_rules::enabledOf(rule));
        connect(enabled, &QAbstractButton::toggled, page,
                [page, index](bool on) { page->setEnabled(index, on); });
        row->addWidget(enabled, 0, Qt::AlignVCenter);
        auto* remove =
            new IconButton(PyxolIcon::close, pyxol::tr(page, QStringLiteral("Удалить правило")),
                           this, Ink::muted, 36);
        remove->setObjectName(QStringLiteral("ruleDelete"));
        connect(remove, &QAbstractButton::clicked, page,
                [page, index] { page->removeRule(index); });
        row->addWidget(remove, 0, Qt::AlignVCenter);
        column()->addLayout(row);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton)
            _pressedAt = event->position().toPoint();
        Card::mousePressEvent(event);
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (!_pressedAt || !(event->buttons() & Qt::LeftButton))
            return;
        // Movement below the platform's drag distance still counts as a tap. With a distance of
        // 10, a move of (6, 3) gives 9 and is ignored, while (6, 4) gives 10 and starts the drag.
        if ((event->position().toPoint() - *_pressedAt).manhattanLength() <
            QApplication::startDragDistance()) {
            return;
        }
        // Cleared before the drag begins, so that a release arriving afterwards finds no press and
        // does not open the editor.
        _pressedAt.reset();
        auto* drag = new QDrag(this);
        auto* data = new QMimeData();
        data->setData(QString::fromLatin1(ruleMime), QByteArray::number(_index));
        drag->setMimeData(data);
        // The row's own picture follows the pointer, its width capped at 360 so that a wide row
        // does not cover the list.
        drag->setPixmap(grab().scaledToWidth(std::min(width(), 360), Qt::SmoothTransformation));
        // Blocks until the drag ends, and the page's dropEvent() runs inside this call while the
        // row is still in use. The result is ignored because the page does the move itself.
        drag->exec(Qt::MoveAction);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (_pressedAt && event->button() == Qt::LeftButton && rect().contains(_pressedAt.value()))
            _page->openEditor(_index);
        _pressedAt.reset();
    }

private:
    RuleListPage* _page;
    int _index;
    // Where the left button went down, in row coordinates; empty when no press is pending or once
    // a drag has started.
    std::optional<QPoint> _pressedAt;
};

}  // namespace

// A value that is not an array is replaced by an empty one, since the rest of the page relies on
// size() and access by position. The parentheses around the initialiser matter: with braces,
// nlohmann::json could wrap the array in another array.
RuleListPage::RuleListPage(nlohmann::json rules, RulesPageHost host, QWidget* parent)
    : PageFrame(parent),
      _rules(rules.is_array() ? std::move(rules) : nlohmann::json::array()),
      _host(std::move(host)) {
    setObjectName(QStringLiteral("ruleListPage"));
    setAcceptDrops(true);
    rebuild();
}

// Each call creates new buttons without a parent, so the caller has to adopt them, as rebuild()
// does with setParent().
QList<QWidget*> RuleListPage::titleActions() {
    auto* json = new IconButton(PyxolIcon::code, pyxol::tr(this, QStringLiteral("JSON правил")));
    json->setObjectName(QStringLiteral("rulesJsonButton"));
    connect(json, &QAbstractButton::clicked, this, [this] { openJson(); });
    return {json};
}

// Builds the whole content anew from _rules instead of patching rows, which is what keeps each
// row's index equal to its rule's position. Widget pointers taken from the page before this call
// must not be used after it.
void RuleListPage::rebuild() {
    _rowWidgets.clear();
    auto* layout = freshContent(10);

    const int count = int(_rules.size());
    auto* top = new QHBoxLayout();
    auto* summary = new ThemedLabel(
        pyxol::tr(this, QStringLiteral("{0} правил · применяются при подключении"), {count}), 14,
        QFont::Medium, Ink::muted, content());
    summary->setObjectName(QStringLiteral("rulesSummary"));
    summary->setWordWrap(true);
    top->addWidget(summary, 1);
    auto* presets = new IconButton(PyxolIcon::tune, pyxol::tr(this, QStringLiteral("Пресеты")),
                                   content(), Ink::primary);
    presets->setObjectName(QStringLiteral("presetsButton"));
    connect(presets, &QAbstractButton::clicked, this, [this] { openPresets(); });
    top->addWidget(presets);
    // Until the page frame has title-bar actions, the JSON button sits beside the presets.
    for (QWidget* action : titleActions()) {
        action->setParent(content());
        top->addWidget(action);
    }
    layout->addLayout(top);

    if (count == 0) {
        auto* empty = new Card(content());
        empty->setObjectName(QStringLiteral("rulesEmpty"));
        empty->column()->setContentsMargins(24, 28, 24, 24);
        empty->column()->setSpacing(10);
        auto* mark = new RouteMark(user_rules::Tone::proxy, empty);
        empty->column()->addWidget(mark, 0, Qt::AlignHCenter);
        auto* title = new ThemedLabel(pyxol::tr(this, QStringLiteral("Ваши правила")), 22,
                                      QFont::Bold, Ink::text, empty);
        title->setAlignment(Qt::AlignCenter);
        empty->column()->addWidget(title);
        auto* text = new ThemedLabel(
            pyxol::tr(this, QStringLiteral("Направляйте сайты через VPN, напрямую или блокируйте. "
                                           "Правила провайдера продолжают работать.")),
            14, QFont::Normal, Ink::muted, empty);
        text->setAlignment(Qt::AlignCenter);
        text->setWordWrap(true);
        empty->column()->addWidget(text);
        auto* add = makeFilledButton(pyxol::tr(this, QStringLiteral("Добавить правило")), empty);
        add->setObjectName(QStringLiteral("addFirstRule"));
        connect(add, &QPushButton::clicked, this, [this] { openEditor(-1); });
        empty->column()->addWidget(add, 0, Qt::AlignHCenter);
        layout->addWidget(empty);
    } else {
        // Rows are made and stored in list order, so _rowWidgets[i] shows _rules[i];
        // dropPosition() counts on this.
        for (int i = 0; i < count; ++i) {
            auto* row = new RuleRow(this, i, _rules[std::size_t(i)], content());
            layout->addWidget(row);
            _rowWidgets.push_back(row);
        }
    }

    auto* bottom = new QHBoxLayout();
    bottom->setSpacing(8);
    // The empty card has its own add button, so this one is made only when there are rules and the
    // two never appear together.
    if (count > 0) {
        auto* add = makeOutlinedButton(pyxol::tr(this, QStringLiteral("Добавить")), content());
        add->setObjectName(QStringLiteral("addRule"));
        connect(add, &QPushButton::clicked, this, [this] { openEditor(-1); });
        bottom->addWidget(add);
    }
    bottom->addStretch(1);
    auto* save = makeFilledButton(pyxol::tr(this, QStringLiteral("Сохранить правила")), content());
    save->setObjectName(QStringLiteral("saveRules"));
    // The qualified name is needed because the local variable `save`, the button, hides the member
    // function.
    connect(save, &QPushButton::clicked, this, [this] { RuleListPage::save(); });
    bottom->addWidget(save);
    layout->addLayout(bottom);
    // Adding the stretch raises the count from 1 to 2, so a later rebuild that finds it in place
    // does not add another.
    if (column()->count() == 1)
        column()->addStretch(1);
}

// `to` is a gap between rows, counted with the moved row still in place: a drop passes 0 for the
// top and the row count for the end. Both values go on to user_rules::moveRule() as given.
void RuleListPage::moveRule(int from, int to) {
    user_rules::moveRule(_rules, from, to);
    rebuild();
}

// Changes the data without a rebuild: no position shifts, and the switch that called this already
// shows the new state. The key is added if the rule had none, and an index out of range is
// ignored.
void RuleListPage::setEnabled(int index, bool enabled) {
    if (index < 0 || index >= int(_rules.size()))
        return;
    _rules[std::size_t(index)]["enabled"] = enabled;
}

void RuleListPage::removeRule(int index) {
    if (index < 0 || index >= int(_rules.size()))
        return;
    // Later rules move up by one, so after removing rule 1 of four the old rule 2 is rule 1; the
    // rebuild gives the rows their new indexes.
    _rules.erase(_rules.begin() + index);
    rebuild();
}

// Adds the elements in order at the end, without looking for duplicates, and rebuilds once after
// the loop.
void RuleListPage::appendRules(const nlohmann::json& rules) {
    for (const auto& rule : rules)
        _rules.push_back(rule);
    rebuild();
}

// Takes the value as it is, unlike the constructor, so the caller must pass an array.
void RuleListPage::replaceRules(const nlohmann::json& rules) {
    _rules = rules;
    rebuild();
}

// The editor gets a copy of the rule, and the list changes only when the sheet is accepted. The
// call returns while the sheet is still open, and the sheet deletes itself on closing, so the
// returned pointer is good only until then.
RuleEditorSheet* RuleListPage::openEditor(int index) {
    std::optional<nlohmann::json> rule;
    if (index >= 0 && index < int(_rules.size()))
        rule = _rules[std::size_t(index)];
    else
        index = -1;
    auto* sheet = new RuleEditorSheet(this, rule);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<RuleListPage> self(this);
    connect(sheet, &QDialog::accepted, this, [self, sheet, index] {
        if (!self || !sheet->result())
            return;
        // The list may have changed while the sheet was open, so the index is checked again. With
        // index 3 and only three rules left, the result is dropped.
        if (index < 0) {
            self->_rules.push_back(*sheet->result());
        } else if (index < int(self->_rules.size())) {
            self->_rules[std::size_t(index)] = *sheet->result();
        }
        self->rebuild();
    });
    sheet->open();
    return sheet;
}

QWidget* RuleListPage::openPresets() {
    // Built inside this page so that its texts find the interface language; pushing moves it.
    auto* page = new RulePresetsPage(this);
    QPointer<RuleListPage> self(this);
    connect(page, &RulePresetsPage::chosen, this, [self](const nlohmann::json& rules) {
        if (!self)
            return;
        // The rules join the list before the page is closed, so one visit adds one preset. They
        // stay unsaved until save().
        self->appendRules(rules);
        if (self->_host.pop)
            self->_host.pop();
    });
    // Without a push callback the page simply stays a child of this one and is returned to the
    // caller.
    if (_host.push)
        _host.push(page, QStringLiteral("Пресеты"));
    return page;
}

QWidget* RuleListPage::openJson() {
    // The JSON page starts from the current list, unsaved edits included, and what it applies
    // replaces the list as a whole.
    auto* page = new RulesJsonPage(_rules, this);
    QPointer<RuleListPage> self(this);
    connect(page, &RulesJsonPage::applied, this, [self](const nlohmann::json& rules) {
        if (!self)
            return;
        self->replaceRules(rules);
        if (self->_host.pop)
            self->_host.pop();
    });
    if (_host.push)
        _host.push(page, QStringLiteral("JSON правил"));
    return page;
}

void RuleListPage::save() {
    Q_EMIT saved(_rules);
}

// Counts the rows whose middle lies above the point, giving a gap from 0 to the row count. With
// rows 60 high starting at 100, 170 and 240, y = 205 is past the middles at 130 and 200 but not
// 270, so the result is 2.
int RuleListPage::dropPosition(const QPoint& at) const {
    int position = 0;
    for (QWidget* row : _rowWidgets) {
        // Rows sit inside the content widget, so the point is mapped from the page to each row
        // instead of being compared with the row's own geometry.
        const QPoint local = row->mapFrom(this, at);
        if (local.y() > row->height() / 2)
            ++position;
    }
    return position;
}

// Qt sends the later move and drop events only to a widget that accepted the enter event.
void RuleListPage::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasFormat(QString::fromLatin1(ruleMime)))
        event->acceptProposedAction();
}

void RuleListPage::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData()->hasFormat(QString::fromLatin1(ruleMime)))
        event->acceptProposedAction();
}

void RuleListPage::dropEvent(QDropEvent* event) {
    if (!event->mimeData()->hasFormat(QString::fromLatin1(ruleMime)))
        return;
    bool ok = false;
    const int from = event->mimeData()->data(QString::fromLatin1(ruleMime)).toInt(&ok);
    // A payload that is not a number leaves the list as it was.
    if (!ok)
        return;
    event->acceptProposedAction();
    // Worked out now, because the event no longer exists when the queued move runs.
    const int to = dropPosition(event->position().toPoint());
    // Rebuilding deletes the dragged row; let the drag finish first.
    QMetaObject::invokeMethod(
        this, [this, from, to] { moveRule(from, to); }, Qt::QueuedConnection);
}

}  // namespace pyxol
