#pragma once

#include <QObject>
#include <QString>

#include "app/l10n/translation.h"

namespace pyxol {

// The name a theme is shown under: the built-in presets' names are interface texts and are
// translated; user and subscription themes keep their own names, even a copy of a preset that
// still carries the preset's name under a new id.
template <typename Theme>
QString localizedThemeName(const QObject* context, const Theme& theme) {
    if (Theme::isPresetId(theme.id()))
        return tr(context, theme.name());
    return theme.name();
}

}  // namespace pyxol
