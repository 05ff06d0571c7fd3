#pragma once

#include <QWidget>

#include "app/ui/brand/pyxol_components.h"

class QHBoxLayout;
class QVBoxLayout;
class QPushButton;

namespace pyxol {

// The frame of every secondary page opened from the settings side: the page gradient, a header
// (back button "Назад", the title centred in 22 px bold, the page's action buttons or a 48-pixel
// spacer, and room for the window's own minimise and close buttons when the window has them),
// and the body, which fills the rest and, for a scrollable page, scrolls with 24 px of space
// below its last element.
//
// Titles and texts are Russian source texts translated in the language of the place the page
// is shown in: a page that overrides build() fills body() there when it is first shown and again
// after a change of language (the body is emptied first); the title follows by itself.
//
// Pages add their content to body() and their header buttons with addAction(). A page opened
// with openKornvelPage() is owned by the shell until it is dismissed (back button, Escape,
// dismiss()); closed() is emitted once when it goes away, whichever way (the page is hidden then
// and deleted later).
class KornvelPage : public QWidget {
    Q_OBJECT
public:
    explicit KornvelPage(const QString& title, bool scrollable = true, QWidget* parent = nullptr);
    ~KornvelPage() override;

    // The title's Russian source text.
    QString title() const { return _title; }
    void setTitle(const QString& title);
    bool scrollable() const { return _scrollable; }
    // The column the page fills: inside the scroll area for a scrollable page.
    QVBoxLayout* body() const { return _body; }
    // A header button (an IconButton as a rule), after the ones added before it.
    void addAction(QWidget* action);
    // Leaves the page as the back button does.
    void dismiss();

Q_SIGNALS:
    void closed();

protected:
    // Fills body(); called when the page is first shown and after a change of language.
    virtual void build() { _builds = false; }
    // A change of language: the title, then the body built again.
    virtual void retranslate();
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QString _title;
    bool _scrollable;
    ThemedLabel* _heading = nullptr;
    bool _shown = false;
    bool _closed = false;
    bool _builds = true;
    QHBoxLayout* _header = nullptr;
    QWidget* _actionSpacer = nullptr;
    QWidget* _frameSpacer = nullptr;
    QVBoxLayout* _body = nullptr;
    int _actions = 0;
};

// A full-width card on the page: the palette's surface colour, corners of 16, 16 px inside,
// 16 px side and 6 px vertical margins.
class KornvelCard : public QWidget {
    Q_OBJECT
public:
    explicit KornvelCard(QWidget* parent = nullptr);
    QVBoxLayout* column() const { return _card->column(); }
    Card* card() const { return _card; }

private:
    Card* _card;
};

// An empty state: a 48 px icon in the primary colour inside a circle tinted with it at 8 %, a
// title (22 px bold), a muted text and an optional button, centred in the available height; it
// scrolls when the height is too small.
class KornvelEmpty : public QWidget {
    Q_OBJECT
public:
    KornvelEmpty(PyxolIcon icon, const QString& title, const QString& text,
                 QWidget* parent = nullptr);
    // The optional button (filled); returns it so the caller can connect it.
    QPushButton* setButton(const QString& text);

private:
    QVBoxLayout* _column;
    QPushButton* _button = nullptr;
};

// Shows `page` over the window of `context`: pushed on the home shell (sliding in from the right
// on an ease-in-out curve) when `context` is inside one, else laid over the window itself.
void openKornvelPage(QWidget* context, KornvelPage* page);

}  // namespace pyxol
