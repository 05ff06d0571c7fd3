// The home controller's flows behind the settings and advanced pages: the shared confirmation,
// releasing protection, network repair, the check endpoints, the log page's export and clear,
// and the advanced page's switches.

#include <QUrl>

#include <nlohmann/json.hpp>

#include "app/base/errors.h"
#include "app/base/strict_json.h"
#include "app/platform/native_failure.h"
#include "app/ui/app_resources.h"
#include "app/ui/home_controller.h"

namespace pyxol {

namespace {

// Shown when writing the chosen file fails; a cancelled or failed save dialog ends the export
// without a message.
const QString exportFailedText =
    QStringLiteral("Не удалось сохранить журнал. Выберите другую папку и повторите попытку.");
const QString preferenceFailedText =
    QStringLiteral("Не удалось сохранить настройку. Повторите попытку.");

}  // namespace

// Turns the outcome of the presenter's dialog into a plain yes or no: a dialog that throws counts
// as no. After the await this touches only its own locals, so the caller must test its own copy of
// _alive before it uses members again.
QCoro::Task<bool> HomeController::_confirm(QString title, QString text) {
    ConfirmRequest request;
    request.title = std::move(title);
    request.text = std::move(text);
    request.confirmLabel = QStringLiteral("Подтвердить");
    request.cancelLabel = QStringLiteral("Отмена");
    bool confirmed = false;
    try {
        auto asking = _presenter.confirm(std::move(request));
        confirmed = co_await std::move(asking);
    } catch (...) {
        confirmed = false;
    }
    co_return confirmed;
}

QCoro::Task<void> HomeController::_releaseProtection() {
    if (!_shown || _operationBusy)
        co_return;
    // Copied before the first await, because reading _alive afterwards would already touch a
    // destroyed controller.
    auto alive = _alive;
    auto asking = _confirm(QStringLiteral("Снять защиту?"),
                           QStringLiteral("Трафик сможет выходить вне VPN."));
    const bool confirmed = co_await std::move(asking);
    // The controller may have been destroyed or hidden while the question was open. *alive is
    // tested first because _shown is itself a member.
    if (!*alive || !confirmed || !_shown)
        co_return;
    auto operation = _operation([this]() -> QCoro::Task<void> {
        auto releasing = _resources.native().releaseProtection();
        co_await std::move(releasing);
    });
    co_await std::move(operation);
}

// Unlike _releaseProtection, this fetches the plan and asks the question inside the operation, so
// the planId sent at the end belongs to the plan fetched just before the user agreed.
QCoro::Task<void> HomeController::_repair() {
    auto alive = _alive;
    auto operation = _operation([this, alive]() -> QCoro::Task<void> {
        auto planning = _resources.native().repairPlan();
        const EncodableMap plan = co_await std::move(planning);
        if (!*alive || !_shown)
            co_return;
        auto asking = _confirm(
            QStringLiteral("Восстановить сеть?"),
            QStringLiteral("Остановить VPN, сверить созданные Pyxol маршруты и адреса, "
                           "восстановить только совпадающие с журналом значения. Снять защиту "
                           "после успешного восстановления. Внешние изменения сохранятся и будут "
                           "показаны как конфликт."));
        const bool confirmed = co_await std::move(asking);
        if (!*alive || !confirmed)
            co_return;
        // A missing or non-string planId ends the operation with invalid_response before any
        // repair is requested.
        const auto found = plan.find("planId");
        if (found == plan.end() || !found->second.isString())
            throw NativeFailure("invalid_response");
        auto repairing =
            _resources.native().repair(QString::fromStdString(*found->second.string()));
        co_await std::move(repairing);
    });
    co_await std::move(operation);
}

// A setting that cannot be read is treated like one that was never stored: value stays null and
// the editor gets a two-entry template with the keys that _saveProbeEndpoints requires.
QString HomeController::probeEndpointsText() {
    nlohmann::json value;
    try {
        if (const auto stored = _resources.profiles().getSetting("probeEndpoints"))
            value = *stored;
    } catch (...) {
    }
    if (value.is_null()) {
        const nlohmann::json empty = {{"dnsName", ""}, {"httpsUrl", ""}};
        value = nlohmann::json::array({empty, empty});
    }
    return QString::fromStdString(value.dump(2));
}

// Parsing, the shape check of each entry and the trial service all come before the write, so input
// that fails any of them leaves the stored setting and the configured probes as they were.
void HomeController::_saveProbeEndpoints(const QString& text) {
    const std::string utf8 = text.toStdString();
    const nlohmann::json decoded = decodeStrictJson(utf8);
    if (!decoded.is_array())
        throw FormatError("invalid_json");
    std::vector<ProbeEndpoint> endpoints;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const nlohmann::json& entry = decoded[i];
        if (!entry.is_object())
            throw FormatError("invalid_json");
        const auto dns = entry.find("dnsName");
        const auto url = entry.find("httpsUrl");
        if (dns == entry.end() || !dns->is_string() || url == entry.end() || !url->is_string())
            throw FormatError("invalid_json");
        const QUrl address(QString::fromStdString(url->get<std::string>()), QUrl::StrictMode);
        if (!address.isValid())
            throw FormatError("invalid_json");
        // Ids come from the position: the first entry becomes owned-0, the second owned-1. They
        // are not part of what is stored.
        endpoints.push_back({QStringLiteral("owned-%1").arg(i),
                             QString::fromStdString(dns->get<std::string>()), address});
    }
    // The probe service refuses anything but two independent HTTPS endpoints.
    {
        // A trial instance built only to have the list checked; the enclosing scope destroys it
        // before the setting is written.
        ProbeService check(_resources.native(), endpoints, _options.probeBudget);
        check.stop();
    }
    // Stores the parsed JSON rather than the endpoints vector, so extra keys in an entry, which
    // the loop ignores, are kept.
    _resources.profiles().setSetting("probeEndpoints", decoded);
    _configureProbes();
}

QCoro::Task<void> HomeController::_configureProbeDialog() {
    if (!_shown || _operationBusy)
        co_return;
    auto alive = _alive;
    std::optional<QString> text;
    // A dialog that throws leaves text empty and so ends the flow just like a cancelled one.
    try {
        auto dialog = _presenter.probeEndpointsDialog(probeEndpointsText());
        text = co_await std::move(dialog);
    } catch (...) {
    }
    if (!*alive || !text || !_shown)
        co_return;
    const QString chosen = *text;
    // Only the save runs as an operation; the dialog has already closed by then.
    auto operation = _operation([this, chosen]() -> QCoro::Task<void> {
        _saveProbeEndpoints(chosen);
        co_return;
    });
    co_await std::move(operation);
}

QCoro::Task<void> HomeController::_exportLog(QString content) {
    auto alive = _alive;
    std::optional<QString> path;
    try {
        auto dialog =
            _presenter.saveFileDialog(QString::fromLatin1(DiagnosticsService::exportFileName));
        path = co_await std::move(dialog);
    } catch (...) {
    }
    if (!*alive || !path || path->isEmpty())
        co_return;
    try {
        DiagnosticPreview document;
        document.content = content;
        document.exportTo(*path);
    } catch (...) {
        _setMessage(exportFailedText);
    }
}

QCoro::Task<bool> HomeController::_clearLog() {
    auto alive = _alive;
    auto asking = _confirm(QStringLiteral("Очистить журнал?"),
                           QStringLiteral("Локальные события будут удалены."));
    const bool confirmed = co_await std::move(asking);
    if (!*alive || !confirmed)
        co_return false;
    // Reached only after a yes. The result tells the caller whether the log was cleared; a failure
    // while clearing is not caught here and reaches the caller as an exception.
    _resources.diagnostics().clear();
    auto clearing = _resources.logs().clearAsync();
    co_await std::move(clearing);
    co_return true;
}

void HomeController::setDetailedInterface(bool detailed) {
    _spawn(_storeSetting("representation", detailed ? "detailed" : "simple", preferenceFailedText));
}

void HomeController::setAnnouncementsConsent(bool consent) {
    // The lambda captures nothing and takes its values as parameters, because a coroutine copies
    // parameters into its frame but not captures: the temporary lambda is gone once this statement
    // ends, while the coroutine may still be waiting for the write.
    _spawn([](HomeController* self, auto alive, bool consent) -> QCoro::Task<void> {
        try {
            auto writing =
                self->_resources.profiles().setSettingAsync("announcementsConsent", consent);
            co_await std::move(writing);
        } catch (...) {
            // The failure path needs its own test of the flag, since the write may fail after the
            // controller was destroyed.
            if (!*alive)
                co_return;
            self->_setMessage(preferenceFailedText);
            self->_changed();
            co_return;
        }
        if (!*alive)
            co_return;
        // The provider states were read under the old answer: read them again.
        self->_spawn(self->_providerDataHook(true));
        self->_changed();
    }(this, _alive, consent));
}

}  // namespace pyxol
