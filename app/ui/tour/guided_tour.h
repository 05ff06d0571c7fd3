#pragma once

#include <QPointer>
#include <QRectF>
#include <QStringList>
#include <QWidget>

#include <optional>
#include <vector>

class QLabel;
class QPushButton;

namespace pyxol {

class PyxolShell;
class Card;
class ThemedLabel;

// One step of the tour: Russian source texts and the controls to light, first found wins.
struct TourStep {
    QString title;
    QString body;
    QStringList targets;
};

// The steps as laid out now: six in the wide layout, five in the narrow one (no theme entry).
std::vector<TourStep> guidedTourSteps(bool wide);

// The object name a tour target carries in the frame; the first laid-out control found
// depth-first under `root` in document order, or null.
QWidget* findTourTarget(QWidget* root, const QString& target);

// The guided tour over the whole frame: a dark veil with a clear, outlined spotlight on one
// control at a time and a card that explains it. It takes every tap and key while it shows;
// Escape, the back key, "Пропустить" and "Готово" finish it.
class GuidedTour : public QWidget {
    Q_OBJECT
public:
    explicit GuidedTour(PyxolShell* shell);

    int step() const { return _step; }
    int stepCount() const { return int(_steps.size()); }
    const std::optional<QRectF>& spotlight() const { return _spotlight; }
    // The control in the spotlight, if any: besides the card, the only thing under the veil that
    // assistive technology reaches while the tour shows.
    QWidget* spotlightTarget() const { return _spotlightTarget; }
    bool showing() const { return !_finished; }
    QWidget* card() const;
    void next();
    void previous();
    // Hides the tour and tells the owner once.
    void finish();

Q_SIGNALS:
    void finished();

protected:
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void rebuildSteps();
    void showStep();
    void scheduleSearch();
    void search();
    void placeCard();

    QPointer<PyxolShell> _shell;
    std::vector<TourStep> _steps;
    int _step = 0;
    std::optional<QRectF> _spotlight;
    QPointer<QWidget> _spotlightTarget;
    bool _searchPending = false;
    bool _finished = false;
    Card* _card;
    QWidget* _content;
    ThemedLabel* _counter;
    ThemedLabel* _title;
    ThemedLabel* _body;
    QPushButton* _back;
    QPushButton* _next;
    QPushButton* _skip;
};

}  // namespace pyxol
