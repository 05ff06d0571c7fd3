#pragma once

#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "app/services/provider_coordinator.h"
#include "app/services/subscription_logo_service.h"
#include "app/ui/brand/pyxol_components.h"
#include "app/ui/rebuilt_page.h"

namespace pyxol {

// What the provider centre's buttons do; the home controller provides them.
struct ProviderCenterActions {
    std::function<void(const QString& link)> openLink;
    std::function<void()> enableAnnouncements;
    std::function<void(const nlohmann::json& announcement)> markRead;
    // none: restore the previous routing
    std::function<void(const std::optional<nlohmann::json>& preset)> applyPreset;
    std::function<void()> sendDiagnostics;
    // Loads a picture through the logo service's checks; none when refused.
    std::function<QCoro::Task<std::optional<SubscriptionLogo>>(QString url)> loadPicture;
};

// The provider centre page of one subscription: each section only when the provider published
// something for it.
class ProviderCenter : public RebuiltPage {
    Q_OBJECT
public:
    ProviderCenter(ProviderState state, bool announcementsOn, nlohmann::json readHistory,
                   ProviderCenterActions actions, QWidget* parent = nullptr);

    // The page's title: the display name or "Провайдер".
    static QString titleOf(const ProviderState& state);
    void setState(ProviderState state, nlohmann::json readHistory);

protected:
    void redraw() override;

private:
    ProviderState _state;
    bool _announcementsOn;
    nlohmann::json _history;
    ProviderCenterActions _actions;
};

}  // namespace pyxol
