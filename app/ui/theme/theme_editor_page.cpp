/*
 * Edits a draft copy of a theme and hands the result to onFinished, or nothing on cancel. The
 * constructor builds the widgets once, then refresh brings them in line with the draft. Edits and
 * successful imports replace the draft and call refresh again, which also decides which of the
 * save and export buttons can be used. Colours come back asynchronously from the colour picker, so
 * those handlers check that the page still exists. The four blocks of the page move between one
 * and two columns as its width changes.
 */
#include "app/ui/theme/theme_editor_page.h"

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QSaveFile>
#include <QScrollArea>
#include <QStandardPaths>

#include <qcoro/qcorotask.h>

#include "app/appearance/pyxol_palette.h"
#include "app/appearance/pyxol_ui_theme.h"
#include "app/base/errors.h"
#include "app/l10n/translation.h"
#include "app/ui/brand/pyxol_components.h"
#include "app/ui/brand/pyxol_icons.h"
#include "app/ui/theme/color_picker_dialog.h"
#include "app/ui/theme/theme_preview.h"
#include "app/ui/theme/transient_message.h"

namespace pyxol {

namespace {

// Compared with the page's own width. At 800 the margins of 20 on both sides leave 760; less the
// 340 side column and the 24 gap, about 396 remains for editing.
constexpr int wideFrom = 800;
constexpr int sideColumnWidth = 340;
// Serves as the translation key too: failed() translates it for display, while the import and
// export methods return it untranslated.
constexpr const char* jsonFailure = "Не удалось прочитать или записать JSON темы";

// A section caption: primary, 11, bold, letter spacing 1.
ThemedLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new ThemedLabel(text, 11, QFont::Bold, Ink::primary, parent);
    QFont font = label->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    label->setFont(font);
    return label;
}

// A thin border line at 50% opacity, indented 64.
class RowDivider : public QWidget {
public:
    explicit RowDivider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // Starts at 64, where ColorRow begins its label, so the line runs under the text and not
        // under the swatch.
        painter.fillRect(QRect(64, 0, width() - 64, 1),
                         inkColor(PyxolThemeScope::palette(this), Ink::border, 0.5));
    }
};

// One colour of the draft: swatch, role label, "#RRGGBB" and a chevron.
class ColorRow : public QAbstractButton {
public:
    // The colour is read through the function at each paint, so a repaint is enough to show a
    // changed draft.
    ColorRow(QString label, std::function<Argb()> color, QWidget* parent)
        : QAbstractButton(parent), _label(std::move(label)), _color(std::move(color)) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setAccessibleName(_label);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return {280, 56}; }

protected:
    void paintEvent(QPaintEvent*) override {
        const PyxolPalette& p = PyxolThemeScope::palette(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Keyboard focus gets the same tint as the mouse, so the row reached with Tab can be seen.
        if (underMouse() || hasFocus()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(inkColor(p, Ink::text, 0.05));
            painter.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 10, 10);
        }
        const QRectF swatch(16, (height() - 34) / 2.0, 34, 34);
        painter.setPen(QPen(p.border(), 1));
        // The half-pixel inset below keeps the one-pixel outline on whole pixels and inside the
        // swatch.
        painter.setBrush(QColor::fromRgba(_color()));
        painter.drawRoundedRect(swatch.adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);
        const QFont labelFont = PyxolUiTheme::font(15, QFont::Medium);
        const QFont valueFont = PyxolUiTheme::font(13);
        const QString value = formatThemeColor(_color());
        const QFontMetrics vm(valueFont);
        const int valueWidth = vm.horizontalAdvance(value);
        // Leaves 40 on the right for the chevron, which takes 18 of it starting 32 from the edge.
        const int right = width() - 40;
        painter.setFont(valueFont);
        painter.setPen(p.muted());
        painter.drawText(QRect(right - valueWidth, 0, valueWidth, height()),
                         Qt::AlignVCenter | Qt::AlignRight, value);
        painter.setFont(labelFont);
        painter.setPen(p.text());
        // The label gets what the value leaves over: in a row 280 wide with a value of 60, 240 -
        // 60 - 12 - 64 = 104. Longer labels are elided, so the hex value is shown in full.
        const int labelWidth = right - valueWidth - 12 - 64;
        painter.drawText(QRect(64, 0, labelWidth, height()), Qt::AlignVCenter | Qt::AlignLeft,
                         QFontMetrics(labelFont).elidedText(_label, Qt::ElideRight, labelWidth));
        paintIcon(painter, PyxolIcon::chevronRight,
                  QRectF(width() - 32, height() / 2.0 - 9, 18, 18), p.muted());
    }

private:
    QString _label;
    std::function<Argb()> _color;
};

// A small box in `error` on `error` at 10% opacity.
class ProblemBox : public QWidget {
public:
    explicit ProblemBox(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        const PyxolPalette& p = PyxolThemeScope::palette(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(inkColor(p, Ink::error, 0.10));
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
    }
};

// The clock is read in milliseconds and multiplied by 1000, so the number is on a microsecond
// scale but moves in steps of 1000: 1700000000000 ms gives "user-1700000000000000".
QString userThemeId() {
    return QStringLiteral("user-") + QString::number(QDateTime::currentMSecsSinceEpoch() * 1000);
}

}  // namespace

// The draft starts without low-contrast consent even if the given theme had it, so the user has to
// agree again for this edit. build() must run before refresh(), which uses the widgets and the
// refreshers made there.
ThemeEditorPage::ThemeEditorPage(const AppThemeDefinition& theme, QWidget* parent)
    : QWidget(parent), _draft([&] {
          AppThemeDefinition::Changes noConsent;
          noConsent.allowLowContrast = false;
          return theme.copyWith(noConsent);
      }()) {
    setObjectName(QStringLiteral("themeEditor"));
    build();
    refresh();
}

// Creates the widgets once. The four blocks are made without a final place; arrange() puts them
// into the left and right columns and can move them later without losing their state.
void ThemeEditorPage::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget(scroll);
    content->setAutoFillBackground(false);
    auto* centring = new QHBoxLayout(content);
    centring->setContentsMargins(20, 8, 20, 24);
    auto* holder = new QWidget(content);
    // Caps the line length on large windows: at 1024 the editing column gets 1024 - 340 - 24 =
    // 660, and further width becomes empty space around the holder.
    holder->setMaximumWidth(1024);
    centring->addWidget(holder, 1);
    _columns = new QHBoxLayout(holder);
    _columns->setContentsMargins(0, 0, 0, 0);
    _columns->setSpacing(24);
    auto* left = new QWidget(holder);
    _left = new QVBoxLayout(left);
    _left->setContentsMargins(0, 0, 0, 0);
    _left->setSpacing(16);
    auto* right = new QWidget(holder);
    right->setObjectName(QStringLiteral("editorSideColumn"));
    right->setFixedWidth(sideColumnWidth);
    _right = new QVBoxLayout(right);
    _right->setContentsMargins(0, 0, 0, 0);
    _right->setSpacing(16);
    _columns->addWidget(left, 1);
    _columns->addWidget(right, 0, Qt::AlignTop);
    scroll->setWidget(content);
    // setWidget has just turned autoFillBackground on; without this second call the content would
    // paint its own background.
    content->setAutoFillBackground(false);
    outer->addWidget(scroll);

    // The editing column.
    _editing = new QWidget(holder);
    auto* editing = new QVBoxLayout(_editing);
    editing->setContentsMargins(0, 0, 0, 0);
    editing->setSpacing(16);
    editing->addWidget(new ThemedLabel(pyxol::tr(this, QStringLiteral("Название темы")), 13,
                                       QFont::DemiBold, Ink::muted, _editing));
    _name = new QLineEdit(_editing);
    _name->setObjectName(QStringLiteral("themeName"));
    _name->setMaxLength(64);
    _name->setMinimumHeight(44);
    _name->setFont(PyxolUiTheme::font(15));
    _name->setAccessibleName(pyxol::tr(this, QStringLiteral("Название темы")));
    _name->setText(_draft.name());
    // textEdited fires for typing but not for setText, so filling the field from code does not
    // come back through setName.
    connect(_name, &QLineEdit::textEdited, this, &ThemeEditorPage::setName);
    editing->addWidget(_name);
    editing->addWidget(colorSection(
        pyxol::tr(this, QStringLiteral("ОСНОВА")),
        {ThemeRole::primary, ThemeRole::background, ThemeRole::surface, ThemeRole::border}));
    editing->addWidget(colorSection(pyxol::tr(this, QStringLiteral("ТЕКСТ")),
                                    {ThemeRole::text, ThemeRole::muted}));
    editing->addWidget(logoSection());
    editing->addWidget(colorSection(pyxol::tr(this, QStringLiteral("СОСТОЯНИЯ")),
                                    {ThemeRole::success, ThemeRole::warning, ThemeRole::error}));
    _preview_block = previewBlock();
    _transfer = transferBlock();
    _saving = saveBlock();
    // Places the blocks straight away, so the page has a valid layout before its first resize
    // event.
    arrange();
}

// Makes a card with one row per role, in the order given. A row reads its colour from the live
// draft and, when clicked, opens the picker on that colour; the choice comes back through
// setRoleColor.
QWidget* ThemeEditorPage::colorSection(const QString& title,
                                       std::initializer_list<ThemeRole> roles) {
    auto* section = new QWidget(this);
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(caption(title, section));
    auto* card = new Card(section);
    card->column()->setContentsMargins(0, 4, 0, 4);
    card->column()->setSpacing(0);
    bool first = true;
    for (ThemeRole role : roles) {
        // Dividers go between rows only, so a card of four roles gets three.
        if (!first)
            card->column()->addWidget(new RowDivider(card));
        first = false;
        auto* row = new ColorRow(
            pyxol::tr(this, QString::fromUtf8(themeRoleLabel(role))),
            [this, role] { return _draft.color(role); }, card);
        row->setObjectName(QStringLiteral("color-") + QLatin1String(themeRoleKey(role)));
        // The picker stays open while the event loop runs, so the page may be gone by the time the
        // answer arrives. The guarded pointer is tested both on the click and on the answer.
        QPointer<ThemeEditorPage> self(this);
        connect(row, &QAbstractButton::clicked, this, [self, role] {
            if (!self)
                return;
            auto picking = ColorPickerDialog::pick(self, self->_draft.color(role));
            QCoro::connect(std::move(picking), self.data(), [self, role](std::optional<Argb> c) {
                // An empty answer means the picker was cancelled, and the draft stays unchanged.
                if (self && c)
                    self->setRoleColor(role, *c);
            });
        });
        // The row keeps no copy of its colour, so refreshing it is only a repaint.
        _refreshers.push_back([row] { row->update(); });
        card->column()->addWidget(row);
    }
    column->addWidget(card);
    return section;
}

// The logo colour is either automatic, with no colour stored in the draft, or a fixed one. The
// switch and the button are two ways to the same picker, and the refresher sets both from the
// draft.
QWidget* ThemeEditorPage::logoSection() {
    auto* section = new QWidget(this);
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(caption(pyxol::tr(this, QStringLiteral("ЛОГОТИП")), section));
    auto* card = new Card(section);
    card->column()->setContentsMargins(16, 12, 16, 14);
    card->column()->setSpacing(10);
    auto* row = new QHBoxLayout();
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    texts->addWidget(new ThemedLabel(pyxol::tr(this, QStringLiteral("Автоматический цвет")), 15,
                                     QFont::Medium, Ink::text, card));
    auto* note =
        new ThemedLabel(pyxol::tr(this, QStringLiteral("Чёрный или белый — в зависимости от фона")),
                        12, QFont::Normal, Ink::muted, card);
    note->setWordWrap(true);
    texts->addWidget(note);
    row->addLayout(texts, 1);
    auto* automatic = new PyxolSwitch(card);
    automatic->setObjectName(QStringLiteral("automaticLogoColor"));
    automatic->setAccessibleName(pyxol::tr(this, QStringLiteral("Автоматический цвет")));
    row->addWidget(automatic, 0, Qt::AlignVCenter);
    card->column()->addLayout(row);
    _logoSwitch = automatic;
    _logoButton = makeOutlinedButton({}, card);
    _logoButton->setObjectName(QStringLiteral("logoColorButton"));
    card->column()->addWidget(_logoButton, 0, Qt::AlignLeft);
    column->addWidget(card);

    QPointer<ThemeEditorPage> self(this);
    auto pickLogo = [self] {
        if (!self)
            return;
        // Opens on the colour the logo has now on the draft's background, whether it is fixed or
        // worked out automatically.
        const Argb start = self->_draft.resolveLogoColor(self->_draft.color(ThemeRole::background));
        auto picking = ColorPickerDialog::pick(self, start);
        QCoro::connect(std::move(picking), self.data(), [self](std::optional<Argb> c) {
            if (!self)
                return;
            if (c)
                self->setLogoColor(*c);
            else
                self->refresh();  // the switch goes back to what the draft says
        });
    };
    // By the time clicked arrives the switch has already flipped. Turning it on drops the fixed
    // colour at once; turning it off changes nothing in the draft until a colour is picked, and a
    // cancelled picker flips the switch back through refresh().
    connect(automatic, &QAbstractButton::clicked, this, [self, automatic, pickLogo] {
        if (!self)
            return;
        if (automatic->isChecked())
            self->setLogoColor(std::nullopt);
        else
            pickLogo();
    });
    connect(_logoButton, &QPushButton::clicked, this, pickLogo);
    _refreshers.push_back([this, automatic] {
        // setChecked does not emit clicked, so setting the switch from the draft cannot open the
        // picker or change the draft again.
        automatic->setChecked(!_draft.logoColor());
        const Argb logo = _draft.resolveLogoColor(_draft.color(ThemeRole::background));
        _logoButton->setIcon(makeIcon(PyxolIcon::palette, QColor::fromRgba(logo), 20));
        _logoButton->setText(_draft.logoColor()
                                 ? pyxol::tr(this, QStringLiteral("Цвет логотипа: {0}"),
                                             {formatThemeColor(*_draft.logoColor())})
                                 : pyxol::tr(this, QStringLiteral("Выбрать цвет логотипа")));
    });
    return section;
}

// Shows the draft in a small preview. The name label starts empty, and refresh() fills it and
// passes the preview each new draft.
QWidget* ThemeEditorPage::previewBlock() {
    auto* card = new Card(this);
    card->setObjectName(QStringLiteral("editorPreview"));
    auto* head = new QHBoxLayout();
    auto* icon = new IconButton(PyxolIcon::palette, {}, card, Ink::primary, 28);
    // The icon is only decoration here: it lets mouse events through and takes no keyboard focus.
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    icon->setFocusPolicy(Qt::NoFocus);
    head->addWidget(icon);
    head->addWidget(new ThemedLabel(pyxol::tr(this, QStringLiteral("Предпросмотр")), 15,
                                    QFont::DemiBold, Ink::text, card),
                    1);
    card->column()->addLayout(head);
    _preview = new ThemePreview(_draft, card);
    card->column()->addWidget(_preview);
    _previewName = new ThemedLabel({}, 14, QFont::DemiBold, Ink::text, card);
    _previewName->setWordWrap(true);
    card->column()->addWidget(_previewName);
    auto* note = new ThemedLabel(
        pyxol::tr(this, QStringLiteral("Цвета меняются в предпросмотре. Тема приложения "
                                       "обновится после сохранения.")),
        12, QFont::Normal, Ink::muted, card);
    note->setWordWrap(true);
    card->column()->addWidget(note);
    return card;
}

// Offers the theme as JSON by file and by clipboard. Both import ways end in importText and both
// export ways use exportJson, so file and clipboard carry the same format.
QWidget* ThemeEditorPage::transferBlock() {
    auto* block = new QWidget(this);
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(caption(pyxol::tr(this, QStringLiteral("ИМПОРТ И ЭКСПОРТ")), block));
    auto* card = new Card(block);
    auto* note = new ThemedLabel(
        pyxol::tr(this, QStringLiteral("Сохраните палитру в файл или перенесите её на другое "
                                       "устройство.")),
        12, QFont::Normal, Ink::muted, card);
    note->setWordWrap(true);
    card->column()->addWidget(note);
    auto* grid = new QGridLayout();
    grid->setSpacing(8);
    auto* importButton = makeOutlinedButton(pyxol::tr(this, QStringLiteral("Импорт JSON")), card);
    importButton->setObjectName(QStringLiteral("importJson"));
    // Kept as a member because refresh() disables it while the draft has a problem.
    _export = makeOutlinedButton(pyxol::tr(this, QStringLiteral("Экспорт JSON")), card);
    _export->setObjectName(QStringLiteral("exportJson"));
    auto* paste = makeOutlinedButton(pyxol::tr(this, QStringLiteral("Вставить JSON")), card);
    paste->setObjectName(QStringLiteral("pasteJson"));
    auto* copy = makeOutlinedButton(pyxol::tr(this, QStringLiteral("Копировать JSON")), card);
    copy->setObjectName(QStringLiteral("copyJson"));
    grid->addWidget(importButton, 0, 0);
    grid->addWidget(_export, 0, 1);
    grid->addWidget(paste, 1, 0);
    grid->addWidget(copy, 1, 1);
    card->column()->addLayout(grid);
    column->addWidget(card);

    connect(importButton, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getOpenFileName(this, QString(), QString(),
                                                          QStringLiteral("JSON (*.json)"));
        // A cancelled file dialog gives an empty path, which is ignored without a message.
        if (!path.isEmpty())
            importFile(path);
    });
    connect(_export, &QPushButton::clicked, this, [this] {
        // In the user's documents folder, not wherever the program was started from.
        QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        if (folder.isEmpty() || !QDir(folder).exists())
            folder = QDir::homePath();
        // The id makes the proposed name differ between themes: "user-17" gives
        // "pyxol-theme-user-17.json".
        const QString proposed = QDir(folder).filePath(QStringLiteral("pyxol-theme-") +
                                                       _draft.id() + QStringLiteral(".json"));
        const QString path = QFileDialog::getSaveFileName(
            this, pyxol::tr(this, QStringLiteral("Сохранить тему JSON")), proposed,
            QStringLiteral("JSON (*.json)"));
        if (!path.isEmpty())
            exportFile(path);
    });
    connect(paste, &QPushButton::clicked, this, [this] {
        const QString text = QApplication::clipboard()->text();
        // With no text on the clipboard the click does nothing; other text goes through the full
        // parse and may report a failure.
        if (!text.isEmpty())
            importText(text.toUtf8());
    });
    connect(copy, &QPushButton::clicked, this,
            [this] { QApplication::clipboard()->setText(QString::fromUtf8(exportJson())); });
    return block;
}

// Holds the problem text and the three ways to leave the editor. refresh() decides whether the
// problem box shows, whether saving is enabled and whether the consent button is offered.
QWidget* ThemeEditorPage::saveBlock() {
    auto* block = new QWidget(this);
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    _problemBox = new ProblemBox(block);
    _problemBox->setObjectName(QStringLiteral("themeProblem"));
    auto* problemRow = new QVBoxLayout(_problemBox);
    problemRow->setContentsMargins(14, 10, 14, 10);
    _problem = new ThemedLabel({}, 13, QFont::Medium, Ink::error, _problemBox);
    _problem->setWordWrap(true);
    problemRow->addWidget(_problem);
    column->addWidget(_problemBox);
    _save = makeFilledButton(pyxol::tr(this, QStringLiteral("Сохранить и применить")), block);
    _save->setObjectName(QStringLiteral("saveTheme"));
    column->addWidget(_save);
    _saveAnyway = makeTextButton(
        pyxol::tr(this, QStringLiteral("Всё равно использовать и сохранить")), block);
    _saveAnyway->setObjectName(QStringLiteral("saveThemeAnyway"));
    _saveAnyway->setIcon(
        makeIcon(PyxolIcon::warning, PyxolThemeScope::palette(this).warning(), 20));
    column->addWidget(_saveAnyway);
    auto* cancel = makeTextButton(pyxol::tr(this, QStringLiteral("Отмена")), block);
    cancel->setObjectName(QStringLiteral("cancelTheme"));
    column->addWidget(cancel);
    // The draft is not checked again here: a problem keeps this button disabled, so refresh() must
    // run after each change of the draft.
    connect(_save, &QPushButton::clicked, this, [this] { finish(_draft); });
    connect(_saveAnyway, &QPushButton::clicked, this, [this] {
        // Consent goes into the copy that is handed out; the draft itself is left as it was.
        AppThemeDefinition::Changes consent;
        consent.allowLowContrast = true;
        finish(_draft.copyWith(consent));
    });
    connect(cancel, &QPushButton::clicked, this, [this] { finish(std::nullopt); });
    return block;
}

// Puts the blocks into two columns from wideFrom up, otherwise into one. Called on each resize, so
// it returns early unless the width has crossed that limit.
void ThemeEditorPage::arrange() {
    const bool wide = width() >= wideFrom;
    // build() creates the editing block under the holder, and adding it to a column gives it that
    // column's widget as parent. While it has neither parent nothing has been placed yet, and the
    // early return must not be taken.
    const bool first = _editing->parentWidget() != _left->parentWidget() &&
                       _editing->parentWidget() != _right->parentWidget();
    if (!first && wide == _wide)
        return;
    _wide = wide;
    // A block may be in either column; removeWidget ignores a layout that does not hold it, and it
    // does not delete the block.
    for (QWidget* block : {_preview_block, _editing, _transfer, _saving}) {
        _left->removeWidget(block);
        _right->removeWidget(block);
    }
    // With the blocks gone only the stretch items remain. takeAt passes ownership to the caller,
    // so they are deleted here; otherwise one more would stay behind after each switch.
    while (_left->count())
        delete _left->takeAt(0);
    while (_right->count())
        delete _right->takeAt(0);
    if (wide) {
        _left->addWidget(_editing);
        _left->addStretch(1);
        _right->addWidget(_preview_block);
        _right->addWidget(_transfer);
        _right->addWidget(_saving);
        _right->addStretch(1);
    } else {
        // In one column the preview comes first, above the fields that change it, and saving comes
        // last.
        for (QWidget* block : {_preview_block, _editing, _transfer, _saving})
            _left->addWidget(block);
        _left->addStretch(1);
    }
    // Hidden, the side column takes no room in the layout, so the left one gets its fixed 340 and
    // the gap as well.
    _right->parentWidget()->setVisible(wide);
    // Changing a widget's parent hides it, so the blocks are shown again. Children hidden on
    // purpose, such as the consent button, stay hidden.
    for (QWidget* block : {_preview_block, _editing, _transfer, _saving})
        block->show();
}

void ThemeEditorPage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange();
}

// Brings the whole page in line with the draft; it does not change the draft, so it can be called
// at any time after build().
void ThemeEditorPage::refresh() {
    _preview->setTheme(_draft);
    _previewName->setText(_draft.name().trimmed().isEmpty()
                              ? pyxol::tr(this, QStringLiteral("Моя тема"))
                              : _draft.name());
    const std::optional<QString> problem = _draft.validationError();
    _problemBox->setVisible(problem.has_value());
    if (problem)
        _problem->setText(pyxol::tr(this, *problem));
    _save->setEnabled(!problem);
    _export->setEnabled(!problem);
    // Consent helps only when contrast is the one thing wrong.
    AppThemeDefinition::Changes consent;
    consent.allowLowContrast = true;
    // Tries the draft with consent added: if that copy has no error, contrast was the only
    // obstacle and the button appears. With a second problem the copy still fails and the button
    // stays hidden.
    const bool consentHelps =
        problem && _draft.contrastWarning() && !_draft.copyWith(consent).validationError();
    _saveAnyway->setVisible(consentHelps);
    // Updates the colour rows and the logo controls, which registered themselves while the page
    // was built.
    for (const auto& refresher : _refreshers)
        refresher();
}

void ThemeEditorPage::setRoleColor(ThemeRole role, Argb color) {
    ThemeColors colors = _draft.colors();
    // Forces full opacity: 0x00112233 is stored as 0xFF112233.
    colors.set(role, color | 0xFF000000u);
    AppThemeDefinition::Changes change;
    change.colors = colors;  // withdraws any earlier contrast consent
    _draft = _draft.copyWith(change);
    refresh();
}

// No value means automatic. A field left unset in a change keeps what the draft has, so going back
// to automatic needs a flag of its own.
void ThemeEditorPage::setLogoColor(std::optional<Argb> color) {
    AppThemeDefinition::Changes change;
    if (color)
        change.logoColor = *color | 0xFF000000u;
    else
        change.automaticLogoColor = true;
    _draft = _draft.copyWith(change);
    refresh();
}

void ThemeEditorPage::setName(const QString& name) {
    AppThemeDefinition::Changes change;
    change.name = name;
    _draft = _draft.copyWith(change);
    // While the user types, the field already holds this text; setting it again would move the
    // cursor to the end. Only a name that comes from code is written back.
    if (_name->text() != name)
        _name->setText(name);
    refresh();
}

// Expects an untranslated message and translates it just before showing it.
void ThemeEditorPage::failed(const QString& message) {
    showTransientMessage(this, pyxol::tr(this, message));
}

// Replaces the whole draft, id and name included, with the parsed theme. On failure the draft
// stays as it was, the message is shown, and its untranslated text is returned; no value means
// success.
std::optional<QString> ThemeEditorPage::importText(const QByteArray& utf8) {
    const ThemeParseResult parsed =
        AppThemeDefinition::tryDecode(std::string_view(utf8.constData(), std::size_t(utf8.size())));
    if (!parsed.ok()) {
        // A theme's own message says what to fix; unreadable JSON gets the general one.
        const QString message = parsed.failure == ThemeParseFailure::invalidTheme
                                    ? parsed.message
                                    : QString::fromUtf8(jsonFailure);
        failed(message);
        return message;
    }
    AppThemeDefinition theme = *parsed.theme;
    if (AppThemeDefinition::isPresetId(theme.id())) {
        // A copy of a built-in theme is saved as the user's own.
        AppThemeDefinition::Changes change;
        // Without a new id the draft would keep the id of the built-in theme it was copied from.
        change.id = userThemeId();
        theme = theme.copyWith(change);
    }
    _draft = theme;
    // The name field is not among the refreshers, so it has to be set here by hand.
    _name->setText(_draft.name());
    refresh();
    return std::nullopt;
}

// Returns the same kind of result as importText, which does the parsing once the bytes are read. A
// missing file passes the size check and is reported when opening fails.
std::optional<QString> ThemeEditorPage::importFile(const QString& path) {
    QFile file(path);
    const QString tooLarge = QString::fromUtf8(themeMessages::tooLarge);
    // The size is checked before anything is read, and again while reading: the file may grow.
    if (file.exists() && file.size() > maxThemeFileBytes) {
        failed(tooLarge);
        return tooLarge;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        const QString message = QString::fromUtf8(jsonFailure);
        failed(message);
        return message;
    }
    // Asks for one byte more than allowed: a read of exactly the limit could not tell a file that
    // just fits from one that was cut off.
    const QByteArray bytes = file.read(maxThemeFileBytes + 1);
    if (bytes.size() > maxThemeFileBytes) {
        failed(tooLarge);
        return tooLarge;
    }
    return importText(bytes);
}

// Does not check the draft, so copying to the clipboard works even while file export is disabled.
QByteArray ThemeEditorPage::exportJson() const {
    return QByteArray::fromStdString(_draft.toJsonText(2));
}

// A draft with a problem is refused through the return value alone, before the file is touched;
// failures to write are also shown on the page.
std::optional<QString> ThemeEditorPage::exportFile(const QString& path) {
    if (_draft.validationError())
        return QString::fromUtf8(jsonFailure);
    QSaveFile file(path);
    const QByteArray bytes = exportJson();
    // The order matters: QSaveFile writes to a temporary file and replaces the target only in
    // commit(). If opening fails or the write is short, commit() is not reached and an existing
    // file keeps its old contents.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        const QString message = QString::fromUtf8(jsonFailure);
        failed(message);
        return message;
    }
    return std::nullopt;
}

// The single way out for saving, saving with consent and cancelling, the last with no value. Only
// the first call counts, so a second click cannot report twice.
void ThemeEditorPage::finish(std::optional<AppThemeDefinition> result) {
    if (_finished)
        return;
    // Set before the callback, so a call to finish() from inside it returns at once.
    _finished = true;
    if (onFinished)
        onFinished(std::move(result));
}

}  // namespace pyxol
