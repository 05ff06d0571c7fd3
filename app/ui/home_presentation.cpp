/*
 * Turns a HomeScreenState snapshot into what the home page shows: homeRules picks texts and button
 * states, homeLayout computes sizes and sheet positions, and the format functions write byte
 * counts. Nothing here keeps state, so the functions may be called in any order, though the sheet
 * functions need the limits that sheetFractions returns. In homeRules the first matching test
 * wins, so reordering tests changes the result.
 */
#include "app/ui/home_presentation.h"

#include <algorithm>
#include <cmath>

#include "app/l10n/translation.h"

namespace pyxol {

namespace homeRules {

QString statusText(const HomeScreenState& s) {
    if (s.disconnecting)
        return QStringLiteral("Отключение…");
    if (s.status && s.status->state() == QLatin1String("recovering"))
        return QStringLiteral("Восстановление подключения…");
    if (s.running()) {
        return s.status->scope() == QLatin1String("proxy") ? QStringLiteral("Прокси запущен")
                                                           : QStringLiteral("Подключено");
    }
    // Without active protection, a failure falls through and, when nothing is in progress, reads
    // as disconnected.
    if (s.status &&
        (s.status->state() == QLatin1String("protected_failure") ||
         s.status->state() == QLatin1String("error")) &&
        s.status->protectionActive())
        return QStringLiteral("Сбой · защита активна");
    if (s.busy() || s.connecting || s.operationBusy)
        return QStringLiteral("Подключение…");
    if (!s.status || s.status->state() == QLatin1String("unknown"))
        return QStringLiteral("Состояние не подтверждено");
    return QStringLiteral("Отключено");
}

VpnStatus vpnStatus(const HomeScreenState& s) {
    // The disconnecting flag only picks the direction here; by itself it does not make the status
    // an in-progress one.
    if (s.busy() || s.connecting || s.operationBusy)
        return s.disconnecting ? VpnStatus::disconnecting : VpnStatus::connecting;
    return s.running() ? VpnStatus::connected : VpnStatus::disconnected;
}

ConnectAction connectAction(const HomeScreenState& s) {
    if (s.operationBusy || s.selecting || s.connecting || s.busy())
        return ConnectAction::none;
    if (s.running())
        return ConnectAction::disconnect;
    // Absent capabilities prevent connecting, but an absent elevation value does not: tunBlocked()
    // needs elevation to be reported as false.
    if (s.canConnectSelection && s.capabilities && s.capabilities->runtimeAvailable() &&
        !s.tunBlocked())
        return ConnectAction::connect;
    return ConnectAction::none;
}

bool cancelOffered(const HomeScreenState& s) {
    return s.busy() || (s.status && s.status->state() == QLatin1String("recovering")) ||
           s.operationBusy;
}

bool connectSelectedOffered(const HomeScreenState& s) {
    return s.running() && s.selectionDiffers && !s.operationBusy && !s.selecting && !s.busy();
}

// A message hides everything else, and a restoration attempt hides the error description, even
// when an error code is present.
std::optional<QString> issueLine(const QObject* context, const HomeScreenState& s) {
    if (s.message && !s.message->isEmpty())
        return s.message;
    if (s.status && s.status->restorationAttempted()) {
        if (s.busy())
            return pyxol::tr(context, QStringLiteral("Переключение не удалось. Восстанавливается "
                                                     "предыдущая конфигурация…"));
        if (s.running())
            return pyxol::tr(context, QStringLiteral("Восстановлена предыдущая конфигурация."));
        return pyxol::tr(context,
                         QStringLiteral("Не удалось восстановить предыдущую конфигурацию."));
    }
    if (s.status) {
        // A cancelled operation is not reported as an issue.
        const auto code = s.status->safeErrorCode();
        if (code && *code != QLatin1String("cancelled") && s.errorDescription)
            return s.errorDescription;
    }
    return std::nullopt;
}

bool healthButtonShown(const HomeScreenState& s) {
    return s.running() && (s.status->scope() != QLatin1String("proxy") ||
                           (s.capabilities && s.capabilities->internetReachability()));
}

}  // namespace homeRules

namespace homeLayout {

int wideButtonSize(int columnWidth) {
    // A 300 wide column gives 228; a 200 wide one gives 128, raised to 180.
    return std::clamp(columnWidth - 72, 180, 270);
}

int narrowButtonSize(int bodyHeight, int availableWidth, bool largeText) {
    const int preferred = (bodyHeight < 620 || largeText) ? 180 : 270;
    // The lower limit wins over the available width: with 250 available the size is 226, but with
    // 190 it is 180, not 166.
    return std::clamp(std::min(preferred, availableWidth - 24), 180, 320);
}

SheetFractions sheetFractions(double bodyHeight, bool largeText) {
    SheetFractions f;
    // Keeps the divisions below defined for a body that has no height yet.
    const double height = std::max(bodyHeight, 1.0);
    f.minimum = std::clamp((largeText ? 152.0 : 104.0) / height, 0.08, 0.6);
    // At height 800 with normal text the minimum is 0.13 and preferred 0.42. At height 200 the
    // minimum is 0.52, which lifts preferred to 0.52 too. The minimum never exceeds 0.6, so the
    // clamp bounds stay in order.
    f.preferred = std::clamp(largeText ? 400.0 / height : 0.42, f.minimum, 0.92);
    f.maximum = 0.92;
    return f;
}

double settleFraction(double fraction, double velocityDown, const SheetFractions& f) {
    // A fast release ignores the position; a speed of exactly 500 either way still settles by
    // distance.
    if (velocityDown > 500)
        return f.minimum;
    if (velocityDown < -500)
        return f.maximum;
    double best = f.minimum;
    for (double candidate : {f.preferred, f.maximum}) {
        // The strict comparison keeps the lower position on a tie. With stops 0.13, 0.42 and 0.92,
        // releasing at 0.25 settles at 0.13 and at 0.7 settles at 0.92.
        if (std::abs(candidate - fraction) < std::abs(best - fraction))
            best = candidate;
    }
    return best;
}

bool sheetCollapsed(double fraction, const SheetFractions& f) {
    // The margin absorbs small offsets: with a minimum of 0.13, the sheet counts as collapsed up
    // to about 0.145.
    return fraction <= f.minimum + 0.015;
}

double sheetTitleOpacity(double fraction, const SheetFractions& f) {
    // On short bodies both fractions can be equal, and the division below would then be by zero.
    if (f.preferred <= f.minimum)
        return fraction <= f.minimum ? 1.0 : 0.0;
    return std::clamp((f.preferred - fraction) / (f.preferred - f.minimum), 0.0, 1.0);
}

}  // namespace homeLayout

namespace {

constexpr std::int64_t kMiB = 1'048'576;
constexpr std::int64_t kGiB = 1'073'741'824;

// QString::number ignores the locale, so the decimal separator is a dot in each interface
// language.
QString withDecimals(double value, int decimals) {
    return QString::number(value, 'f', decimals);
}

}  // namespace

QString formatTrafficFigure(const QObject* context, std::optional<std::int64_t> bytes) {
    if (!bytes)
        return QStringLiteral("—");
    const std::int64_t value = *bytes;
    // There is no plain byte unit: 512 bytes show as 0.5 in kilobytes, and 1572864 as 1.5 in
    // megabytes.
    if (value < kMiB)
        return pyxol::tr(context, QStringLiteral("{0} КБ"),
                         {withDecimals(double(value) / 1024, 1)});
    if (value < kGiB)
        return pyxol::tr(context, QStringLiteral("{0} МБ"),
                         {withDecimals(double(value) / kMiB, 1)});
    return pyxol::tr(context, QStringLiteral("{0} ГБ"), {withDecimals(double(value) / kGiB, 1)});
}

QString formatHeaderSize(const QObject* context, std::int64_t value) {
    if (value < kMiB)
        return pyxol::tr(context, QStringLiteral("{0} КБ"),
                         {withDecimals(double(value) / 1024, 0)});
    if (value < kGiB)
        return pyxol::tr(context, QStringLiteral("{0} МБ"),
                         {withDecimals(double(value) / kMiB, 1)});
    return pyxol::tr(context, QStringLiteral("{0} ГБ"), {withDecimals(double(value) / kGiB, 1)});
}

}  // namespace pyxol
