#pragma once

#include <QEvent>
#include <QVBoxLayout>

#include "app/ui/brand/pyxol_components.h"

namespace pyxol {

// A page frame whose content is built once it is in its place (so that its texts take the
// language of the screen it is on) and built again on a language change or when the page asks
// for it: the content lives in one widget that each build replaces.
class RebuiltPage : public PageFrame {
public:
    using PageFrame::PageFrame;

protected:
    // Builds the content into the column that freshContent() gives.
    virtual void redraw() = 0;

    // Drops the previous content and gives a new column for it, `spacing` apart, at the top
    // of the page.
    QVBoxLayout* freshContent(int spacing) {
        if (_content)
            _content->deleteLater();
        _content = new QWidget(this);
        column()->insertWidget(0, _content);
        auto* col = new QVBoxLayout(_content);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(spacing);
        return col;
    }
    QWidget* content() const { return _content; }
    bool built() const { return _content != nullptr; }

    void showEvent(QShowEvent* event) override {
        if (!_content)
            redraw();
        PageFrame::showEvent(event);
    }
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::LanguageChange && _content)
            redraw();
        PageFrame::changeEvent(event);
    }

private:
    QWidget* _content = nullptr;
};

}  // namespace pyxol
