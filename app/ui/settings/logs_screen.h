#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/ui/settings/kornvel_page.h"

class QLineEdit;
class QListView;
class QStackedWidget;
class QMenu;

namespace pyxol {

class DiagnosticsService;
class RuntimeLogs;

// One record of the merged log document as the log page lists it.
struct LogRow {
    QString component;
    QString stage;
    QString safeCode;
    QString time;  // "HH:mm:ss" from the timestamp, or empty
    std::optional<qint64> durationMs;
    bool failure = false;  // "failed", "core_failure", "native_unavailable", …
    QString searchText;    // the record's compact JSON, lower-cased
    QString json;          // the record's compact JSON
};

// The merged document read into rows, newest first. Records that are not objects are skipped.
std::vector<LogRow> logRows(const QString& document);
// Whether `row` passes the component filter ("all" or one component) and contains `search`
// (already lower-cased) in its JSON text.
bool logRowShown(const LogRow& row, const QString& filter, const QString& search);

// "Журнал": the merged log of diagnostic records and the runtime log, newest first, with a
// search field, component chips and the actions export, copy and clear. Read again every two
// seconds off the UI thread; redrawn when the document changed.
class PyxolLogsScreen : public KornvelPage {
    Q_OBJECT
public:
    struct Actions {
        // Hands the document to the export flow (a save dialog, then the file).
        std::function<void(QString document)> exportLog;
        // Asks and clears; true when it cleared.
        std::function<QCoro::Task<bool>()> clear;
    };

    static inline const QStringList filters = {
        QStringLiteral("all"),    QStringLiteral("app"),   QStringLiteral("native"),
        QStringLiteral("core"),   QStringLiteral("xray"),  QStringLiteral("sing-box"),
        QStringLiteral("import"), QStringLiteral("probe"), QStringLiteral("backend"),
        QStringLiteral("storage")};

    PyxolLogsScreen(DiagnosticsService& diagnostics, RuntimeLogs& logs, Actions actions,
                    QWidget* parent = nullptr);
    ~PyxolLogsScreen() override;

    const QString& document() const { return _document; }
    const QString& filter() const { return _filter; }
    const QString& searchText() const { return _search; }
    void setFilter(const QString& filter);
    void setSearchText(const QString& text);
    // The rows shown now, newest first.
    std::vector<LogRow> shownRows() const;
    bool showingEmpty() const;

    // The menu's actions.
    void exportDocument();
    void copyDocument();
    QCoro::Task<void> clearLog();
    // Reads the document again now (the timer does this every two seconds); completes when the
    // page shows it.
    QCoro::Task<void> reload();

protected:
    void build() override;
    void retranslate() override;

private:
    void translateTexts();
    void applyRows(QString document, std::vector<LogRow> rows);
    void applyFilter();
    void buildChips();

    DiagnosticsService& _diagnostics;
    RuntimeLogs& _logs;
    Actions _actions;
    QString _document;
    bool _loaded = false;
    std::vector<LogRow> _rows;
    QString _filter = QStringLiteral("all");
    QString _search;
    QTimer _timer;
    QThreadPool _pool;
    std::int64_t _generation = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    QLineEdit* _searchField = nullptr;
    QWidget* _chips = nullptr;
    QListView* _list = nullptr;
    QStackedWidget* _stack = nullptr;
    class LogListModel* _model = nullptr;
    QMenu* _menu = nullptr;
};

}  // namespace pyxol
