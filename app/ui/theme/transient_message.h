#pragma once

#include <QString>

class QWidget;

namespace pyxol {

// A short message at the bottom of the window that `context` is in, gone after four seconds
// (object name "transientMessage"). The text is shown as given.
void showTransientMessage(QWidget* context, const QString& text);

}  // namespace pyxol
