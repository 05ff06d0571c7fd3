#pragma once

#include <nlohmann/json.hpp>

#include "app/ui/brand/pyxol_components.h"

namespace pyxol {

// "Пресеты": one card per built-in preset; "Добавить" gives the list with that preset's rule,
// named in the interface language.
class RulePresetsPage : public PageFrame {
    Q_OBJECT
public:
    explicit RulePresetsPage(QWidget* parent = nullptr);

Q_SIGNALS:
    void chosen(const nlohmann::json& rules);
};

}  // namespace pyxol
