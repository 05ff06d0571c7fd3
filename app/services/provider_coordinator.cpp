/*
 * Talks to a provider's public HTTPS service and keeps, for each subscription, the provider data
 * that may be shown or used. The client turns HTTP failures into short codes and holds back
 * requests after a rate limit. The coordinator binds a subscription to a provider source, fetches
 * that source's document, checks it against the stored record, asks the user before the bind,
 * migrate and reserves steps of a refresh, and caches the document in the encrypted store. Failed
 * refreshes fall back to that cache. Coroutines hold a copy of `_alive` and test it after a wait
 * before they touch members.
 */
#include "app/services/provider_coordinator.h"

#include <QObject>
#include <QRegularExpression>
#include <QUrl>

#include <qcoro/qcorosignal.h>

#include <algorithm>

#include "app/base/download_failure.h"
#include "app/base/errors.h"
#include "app/base/strict_json.h"
#include "app/data/encrypted_secret_store.h"
#include "app/data/subscription_repository.h"
#include "app/importing/subscription_fetcher.h"

namespace pyxol {

namespace {

using Json = nlohmann::json;
// Limit handed to decodeStrictJson with each answer text; 262'144 is 256 * 1024.
constexpr std::size_t kAnswerLimit = 262'144;
// Metadata field holding one object keyed by subscription id. An entry has "origin" (the service
// it came from), "response" (the whole document) and, when there are some, "reserveOrigins" (those
// the user agreed to).
constexpr char kCacheKey[] = "providerApiCache";

bool isPublicId(const QString& id) {
    static const QRegularExpression pattern(QStringLiteral("^[a-zA-Z0-9_-]{1,100}$"));
    return pattern.match(id).hasMatch();
}

// Ids are joined into the request path without escaping, so a character such as "/" or "?" would
// change which resource is addressed. Callers run this before they build a path.
void requirePublicId(const QString& id) {
    if (!isPublicId(id))
        throw ArgumentError("Invalid public ID");
}

// Gives an empty string for a non-object, a missing key and a non-string value alike, so callers
// treat an absent field and an empty one the same way.
std::string text(const Json& object, const char* key) {
    if (!object.is_object())
        return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns none for a missing, empty or unreadable time. The form with milliseconds is tried first,
// then the plain ISO form. A text without a zone is taken as local time by Qt before the
// conversion to UTC.
std::optional<QDateTime> isoTime(const Json& object, const char* key) {
    const std::string value = text(object, key);
    if (value.empty())
        return std::nullopt;
    QDateTime time = QDateTime::fromString(QString::fromStdString(value), Qt::ISODateWithMs);
    if (!time.isValid())
        time = QDateTime::fromString(QString::fromStdString(value), Qt::ISODate);
    if (!time.isValid())
        return std::nullopt;
    return time.toUTC();
}

// Unknown or missing priorities rank 0, level with ordinary announcements, so a new priority word
// from the service does not break the sorting.
int priorityRank(const Json& announcement) {
    const std::string p = text(announcement, "priority");
    return p == "critical" ? 2 : (p == "important" ? 1 : 0);
}

bool pinned(const Json& announcement) {
    auto it = announcement.find("pinned");
    return it != announcement.end() && it->is_boolean() && it->get<bool>();
}

// "https://host" of an origin text; the text itself when it does not parse.
QString hostOf(const std::string& origin) {
    const QUrl url(QString::fromStdString(origin));
    return url.isValid() && !url.host().isEmpty()
               ? url.scheme() + QStringLiteral("://") + url.host()
               : QString::fromStdString(origin);
}

}  // namespace

// ---- ProviderApiClient -------------------------------------------------------------------------

ProviderApiClient::ProviderApiClient(const QString& origin,
                                     std::shared_ptr<const AddressPolicy> policy,
                                     std::function<QDateTime()> clock)
    : _clock(std::move(clock)) {
    // Stays empty when canonicalOrigin throws, which lets the single check below refuse both an
    // unusable origin and one not written in its canonical form. The text is refused rather than
    // silently corrected, because uploadDiagnostics later compares it exactly.
    QString canonical;
    try {
        canonical = SubscriptionFetcher::canonicalOrigin(origin);
    } catch (const DownloadFailure&) {
    }
    if (canonical.isEmpty() || canonical != origin)
        throw ArgumentError("API origin must be HTTPS without a path");
    _origin = canonical;
    _fetcher = std::make_unique<SubscriptionFetcher>(FetcherSettings::providerService(), nullptr,
                                                     std::move(policy));
}

ProviderApiClient::~ProviderApiClient() = default;

QDateTime ProviderApiClient::_now() const {
    return _clock ? _clock() : QDateTime::currentDateTimeUtc();
}

// Shared path of the public calls: a body makes it a POST, no body a GET. An HTTP error status
// surfaces as ProviderApiFailure with a code, other transfer failures keep their DownloadFailure
// type, and an answer that is not a JSON object ends in an error. Since this is a coroutine,
// callers meet these errors when they await the task.
QCoro::Task<Json> ProviderApiClient::_request(QString path, QUrlQuery query,
                                              std::optional<nlohmann::ordered_json> body) {
    // The wait applies to the whole client, so a limit met by one call also holds back the others,
    // without sending anything. The time is not cleared afterwards; it simply passes.
    if (_retryAt && _now() < *_retryAt)
        throw ProviderApiFailure("rate_limited");
    QUrl url(_origin + QStringLiteral("/v1/public/") + path);
    if (!query.isEmpty())
        url.setQuery(query);
    const QString target = url.toString(QUrl::FullyEncoded);
    std::exception_ptr failure;
    SubscriptionDownload download;
    // Started outside the try block: only the awaited outcome is caught there.
    auto transfer = body ? _fetcher->postJson(target, Json::parse(body->dump()))
                         : _fetcher->fetch(target, {}, false);
    try {
        download = co_await std::move(transfer);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const HttpDownloadFailure& http) {
            // Statuses without a case of their own keep this code, so a 500 and a 403 both become
            // "backend_unavailable".
            std::string code = "backend_unavailable";
            switch (http.status()) {
                case 404:
                    code = "not_found";
                    break;
                case 409:
                    code = "version_conflict";
                    break;
                case 422:
                    code = "invalid_input";
                    break;
                case 429:
                    code = "rate_limited";
                    break;
                default:
                    break;
            }
            if (code == "rate_limited") {
                // Without a retry time from the server the pause is 60 seconds: a 429 at 12:00:00
                // refuses calls until 12:01:00, and a call at exactly 12:01:00 goes out again
                // because the test is a strict "less than".
                const auto wait = http.retryAfter().value_or(std::chrono::seconds(60));
                _retryAt = _now().addSecs(wait.count());
            }
            if (_log) {
                QString line = QStringLiteral("Provider service request failed: ") +
                               QString::fromStdString(code);
                if (http.requestId())
                    line += QStringLiteral(" (request ") +
                            QString::fromStdString(*http.requestId()) + QStringLiteral(")");
                _log(QStringLiteral("app"), line);
            }
            // The request id travels with the failure so that a report can be matched to the
            // service's own records. A refusal from the local wait has no such id, as no request
            // was made.
            throw ProviderApiFailure(code, http.requestId());
        } catch (const DownloadFailure& other) {
            if (_log)
                _log(QStringLiteral("app"), QStringLiteral("Provider service request failed: ") +
                                                QString::fromStdString(other.code()));
            throw;
        }
    }
    Json answer = decodeStrictJson(download.text, kAnswerLimit);
    if (!answer.is_object())
        throw FormatError("invalid_json");
    co_return answer;
}

QCoro::Task<Json> ProviderApiClient::status(QString sourceId) {
    requirePublicId(sourceId);
    auto request = _request(QStringLiteral("provider-sources/") + sourceId, {}, std::nullopt);
    co_return co_await std::move(request);
}

// Lists the sources the service knows for a subscription origin. Only the outer shape is checked
// here; the elements may still be of another type, which is why lookupBindings tests each one.
QCoro::Task<std::vector<Json>> ProviderApiClient::sources(QString origin) {
    QString canonical;
    try {
        canonical = SubscriptionFetcher::canonicalOrigin(origin);
    } catch (const DownloadFailure&) {
    }
    if (canonical.isEmpty() || canonical != origin)
        throw ArgumentError("Subscription origin only");
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("origin"), origin);
    auto request = _request(QStringLiteral("provider-sources"), query, std::nullopt);
    const Json answer = co_await std::move(request);
    auto list = answer.find("sources");
    if (list == answer.end() || !list->is_array())
        throw FormatError("invalid_json");
    co_return std::vector<Json>(list->begin(), list->end());
}

QCoro::Task<QString> ProviderApiClient::uploadDiagnostics(QString origin,
                                                          nlohmann::ordered_json report,
                                                          QString providerId, QString sourceId) {
    // The caller must name the service the report is meant for. If that text is not exactly this
    // client's origin, the call fails before anything is sent, so consent given for one service
    // does not carry over to another.
    if (origin != _origin)
        throw StateError("Diagnostics consent required");
    requirePublicId(providerId);
    requirePublicId(sourceId);
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["providerId"] = providerId.toStdString();
    body["report"] = std::move(report);
    auto request =
        _request(QStringLiteral("provider-sources/") + sourceId + QStringLiteral("/diagnostics"),
                 {}, std::move(body));
    const Json answer = co_await std::move(request);
    // A missing, non-string or empty report id counts as a malformed answer, so a caller that gets
    // a value has a non-empty id.
    const std::string id = text(answer, "reportId");
    if (id.empty())
        throw FormatError("invalid_json");
    co_return QString::fromStdString(id);
}

// ---- Values ------------------------------------------------------------------------------------

std::string ProviderBindingChoice::providerId() const {
    return text(source, "providerId");
}
std::string ProviderBindingChoice::sourceId() const {
    return text(source, "sourceId");
}
std::string ProviderBindingChoice::origin() const {
    return text(source, "origin");
}

bool ProviderState::empty() const {
    // `offline` and `migrated` are left out on purpose of the count: a state that only says
    // "offline" is still empty, and refresh relies on this when it decides whether there is
    // something to rebuild.
    return !displayName && branding.empty() && experience.empty() && announcements.empty() &&
           bindingChoices.empty();
}

// ---- ProviderCoordinator -----------------------------------------------------------------------

// A refresh in flight: joiners wait for its notifier to go, then read the outcome.
struct ProviderCoordinator::Pending {
    // Used only for its destroyed() signal, which wakes the joiners. The outcome has to be stored
    // before this object is reset, or a woken joiner would find none.
    std::unique_ptr<QObject> notifier = std::make_unique<QObject>();
    std::optional<ProviderState> outcome;
};

ProviderCoordinator::ProviderCoordinator(EncryptedSecretStore& store,
                                         SubscriptionRepository& subscriptions,
                                         std::unique_ptr<ProviderApiClient> client,
                                         std::optional<QString> configurationError,
                                         std::function<QDateTime()> clock)
    : _store(store),
      _subscriptions(subscriptions),
      _client(std::move(client)),
      _configurationError(std::move(configurationError)),
      _clock(std::move(clock)) {}

ProviderCoordinator::ProviderCoordinator(EncryptedSecretStore& store,
                                         SubscriptionRepository& subscriptions,
                                         const QString& origin,
                                         std::shared_ptr<const AddressPolicy> policy)
    : _store(store), _subscriptions(subscriptions) {
    // A bad origin does not stop construction. The coordinator then has no client, records the
    // reason, and answers refreshes and binding lookups with empty results.
    try {
        _client = std::make_unique<ProviderApiClient>(origin, std::move(policy));
    } catch (const ArgumentError&) {
        _configurationError = QStringLiteral("invalid_api_origin");
    }
}

// Suspended coroutines may resume after this object is gone. They share the flag through their own
// pointer, so they can still read it and return without using members.
ProviderCoordinator::~ProviderCoordinator() {
    *_alive = false;
}

QString ProviderCoordinator::buildOrigin() {
    // The origin is fixed at build time; the macro must expand to a string literal because
    // QStringLiteral needs one.
    return QStringLiteral(PYXOL_PROVIDER_API_ORIGIN);
}

QDateTime ProviderCoordinator::_now() const {
    return _clock ? _clock() : QDateTime::currentDateTimeUtc();
}

// Returns a null value when there is no entry, so callers test is_object() before use. The dump
// and parse carry the value over from the store's JSON type to the one used here.
Json ProviderCoordinator::_cacheEntry(const std::string& id) const {
    const auto cache = _store.readMetadataField(kCacheKey);
    if (!cache.is_object() || !cache.contains(id))
        return Json();
    return Json::parse(cache[id].dump());
}

// Replaces one subscription's entry, or removes it when `entry` is null. The full metadata is
// read, changed and published again so that its other fields go along. Nothing is awaited in
// between, so no other coroutine on this thread can slip a change in.
void ProviderCoordinator::_writeCache(const std::string& id, const Json& entry) {
    auto metadata = _store.metadata();
    if (!metadata.is_object())
        metadata = EncryptedSecretStore::Json::object();
    auto& cache = metadata[kCacheKey];
    if (!cache.is_object())
        cache = EncryptedSecretStore::Json::object();
    if (entry.is_null())
        cache.erase(id);
    else
        cache[id] = EncryptedSecretStore::Json::parse(entry.dump());
    _store.publish({}, {}, std::move(metadata));
}

// Builds the visible state from a service document, but only if the document's source and provider
// ids equal those stored in the record. An unknown or unbound subscription fails in the same way
// as a mismatch. _refreshSteps also calls this purely for that check.
ProviderState ProviderCoordinator::_state(const std::string& id, const Json& document,
                                          bool announcements, bool offline, bool migrated) const {
    std::optional<SubscriptionRecord> record;
    if (const auto list = _subscriptions.list(); const auto* found = list->find(id))
        record = *found;
    // The contains() test has to come first: reading a missing key from a const JSON object is
    // undefined behaviour.
    const Json source =
        document.is_object() && document.contains("source") ? document["source"] : Json();
    if (!record || !source.is_object() || !record->providerId || !record->trustedSourceId ||
        text(source, "sourceId") != *record->trustedSourceId ||
        text(source, "providerId") != *record->providerId) {
        throw StateError("Provider mismatch");
    }
    ProviderState state;
    state.offline = offline;
    state.migrated = migrated;
    if (auto b = document.find("branding"); b != document.end() && b->is_object())
        state.branding = *b;
    if (auto e = document.find("experience"); e != document.end() && e->is_object())
        state.experience = *e;
    if (auto name = state.branding.find("displayName");
        name != state.branding.end() && name->is_string()) {
        state.displayName = QString::fromStdString(name->get<std::string>());
    }
    // When announcements are not wanted the list is not looked at, so a malformed list cannot fail
    // the call.
    if (announcements) {
        auto list = document.find("announcements");
        if (list != document.end() && !list->is_null()) {
            if (!list->is_array())
                throw FormatError("Invalid announcements");
            const QDateTime now = _now();
            for (const auto& entry : *list) {
                // An entry without a text is passed over, whereas a missing or unreadable time
                // further down rejects the whole document.
                if (!entry.is_object() || !entry.contains("text") || !entry["text"].is_string())
                    continue;
                const auto starts = isoTime(entry, "startsAt");
                const auto ends = isoTime(entry, "endsAt");
                if (!starts || !ends)
                    throw FormatError("Invalid announcement time");
                // The start is included and the end is not: an entry from 10:00 to 12:00 shows at
                // 10:00:00 and is gone at 12:00:00.
                if (*starts <= now && *ends > now)
                    state.announcements.push_back(entry);
            }
            // Pinned entries come first, then higher priority, and equals keep the provider's
            // order. Ordinary A, critical B and pinned ordinary C, in that order, become C, B, A.
            std::stable_sort(state.announcements.begin(), state.announcements.end(),
                             [](const Json& a, const Json& b) {
                                 if (pinned(a) != pinned(b))
                                     return pinned(a);
                                 return priorityRank(a) > priorityRank(b);
                             });
        }
    }
    return state;
}

// Builds a state from the store without a request. Any failure, be it no entry, an entry from
// another service origin, a changed binding or bad announcements, gives a bare state that carries
// the offline flag and the binding choices still on offer.
ProviderState ProviderCoordinator::_cached(const std::string& id, bool announcements, bool offline,
                                           bool migrated) {
    if (!_client)
        return {};
    try {
        const Json entry = _cacheEntry(id);
        if (!entry.is_object() || text(entry, "origin") != _client->origin().toStdString() ||
            !entry.contains("response") || !entry["response"].is_object()) {
            throw StateError("No cached provider data");
        }
        return _state(id, entry["response"], announcements, offline, migrated);
    } catch (...) {
        ProviderState state;
        state.offline = offline;
        if (auto it = _choices.find(id); it != _choices.end())
            state.bindingChoices = it->second;
        return state;
    }
}

ProviderState ProviderCoordinator::cachedState(const std::string& id, bool announcements) {
    return _cached(id, announcements);
}

// Runs one refresh per subscription at a time. A call that finds one running waits for it and
// shares its outcome; its own `confirm` is then not used, since the questions belong to the call
// that started the run.
QCoro::Task<ProviderState> ProviderCoordinator::refresh(std::string id, bool announcements,
                                                        ProviderConfirm confirm) {
    // Set before any wait, because the rebuild at the end reads it back from the map.
    _announcements[id] = announcements;
    auto alive = _alive;
    std::shared_ptr<Pending> pending;
    if (auto it = _running.find(id); it != _running.end()) {
        pending = it->second;
        if (!pending->outcome) {
            QObject* notifier = pending->notifier.get();
            co_await qCoro(notifier, &QObject::destroyed);
        }
    } else {
        pending = std::make_shared<Pending>();
        _running[id] = pending;
        // _refresh never fails: it falls back to the cache.
        auto run = _refresh(id, confirm);
        ProviderState outcome = co_await std::move(run);
        if (!*alive)
            co_return outcome;
        // The order matters: the outcome is stored first, then the entry leaves the map, and the
        // notifier goes last. Joiners can resume while it is being destroyed; they then find the
        // outcome, and a new refresh from there starts a fresh run.
        pending->outcome = outcome;
        _running.erase(id);
        pending->notifier.reset();
    }
    if (!*alive || !pending->outcome)
        co_return ProviderState{};
    // The run itself builds its state without announcements, so they are added here from the
    // cached document. Should the rebuild come out empty, for example because an announcement time
    // is unreadable, the state from the run is kept.
    ProviderState state = *pending->outcome;
    // A state built from a document is rebuilt from the cache with this caller's
    // announcements choice.
    if (!state.empty() && state.bindingChoices.empty()) {
        ProviderState rebuilt = _cached(id, _announcements[id], state.offline, state.migrated);
        if (!rebuilt.empty())
            state = std::move(rebuilt);
    }
    co_return state;
}

// The run proper: bind if needed, fetch and check the document, offer a migration, apply the
// source, settle the reserve origins, then write the cache. Errors pass through to _refresh. The
// record is read again after most waits, because the user may have removed or changed the
// subscription meanwhile.
QCoro::Task<ProviderState> ProviderCoordinator::_refreshSteps(std::string id,
                                                              ProviderConfirm confirm) {
    auto alive = _alive;
    auto recordOf = [this, &id]() -> std::optional<SubscriptionRecord> {
        const auto list = _subscriptions.list();
        if (const SubscriptionRecord* found = list->find(id))
            return *found;
        return std::nullopt;
    };
    auto record = recordOf();
    if (!record)
        co_return ProviderState{};
    {
        if (!record->providerId || !record->trustedSourceId) {
            // This also stores the choices in `_choices`, without which chooseBinding below would
            // refuse.
            auto lookup = lookupBindings(id);
            auto choices = co_await std::move(lookup);
            if (!*alive)
                co_return ProviderState{};
            // Binding tells the provider which subscription this is and lets its document steer
            // the URL later: only with the user's yes, and the host in front of them.
            bool bind = false;
            // The user is asked only when there is exactly one candidate. With two, no question is
            // put; both go back as `bindingChoices` for the user to pick from. With none, the
            // returned state is empty.
            if (choices.size() == 1 && confirm) {
                ProviderHostConfirmation ask;
                ask.kind = ProviderHostConfirmation::Kind::bind;
                ask.subscriptionId = id;
                ask.subscriptionTitle = QString::fromStdString(record->displayTitle());
                ask.providerId = QString::fromStdString(choices.front().providerId());
                ask.hosts = {hostOf(choices.front().origin())};
                auto question = confirm(ask);
                bind = co_await std::move(question);
                if (!*alive)
                    co_return ProviderState{};
            }
            if (!bind) {
                ProviderState state;
                state.bindingChoices = choices;
                co_return state;
            }
            chooseBinding(id, choices.front());
            record = recordOf();
            if (!record)
                co_return ProviderState{};
        }

        auto ask = _client->status(QString::fromStdString(*record->trustedSourceId));
        Json document = co_await std::move(ask);
        if (!*alive)
            co_return ProviderState{};
        record = recordOf();
        if (!record)
            co_return ProviderState{};
        // The result is dropped; the call is made for its check. It throws on a foreign document
        // before any of its data is applied, and it makes sure "source" is an object, which the
        // next line needs.
        _state(id, document, false, false, false);
        const Json source = document["source"];

        // A move of the stored URL to another origin, and reserve origins for the path and
        // query, each only with the user's yes.
        bool allowMigration = false;
        // Without a `confirm` callback, or when the document names no origin or the present one,
        // no question is asked and `allowMigration` stays false.
        const std::string target = text(source, "origin");
        if (confirm && !target.empty() && target != record->origin) {
            ProviderHostConfirmation question;
            question.kind = ProviderHostConfirmation::Kind::migrate;
            question.subscriptionId = id;
            question.subscriptionTitle = QString::fromStdString(record->displayTitle());
            question.providerId = QString::fromStdString(*record->providerId);
            question.hosts = {hostOf(target)};
            auto answer = confirm(question);
            allowMigration = co_await std::move(answer);
            if (!*alive)
                co_return ProviderState{};
            record = recordOf();
            if (!record)
                co_return ProviderState{};
        }
        // No wait lies between the last reading of the record and this call, so the revision
        // passed belongs to the record as it stands now.
        const bool migrated =
            _subscriptions.applyProviderSource(id, source, record->sourceRevision, allowMigration);
        // The origin may just have changed; the loop below needs the current one to leave it out
        // of the reserves.
        record = recordOf();

        Json entry = _cacheEntry(id);
        Json allowed = entry.is_object() && entry.contains("reserveOrigins") &&
                               entry["reserveOrigins"].is_array()
                           ? entry["reserveOrigins"]
                           : Json::array();
        // Reserve origins stay allowed only while the provider still lists them.
        Json listed = Json::array();
        // Hosts not agreed to before. With A and B allowed earlier and the provider now listing A
        // and C, `listed` starts as A and `fresh` as C; B is dropped. A yes gives A and C, a no
        // leaves A.
        QStringList fresh;
        if (auto origins = source.find("origins"); origins != source.end() && origins->is_array()) {
            for (const auto& o : *origins) {
                if (!o.is_string() || (record && o.get<std::string>() == record->origin))
                    continue;
                const bool known = std::find(allowed.begin(), allowed.end(), o) != allowed.end();
                if (known)
                    listed.push_back(o);
                else
                    fresh.push_back(hostOf(o.get<std::string>()));
            }
        }
        // One question covers all new hosts. A refusal is not stored, so the same hosts come up
        // again at the next refresh that has a `confirm`.
        if (confirm && !fresh.isEmpty() && record) {
            ProviderHostConfirmation question;
            question.kind = ProviderHostConfirmation::Kind::reserves;
            question.subscriptionId = id;
            question.subscriptionTitle = QString::fromStdString(record->displayTitle());
            question.providerId = QString::fromStdString(record->providerId.value_or(""));
            question.hosts = fresh;
            auto answer = confirm(question);
            const bool yes = co_await std::move(answer);
            if (!*alive)
                co_return ProviderState{};
            if (yes) {
                for (const auto& o : source["origins"]) {
                    if (o.is_string() && record && o.get<std::string>() != record->origin &&
                        fresh.contains(hostOf(o.get<std::string>()))) {
                        listed.push_back(o);
                    }
                }
            }
        }
        Json next = Json::object();
        next["origin"] = _client->origin().toStdString();
        // The whole document is kept, announcements included, so that later calls can judge their
        // times against the clock of that moment.
        next["response"] = document;
        if (!listed.empty())
            next["reserveOrigins"] = listed;
        // Must come before the return, as refresh rebuilds its state from this entry.
        _writeCache(id, next);
        co_return _state(id, document, false, false, migrated);
    }
}

// Turns every failure of the steps into a state. "not_found" means the service no longer has the
// source, so its cached data goes too; any other failure shows the cached data marked as offline,
// even when the cause was a mismatch and not the network.
QCoro::Task<ProviderState> ProviderCoordinator::_refresh(std::string id, ProviderConfirm confirm) {
    if (!_client)
        co_return _cached(id, false);
    auto alive = _alive;
    // The steps run outside any try block: only their outcome is inspected here.
    auto steps = _refreshSteps(id, std::move(confirm));
    std::exception_ptr failure;
    ProviderState state;
    try {
        state = co_await std::move(steps);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return state;
    if (!*alive)
        co_return ProviderState{};
    try {
        std::rethrow_exception(failure);
    } catch (const ProviderApiFailure& refused) {
        if (refused.code() == "not_found") {
            // If the entry cannot be removed, the caller still gets the empty state.
            try {
                _writeCache(id, Json());
            } catch (...) {
            }
            co_return ProviderState{};
        }
    } catch (...) {
    }
    co_return _cached(id, false, true);
}

// Finds the sources whose "origins" list contains this subscription's origin exactly. Request
// errors reach the caller; an unknown subscription or a missing client gives an empty list.
QCoro::Task<std::vector<ProviderBindingChoice>> ProviderCoordinator::lookupBindings(
    std::string id) {
    std::optional<SubscriptionRecord> record;
    if (const auto list = _subscriptions.list(); const auto* found = list->find(id))
        record = *found;
    if (!record || !_client)
        co_return std::vector<ProviderBindingChoice>{};
    auto alive = _alive;
    auto ask = _client->sources(QString::fromStdString(record->origin));
    const std::vector<Json> sources = co_await std::move(ask);
    std::vector<ProviderBindingChoice> choices;
    for (const auto& source : sources) {
        if (!source.is_object())
            continue;
        auto origins = source.find("origins");
        if (origins == source.end() || !origins->is_array())
            continue;
        if (std::find(origins->begin(), origins->end(), Json(record->origin)) != origins->end())
            choices.push_back({source});
    }
    // Replaces the earlier offer, also with an empty one, so choices from an older lookup can no
    // longer be bound.
    if (*alive)
        _choices[id] = choices;
    co_return choices;
}

// Accepts only a choice from the latest lookup for this subscription, so a source that was not
// offered for its origin cannot be bound.
void ProviderCoordinator::chooseBinding(const std::string& id,
                                        const ProviderBindingChoice& choice) {
    auto it = _choices.find(id);
    if (it == _choices.end() ||
        std::find(it->second.begin(), it->second.end(), choice) == it->second.end()) {
        throw StateError("Unavailable source");
    }
    std::optional<SubscriptionRecord> record;
    if (const auto list = _subscriptions.list(); const auto* found = list->find(id))
        record = *found;
    if (!record)
        throw StateError("Unknown subscription");
    // The last argument is the migration permission: binding alone does not grant a move of the
    // stored URL. The offer is erased only afterwards, so it remains available if this call
    // throws.
    _subscriptions.applyProviderSource(id, choice.source, record->sourceRevision, false);
    _choices.erase(id);
}

// Gives the agreed reserve origins keyed by the bound source id, such as {"reserveOrigins":
// {"src-1": [...]}}, or an empty object when the subscription is unknown, unbound or has none. It
// reads only the store, so it also works without a client.
Json ProviderCoordinator::reserveData(const std::string& id) const {
    std::optional<SubscriptionRecord> record;
    if (const auto list = _subscriptions.list(); const auto* found = list->find(id))
        record = *found;
    const Json entry = _cacheEntry(id);
    if (!record || !record->trustedSourceId || !entry.is_object() ||
        !entry.contains("reserveOrigins") || !entry["reserveOrigins"].is_array()) {
        return Json::object();
    }
    Json data = Json::object();
    data["reserveOrigins"][*record->trustedSourceId] = entry["reserveOrigins"];
    return data;
}

}  // namespace pyxol
