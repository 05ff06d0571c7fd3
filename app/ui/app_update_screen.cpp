/*
 * Presents the state of one AppUpdateController as a banner value, a page and a progress dialog.
 * The page and the dialog redraw on the controller's changed signal, so a button only starts work
 * and the outcome comes back through that signal. The page builds its widgets anew each time,
 * while the dialog keeps its own and updates them. The dialog also drives the update itself: its
 * run method downloads if needed, then installs, and records whether that worked.
 */
#include "app/ui/app_update_screen.h"

#include <QBoxLayout>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>

#include <cmath>

#include "app/appearance/pyxol_ui_theme.h"
#include "app/l10n/translation.h"
#include "app/services/app_update_controller.h"
#include "app/ui/brand/pyxol_icons.h"
#include "app/ui/brand/pyxol_style.h"

namespace pyxol {

namespace {

// A square tile with an icon on primaryContainer.
class IconTile : public QWidget {
public:
    IconTile(PyxolIcon icon, int size, QWidget* parent) : QWidget(parent), _icon(icon) {
        setFixedSize(size, size);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // The palette is looked up at each paint, so a repaint is enough to pick up another theme.
        const PyxolPalette& p = PyxolThemeScope::palette(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(p.primaryContainer());
        painter.drawRoundedRect(QRectF(rect()), width() / 4.0, width() / 4.0);
        // For the 72-pixel tile the corner radius and the inset are both 18, which leaves a
        // 36-pixel square for the icon.
        const double inset = width() * 0.25;
        paintIcon(painter, _icon, QRectF(rect()).adjusted(inset, inset, -inset, -inset),
                  p.primary(), 2.2);
    }

private:
    PyxolIcon _icon;
};

ThemedLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new ThemedLabel(text, 11, QFont::Bold, Ink::muted, parent);
    QFont font = label->font();
    // The spacing is set on a copy of the label's font, which therefore has to be put back.
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    label->setFont(font);
    return label;
}

ThemedLabel* paragraph(const QString& text, Ink ink, QWidget* parent, int size = 14) {
    auto* label = new ThemedLabel(text, size, QFont::Normal, ink, parent);
    label->setWordWrap(true);
    return label;
}

const char* installNote() {
    return "Загрузка начнётся после нажатия «Обновить». Затем VPN будет отключён, а система "
           "попросит пароль администратора для установки пакета.";
}

const char* releasePageNote() {
    return "Эта копия запущена не из установленного пакета: «Обновить» откроет страницу "
           "выпуска.";
}

}  // namespace

// The banner is a snapshot, so callers ask again after the controller changes. None means that
// there is nothing to offer.
std::optional<UpdateBanner> updateBannerFor(const AppUpdateController& updates,
                                            std::function<void()> update) {
    // The release is dereferenced below without a check of its own; this relies on available()
    // being true only when there is a release.
    if (!updates.available())
        return std::nullopt;
    UpdateBanner banner;
    banner.version = updates.release()->version;
    banner.downloaded = updates.downloadedFile().has_value();
    banner.busy = updates.busy();
    banner.update = std::move(update);
    return banner;
}

// ---- AppUpdateScreen ---------------------------------------------------------------------------

AppUpdateScreen::AppUpdateScreen(AppUpdateController& updates, std::function<void()> update,
                                 QWidget* parent)
    : RebuiltPage(parent, 620), _updates(updates), _update(std::move(update)) {
    setObjectName(QStringLiteral("appUpdateScreen"));
    // A change before the page is built can be ignored, because redraw reads the complete state
    // from the controller.
    connect(&_updates, &AppUpdateController::changed, this, [this] {
        if (built())
            redraw();
    });
}

// Lays out the page from nothing but the controller's current state. No widget made here is kept
// in a field, so nothing has to be updated in step with it.
void AppUpdateScreen::redraw() {
    auto* col = freshContent(16);
    QWidget* page = content();

    const bool available = _updates.available();
    // A release can be known without being available as an update. The notes and the required
    // warning below therefore test the release, while the new version and its button test
    // available.
    const auto& release = _updates.release();
    col->addWidget(
        new IconTile(available ? PyxolIcon::arrowDown : PyxolIcon::verifiedShield, 72, page));

    // The order matters: an available update keeps its heading even during a new check. The app is
    // called up to date only when a check has been made and a release is known; otherwise the
    // heading stays neutral.
    QString heading;
    if (available)
        heading = QStringLiteral("Доступна новая версия");
    else if (_updates.checking())
        heading = QStringLiteral("Проверяем обновления");
    else if (!_updates.lastCheck() || !release)
        heading = QStringLiteral("Обновления Pyxol");
    else
        heading = QStringLiteral("У вас актуальная версия");
    auto* title = new ThemedLabel(pyxol::tr(this, heading), 28, QFont::Bold, Ink::text, page);
    title->setObjectName(QStringLiteral("updateHeading"));
    title->setWordWrap(true);
    col->addWidget(title);

    // A check that found no release gets a text of its own, so that the neutral heading is not
    // taken for a good result.
    QString text;
    if (available)
        text = QStringLiteral(
            "Обновите приложение, чтобы получить последние улучшения. Ваши подписки, серверы и "
            "настройки сохранятся.");
    else if (_updates.lastCheck() && !release)
        text =
            QStringLiteral("Канал обновлений пока не опубликован. Вы можете проверить его позже.");
    else
        text = QStringLiteral(
            "Проверяйте новые версии приложения и устанавливайте обновления, когда вам удобно.");
    col->addWidget(paragraph(pyxol::tr(this, text), Ink::muted, page));

    auto* versions = new Card(page);
    auto addPair = [&](const QString& name, const QString& value) {
        versions->column()->addWidget(caption(pyxol::tr(this, name), versions));
        versions->column()->addWidget(
            new ThemedLabel(value, 16, QFont::DemiBold, Ink::text, versions));
    };
    addPair(QStringLiteral("УСТАНОВЛЕНА"), _updates.currentVersion());
    if (available) {
        addPair(QStringLiteral("НОВАЯ ВЕРСИЯ"), release->version);
        // A size of zero or less leaves the row out. Otherwise it is shown in units of 1024 * 1024
        // bytes with one decimal: 15,728,640 bytes give 15.0.
        if (release->size > 0) {
            addPair(QStringLiteral("РАЗМЕР"),
                    pyxol::tr(this, QStringLiteral("{0} МБ"),
                              {QString::number(double(release->size) / 1048576.0, 'f', 1)}));
        }
    }
    col->addWidget(versions);

    if (release && !release->releaseNotes.isEmpty()) {
        col->addWidget(caption(pyxol::tr(this, QStringLiteral("ЧТО НОВОГО")), page));
        auto* notes = new Card(page);
        notes->column()->addWidget(paragraph(release->releaseNotes, Ink::text, notes));
        col->addWidget(notes);
    }
    if (release && release->required) {
        col->addWidget(paragraph(
            pyxol::tr(this, QStringLiteral("Обновите приложение до поддерживаемой версии.")),
            Ink::warning, page));
    }
    if (_updates.error()) {
        auto* error = paragraph(pyxol::tr(this, *_updates.error()), Ink::error, page);
        error->setObjectName(QStringLiteral("updateError"));
        col->addWidget(error);
    }
    if (_updates.checking()) {
        auto* bar = new QProgressBar(page);
        // An equal minimum and maximum make Qt show a moving busy bar instead of a share done.
        bar->setRange(0, 0);
        bar->setTextVisible(false);
        bar->setFixedHeight(4);
        col->addWidget(bar);
    }

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    if (available) {
        auto* update = makeFilledButton(pyxol::tr(this, QStringLiteral("Обновить")), page);
        update->setObjectName(QStringLiteral("updateButton"));
        update->setEnabled(!_updates.busy());
        // The callback may be empty, in which case the click does nothing.
        connect(update, &QPushButton::clicked, this, [this] {
            if (_update)
                _update();
        });
        buttons->addWidget(update);
    }
    auto* check = makeOutlinedButton(pyxol::tr(this, QStringLiteral("Проверить обновления")), page);
    check->setObjectName(QStringLiteral("checkButton"));
    check->setEnabled(!_updates.busy());
    connect(check, &QPushButton::clicked, this, [this] { _updates.check(true); });
    buttons->addWidget(check);
    buttons->addStretch(1);
    col->addLayout(buttons);

    // The note explains what the update button does for this copy: install the package, or open
    // the release page when it cannot install.
    col->addWidget(paragraph(
        pyxol::tr(this,
                  QString::fromUtf8(_updates.canInstall() ? installNote() : releasePageNote())),
        Ink::muted, page, 12));
    col->addStretch(1);
}

// ---- AppUpdateProgressDialog -------------------------------------------------------------------

AppUpdateProgressDialog::AppUpdateProgressDialog(QWidget* parent, AppUpdateController& updates,
                                                 std::function<QCoro::Task<void>()> install)
    : PyxolDialog(parent, pyxol::tr(parent, QStringLiteral("Обновление Pyxol {0}"),
                                    {updates.release() ? updates.release()->version : QString()})),
      _updates(updates),
      _install(std::move(install)) {
    setObjectName(QStringLiteral("appUpdateProgressDialog"));
    setFixedWidth(420);
    // The widgets are made once and kept, so redraw can change their texts and visibility while a
    // download runs.
    _status = new ThemedLabel(QString(), 15, QFont::DemiBold, Ink::text, this);
    _status->setWordWrap(true);
    body()->addWidget(_status);
    _bar = new QProgressBar(this);
    _bar->setTextVisible(false);
    _bar->setFixedHeight(6);
    body()->addWidget(_bar);
    _percent = new ThemedLabel(QString(), 13, QFont::Normal, Ink::muted, this);
    body()->addWidget(_percent);
    _errorLabel = paragraph(QString(), Ink::error, this, 13);
    body()->addWidget(_errorLabel);
    _note = paragraph(QString(), Ink::muted, this, 12);
    body()->addWidget(_note);
    _cancel = addButton(pyxol::tr(this, QStringLiteral("Отмена")), int(ButtonKind::text),
                        QDialog::Rejected, [this] { _updates.cancelDownload(); });
    _close = addButton(pyxol::tr(this, QStringLiteral("Закрыть")), int(ButtonKind::text),
                       QDialog::Accepted);
    _retry = addButton(pyxol::tr(this, QStringLiteral("Повторить")), int(ButtonKind::filled),
                       QDialog::Accepted, [this] { run(); });
    // Connected and drawn only now, because redraw uses all the labels, the bar and the three
    // buttons.
    connect(&_updates, &AppUpdateController::changed, this, &AppUpdateProgressDialog::redraw);
    redraw();
}

// The running flag covers the moments within run when the controller reports neither a download
// nor an installation, such as between the two. Without it the close and retry buttons could
// appear for a moment.
bool AppUpdateProgressDialog::busy() const {
    return _running || _updates.downloading() || _updates.installing();
}

void AppUpdateProgressDialog::showEvent(QShowEvent* event) {
    PyxolDialog::showEvent(event);
    // A widget can be shown more than once. The flag is set before run so that only the first
    // showing starts the update; later attempts come from the retry button.
    if (!_started) {
        _started = true;
        run();
    }
}

void AppUpdateProgressDialog::reject() {
    // Escape cancels a download; nothing closes the dialog while the installation runs.
    if (_updates.downloading()) {
        // The dialog stays open here. Once run has resumed and finished, it is no longer busy and
        // a second Escape closes it.
        _updates.cancelDownload();
        return;
    }
    if (!busy())
        PyxolDialog::reject();
}

// Performs one attempt from download to installer. The callers drop the returned task: a QCoro
// coroutine starts at once and carries on without it.
QCoro::Task<void> AppUpdateProgressDialog::run() {
    if (_running)
        co_return;
    // The dialog may be deleted while this coroutine is suspended. The pointer then becomes null,
    // and it must be tested after each co_await before any member is touched.
    QPointer<AppUpdateProgressDialog> self(this);
    _running = true;
    _error.reset();
    redraw();
    // A file from an earlier attempt is used again, so a retry after a failed installation does
    // not download twice.
    if (!_updates.downloadedFile()) {
        auto download = _updates.download();
        co_await std::move(download);
        if (!self)
            co_return;
    }
    // A dialog hidden during the download does not go on to install. A cancelled or failed
    // download leaves no file and skips this step too.
    if (isVisible() && _updates.downloadedFile() && _install) {
        auto install = _install();
        co_await std::move(install);
        if (!self)
            co_return;
    }
    // Only an opened installer without an error counts as success, so a cancelled download also
    // ends with this message and the retry button.
    if (_updates.error() || !_updates.installerOpened())
        _error = QStringLiteral("Не удалось выполнить обновление. Повторите попытку.");
    // Cleared before the redraw, which would otherwise still see a busy dialog and hide the error
    // and the buttons.
    _running = false;
    redraw();
}

void AppUpdateProgressDialog::redraw() {
    const bool installed = _updates.installerOpened();
    QString status;
    // An opened installer outranks the other states. Downloading is the state assumed when there
    // is no error, which also covers the first drawing before run has started.
    if (installed)
        status = QStringLiteral("Установщик открыт");
    else if (_updates.installing())
        status = QStringLiteral("Подготавливаем обновление…");
    else if (!_error && !_updates.error())
        status = QStringLiteral("Скачиваем обновление…");
    else
        status = QStringLiteral("Обновление не завершено");
    _status->setText(pyxol::tr(this, status));
    const bool isBusy = busy();
    _bar->setVisible(isBusy);
    if (_updates.installing())
        _bar->setRange(0, 0);
    else {
        // The range is set again each time because the installing state replaces it with the busy
        // bar. A progress of 0.4567 gives 457 of 1000 steps here and 46% in the label.
        _bar->setRange(0, 1000);
        _bar->setValue(int(std::lround(_updates.progress() * 1000)));
    }
    _percent->setVisible(isBusy && !_updates.installing());
    _percent->setText(QString::number(std::lround(_updates.progress() * 100)) +
                      QStringLiteral("%"));
    // The dialog's own message comes before the controller's. While busy neither is shown, so an
    // error left from the last attempt does not appear during a retry.
    const std::optional<QString> error = _error ? _error : _updates.error();
    _errorLabel->setVisible(error.has_value() && !isBusy);
    if (error)
        _errorLabel->setText(pyxol::tr(this, *error));
    _note->setText(pyxol::tr(
        this, installed
                  ? QStringLiteral("Pyxol закроется, установит обновление и запустится снова.")
                  : QStringLiteral("После загрузки VPN будет отключён, а система попросит "
                                   "пароль администратора.")));
    // Cancel is offered only during the download; the installation has no button to stop it.
    _cancel->setVisible(_updates.downloading());
    _close->setVisible(!isBusy);
    _retry->setVisible(!isBusy && !installed);
    // Texts change length between states: the dialog keeps its width and grows to fit.
    adjustSize();
}

}  // namespace pyxol
