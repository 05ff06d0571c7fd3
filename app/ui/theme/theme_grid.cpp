/*
 * Lays cards out in equal cells over one to three columns and tells the surrounding layout how
 * high that makes the grid. heightForWidth() and resizeEvent() work out columns and row height by
 * the same steps, so a change to one belongs in the other too. Cards get their place on a resize;
 * addCard() itself just announces changed size hints.
 */
#include "app/ui/theme/theme_grid.h"

#include <algorithm>

namespace pyxol {

namespace {
constexpr int gap = 16;
}

ThemeGrid::ThemeGrid(QWidget* parent, int twoFrom, int threeFrom)
    : QWidget(parent), _twoFrom(twoFrom), _threeFrom(threeFrom) {
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ThemeGrid::addCard(QWidget* card) {
    card->setParent(this);
    _cards.push_back(card);
    card->show();
    updateGeometry();
}

int ThemeGrid::columnsFor(int width) const {
    if (_threeFrom > 0 && width >= _threeFrom)
        return 3;
    return width >= _twoFrom ? 2 : 1;
}

int ThemeGrid::heightForWidth(int width) const {
    if (_cards.empty())
        return 0;
    const int columns = columnsFor(width);
    // Rounds up so that a part-filled last row counts: 5 cards in 2 columns give (5 + 1) / 2 = 3
    // rows, with two gaps between them.
    const int rows = (int(_cards.size()) + columns - 1) / columns;
    int rowHeight = 0;
    for (QWidget* card : _cards)
        rowHeight = std::max(rowHeight, card->sizeHint().height());
    return rows * rowHeight + (rows - 1) * gap;
}

QSize ThemeGrid::sizeHint() const {
    return {600, heightForWidth(600)};
}

QSize ThemeGrid::minimumSizeHint() const {
    // As high as the columns of the present width need: a scroll area around the grid must not
    // reserve the height of a one-column layout (and show a scroll bar) beside two columns.
    return {200, heightForWidth(std::max(width(), 200))};
}

void ThemeGrid::resizeEvent(QResizeEvent*) {
    const int columns = columnsFor(width());
    // The gaps come off first: 600 wide in 2 columns leaves (600 - 16) / 2 = 292 for a cell.
    const int cellWidth = (width() - (columns - 1) * gap) / columns;
    int rowHeight = 0;
    for (QWidget* card : _cards)
        rowHeight = std::max(rowHeight, card->sizeHint().height());
    for (std::size_t i = 0; i < _cards.size(); ++i) {
        const int row = int(i) / columns;
        const int column = int(i) % columns;
        _cards[i]->setGeometry(column * (cellWidth + gap), row * (rowHeight + gap), cellWidth,
                               rowHeight);
    }
    if (height() != heightForWidth(width()))
        updateGeometry();
}

}  // namespace pyxol
