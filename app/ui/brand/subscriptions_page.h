#pragma once

#include <QWidget>

#include "app/ui/brand/pyxol_components.h"

namespace pyxol {

class HomeScreenModel;

// Page 1: every subscription as a card with its server count and last update, the add button
// and each card's menu.
class SubscriptionsPage : public PageFrame {
    Q_OBJECT
public:
    explicit SubscriptionsPage(HomeScreenModel* home, QWidget* parent = nullptr);

private:
    void rebuild();
    HomeScreenModel* _home;
    QWidget* _cards = nullptr;
};

}  // namespace pyxol
