/*
 * Runs a bottom sheet that takes text from typing, the clipboard, a file or a QR image, checks it
 * and saves the servers found. Both setInput and the editor's textChanged handler end in
 * invalidate, which drops the old check and raises _generation. submit then starts checkInput,
 * which downloads an HTTPS address or parses the text, and save stores the result. The coroutines
 * hold _alive and a copy of _generation and compare them after waiting, so a late result is thrown
 * away. refresh redraws the widgets from the state fields.
 */
#include "app/ui/import/import_dialog.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <cstdio>
#include <memory>

#include <qcoro/qcorofuture.h>

#include "app/appearance/pyxol_ui_theme.h"
#include "app/data/profile_repository.h"
#include "app/importing/parse_task.h"
#include "app/importing/qr_image_reader.h"
#include "app/l10n/translation.h"
#include "app/services/subscription_import_service.h"
#include "app/ui/brand/pyxol_components.h"
#include "app/ui/brand/pyxol_dialog.h"
#include "app/ui/brand/pyxol_style.h"
#include "app/ui/brand/window_outline.h"
#include "app/ui/import_flow.h"

namespace pyxol {

namespace {

// Kept as the untranslated source text: it is stored in _message, and refresh passes that through
// t() when it shows it.
const QString fileText =
    QStringLiteral("Не удалось прочитать файл. Лимит 10 МБ; QR: PNG или JPEG.");

// How many candidate names and issues the outcome lists before "и ещё {0}".
constexpr int kListed = 5;

// The trimmed input is one HTTPS address: it is downloaded as a subscription.
std::optional<QString> subscriptionAddress(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.contains(QLatin1Char(' ')) ||
        trimmed.contains(QLatin1Char('\n')))
        return std::nullopt;
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
        return std::nullopt;
    // The trimmed text is returned rather than the QUrl, so the address stays spelled as the user
    // gave it.
    return trimmed;
}

// A file read on a worker: at most `limit` bytes, stopping quietly when `stop` turns true.
std::optional<QByteArray> readLimited(const QString& path, qint64 limit,
                                      std::shared_ptr<std::atomic<bool>> stop) {
    // A null result stands for a failed open or read, a file over the limit and a stop alike. The
    // caller tells a stop apart by comparing its generation before it reports an error.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Refuses a large file before reading a byte of it. A file of exactly `limit` bytes is
    // accepted.
    if (file.size() > limit)
        return std::nullopt;
    QByteArray bytes;
    bytes.reserve(qsizetype(std::min<qint64>(file.size(), limit)));
    QByteArray chunk(64 * 1024, Qt::Uninitialized);
    for (;;) {
        // Looked at once per 64 KiB chunk, so after a stop at most one more chunk is read.
        if (stop->load())
            return std::nullopt;
        const qint64 n = file.read(chunk.data(), chunk.size());
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        // The size seen at opening is not enough: a file may grow while it is read, or report a
        // size of 0 though it has data. Counting before the append keeps `bytes` within the limit.
        if (bytes.size() + n > limit)
            return std::nullopt;
        bytes.append(chunk.constData(), qsizetype(n));
    }
    return bytes;
}

// The editor: a paste too long to edit goes to the dialog whole instead of into the editor.
class InputEdit : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;
    // Receives the whole pasted text in place of the editor. While it is unset, pastes of all
    // sizes go into the editor as usual.
    std::function<void(const QString&)> onLargePaste;

protected:
    // Qt sends both pastes and drops through here. A long text returns before the base call, so
    // the editor's content is not touched here; the dialog's handler then replaces the whole input
    // instead of inserting at the cursor. The length counts UTF-16 units, and a text of exactly
    // largeTextLength is still inserted normally.
    void insertFromMimeData(const QMimeData* source) override {
        if (source && source->hasText() && onLargePaste) {
            const QString text = source->text();
            if (text.size() > ImportDialog::largeTextLength) {
                onLargePaste(text);
                return;
            }
        }
        QPlainTextEdit::insertFromMimeData(source);
    }
};

// A turning arc in the given colour.
QPixmap spinnerFrame(const QColor& color, int step, int size = 18) {
    // Twice the pixels with a device pixel ratio of 2 keeps the arc sharp on dense screens, while
    // the painter goes on working in logical units of `size`.
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 2.2, Qt::SolidLine, Qt::RoundCap));
    // Qt measures arcs in sixteenths of a degree, counter-clockwise, so the negative start turns
    // the arc clockwise by 30 degrees a step. Step 3 starts at -1440, which is -90 degrees; twelve
    // steps make a full turn. The span of 270 degrees leaves a quarter open.
    painter.drawArc(QRectF(2, 2, size - 4, size - 4), -step * 30 * 16, 270 * 16);
    return pixmap;
}

// A box tinted with `ink` at 8 %, corners of 12.
class Tinted : public QWidget {
public:
    // Keeps the ink, not a colour: the colour is looked up in the palette at each paint, so a
    // repaint after a theme change picks up the new one.
    Tinted(Ink ink, QWidget* parent) : QWidget(parent), _ink(ink) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(inkColor(PyxolThemeScope::palette(this), _ink, 0.08));
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
    }

private:
    Ink _ink;
};

// The grab bar at the top of the card.
class GrabBar : public QWidget {
public:
    explicit GrabBar(QWidget* parent) : QWidget(parent) { setFixedHeight(12); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(inkColor(PyxolThemeScope::palette(this), Ink::text, 0.24));
        // Centred by width: in a bar 432 wide the 40-wide handle starts at 196.
        painter.drawRoundedRect(QRectF(width() / 2.0 - 20, 4, 40, 4), 2, 2);
    }
};

}  // namespace

// Builds the widgets without texts, since translateTexts fills those in, then loads the requested
// input. The order at the end matters: setInput and refresh touch nearly all the widgets, so they
// come after the last one is created.
ImportDialog::ImportDialog(QWidget* parent, ProfileRepository& profiles,
                           SubscriptionImportService& imports, ImportDialogRequest request)
    : QDialog(parent), _profiles(profiles), _imports(imports), _kind(request.kind) {
    setObjectName(QStringLiteral("importDialog"));
    // With no frame and a translucent background, the visible shape is the card that paintEvent
    // draws.
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowFlag(Qt::FramelessWindowHint);
    if (parent)
        setPalette(PyxolThemeScope::theme(parent).qpalette());

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // place() caps the dialog's height by the parent window, so content taller than that scrolls
    // here. The viewport and the content do not fill their background, which lets the painted card
    // show through.
    _scroll = new QScrollArea(this);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(_scroll);
    auto* content = new QWidget(_scroll);
    content->setAutoFillBackground(false);
    _scroll->setWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 6, 24, 20);
    column->setSpacing(12);

    column->addWidget(new GrabBar(content));
    _title = new ThemedLabel(QString(), 24, QFont::Bold, Ink::text, content);
    _title->setObjectName(QStringLiteral("importTitle"));
    _title->setWordWrap(true);
    column->addWidget(_title);
    _subtitle = new ThemedLabel(QString(), 14, QFont::Normal, Ink::muted, content);
    _subtitle->setWordWrap(true);
    column->addWidget(_subtitle);

    _inputLabel = new ThemedLabel(QString(), 13, QFont::Medium, Ink::text, content);
    column->addWidget(_inputLabel);
    auto* input = new InputEdit(content);
    // Goes through setInput so that a long paste gets the read-only excerpt and drops the old
    // check like other input.
    input->onLargePaste = [this](const QString& text) { setInput(text, InputKind::text); };
    _input = input;
    _input->setObjectName(QStringLiteral("importInput"));
    _input->setTabChangesFocus(true);
    // Links are long runs without spaces, so wrapping at words alone would not break them.
    _input->setWordWrapMode(QTextOption::WrapAnywhere);
    // ImhSensitiveData asks input methods not to keep what is typed in their dictionaries; a
    // subscription link may carry an access key.
    _input->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase |
                                Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
    _inputLabel->setBuddy(_input);
    {
        const int line = QFontMetrics(_input->font()).lineSpacing();
        _input->setMinimumHeight(2 * line + 16);
        _input->setMaximumHeight(4 * line + 16);
        // Three text lines plus 16 for the margins: a line spacing of 17 gives a height of 67.
        _input->setFixedHeight(3 * line + 16);
    }
    connect(_input, &QPlainTextEdit::textChanged, this, [this] {
        // While read-only, the editor holds a shortened excerpt. Copying that back would replace
        // the full text in _text.
        if (_input->isReadOnly())
            return;
        // Typing replaces the text but leaves _kind as the last setInput set it. Each edit drops
        // the previous check, so what is saved always belongs to the text on screen.
        _text = _input->toPlainText();
        _hasInput = !_text.trimmed().isEmpty();
        invalidate();
    });
    column->addWidget(_input);

    _largeBox = new QWidget(content);
    {
        auto* row = new QHBoxLayout(_largeBox);
        row->setContentsMargins(0, 0, 0, 0);
        _largeNote = new ThemedLabel(QString(), 12, QFont::Normal, Ink::muted, _largeBox);
        _largeNote->setObjectName(QStringLiteral("importLargeNote"));
        _largeNote->setWordWrap(true);
        row->addWidget(_largeNote, 1);
        _largeClear = makeTextButton(QString(), _largeBox);
        _largeClear->setObjectName(QStringLiteral("importClear"));
        // An empty text is below the length limit, so this also makes the editor writable again
        // and hides the note.
        connect(_largeClear, &QPushButton::clicked, this, [this] { setInput(QString()); });
        row->addWidget(_largeClear);
    }
    _largeBox->hide();
    column->addWidget(_largeBox);

    auto* sources = new QHBoxLayout();
    sources->setSpacing(4);
    _pasteButton = makeTextButton(QString(), content);
    _pasteButton->setObjectName(QStringLiteral("importPaste"));
    connect(_pasteButton, &QPushButton::clicked, this, &ImportDialog::paste);
    _fileButton = makeTextButton(QString(), content);
    _fileButton->setObjectName(QStringLiteral("importFile"));
    connect(_fileButton, &QPushButton::clicked, this, &ImportDialog::chooseFile);
    _qrButton = makeTextButton(QStringLiteral("QR"), content);
    _qrButton->setObjectName(QStringLiteral("importQr"));
    connect(_qrButton, &QPushButton::clicked, this, &ImportDialog::chooseQr);
    sources->addWidget(_pasteButton);
    sources->addWidget(_fileButton);
    sources->addWidget(_qrButton);
    sources->addStretch(1);
    column->addLayout(sources);

    _progress = new Tinted(Ink::primary, content);
    _progress->setObjectName(QStringLiteral("importProgress"));
    {
        auto* row = new QHBoxLayout(_progress);
        row->setContentsMargins(12, 10, 12, 10);
        auto* spinner = new QLabel(_progress);
        spinner->setObjectName(QStringLiteral("importSpinner"));
        spinner->setFixedSize(18, 18);
        row->addWidget(spinner);
        _progressLabel = new ThemedLabel(QString(), 13, QFont::Medium, Ink::text, _progress);
        _progressLabel->setObjectName(QStringLiteral("importProgressText"));
        _progressLabel->setWordWrap(true);
        row->addWidget(_progressLabel, 1);
    }
    column->addWidget(_progress);

    _messageBox = new Tinted(Ink::warning, content);
    _messageBox->setObjectName(QStringLiteral("importMessageBox"));
    {
        auto* row = new QHBoxLayout(_messageBox);
        row->setContentsMargins(12, 10, 12, 10);
        _messageLabel = new ThemedLabel(QString(), 13, QFont::Medium, Ink::warning, _messageBox);
        _messageLabel->setObjectName(QStringLiteral("importMessage"));
        _messageLabel->setWordWrap(true);
        row->addWidget(_messageLabel, 1);
    }
    column->addWidget(_messageBox);

    _outcome = new QWidget(content);
    _outcome->setObjectName(QStringLiteral("importOutcome"));
    {
        auto* box = new QVBoxLayout(_outcome);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(6);
        _counts = new ThemedLabel(QString(), 14, QFont::DemiBold, Ink::text, _outcome);
        _counts->setObjectName(QStringLiteral("importCounts"));
        _counts->setWordWrap(true);
        box->addWidget(_counts);
        _details = new ThemedLabel(QString(), 12, QFont::Normal, Ink::muted, _outcome);
        _details->setObjectName(QStringLiteral("importDetails"));
        _details->setWordWrap(true);
        _details->setTextInteractionFlags(Qt::TextSelectableByMouse);
        box->addWidget(_details);
        _consentBox = new QCheckBox(_outcome);
        _consentBox->setObjectName(QStringLiteral("importConsent"));
        _consentBox->setFont(PyxolUiTheme::font(14, QFont::Medium));
        // refresh writes the box back from _consent with its signals blocked, so this connection
        // carries the user's clicks and not the dialog's own updates.
        connect(_consentBox, &QCheckBox::toggled, this, &ImportDialog::setPartialConsent);
        box->addWidget(_consentBox);
    }
    column->addWidget(_outcome);

    _mainButton = makeFilledButton(QString(), content);
    _mainButton->setObjectName(QStringLiteral("importMain"));
    _mainButton->setMinimumHeight(52);
    _mainButton->setIconSize(QSize(18, 18));
    connect(_mainButton, &QPushButton::clicked, this, &ImportDialog::submit);
    column->addWidget(_mainButton);
    _cancelButton = makeTextButton(QString(), content);
    _cancelButton->setObjectName(QStringLiteral("importCancel"));
    // reject() ends in done(), which also cancels a running download or parse.
    connect(_cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    column->addWidget(_cancelButton);

    // Runs while busy to turn the spinner and count the seconds; refresh itself starts and stops
    // it.
    _ticker = new QTimer(this);
    _ticker->setInterval(100);
    connect(_ticker, &QTimer::timeout, this, [this] { refresh(); });

    // The sheet is a window of its own, so it must watch the parent window's moves and resizes to
    // stay attached to its bottom edge.
    if (parent && parent->window())
        parent->window()->installEventFilter(this);
    translateTexts();
    // Fills in the input but does not check it; the user still presses the main button.
    if (request.text)
        setInput(*request.text, request.kind);
    refresh();
}

ImportDialog::~ImportDialog() {
    *_alive = false;
    // `_alive` is shared with the suspended coroutines. It turns false before the cancelling, so a
    // coroutine woken by it already sees that the dialog's members must not be touched.
    cancelRunning();
}

// Shows the dialog and waits for it to close; true means that servers were saved, since save() is
// the one place here that calls accept(). The dialog deletes itself on closing, so the answer is
// taken from the awaited result and not read from the dialog.
QCoro::Task<bool> ImportDialog::run(QWidget* parent, ProfileRepository& profiles,
                                    SubscriptionImportService& imports,
                                    ImportDialogRequest request) {
    auto* dialog = new ImportDialog(parent, profiles, imports, std::move(request));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (!qEnvironmentVariableIsEmpty("PYXOL_REPORT_PAGES"))
        dialog->reportForTests();
    auto showing = showDialog(dialog);
    const int result = co_await std::move(showing);
    co_return result == QDialog::Accepted;
}

void ImportDialog::reportForTests() {
    // End-to-end tests find the dialog and its buttons through standard output, in the line
    // other dialogs print, again whenever the buttons move or a check is ready to save.
    auto* timer = new QTimer(this);
    timer->setInterval(250);
    // Shared, so that the last printed line lives as long as the timer's handler and an unchanged
    // state is not printed again every 250 ms.
    auto last = std::make_shared<QString>();
    auto print = [](const QString& line) {
        std::printf("%s\n", line.toUtf8().constData());
        // Standard output is usually buffered when it goes to a pipe; without the flush the
        // reading test would wait for a line already written.
        std::fflush(stdout);
    };
    connect(timer, &QTimer::timeout, this, [this, last, print] {
        if (!isVisible())
            return;
        QString line = QStringLiteral("pyxol-dialog: importDialog");
        for (QPushButton* button : {_mainButton, _cancelButton}) {
            if (!button->isVisible())
                continue;
            const QPoint c = button->mapToGlobal(button->rect().center());
            line += QStringLiteral(" %1=%2,%3").arg(button->objectName()).arg(c.x()).arg(c.y());
        }
        line += readyToSave() && !_busy ? QStringLiteral(" ready=1") : QStringLiteral(" ready=0");
        if (line == *last)
            return;
        *last = line;
        print(line);
    });
    connect(this, &QDialog::finished, this, [print](int result) {
        print(QStringLiteral("pyxol-dialog: importDialog finished=%1").arg(result));
    });
    timer->start();
}

// Looks the translation up from the parent when there is one, as the palette lookups do, and falls
// back to the dialog itself.
QString ImportDialog::t(const QString& text, const QVariantList& args) const {
    return pyxol::tr(parentWidget() ? static_cast<const QObject*>(parentWidget())
                                    : static_cast<const QObject*>(this),
                     text, args);
}

// Called on construction and again on each show, so it must be repeatable: it sets texts and icons
// and leaves the input and the check alone.
void ImportDialog::translateTexts() {
    _title->setText(t(QStringLiteral("Добавить подписку")));
    _subtitle->setText(t(QStringLiteral(
        "Вставьте ссылку от провайдера — мы добавим серверы и настроим обновление.")));
    _inputLabel->setText(t(QStringLiteral("Ссылка подписки")));
    _input->setPlaceholderText(QStringLiteral("https://…"));
    _input->setAccessibleName(_inputLabel->text());
    _pasteButton->setText(t(QStringLiteral("Вставить ссылку")));
    _fileButton->setText(t(QStringLiteral("Файл")));
    _consentBox->setText(t(QStringLiteral("Добавить доступные серверы")));
    _cancelButton->setText(t(QStringLiteral("Отмена")));
    _largeClear->setText(t(QStringLiteral("Очистить")));
    // The default name is filled in just once. A title taken from a download in checkInput must
    // survive the next call.
    if (_subscriptionName.isEmpty())
        _subscriptionName = t(QStringLiteral("Подписка"));
    const PyxolPalette& p = PyxolThemeScope::palette(parentWidget() ? parentWidget() : this);
    _pasteButton->setIcon(makeIcon(PyxolIcon::link, p.primary(), 18));
    _fileButton->setIcon(makeIcon(PyxolIcon::file, p.primary(), 18));
    _qrButton->setIcon(makeIcon(PyxolIcon::qr, p.primary(), 18));
}

// True when the main button would save rather than check. With 7 servers and no issues it holds at
// once; with 7 servers and 2 issues it needs the consent box; with no servers it is false even
// with consent.
bool ImportDialog::readyToSave() const {
    return _check && !_check->preview.candidates().empty() &&
           (_check->preview.issues().empty() || _consent);
}

// Asks the running work to stop and forgets the handles; it does not wait. The awaiting coroutine
// still resumes later, so callers also raise _generation or clear `_alive` to make it drop its
// result.
void ImportDialog::cancelRunning() {
    if (_fetch)
        _fetch->cancel();
    _fetch.reset();
    if (_parse)
        _parse->cancel();
    _parse.clear();
}

// Must run on every change of input. Raising _generation first makes pending coroutines stale
// before their work is cancelled. Consent is cleared too, because it was given for the issues of
// the old check.
void ImportDialog::invalidate() {
    ++_generation;
    cancelRunning();
    _check.reset();
    _consent = false;
    _busy = false;
    _stage = Stage::idle;
    _message.reset();
    // refresh also emits stateChanged, and that signal is what tells a file read in progress to
    // look at the new generation.
    if (!_closed)
        refresh();
}

// Replaces the whole input, whatever its source. _text takes the full text while the editor may
// show just a part, so later steps read _text and never the editor.
void ImportDialog::setInput(const QString& text, InputKind kind) {
    _text = text;
    _kind = kind;
    _hasInput = !text.trimmed().isEmpty();
    const bool large = text.size() > largeTextLength;
    {
        // Without the blocker, setPlainText would call the textChanged handler, which would
        // invalidate a second time for one change.
        const QSignalBlocker block(_input);
        _input->setReadOnly(large);
        // A very long text is shown by its beginning; it stays whole in the dialog.
        _input->setPlainText(large ? text.left(2000) + QStringLiteral("…") : text);
    }
    _largeBox->setVisible(large);
    if (large)
        _largeNote->setText(
            t(QStringLiteral("Длинный текст: {0} символов. Его можно заменить или очистить "
                             "целиком."),
              {QLocale().toString(qlonglong(text.size()))}));
    invalidate();
}

void ImportDialog::setPartialConsent(bool consent) {
    // Setting the same value again must not cause another refresh.
    if (_consent == consent)
        return;
    _consent = consent;
    refresh();
}

void ImportDialog::paste() {
    if (_closed || _busy)
        return;
    const QString text = QApplication::clipboard()->text();
    // An empty clipboard, or one holding no text, leaves the present input as it is.
    if (text.isEmpty())
        return;
    setInput(text, InputKind::text);
}

void ImportDialog::chooseFile() {
    if (_busy)
        return;
    auto* chooser = new QFileDialog(this, t(QStringLiteral("Файл")));
    chooser->setObjectName(QStringLiteral("importFileChooser"));
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setFileMode(QFileDialog::ExistingFile);
    // Remembers which input the chooser was opened for. If the input changes or the dialog closes
    // before a file is picked, the choice is dropped instead of overwriting the newer input.
    const std::int64_t generation = _generation;
    connect(chooser, &QFileDialog::fileSelected, this, [this, generation](const QString& path) {
        if (generation == _generation && !_closed && !path.isEmpty())
            QCoro::connect(readFile(path, false), this, [] {});
    });
    chooser->open();
}

void ImportDialog::chooseQr() {
    if (_busy)
        return;
    auto* chooser = new QFileDialog(this, QStringLiteral("QR"));
    chooser->setObjectName(QStringLiteral("importQrChooser"));
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setFileMode(QFileDialog::ExistingFile);
    chooser->setNameFilter(t(QStringLiteral("Изображения (*.png *.jpg *.jpeg)")));
    const std::int64_t generation = _generation;
    connect(chooser, &QFileDialog::fileSelected, this, [this, generation](const QString& path) {
        if (generation == _generation && !_closed && !path.isEmpty())
            QCoro::connect(readFile(path, true), this, [] {});
    });
    chooser->open();
}

// Reads one file into the input. On failure it sets a message and nothing else: the earlier text
// and its check stay. `path` is taken by value because the coroutine outlives the signal that
// passed it.
QCoro::Task<void> ImportDialog::readFile(QString path, bool qr) {
    auto alive = _alive;
    const std::int64_t generation = _generation;
    std::optional<QString> text;
    if (qr) {
        const QString lower = path.toLower();
        // Compared in lower case, so "CODE.PNG" is accepted. Other endings leave `text` empty and
        // end in the file message below.
        if (lower.endsWith(QLatin1String(".png")) || lower.endsWith(QLatin1String(".jpg")) ||
            lower.endsWith(QLatin1String(".jpeg"))) {
            auto reading = readQrImageFile(path);
            const QrReadResult result = co_await std::move(reading);
            if (result.text)
                text = QString::fromStdString(*result.text);
        }
    } else {
        auto stop = std::make_shared<std::atomic<bool>>(false);
        // Stops the read when the input changes meanwhile.
        QMetaObject::Connection stopper =
            connect(this, &ImportDialog::stateChanged, this, [this, stop, generation] {
                if (generation != _generation || _closed)
                    stop->store(true);
            });
        // The worker captures the path and the stop flag but not the dialog, so it can finish even
        // if the dialog is deleted meanwhile.
        QFuture<std::optional<QByteArray>> reading =
            QtConcurrent::run([path, stop] { return readLimited(path, maxFileBytes, stop); });
        const std::optional<QByteArray> bytes = co_await reading;
        // Checked before the first use of a member after the wait; the dialog may be gone by now.
        if (!*alive)
            co_return;
        // Otherwise each file read would leave one more handler on stateChanged for the life of
        // the dialog.
        disconnect(stopper);
        if (bytes) {
            QStringDecoder decoder(QStringDecoder::Utf8);
            QString decoded = decoder(*bytes);
            // Asked after the conversion, which is what sets the error. A file that is not valid
            // UTF-8 is refused rather than loaded with replacement characters.
            if (!decoder.hasError())
                text = std::move(decoded);
        }
    }
    // Covers the QR branch as well, which has touched nothing but locals since its wait. A stopped
    // read returns here silently, so it does not show up as an unreadable file.
    if (!*alive || generation != _generation || _closed)
        co_return;
    if (!text) {
        _message = fileText;
        refresh();
        co_return;
    }
    setInput(*text, qr ? InputKind::qr : InputKind::file);
}

// One button serves both steps: it saves when the check is ready and checks otherwise. With issues
// found and the box unticked, a press therefore runs the check again.
void ImportDialog::submit() {
    if (_busy || !_hasInput)
        return;
    if (readyToSave()) {
        save();
        return;
    }
    QCoro::connect(checkInput(), this, [] {});
}

QCoro::Task<void> ImportDialog::checkInput() {
    if (_busy || !_hasInput || _closed)
        co_return;
    auto alive = _alive;
    if (QWidget* focused = focusWidget())
        focused->clearFocus();
    // Comes before the generation is copied and _busy is set: invalidate raises the one and clears
    // the other.
    invalidate();
    const std::int64_t generation = _generation;
    ImportCheck checked;
    checked.expectedVersion = _profiles.snapshot().version;
    _busy = true;
    _busySince = QDateTime::currentMSecsSinceEpoch();
    // Decided by the text alone, whatever its source, so an HTTPS link read from a QR image or a
    // file is downloaded too.
    const std::optional<QString> address = subscriptionAddress(_text);
    _stage = address ? Stage::downloading : Stage::parsing;
    refresh();
    // `_alive` is tested first, so that the members after it are not read once the dialog is
    // destroyed. It is asked after each wait and at the start of each handler.
    auto stale = [&] { return !*alive || generation != _generation || _closed; };
    try {
        if (address) {
            FetchCancellation cancellation;
            // A copy stays in _fetch so that cancelRunning can reach this download while the
            // coroutine is suspended.
            _fetch = cancellation;
            auto fetching = _imports.check(*address, cancellation);
            CheckedSubscription subscription = co_await std::move(fetching);
            if (stale())
                co_return;
            _fetch.reset();
            checked.preview = std::move(subscription.preview);
            checked.metadata = std::move(subscription.metadata);
            checked.address = QString::fromStdString(subscription.url);
            // A download without a title keeps the current name, at first the default from
            // translateTexts.
            if (!subscription.title.empty())
                _subscriptionName = QString::fromStdString(subscription.title);
            checked.subscriptionName = _subscriptionName;
        } else {
            auto* task = new ParseTask(_text.toStdString(), _kind, this);
            _parse = task;
            auto parsing = task->result();
            ImportPreview preview = co_await std::move(parsing);
            if (stale())
                co_return;
            task->deleteLater();
            _parse.clear();
            checked.preview = std::move(preview);
        }
    } catch (const DownloadFailure& failure) {
        // Cancelling may itself surface as an exception. The stale test keeps that from showing an
        // error over newer input or in a closed dialog.
        if (stale())
            co_return;
        _busy = false;
        _stage = Stage::idle;
        _fetch.reset();
        _message = failure.code() == "deadline" ? importText::deadline() : importText::download();
        refresh();
        co_return;
    } catch (...) {
        if (stale())
            co_return;
        _busy = false;
        _stage = Stage::idle;
        _parse.clear();
        _message = importText::parse();
        refresh();
        co_return;
    }
    _busy = false;
    _stage = Stage::idle;
    checked.expectedVersion = _profiles.snapshot().version;
    _check = std::move(checked);
    const auto& preview = _check->preview;
    if (preview.candidates().empty()) {
        // Nothing readable: nothing to agree to either.
        _message = preview.issues().empty() ? importText::noServers() : importText::parse();
        refresh();
        co_return;
    }
    refresh();
    // With nothing rejected there is nothing to ask, so one press both checks and saves. If issues
    // were found, the sheet stays open with the list and waits for consent.
    if (preview.issues().empty())
        save();
}

// Stores the checked servers and closes on success. On failure _check and _consent are kept, so
// the next press of the main button tries the save again without another download.
void ImportDialog::save() {
    if (!readyToSave() || _busy || _closed)
        return;
    ImportFlow flow(_profiles, _imports);
    // A copy, so that setting the name does not alter the check kept for another attempt.
    ImportCheck toSave = *_check;
    if (toSave.address)
        toSave.subscriptionName = _subscriptionName;
    const ImportOutcome outcome = flow.save(toSave, _consent);
    if (outcome.saved) {
        accept();
        return;
    }
    _message = outcome.message.isEmpty() ? importText::parse() : outcome.message;
    refresh();
}

// Brings every changing widget in line with the state fields; code that changes those fields calls
// this afterwards. While busy it runs every 100 ms from _ticker, so it must stay cheap and must
// not change the input.
void ImportDialog::refresh() {
    const bool busy = _busy;
    _input->setEnabled(!busy);
    _pasteButton->setEnabled(!busy);
    _fileButton->setEnabled(!busy);
    _qrButton->setEnabled(!busy);
    _largeClear->setEnabled(!busy);

    const PyxolPalette& p = PyxolThemeScope::palette(parentWidget() ? parentWidget() : this);
    // Taken from the clock and not counted, so extra calls do not speed the spinner up. Steps run
    // 0 to 11, one per 100 ms, which makes a turn every 1.2 s.
    const int step = int(QDateTime::currentMSecsSinceEpoch() / 100 % 12);
    _progress->setVisible(busy);
    if (busy) {
        // Whole seconds, rounded down: 2950 ms shows as 2.
        const qint64 seconds = (QDateTime::currentMSecsSinceEpoch() - _busySince) / 1000;
        _progressLabel->setText(_stage == Stage::downloading
                                    ? t(QStringLiteral("Загружаем подписку… {0} с"), {seconds})
                                    : t(QStringLiteral("Читаем серверы… {0} с"), {seconds}));
        if (auto* spinner = _progress->findChild<QLabel*>(QStringLiteral("importSpinner")))
            spinner->setPixmap(spinnerFrame(p.primary(), step));
        if (!_ticker->isActive())
            _ticker->start();
    } else {
        _ticker->stop();
    }

    _messageBox->setVisible(_message.has_value());
    if (_message)
        _messageLabel->setText(t(*_message));

    // The outcome is shown when something could not be read. A check without issues goes straight
    // to saving and needs no list.
    const bool rejected = _check && !_check->preview.issues().empty();
    _outcome->setVisible(rejected);
    if (rejected) {
        const auto& candidates = _check->preview.candidates();
        const auto& issues = _check->preview.issues();
        _counts->setText(t(QStringLiteral("Найдено серверов: {0}. Не удалось прочитать: {1}."),
                           {int(candidates.size()), int(issues.size())}));
        QStringList lines;
        for (int i = 0; i < int(candidates.size()) && i < kListed; ++i)
            lines << QStringLiteral("✓ ") +
                         QString::fromStdString(candidates[std::size_t(i)].displayName());
        // 7 servers give five names and a line for the remaining 2; exactly 5 give no such line.
        // Issues follow the same rule.
        if (int(candidates.size()) > kListed)
            lines << t(QStringLiteral("и ещё {0}"), {int(candidates.size()) - kListed});
        for (int i = 0; i < int(issues.size()) && i < kListed; ++i) {
            const ImportIssue& issue = issues[std::size_t(i)];
            // The parser counts entries from 0; people count lines from 1.
            lines << (issue.index ? t(QStringLiteral("✕ Запись {0}: {1}"),
                                      {*issue.index + 1, QString::fromStdString(issue.code)})
                                  : QStringLiteral("✕ ") + QString::fromStdString(issue.code));
        }
        if (int(issues.size()) > kListed)
            lines << t(QStringLiteral("и ещё {0}"), {int(issues.size()) - kListed});
        _details->setText(lines.join(QLatin1Char('\n')));
        // With no servers there is nothing to agree to, and readyToSave would stay false anyway.
        _consentBox->setVisible(!candidates.empty());
        const QSignalBlocker block(_consentBox);
        _consentBox->setChecked(_consent);
    }

    if (busy) {
        _mainButton->setText(t(QStringLiteral("Добавляем…")));
        _mainButton->setIcon(QIcon(spinnerFrame(p.onPrimary(), step)));
    } else {
        _mainButton->setIcon(QIcon());
        _mainButton->setText(_message ? t(QStringLiteral("Попробовать ещё раз"))
                                      : t(QStringLiteral("Добавить")));
    }
    _mainButton->setEnabled(!busy && _hasInput);
    // Rows have just been shown or hidden, so the content height may differ. The signal comes
    // last, so listeners see finished widgets.
    place();
    Q_EMIT stateChanged();
}

// Sits the sheet at the bottom centre of the parent window, in global coordinates because it is a
// separate window. Without a parent it keeps the geometry it has.
void ImportDialog::place() {
    QWidget* host = parentWidget() ? parentWidget()->window() : nullptr;
    if (!host)
        return;
    // Leaves 12 on each side within the bounds 280 and 480: a host 400 wide gives 376, one 1000
    // wide gives 480.
    const int width = std::min(480, std::max(280, host->width() - 24));
    const int content = _scroll->widget()->sizeHint().height();
    // At least 48 of the host stays uncovered at the top unless the minimum of 160 wins. A host
    // 600 high with content of 700 gives 552, and the rest scrolls.
    const int height = std::max(160, std::min(content, host->height() - 48));
    const QPoint bottom = host->mapToGlobal(QPoint(host->width() / 2, host->height()));
    setGeometry(bottom.x() - width / 2, bottom.y() - height, width, height);
}

void ImportDialog::paintEvent(QPaintEvent*) {
    const PyxolPalette& p = PyxolThemeScope::palette(parentWidget() ? parentWidget() : this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Rounded at the top; the bottom edge meets the window's.
    QPainterPath card;
    // The half-pixel inset puts the 1-wide border on whole pixels at the top and sides.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, 0);
    card.addRoundedRect(box, 24, 24);
    card.addRect(box.adjusted(0, box.height() / 2, 0, 0));
    painter.setPen(QPen(p.border(), 1));
    painter.setBrush(p.surfaceAlt());
    painter.drawPath(card.simplified());
}

void ImportDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // The radius of 24 matches the corners drawn in paintEvent; change them together.
    clipToRoundedOutline(this, 24, false);
}

void ImportDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    clipToRoundedOutline(this, 24, false);
    // Texts, icons and state are renewed here because language or theme may have changed since
    // construction.
    translateTexts();
    refresh();
    _input->setFocus();
}

// accept() and reject() both end here. The flags are set before the base call because
// QDialog::done hides the dialog and emits finished; with _closed and the new generation in place,
// resumed coroutines return without touching the widgets.
void ImportDialog::done(int result) {
    // Closing drops whatever is still running.
    _closed = true;
    ++_generation;
    cancelRunning();
    _busy = false;
    _ticker->stop();
    QDialog::done(result);
}

bool ImportDialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize || event->type() == QEvent::Move)
        place();
    // The event is passed on, so the parent window still handles its own move or resize.
    return QDialog::eventFilter(watched, event);
}

// Ctrl+Enter does the same as the main button, since a plain Enter is a line break in the editor.
// submit() has its own guards, so the keys do nothing while busy or without input.
void ImportDialog::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & Qt::ControlModifier)) {
        submit();
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace pyxol
