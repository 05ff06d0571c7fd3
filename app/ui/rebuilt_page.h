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

    bool built() const { return content() != nullptr; }

    void showEvent(QShowEvent* event) override {
        if (!content())
            redraw();
        PageFrame::showEvent(event);
    }
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::LanguageChange && content())
            redraw();
        PageFrame::changeEvent(event);
    }
};

}  // namespace pyxol
