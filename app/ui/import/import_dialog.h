#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/base/download_failure.h"
#include "app/importing/import_parser.h"
#include "app/ui/home_presenter.h"
#include "app/ui/import_flow.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace pyxol {

class ParseTask;
class ProfileRepository;
class SubscriptionImportService;
class ThemedLabel;

// The dialog in which the user adds servers: one input filled by typing or pasting, from a
// configuration file or from a QR picture; the main button checks the input (an HTTPS address is
// downloaded as a subscription, anything else parsed on a worker with a deadline) and saves what
// the check found — at once when everything was readable, else after the user agrees to add the
// readable part. Every change of the input cancels the running check; results of an older input
// or of a closed dialog are dropped.
//
// A card docked to the bottom of its window; show it with open() or showDialog(). It accepts
// after a save and rejects when dismissed.
class ImportDialog : public QDialog {
    Q_OBJECT
public:
    // Files and pictures larger than this are refused.
    static constexpr qint64 maxFileBytes = 10'000'000;
    // Longer texts are shown shortened and can only be replaced or cleared as a whole: the
    // editor would spend seconds laying out a text of megabytes.
    static constexpr qsizetype largeTextLength = 100'000;

    enum class Stage { idle, downloading, parsing };

    ImportDialog(QWidget* parent, ProfileRepository& profiles, SubscriptionImportService& imports,
                 ImportDialogRequest request = {});
    ~ImportDialog() override;

    // Opens the dialog over `parent` and completes with true when it saved something.
    static QCoro::Task<bool> run(QWidget* parent, ProfileRepository& profiles,
                                 SubscriptionImportService& imports, ImportDialogRequest request);

    // ---- State (tests and pictures read it) ---------------------------------------------
    const QString& text() const { return _text; }
    InputKind kind() const { return _kind; }
    bool busy() const { return _busy; }
    Stage stage() const { return _stage; }
    const std::optional<QString>& message() const { return _message; }
    const std::optional<ImportCheck>& check() const { return _check; }
    bool partialConsent() const { return _consent; }
    bool readyToSave() const;
    QString subscriptionName() const { return _subscriptionName; }
    std::int64_t generation() const { return _generation; }

    // ---- Actions ------------------------------------------------------------------------
    // Replaces the input (as typing, a paste, a file or a picture does) and invalidates.
    void setInput(const QString& text, InputKind kind = InputKind::text);
    void setPartialConsent(bool consent);
    // "Вставить ссылку": the clipboard's plain text, when there is any.
    void paste();
    // "Файл" and "QR": the system's file chooser, without blocking the window.
    void chooseFile();
    void chooseQr();
    // Reads a chosen file (`qr`: a picture whose QR code holds the text).
    QCoro::Task<void> readFile(QString path, bool qr);
    // The main button: saves when ready, else checks.
    void submit();
    QCoro::Task<void> checkInput();
    void save();

Q_SIGNALS:
    // The visible state changed (busy, stage, message, outcome).
    void stateChanged();

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void done(int result) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Prints where the buttons are on standard output (PYXOL_REPORT_PAGES).
    void reportForTests();

    void invalidate();
    void cancelRunning();
    void refresh();
    void place();
    void translateTexts();
    QString t(const QString& text, const QVariantList& args = {}) const;

    ProfileRepository& _profiles;
    SubscriptionImportService& _imports;
    QString _text;
    bool _hasInput = false;
    InputKind _kind = InputKind::text;
    QString _subscriptionName;
    std::int64_t _generation = 0;
    std::optional<FetchCancellation> _fetch;
    QPointer<ParseTask> _parse;
    std::optional<ImportCheck> _check;
    bool _busy = false;
    Stage _stage = Stage::idle;
    bool _consent = false;
    std::optional<QString> _message;
    bool _closed = false;
    qint64 _busySince = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    QScrollArea* _scroll = nullptr;
    QPlainTextEdit* _input = nullptr;
    ThemedLabel* _title = nullptr;
    ThemedLabel* _subtitle = nullptr;
    ThemedLabel* _inputLabel = nullptr;
    QWidget* _largeBox = nullptr;
    ThemedLabel* _largeNote = nullptr;
    QPushButton* _largeClear = nullptr;
    QPushButton* _pasteButton = nullptr;
    QPushButton* _fileButton = nullptr;
    QPushButton* _qrButton = nullptr;
    QWidget* _messageBox = nullptr;
    ThemedLabel* _messageLabel = nullptr;
    QWidget* _progress = nullptr;
    ThemedLabel* _progressLabel = nullptr;
    QWidget* _outcome = nullptr;
    ThemedLabel* _counts = nullptr;
    ThemedLabel* _details = nullptr;
    QCheckBox* _consentBox = nullptr;
    QPushButton* _mainButton = nullptr;
    QPushButton* _cancelButton = nullptr;
    QTimer* _ticker = nullptr;
};

}  // namespace pyxol
