#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

#include "app/platform/native_capabilities.h"
#include "app/platform/native_status.h"

namespace pyxol {

// What the connect button shows.
enum class VpnStatus { disconnected, connecting, connected, disconnecting };

// What pressing the connect button does.
enum class ConnectAction { none, connect, disconnect };

// The controller's state as the home page reads it: plain values, copied out of the home
// controller on every change, so that the rules below are pure and the widgets never keep
// references into the controller.
struct HomeScreenState {
    std::optional<NativeStatus> status;
    std::optional<NativeCapabilities> capabilities;
    bool operationBusy = false;
    bool connecting = false;
    bool disconnecting = false;
    bool selecting = false;
    QString pendingSelectionId;
    QString selectedId;
    // The screen-level message (already in the interface language) and the description of the
    // safe error code, when there is one.
    std::optional<QString> message;
    std::optional<QString> errorDescription;
    QString windowsMode = QStringLiteral("tun");       // the saved choice
    QString shownWindowsMode = QStringLiteral("tun");  // what the selector shows
    bool canConnectSelection = false;
    bool selectionDiffers = false;
    bool tourShowing = false;
    QString representation;
    // Preferences the settings pages show: "windowsCloseBehavior" by name ("ask", "exit",
    // "minimize") and "announcementsConsent".
    QString closeBehavior = QStringLiteral("ask");
    bool announcementsConsent = false;
    // The connection-health button: its look and tooltip (the connection-check label).
    enum class Health { warning, progress, reachable, verified };
    Health health = Health::warning;
    QString healthLabel;
    // The routing summary line of the detailed layout (already translated); none when hidden.
    std::optional<QString> routingSummary;
    // Whether the internet check has its two endpoints (the detailed card asks for them).
    bool probesConfigured = true;
    // The provider of the profile in use (the connected one while connected, else the selected
    // one) for the detailed layout: its subscription, display name and, with
    // announcementsConsent, the first two announcements' texts. None when the provider service
    // knows nothing of it.
    struct ShownProvider {
        QString subscriptionId;
        QString name;
        QStringList announcements;
        bool operator==(const ShownProvider&) const = default;
    };
    std::optional<ShownProvider> provider;

    bool running() const { return status && status->running(); }
    bool busy() const { return status && status->busy(); }
    bool tunBlocked() const {
        return windowsMode == QLatin1String("tun") && capabilities && capabilities->elevated() &&
               !*capabilities->elevated();
    }
    bool modeLocked() const { return operationBusy || connecting || running() || busy(); }
    QString shownSelectedId() const { return selecting ? pendingSelectionId : selectedId; }
};

namespace homeRules {

// The status text as a Russian source text (to be passed through tr).
QString statusText(const HomeScreenState& state);
VpnStatus vpnStatus(const HomeScreenState& state);
ConnectAction connectAction(const HomeScreenState& state);
bool cancelOffered(const HomeScreenState& state);
bool connectSelectedOffered(const HomeScreenState& state);
// The issue line in the interface language of `context`, or none.
std::optional<QString> issueLine(const QObject* context, const HomeScreenState& state);
// Whether the connection-health button applies.
bool healthButtonShown(const HomeScreenState& state);

}  // namespace homeRules

// A byte count as shown on the home page: "—" when absent, else "{0} КБ" / "{0} МБ" / "{0} ГБ"
// with one decimal, in the interface language of `context`.
QString formatTrafficFigure(const QObject* context, std::optional<std::int64_t> bytes);
// A size in a subscription header: kilobytes without decimals, megabytes and gigabytes with one.
QString formatHeaderSize(const QObject* context, std::int64_t bytes);

// Sizes of the connect button and the narrow server sheet.
namespace homeLayout {
inline constexpr int kWideBreakpoint = 1100;
inline bool isWide(int windowWidth) {
    return windowWidth >= kWideBreakpoint;
}
// The wide connection panel: the column width − 72, limited to 180..270.
int wideButtonSize(int columnWidth);
// The narrow hero: 180 on short bodies (under 620) or large text, else 270; limited by the
// available width − 24 and by 180..320.
int narrowButtonSize(int bodyHeight, int availableWidth, bool largeText);

struct SheetFractions {
    double minimum = 0.25;
    double preferred = 0.42;
    double maximum = 0.92;
};
SheetFractions sheetFractions(double bodyHeight, bool largeText);
// Where the sheet settles when released at `fraction` with a vertical speed in logical pixels
// per second (positive: downwards).
double settleFraction(double fraction, double velocityDown, const SheetFractions& f);
bool sheetCollapsed(double fraction, const SheetFractions& f);
// The "My subscriptions" title: 0 at the preferred fraction rising to 1 at the minimum.
double sheetTitleOpacity(double fraction, const SheetFractions& f);
}  // namespace homeLayout

// One latency result as the list shows it.
struct LatencyView {
    enum class Outcome { measured, timeout, unavailable, unsupported };
    Outcome outcome = Outcome::unsupported;
    int milliseconds = 0;
    QDateTime at;
    bool operator==(const LatencyView&) const = default;
};

}  // namespace pyxol
