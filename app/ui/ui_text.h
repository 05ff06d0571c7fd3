#pragma once

#include <QString>

namespace pyxol {

// Every interface text is a Russian source text shown through the translation table.
QString uiText(const char* russian);

}  // namespace pyxol
