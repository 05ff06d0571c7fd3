/*
 * Decodes a UTF-8 source text into a QString without translating it.
 */
#include "app/ui/ui_text.h"

namespace pyxol {

QString uiText(const char* russian) { return QString::fromUtf8(russian); }

}  // namespace pyxol
