#pragma once

#include <QWidget>

#include <vector>

namespace pyxol {

// Theme cards in columns of equal width, 16 apart: three columns from 820 wide, two from 540,
// else one (the dialog of subscription themes uses two from 560 and never three).
class ThemeGrid : public QWidget {
    Q_OBJECT
public:
    // `threeFrom` 0: never three columns.
    explicit ThemeGrid(QWidget* parent = nullptr, int twoFrom = 540, int threeFrom = 820);

    void addCard(QWidget* card);
    const std::vector<QWidget*>& cards() const { return _cards; }
    int columnsFor(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    int _twoFrom;
    int _threeFrom;
    std::vector<QWidget*> _cards;
};

}  // namespace pyxol
