#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUrlQuery>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "app/base/log_sink.h"
#include "app/importing/address_policy.h"

namespace pyxol {

class EncryptedSecretStore;
class SubscriptionFetcher;
class SubscriptionRepository;

// A request to the provider service that the service refused: "not_found", "version_conflict",
// "invalid_input", "rate_limited", "backend_unavailable".
class ProviderApiFailure : public std::runtime_error {
public:
    ProviderApiFailure(std::string code, std::optional<std::string> requestId = std::nullopt)
        : std::runtime_error("ProviderApiFailure(" + code + ")"),
          _code(std::move(code)),
          _requestId(std::move(requestId)) {}
    const std::string& code() const { return _code; }
    const std::optional<std::string>& requestId() const { return _requestId; }

private:
    std::string _code;
    std::optional<std::string> _requestId;
};

// The HTTP client of the provider service, for one HTTPS origin without a path. Answers are
// read through the strict JSON guard (262,144 bytes); requests go through the fetcher's HTTPS
// and public-address rules, without redirects and without the device id.
class ProviderApiClient {
public:
    // ArgumentError("API origin must be HTTPS without a path") for anything but such an origin.
    // `policy` null: public addresses only. `clock` null: the system's UTC clock.
    explicit ProviderApiClient(const QString& origin,
                               std::shared_ptr<const AddressPolicy> policy = nullptr,
                               std::function<QDateTime()> clock = {});
    ~ProviderApiClient();

    const QString& origin() const { return _origin; }
    void setLogSink(LogSink sink) { _log = std::move(sink); }
    const LogSink& logSink() const { return _log; }
    // While set and in the future, nothing is sent ("rate_limited").
    const std::optional<QDateTime>& retryAt() const { return _retryAt; }

    QCoro::Task<nlohmann::json> status(QString sourceId);
    // Source objects that list `origin` (a canonical subscription origin).
    QCoro::Task<std::vector<nlohmann::json>> sources(QString origin);
    // Sends the preview's report; the report id. `origin` must be this client's origin — the one
    // the user was shown — else StateError("Diagnostics consent required").
    QCoro::Task<QString> uploadDiagnostics(QString origin, nlohmann::ordered_json report,
                                           QString providerId, QString sourceId);

private:
    QCoro::Task<nlohmann::json> _request(QString path, QUrlQuery query,
                                         std::optional<nlohmann::ordered_json> body);
    QDateTime _now() const;

    QString _origin;
    LogSink _log;
    std::function<QDateTime()> _clock;
    std::unique_ptr<SubscriptionFetcher> _fetcher;
    std::optional<QDateTime> _retryAt;
};

// One provider source offered for an unbound subscription: a copy of the service's source
// object ("providerId", "sourceId", "origin", "origins", "revision").
struct ProviderBindingChoice {
    nlohmann::json source;
    std::string providerId() const;
    std::string sourceId() const;
    std::string origin() const;
    bool operator==(const ProviderBindingChoice&) const = default;
};

// What the provider publishes for one subscription, as the screens show it.
struct ProviderState {
    std::optional<QString> displayName;
    nlohmann::json branding = nlohmann::json::object();
    nlohmann::json experience = nlohmann::json::object();
    std::vector<nlohmann::json> announcements;  // in force now, sorted
    std::vector<ProviderBindingChoice> bindingChoices;
    bool offline = false;
    bool migrated = false;

    // Nothing to show: no name, no content, no choices.
    bool empty() const;
};

// A step that would let a subscription's secret URL reach a host it has not used so far; it
// happens only when the user confirms it with the host in front of them.
struct ProviderHostConfirmation {
    enum class Kind {
        bind,      // link the subscription to a provider source
        migrate,   // move the stored URL to the provider's new origin
        reserves,  // try the subscription's path and query at reserve origins
    };
    Kind kind = Kind::bind;
    std::string subscriptionId;
    QString subscriptionTitle;
    QString providerId;
    QStringList hosts;  // the new hosts, as "https://host"
};
using ProviderConfirm = std::function<QCoro::Task<bool>(ProviderHostConfirmation)>;

// Provider-service data for subscriptions, one ProviderState each, the last good answer kept in
// the vault ("providerApiCache") so that it survives restarts and outages. Without a usable
// origin there is no client and the configuration error "invalid_api_origin".
class ProviderCoordinator {
public:
    ProviderCoordinator(EncryptedSecretStore& store, SubscriptionRepository& subscriptions,
                        std::unique_ptr<ProviderApiClient> client,
                        std::optional<QString> configurationError = std::nullopt,
                        std::function<QDateTime()> clock = {});
    // The build's coordinator: a client for `origin`, or the configuration error.
    ProviderCoordinator(EncryptedSecretStore& store, SubscriptionRepository& subscriptions,
                        const QString& origin,
                        std::shared_ptr<const AddressPolicy> policy = nullptr);
    ~ProviderCoordinator();

    bool available() const { return bool(_client); }
    ProviderApiClient* client() const { return _client.get(); }
    const std::optional<QString>& configurationError() const { return _configurationError; }

    // Asks the service and returns the state; never fails (the cached state, marked offline,
    // or an empty one). One refresh per subscription at a time: a second call joins it.
    // Without `confirm` nothing is bound, migrated or opened to reserve origins; with it, each
    // of those steps needs the user's yes.
    QCoro::Task<ProviderState> refresh(std::string id, bool announcements,
                                       ProviderConfirm confirm = {});
    // The state from the vault cache, without a request.
    ProviderState cachedState(const std::string& id, bool announcements);
    QCoro::Task<std::vector<ProviderBindingChoice>> lookupBindings(std::string id);
    // StateError("Unavailable source") unless `choice` is one of the remembered ones.
    void chooseBinding(const std::string& id, const ProviderBindingChoice& choice);
    // The reserve origins the user allowed for the subscription, for the subscription download
    // ({"reserveOrigins": {sourceId: [origin, …]}}); an empty object when none.
    nlohmann::json reserveData(const std::string& id) const;

    // The origin fixed when the application was built.
    static QString buildOrigin();

private:
    struct Pending;
    QCoro::Task<ProviderState> _refresh(std::string id, ProviderConfirm confirm);
    // The refresh itself; fails as its requests fail.
    QCoro::Task<ProviderState> _refreshSteps(std::string id, ProviderConfirm confirm);
    ProviderState _state(const std::string& id, const nlohmann::json& document, bool announcements,
                         bool offline, bool migrated) const;
    ProviderState _cached(const std::string& id, bool announcements, bool offline = true,
                          bool migrated = false);
    QDateTime _now() const;
    void _writeCache(const std::string& id, const nlohmann::json& entry);
    nlohmann::json _cacheEntry(const std::string& id) const;

    EncryptedSecretStore& _store;
    SubscriptionRepository& _subscriptions;
    std::unique_ptr<ProviderApiClient> _client;
    std::optional<QString> _configurationError;
    std::function<QDateTime()> _clock;
    std::map<std::string, std::vector<ProviderBindingChoice>> _choices;
    std::map<std::string, bool> _announcements;
    std::map<std::string, std::shared_ptr<Pending>> _running;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace pyxol
