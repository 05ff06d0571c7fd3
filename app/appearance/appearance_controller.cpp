/*
 * Keeps the active theme, the user's own themes and the themes offered by subscriptions, and
 * mirrors all but the offers into one JSON preference. Binding loads that JSON; a change then
 * edits memory first and goes to storage through save or saveAsync, which write the whole state
 * built by stateJson. A failed write leads back through bindStore, so memory is replaced by what
 * storage holds. Offers come from syncSources and are compared with the seen fingerprints. Without
 * a store, changes still work but live in memory only, and the next bind discards them.
 */
#include "app/appearance/appearance_controller.h"

#include <QCryptographicHash>
#include <QPointer>
#include <QVariant>

#include "app/base/errors.h"
#include "app/data/profile_repository.h"
#include "app/data/subscription_record.h"

namespace pyxol {

namespace {

constexpr const char* preferenceKey = "appearance";
constexpr const char* scopeProperty = "_pyxol_appearance_scope";
// Only this many stored user themes are read back.
constexpr std::size_t maxStoredCustomRead = AppearanceController::maxCustomThemes;

// Adapts the repository's settings to the store interface under a single key. It holds a plain
// reference, so the repository has to outlive both the binding and a write started through it.
class ProfileAppearancePreferences : public AppearancePreferenceStore {
public:
    explicit ProfileAppearancePreferences(ProfileRepository& repository)
        : _repository(repository) {}
    std::optional<nlohmann::json> appearancePreference() override {
        return _repository.getSetting(preferenceKey);
    }
    void setAppearancePreference(nlohmann::json value) override {
        _repository.setSetting(preferenceKey, std::move(value));
    }
    QCoro::Task<bool> writeAppearancePreference(nlohmann::json value) override {
        // Only the repository is used once the write is under way: a new binding may replace
        // this object meanwhile.
        auto writing = _repository.setSettingAsync(preferenceKey, std::move(value));
        co_return co_await std::move(writing);
    }

private:
    ProfileRepository& _repository;
};

// A stored theme: read with contrast enforced unless the entry itself records the consent.
std::optional<AppThemeDefinition> storedTheme(const nlohmann::json& value) {
    const ThemeParseResult parsed = AppThemeDefinition::tryParse(value);
    return parsed.theme;
}

// The view only borrows the bytes, which is enough because hashing finishes before the return. The
// result is 64 lower-case hex digits.
QString sha256Hex(const std::string& bytes) {
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArrayView(bytes.data(), qsizetype(bytes.size())),
                                 QCryptographicHash::Sha256)
            .toHex());
}

}  // namespace

// The write is over before the task completes, so no later write can take its place and the answer
// is true. An exception from setAppearancePreference is kept in the task and reaches the caller on
// co_await.
QCoro::Task<bool> AppearancePreferenceStore::writeAppearancePreference(nlohmann::json value) {
    setAppearancePreference(std::move(value));
    co_return true;
}

SubscriptionThemeOffer::SubscriptionThemeOffer(std::string subscriptionId, QString subscriptionName,
                                               AppThemeDefinition theme)
    : _subscriptionId(std::move(subscriptionId)),
      _subscriptionName(std::move(subscriptionName)),
      _theme(std::move(theme)) {
    // Computed from the members because the parameters have already been moved from. The
    // subscription's name is left out, so renaming it does not make the offer new again. For the
    // id "s1" the result is "s1:" followed by 64 hex digits.
    _fingerprint =
        QString::fromStdString(_subscriptionId) + QLatin1Char(':') + sha256Hex(_theme.toJsonText());
}

// The source has to match as well as the theme: an identical theme offered by another
// subscription, or applied with no source at all, gives false.
bool SubscriptionThemeOffer::isApplied(const AppThemeDefinition& active,
                                       const std::optional<std::string>& sourceId) const {
    return sourceId && *sourceId == _subscriptionId && active.id() == _theme.id() &&
           active.name() == _theme.name() && active.logoColor() == _theme.logoColor() &&
           active.colors() == _theme.colors();
}

std::vector<SubscriptionThemeOffer> subscriptionThemeOffers(const SubscriptionRecord& record) {
    std::vector<SubscriptionThemeOffer> offers;
    const nlohmann::json& metadata = record.metadata;
    if (!metadata.is_object())
        return offers;
    // Only a missing or null "themes" falls back to "theme". With an empty list in "themes" and a
    // filled "theme", the empty list is the one that is read.
    auto themes = metadata.find("themes");
    if (themes == metadata.end() || themes->is_null())
        themes = metadata.find("theme");
    if (themes == metadata.end() || themes->is_null())
        return offers;
    const QString name = QString::fromStdString(record.displayTitle());
    for (AppThemeDefinition& theme : AppThemeDefinition::collection(*themes))
        offers.emplace_back(record.id, name, std::move(theme));
    return offers;
}

AppearanceController::AppearanceController(QObject* parent)
    : QObject(parent), _active(AppThemeDefinition::fallback()) {}

AppearanceController::~AppearanceController() = default;

std::vector<AppThemeDefinition> AppearanceController::themes() const {
    std::vector<AppThemeDefinition> all = AppThemeDefinition::presets();
    all.insert(all.end(), _custom.begin(), _custom.end());
    return all;
}

void AppearanceController::bind(ProfileRepository& repository) {
    // The repository's address serves as the identity, since a new adapter is created for each
    // binding and its address could not reveal a repeated bind.
    if (_bound == &repository && _store)
        return;
    auto store = std::make_unique<ProfileAppearancePreferences>(repository);
    AppearancePreferenceStore& ref = *store;
    // Ownership is taken before binding so that the adapter lives on for as long as _store points
    // to it. Moving the unique_ptr does not move the object, so ref stays valid.
    _ownedStore = std::move(store);
    bindStore(ref, &repository);
}

void AppearanceController::bind(AppearancePreferenceStore& store) {
    if (_bound == &store && _store)
        return;
    _ownedStore.reset();
    bindStore(store, &store);
}

// Cuts only the link to storage: themes, offers and seen fingerprints stay in memory and no signal
// is sent. The raw pointers are cleared before the adapter they may refer to is destroyed.
void AppearanceController::unbind() {
    _store = nullptr;
    _bound = nullptr;
    _ownedStore.reset();
}

// Replaces the stored part of the state with what the store holds, both for a new binding and for
// going back after a failed write. _offers is left alone because it comes from the subscription
// records, not from the store.
void AppearanceController::bindStore(AppearancePreferenceStore& store, const void* identity) {
    _store = nullptr;
    _bound = nullptr;
    _custom.clear();
    _seen.clear();
    _seenSet.clear();
    _sourceId.reset();
    _active = AppThemeDefinition::fallback();
    std::optional<nlohmann::json> stored;
    try {
        stored = store.appearancePreference();
    } catch (...) {
        // The state has already been reset to the fallback theme, so listeners are told before the
        // error passes on.
        Q_EMIT changed();
        throw;
    }
    // Set only after the read has succeeded, so a throwing store leaves the controller unbound and
    // a later bind to it tries again.
    _store = &store;
    _bound = identity;
    if (stored && stored->is_object()) {
        const nlohmann::json& value = *stored;
        if (auto custom = value.find("custom"); custom != value.end() && custom->is_array()) {
            // The limit counts positions, not themes kept. With 25 stored entries and only the one
            // at index 3 unreadable, indexes 0 to 19 are examined and 19 themes remain.
            for (std::size_t i = 0; i < custom->size() && i < maxStoredCustomRead; ++i) {
                if (auto theme = storedTheme((*custom)[i]))
                    _custom.push_back(std::move(*theme));
            }
        }
        if (auto active = value.find("active"); active != value.end()) {
            if (auto theme = storedTheme(*active))
                _active = std::move(*theme);
        }
        // stateJson writes null when there is no source; that is not a string, so _sourceId stays
        // empty.
        if (auto source = value.find("sourceId"); source != value.end() && source->is_string())
            _sourceId = source->get<std::string>();
        // The list is stored oldest first: what has to survive are its newest entries, or
        // offers already dealt with would be asked about again after a restart and then
        // dropped from storage for good at the next save.
        if (auto seen = value.find("seen"); seen != value.end() && seen->is_array()) {
            // With 600 stored fingerprints and a limit of 512, from is 88 and the entries 88 to
            // 599 are read.
            const std::size_t from = seen->size() > maxSeen ? seen->size() - maxSeen : 0;
            for (std::size_t i = from; i < seen->size(); ++i) {
                if ((*seen)[i].is_string())
                    markSeen(QString::fromStdString((*seen)[i].get<std::string>()));
            }
        }
    }
    Q_EMIT changed();
}

void AppearanceController::syncSources(const std::vector<SubscriptionRecord>& records) {
    std::vector<SubscriptionThemeOffer> next;
    bool sourceKnown = false;
    for (const SubscriptionRecord& record : records) {
        if (_sourceId && record.id == *_sourceId)
            sourceKnown = true;
        for (SubscriptionThemeOffer& offer : subscriptionThemeOffers(record))
            next.push_back(std::move(offer));
    }
    // The fingerprint covers the subscription id and the theme but not the name, so the name is
    // compared separately. The comparison goes by position, so a changed order also counts. An
    // unchanged list sends no signal.
    bool replaced = next.size() != _offers.size();
    for (std::size_t i = 0; !replaced && i < next.size(); ++i) {
        replaced = next[i].fingerprint() != _offers[i].fingerprint() ||
                   next[i].subscriptionName() != _offers[i].subscriptionName();
    }
    if (replaced)
        _offers = std::move(next);
    if (_sourceId && !sourceKnown) {
        // The theme stays; only its tie to the deleted subscription goes.
        _sourceId.reset();
        // save sends changed itself, which also announces offers replaced above; going on would
        // notify twice.
        save();
        return;
    }
    if (replaced)
        Q_EMIT changed();
}

bool AppearanceController::hasNewOffers() const {
    for (const SubscriptionThemeOffer& offer : _offers) {
        if (!_seenSet.contains(offer.fingerprint()))
            return true;
    }
    return false;
}

// _seen keeps the order and _seenSet answers lookups. Both must hold the same fingerprints, so an
// insertion or removal in one has to be made in the other.
void AppearanceController::markSeen(const QString& fingerprint) {
    // Most recently dealt with last: an offer the user keeps seeing is never the first to be
    // dropped when the list is trimmed.
    if (_seenSet.contains(fingerprint))
        _seen.erase(std::find(_seen.begin(), _seen.end(), fingerprint));
    else
        _seenSet.insert(fingerprint);
    _seen.push_back(fingerprint);
    // A new fingerprint added to a full list makes 513, and the oldest leaves both containers. A
    // repeated one was erased first, so the size does not grow.
    while (_seen.size() > maxSeen) {
        _seenSet.remove(_seen.front());
        _seen.erase(_seen.begin());
    }
}

void AppearanceController::acknowledgeOffers(bool save) {
    for (const SubscriptionThemeOffer& offer : _offers)
        markSeen(offer.fingerprint());
    // The parameter hides the method of the same name, hence the explicit this.
    if (save)
        this->save();
}

void AppearanceController::changeActive(const AppThemeDefinition& theme,
                                        std::optional<std::string> source) {
    // Checked before the first assignment, so a refused theme leaves the state untouched. Nothing
    // is saved here; the caller writes once, with the theme and the seen marks together.
    if (const auto error = theme.validationError())
        throw FormatError(error->toStdString());
    _active = theme;
    _sourceId = std::move(source);
    acknowledgeOffers(false);
}

void AppearanceController::changeCustom(const AppThemeDefinition& theme) {
    if (const auto error = theme.validationError())
        throw FormatError(error->toStdString());
    auto existing = std::find_if(_custom.begin(), _custom.end(),
                                 [&](const AppThemeDefinition& t) { return t.id() == theme.id(); });
    // The limit applies to new ids only: with 20 themes stored, one of them can still be replaced,
    // while a 21st is refused. This and the preset check come before the list is touched.
    if (existing == _custom.end() && _custom.size() >= maxCustomThemes)
        throw ArgumentError(tooManyCustomThemes);
    if (AppThemeDefinition::isPresetId(theme.id()))
        throw ArgumentError(presetIdTaken);
    if (existing != _custom.end())
        *existing = theme;
    else
        _custom.push_back(theme);
    changeActive(theme, std::nullopt);
}

void AppearanceController::removeCustom(const QString& id) {
    std::erase_if(_custom, [&](const AppThemeDefinition& t) { return t.id() == id; });
    // A subscription's theme may share its id with a user theme. While _sourceId is set, the
    // active theme belongs to the subscription and survives the deletion.
    if (!_sourceId && _active.id() == id)
        _active = AppThemeDefinition::fallback();
}

void AppearanceController::apply(const AppThemeDefinition& theme,
                                 std::optional<std::string> source) {
    changeActive(theme, std::move(source));
    save();
}

void AppearanceController::saveCustom(const AppThemeDefinition& theme) {
    changeCustom(theme);
    // A failed save reads the stored state back, so the list matches storage again.
    save();
}

void AppearanceController::deleteCustom(const QString& id) {
    removeCustom(id);
    save();
}

QCoro::Task<void> AppearanceController::acknowledgeOffersAsync() {
    acknowledgeOffers(false);
    auto saving = saveAsync();
    co_await std::move(saving);
}

// QCoro tasks start running at once, so memory has changed before the caller gets the task. A
// refused theme does not throw from the call itself but when the task is awaited.
QCoro::Task<void> AppearanceController::applyAsync(AppThemeDefinition theme,
                                                   std::optional<std::string> source) {
    changeActive(theme, std::move(source));
    auto saving = saveAsync();
    co_await std::move(saving);
}

QCoro::Task<void> AppearanceController::saveCustomAsync(AppThemeDefinition theme) {
    changeCustom(theme);
    auto saving = saveAsync();
    co_await std::move(saving);
}

QCoro::Task<void> AppearanceController::deleteCustomAsync(QString id) {
    removeCustom(id);
    auto saving = saveAsync();
    co_await std::move(saving);
}

// The keys must match those bindStore looks up. The result is a separate value, so later changes
// in memory do not alter a write already under way.
nlohmann::json AppearanceController::stateJson() const {
    nlohmann::json custom = nlohmann::json::array();
    for (const AppThemeDefinition& theme : _custom)
        custom.push_back(nlohmann::json(theme.toJson()));
    nlohmann::json seen = nlohmann::json::array();
    const std::size_t from = _seen.size() > maxSeen ? _seen.size() - maxSeen : 0;
    for (std::size_t i = from; i < _seen.size(); ++i)
        seen.push_back(_seen[i].toStdString());
    return nlohmann::json{{"active", nlohmann::json(_active.toJson())},
                          {"sourceId", _sourceId ? nlohmann::json(*_sourceId) : nlohmann::json()},
                          {"custom", std::move(custom)},
                          {"seen", std::move(seen)}};
}

void AppearanceController::save() {
    if (_store) {
        try {
            _store->setAppearancePreference(stateJson());
        } catch (...) {
            // Memory follows storage: read back what is stored, then report the failure.
            const std::exception_ptr failure = std::current_exception();
            AppearancePreferenceStore* store = _store;
            const void* identity = _bound;
            try {
                bindStore(*store, identity);
            } catch (...) {
                // Unreadable too: the controller stays unbound on the dark preset.
            }
            // The write error is reported even if reading back failed too. bindStore has already
            // sent changed in either case, so the signal below is skipped.
            std::rethrow_exception(failure);
        }
    }
    Q_EMIT changed();
}

QCoro::Task<void> AppearanceController::saveAsync() {
    if (!_store) {
        Q_EMIT changed();
        co_return;
    }
    // Taken before suspending. If writes 5 and 6 overlap, write 5 finds the counter at 6 when it
    // finishes and neither notifies nor reads back.
    const std::uint64_t ticket = ++_writeTicket;
    // Becomes null if the controller is destroyed during the wait, so after co_await the members
    // are reached only through self.
    QPointer<AppearanceController> self(this);
    AppearancePreferenceStore* store = _store;
    const void* identity = _bound;
    bool stored = false;
    std::exception_ptr failure;
    try {
        auto writing = store->writeAppearancePreference(stateJson());
        stored = co_await std::move(writing);
    } catch (...) {
        failure = std::current_exception();
    }
    // Rebound or gone meanwhile: what this write left behind is no longer ours to show.
    const bool current = self && self->_store == store && self->_writeTicket == ticket;
    if (failure) {
        if (current) {
            // Memory follows storage: read back what is stored, then report the failure.
            try {
                self->bindStore(*store, identity);
            } catch (...) {
                // Unreadable too: the controller stays unbound on the dark preset.
            }
        }
        std::rethrow_exception(failure);
    }
    // A false result means a later write took this one's place, so no signal is sent for it.
    if (current && stored)
        Q_EMIT self->changed();
}

void AppAppearanceScope::attach(QObject* root, AppearanceController* controller) {
    // A QPointer is stored so that the property turns null, rather than dangling, when the
    // controller is destroyed.
    if (root)
        root->setProperty(scopeProperty, QVariant::fromValue(QPointer<QObject>(controller)));
}

AppearanceController* AppAppearanceScope::find(const QObject* context) {
    for (const QObject* o = context; o; o = o->parent()) {
        const QVariant value = o->property(scopeProperty);
        // The nearest object carrying the property decides. If its controller is null or already
        // gone, the result is nullptr and ancestors further up are not consulted.
        if (value.isValid())
            return qobject_cast<AppearanceController*>(value.value<QPointer<QObject>>().data());
    }
    return nullptr;
}

}  // namespace pyxol
