/*
 * Turns the merged diagnostic and runtime log into a filterable list and keeps it fresh while the
 * page lives. reload() takes a diagnostic preview on the UI thread, one pool thread merges and
 * parses the document, and applyRows() replaces _rows before applyFilter() hands pointers to the
 * matching rows to LogListModel. LogRowDelegate paints through that model, so _rows must not
 * change while the model points into it. Chips and search field only alter _filter and _search and
 * run applyFilter() again, without a new read. Coroutines hold a copy of _alive and check it after
 * waiting.
 */
#include "app/ui/settings/logs_screen.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <nlohmann/json.hpp>

#include "app/appearance/pyxol_ui_theme.h"
#include "app/l10n/translation.h"
#include "app/services/diagnostics_service.h"
#include "app/services/runtime_logs.h"
#include "app/ui/brand/pyxol_style.h"
#include "app/ui/theme/transient_message.h"

namespace pyxol {

namespace {

// Decides whether a row gets the warning icon or the plain dot. The match is exact and
// case-sensitive, and a record without a safe code is no failure.
bool failureCode(const QString& code) {
    return code == QLatin1String("failed") || code == QLatin1String("core_failure") ||
           code == QLatin1String("native_unavailable") ||
           code == QLatin1String("protected_failure");
}

// A missing key and a value of another type both give an empty string, so one odd field does not
// cost the whole record.
QString text(const nlohmann::json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                 : QString();
}

// The time of day of an ISO timestamp: after "T", without "Z", up to the first ".".
QString timeOfDay(const QString& timestamp) {
    // "2024-05-01T12:34:56.789Z" has its T at index 10. What follows loses the Z and is cut at the
    // dot at index 8, leaving "12:34:56". Text without a T gives an empty time.
    const qsizetype t = timestamp.indexOf(QLatin1Char('T'));
    if (t < 0)
        return {};
    QString time = timestamp.mid(t + 1);
    time.remove(QLatin1Char('Z'));
    const qsizetype dot = time.indexOf(QLatin1Char('.'));
    return dot < 0 ? time : time.left(dot);
}

QFont monospace(int pixelSize) {
    QFont mono(QStringLiteral("DejaVu Sans Mono"));
    // The hint makes Qt pick another fixed-width family where the named font is not installed.
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(pixelSize);
    return mono;
}

// Fits what paint() draws: the card is 72 - 2 * 4 = 64 px high, and its second line ends 10 + 24 +
// 18 = 52 px below the card's top. Change the two together.
constexpr int kRowHeight = 72;

}  // namespace

std::vector<LogRow> logRows(const QString& document) {
    std::vector<LogRow> rows;
    nlohmann::json parsed;
    // Text that does not parse gives no rows, and the page then shows its empty state. No
    // exception from the parser leaves this function.
    try {
        parsed = nlohmann::json::parse(document.toStdString());
    } catch (...) {
        return rows;
    }
    // find() on a JSON value that is not an object returns end(), so a document that is an array
    // or a number also ends here without rows.
    const auto records = parsed.find("records");
    if (records == parsed.end() || !records->is_array())
        return rows;
    rows.reserve(records->size());
    // Walks backwards: the last record of the document becomes the first row, which puts the
    // newest on top as long as the document runs from oldest to newest.
    for (auto it = records->rbegin(); it != records->rend(); ++it) {
        if (!it->is_object())
            continue;
        LogRow row;
        row.component = text(*it, "component");
        row.stage = text(*it, "stage");
        row.safeCode = text(*it, "safeCode");
        row.time = timeOfDay(text(*it, "timestamp"));
        const auto duration = it->find("durationMs");
        // Only whole numbers count. With 12.5 or "12" the duration stays unset and no milliseconds
        // are drawn.
        if (duration != it->end() && duration->is_number_integer())
            row.durationMs = duration->get<qint64>();
        row.failure = failureCode(row.safeCode);
        row.json = QString::fromStdString(
            it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        // Lower-cased once per read, because logRowShown() searches this text for every row each
        // time the search changes.
        row.searchText = row.json.toLower();
        rows.push_back(std::move(row));
    }
    return rows;
}

bool logRowShown(const LogRow& row, const QString& filter, const QString& search) {
    // The component must equal the filter exactly. A component without a chip of its own is
    // therefore listed only under "all".
    if (filter != QLatin1String("all") && row.component != filter)
        return false;
    return search.isEmpty() || row.searchText.contains(search);
}

// The rows that pass the filter, for the list view.
class LogListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;
    // The pointers are borrowed from the page's _rows. Whoever changes that vector must first call
    // this with an empty list, since growing or replacing it leaves the old pointers dangling.
    void setRows(std::vector<const LogRow*> rows) {
        beginResetModel();
        _rows = std::move(rows);
        endResetModel();
    }
    // Null for an index out of range; data(), the delegate and the copy handler rely on that
    // instead of checking the range themselves.
    const LogRow* row(int index) const {
        return index >= 0 && index < int(_rows.size()) ? _rows[std::size_t(index)] : nullptr;
    }
    int rowCount(const QModelIndex& parent = {}) const override {
        // A list has no children, so a valid parent has no rows.
        return parent.isValid() ? 0 : int(_rows.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        const LogRow* r = row(index.row());
        if (!r)
            return {};
        // The delegate paints from row() directly, so this text serves other readers such as
        // accessibility tools. Passing all four values in one arg() call keeps a "%1" inside a log
        // value from being taken for a placeholder.
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
            return QStringLiteral("%1 / %2 %3 %4")
                .arg(r->component, r->stage, r->time, r->safeCode);
        return {};
    }

private:
    std::vector<const LogRow*> _rows;
};

namespace {

// A record as a card: the mark, "component / stage", the time, and the safe code with its
// duration in monospace.
class LogRowDelegate : public QStyledItemDelegate {
public:
    // The view is both the owner of the delegate and the widget whose place decides the palette
    // and the language used in paint().
    LogRowDelegate(LogListModel* model, QWidget* view)
        : QStyledItemDelegate(view), _model(model), _view(view) {}
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        return {320, kRowHeight};
    }
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const LogRow* row = _model->row(index.row());
        if (!row)
            return;
        const PyxolPalette& p = PyxolThemeScope::palette(_view);
        // The view uses one painter for all rows, so pen, brush, font and hints are put back at
        // the end.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRectF card = QRectF(option.rect).adjusted(16, 4, -16, -4);
        QColor fill = p.surface();
        // Selection is tested first: a selected card keeps its tint under the mouse.
        if (option.state & QStyle::State_Selected)
            fill = PyxolPalette::compositeOver(inkColor(p, Ink::primary, 0.14), fill);
        else if (option.state & QStyle::State_MouseOver)
            fill = PyxolPalette::compositeOver(inkColor(p, Ink::text, 0.03), fill);
        painter->setPen(Qt::NoPen);
        painter->setBrush(fill);
        painter->drawRoundedRect(card, 12, 12);
        const qreal left = card.left() + 14;
        const qreal top = card.top() + 10;
        if (row->failure) {
            paintIcon(*painter, PyxolIcon::warning, QRectF(left, top, 16, 16), p.warning());
        } else {
            // The dot is 8 px wide and centred in the same 16 px square as the warning icon, so
            // the text starts at the same place in both cases.
            painter->setBrush(p.primary());
            painter->drawEllipse(QPointF(left + 8, top + 8), 4, 4);
        }
        const qreal textLeft = left + 26;
        const qreal right = card.right() - 14;
        const QFont timeFont = PyxolUiTheme::font(10);
        const QFontMetricsF timeMetrics(timeFont);
        const qreal timeWidth = timeMetrics.horizontalAdvance(row->time);
        painter->setFont(timeFont);
        painter->setPen(inkColor(p, Ink::text, 0.38));
        painter->drawText(QRectF(right - timeWidth, top, timeWidth, 16),
                          Qt::AlignRight | Qt::AlignVCenter, row->time);
        const QFont headFont = PyxolUiTheme::font(12, QFont::DemiBold);
        painter->setFont(headFont);
        painter->setPen(p.text());
        // The time gets its full width and the heading is elided into the rest. In a row 360 px
        // wide the card spans 16 to 344, text starts at 56 and ends at 330; a time 50 px wide
        // leaves 330 - 50 - 12 - 56 = 212 px.
        const qreal headWidth = right - timeWidth - 12 - textLeft;
        painter->drawText(
            QRectF(textLeft, top, headWidth, 16), Qt::AlignLeft | Qt::AlignVCenter,
            QFontMetricsF(headFont).elidedText(row->component + QStringLiteral(" / ") + row->stage,
                                               Qt::ElideRight, headWidth));
        QString code = row->safeCode;
        // Tests whether a duration is present, not its value, so a duration of 0 is shown too.
        if (row->durationMs)
            code += pyxol::tr(_view, QStringLiteral(" · {0} мс"), {*row->durationMs});
        const QFont codeFont = monospace(12);
        painter->setFont(codeFont);
        painter->setPen(p.muted());
        painter->drawText(
            QRectF(textLeft, top + 24, right - textLeft, 18), Qt::AlignLeft | Qt::AlignVCenter,
            QFontMetricsF(codeFont).elidedText(code, Qt::ElideRight, right - textLeft));
        painter->restore();
    }

private:
    LogListModel* _model;
    QWidget* _view;
};

// A filter chip: outlined, filled with primaryContainer when selected.
class FilterChip : public QAbstractButton {
public:
    FilterChip(const QString& label, QWidget* parent) : QAbstractButton(parent) {
        setText(label);
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFont(PyxolUiTheme::font(13, QFont::Medium));
        setAccessibleName(label);
    }
    QSize sizeHint() const override {
        // 14 px of space on either side of the label. The height of 32 goes with the corner radius
        // of 16 in paintEvent(), which makes the ends half circles.
        return {QFontMetrics(font()).horizontalAdvance(text()) + 28, 32};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const PyxolPalette& p = PyxolThemeScope::palette(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Moved in by half a pixel so that the 1 px outline falls on whole pixels and is not cut
        // off at the widget's edge.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(isChecked() ? Qt::NoPen : QPen(p.border(), 1));
        painter.setBrush(isChecked()    ? p.primaryContainer()
                         : underMouse() ? inkColor(p, Ink::text, 0.05)
                                        : QColor(Qt::transparent));
        painter.drawRoundedRect(box, 16, 16);
        painter.setPen(isChecked() ? p.primary() : p.text());
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignCenter, text());
        // Keyboard focus is drawn as a second ring 1 px further in, on top of either the checked
        // or the unchecked look.
        if (hasFocus()) {
            painter.setPen(QPen(inkColor(p, Ink::primary, 0.7), 1.5));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), 15, 15);
        }
    }
};

// The list: Ctrl+C copies the selected records as JSON lines.
class LogListView : public QListView {
public:
    using QListView::QListView;
    // Set by the page after construction. While it is null, the copy shortcut goes to QListView's
    // own handler.
    LogListModel* logModel = nullptr;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->matches(QKeySequence::Copy) && logModel) {
            QStringList lines;
            QModelIndexList selected = selectionModel()->selectedRows();
            // The selection need not come in row order: it can follow the order of the clicks.
            // Sorted, the lines are copied from top to bottom as the list shows them.
            std::sort(selected.begin(), selected.end());
            for (const QModelIndex& index : selected) {
                if (const LogRow* row = logModel->row(index.row()))
                    lines << row->json;
            }
            // With nothing selected the clipboard keeps its content, though the key press is still
            // consumed.
            if (!lines.isEmpty())
                QApplication::clipboard()->setText(lines.join(QLatin1Char('\n')));
            return;
        }
        QListView::keyPressEvent(event);
    }
};

}  // namespace

// All widgets are made here, not in build(), so setFilter() and setSearchText() already work
// before the page is first shown. The page itself does not scroll, because the list does.
PyxolLogsScreen::PyxolLogsScreen(DiagnosticsService& diagnostics, RuntimeLogs& logs,
                                 Actions actions, QWidget* parent)
    : KornvelPage(QStringLiteral("Журнал"), false, parent),
      _diagnostics(diagnostics),
      _logs(logs),
      _actions(std::move(actions)) {
    setObjectName(QStringLiteral("logsScreen"));
    auto* menuButton = new IconButton(PyxolIcon::moreVertical, QString(), this);
    menuButton->setObjectName(QStringLiteral("logActions"));
    addAction(menuButton);
    _menu = new QMenu(this);
    connect(menuButton, &QAbstractButton::clicked, this, [this, menuButton] {
        // The menu is filled anew at each click, so its texts follow the current language. clear()
        // deletes the old actions and with them their connections.
        _menu->clear();
        connect(_menu->addAction(pyxol::tr(this, QStringLiteral("Экспортировать"))),
                &QAction::triggered, this, &PyxolLogsScreen::exportDocument);
        connect(_menu->addAction(pyxol::tr(this, QStringLiteral("Копировать"))),
                &QAction::triggered, this, &PyxolLogsScreen::copyDocument);
        connect(_menu->addAction(pyxol::tr(this, QStringLiteral("Очистить"))), &QAction::triggered,
                this, [this] { QCoro::connect(clearLog(), this, [] {}); });
        _menu->popup(menuButton->mapToGlobal(QPoint(0, menuButton->height())));
    });

    auto* top = new QWidget(this);
    auto* topColumn = new QVBoxLayout(top);
    topColumn->setContentsMargins(16, 4, 16, 4);
    topColumn->setSpacing(8);
    _searchField = new QLineEdit(top);
    _searchField->setObjectName(QStringLiteral("logSearch"));
    _searchField->setClearButtonEnabled(true);
    connect(_searchField, &QLineEdit::textChanged, this, &PyxolLogsScreen::setSearchText);
    topColumn->addWidget(_searchField);

    auto* chipScroll = new QScrollArea(top);
    chipScroll->setObjectName(QStringLiteral("logFilterScroll"));
    chipScroll->setFrameShape(QFrame::NoFrame);
    chipScroll->setWidgetResizable(true);
    chipScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    chipScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    chipScroll->viewport()->setAutoFillBackground(false);
    // Room for a chip of 32 px and the row's margins of 4 px above and below, 40 px in all, with 4
    // to spare.
    chipScroll->setFixedHeight(44);
    _chips = new QWidget(chipScroll);
    _chips->setAutoFillBackground(false);
    chipScroll->setWidget(_chips);
    topColumn->addWidget(chipScroll);

    auto* where = new ThemedLabel(QString(), 11, QFont::Normal, Ink::text, top);
    where->setObjectName(QStringLiteral("logDirectory"));
    where->setInk(Ink::text, 0.38);
    where->setTextInteractionFlags(Qt::TextSelectableByMouse);
    where->setWordWrap(true);
    topColumn->addWidget(where);
    body()->addWidget(top);

    _stack = new QStackedWidget(this);
    _model = new LogListModel(this);
    auto* list = new LogListView(_stack);
    list->logModel = _model;
    _list = list;
    _list->setObjectName(QStringLiteral("logList"));
    _list->setModel(_model);
    _list->setItemDelegate(new LogRowDelegate(_model, _list));
    // sizeHint() is the same for every row, so the view need not measure each one. Rows of
    // differing height would need this turned off.
    _list->setUniformItemSizes(true);
    _list->setFrameShape(QFrame::NoFrame);
    _list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _list->viewport()->setAutoFillBackground(false);
    _list->setAutoFillBackground(false);
    _list->setMouseTracking(true);
    // The list must be added first and the empty state second: applyFilter() and showingEmpty()
    // use the indexes 0 and 1.
    _stack->addWidget(_list);
    auto* empty = new KornvelEmpty(PyxolIcon::terminal, QString(), QString(), _stack);
    _stack->addWidget(empty);
    body()->addWidget(_stack, 1);

    buildChips();

    _timer.setInterval(2000);
    // With a single thread reads run one after another, so a read started by clearLog() waits
    // behind one already running.
    _pool.setMaxThreadCount(1);
    connect(&_timer, &QTimer::timeout, this, [this] {
        // One read at a time: a slow disk skips a beat rather than piling reads up.
        if (_pool.activeThreadCount() == 0)
            QCoro::connect(reload(), this, [] {});
    });
    _timer.start();
    // The first read starts at once, as the timer's first tick comes only after two seconds.
    QCoro::connect(reload(), this, [] {});
}

// The flag is lowered first. A coroutine that resumes later sees it through its own shared pointer
// and returns without touching members that no longer exist.
PyxolLogsScreen::~PyxolLogsScreen() {
    *_alive = false;
    _timer.stop();
    // The worker reads the log files; it finishes before the services it reads may go.
    _pool.waitForDone();
}

// The widgets exist since the constructor; the first show only supplies their texts, now that the
// page is in the place that decides the language.
void PyxolLogsScreen::build() {
    translateTexts();
}

// Does not call the base version, which would build the body again. Keeping the widgets keeps the
// rows, the search text and the filter.
void PyxolLogsScreen::retranslate() {
    setTitle(title());
    translateTexts();
}

// Texts in the language of the place the page is shown in.
void PyxolLogsScreen::translateTexts() {
    _searchField->setPlaceholderText(pyxol::tr(this, QStringLiteral("Поиск по журналу")));
    // This runs again on each change of language, and the property on the field stops a second
    // search icon from being added.
    if (!_searchField->property("searchIcon").toBool()) {
        _searchField->setProperty("searchIcon", true);
        _searchField->addAction(makeIcon(PyxolIcon::search, PyxolThemeScope::palette(this).muted()),
                                QLineEdit::LeadingPosition);
    }
    if (auto* b = findChild<QAbstractButton*>(QStringLiteral("logActions"))) {
        b->setToolTip(pyxol::tr(this, QStringLiteral("Действия журнала")));
        b->setAccessibleName(b->toolTip());
    }
    if (auto* where = findChild<QLabel*>(QStringLiteral("logDirectory")))
        where->setText(
            pyxol::tr(this, QStringLiteral("Логи приложения и ядер · {0}"), {_logs.directory()}));
    if (auto* title = findChild<QLabel*>(QStringLiteral("kornvelEmptyTitle")))
        title->setText(pyxol::tr(this, QStringLiteral("Здесь пока тихо")));
    if (auto* text = findChild<QLabel*>(QStringLiteral("kornvelEmptyText")))
        text->setText(
            pyxol::tr(this, QStringLiteral("События подключения и диагностики появятся здесь.")));
    buildChips();
}

// Replaces all chips, taking the checked one from _filter. The old chips are deleted immediately,
// so this must not be called from a chip's own click handler.
void PyxolLogsScreen::buildChips() {
    // The old layout has to go first, since a widget that still has a layout does not accept a new
    // one.
    delete _chips->layout();
    for (QWidget* old : _chips->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        delete old;
    auto* row = new QHBoxLayout(_chips);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(8);
    for (const QString& value : filters) {
        const QString label =
            value == QLatin1String("all") ? pyxol::tr(this, QStringLiteral("Все")) : value;
        auto* chip = new FilterChip(label, _chips);
        chip->setObjectName(QStringLiteral("logFilter-") + value);
        chip->setChecked(_filter == value);
        connect(chip, &QAbstractButton::clicked, this, [this, value] { setFilter(value); });
        row->addWidget(chip);
    }
    row->addStretch(1);
}

void PyxolLogsScreen::setFilter(const QString& filter) {
    // An unknown value falls back to "all", so _filter is one of the listed filters and one chip
    // is checked.
    _filter = filters.contains(filter) ? filter : QStringLiteral("all");
    // The chips are checkable and toggle by themselves, so clicking the selected one unchecks it.
    // Setting every chip from _filter checks it again.
    for (auto* chip : _chips->findChildren<QAbstractButton*>())
        chip->setChecked(chip->objectName() == QStringLiteral("logFilter-") + _filter);
    applyFilter();
}

void PyxolLogsScreen::setSearchText(const QString& text) {
    // logRowShown() compares with lower-cased text, so "Failed" has to be kept as "failed" to
    // match.
    _search = text.toLower();
    if (_searchField->text() != text) {
        // Without the blocker, setText() would emit textChanged and enter this method a second
        // time. When the user types, the texts are already equal and the field is left alone.
        const QSignalBlocker block(_searchField);
        _searchField->setText(text);
    }
    applyFilter();
}

void PyxolLogsScreen::applyFilter() {
    std::vector<const LogRow*> shown;
    for (const LogRow& row : _rows) {
        if (logRowShown(row, _filter, _search))
            shown.push_back(&row);
    }
    // Resetting the model can disturb the scroll position, so it is read before and set again
    // after; the scroll bar limits it to its range.
    const int scrolled = _list->verticalScrollBar()->value();
    _model->setRows(std::move(shown));
    _list->verticalScrollBar()->setValue(scrolled);
    _stack->setCurrentIndex(_model->rowCount() > 0 ? 0 : 1);
}

// Returns copies, which stay valid after the next read has replaced _rows.
std::vector<LogRow> PyxolLogsScreen::shownRows() const {
    std::vector<LogRow> out;
    for (int i = 0; i < _model->rowCount(); ++i)
        out.push_back(*_model->row(i));
    return out;
}

// Also true when rows were read but the filter or search hides them all. Before the first
// applyFilter() the stack still shows the list, so it is false then.
bool PyxolLogsScreen::showingEmpty() const {
    return _stack->currentIndex() == 1;
}

void PyxolLogsScreen::applyRows(QString document, std::vector<LogRow> rows) {
    // An unchanged document leaves the model alone, which keeps the user's selection across the
    // two-second reads. _loaded lets the first result through even if it equals the initial empty
    // document.
    if (_loaded && document == _document)
        return;
    _loaded = true;
    _document = std::move(document);
    // The model lets go of its pointers before the rows they point to are replaced.
    _model->setRows({});
    _rows = std::move(rows);
    applyFilter();
}

QCoro::Task<void> PyxolLogsScreen::reload() {
    auto alive = _alive;
    // Each read takes a new number and only the latest may show its result. If a timer read holds
    // 5 and clearLog() starts read 6, the first one finds 5 != 6 on resuming and drops its rows,
    // which may date from before the clear. The alive flag is tested first, as _generation is
    // itself a member of the page.
    const std::int64_t generation = ++_generation;
    // The diagnostic records are few and pruned on the UI thread; the runtime log (up to two
    // files of 1 MiB) is read and parsed by a worker.
    DiagnosticPreview preview;
    // If the preview throws, the default one is merged instead, so the runtime log is still read.
    try {
        preview = _diagnostics.preview();
    } catch (...) {
    }
    RuntimeLogs* logs = &_logs;
    // Shared with the worker, so the result has a valid place to be written even if the coroutine
    // is gone by then.
    auto result = std::make_shared<std::pair<QString, std::vector<LogRow>>>();
    QFuture<void> running = QtConcurrent::run(&_pool, [preview = std::move(preview), logs, result] {
        result->first = mergedLogDocument(preview, logs->records());
        result->second = logRows(result->first);
    });
    co_await running;
    // A newer read (after a clear) wins; the page may be gone.
    if (!*alive || generation != _generation)
        co_return;
    applyRows(std::move(result->first), std::move(result->second));
}

void PyxolLogsScreen::exportDocument() {
    // Hands over the whole document, whatever the filter and the search hide.
    if (_actions.exportLog)
        _actions.exportLog(_document);
}

void PyxolLogsScreen::copyDocument() {
    // Copies the whole document as well; Ctrl+C in the list is the way to copy single records.
    QApplication::clipboard()->setText(_document);
    showTransientMessage(this, pyxol::tr(this, QStringLiteral("Журнал скопирован")));
}

QCoro::Task<void> PyxolLogsScreen::clearLog() {
    if (!_actions.clear)
        co_return;
    auto alive = _alive;
    bool cleared = false;
    // An exception counts as not cleared, and the page then keeps what it shows.
    try {
        auto clearing = _actions.clear();
        cleared = co_await std::move(clearing);
    } catch (...) {
        cleared = false;
    }
    if (!*alive || !cleared)
        co_return;
    // Reads at once instead of waiting for the timer, and so outdates any read begun before the
    // clear.
    auto reading = reload();
    co_await std::move(reading);
}

}  // namespace pyxol
