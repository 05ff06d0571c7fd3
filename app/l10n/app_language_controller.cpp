/*
 * Keeps the user's language choice in step with a preference store and lets any object find the
 * controller through its parents. Binding reads the stored choice; selecting writes to the store
 * first and applies the choice afterwards, and choiceChanged is emitted only on a real change. The
 * store is either a caller's object, which must outlive its binding, or a wrapper around the
 * repository that the controller owns.
 */
#include "app/l10n/app_language_controller.h"

#include <QPointer>
#include <QVariant>

#include "app/base/errors.h"
#include "app/l10n/profile_language_preferences.h"
#include "app/l10n/translation.h"

namespace pyxol {

namespace {

constexpr const char* scopeProperty = "_pyxol_language_scope";

bool isSupported(const QString& value) {
    return value == QLatin1String("system") || value == QLatin1String("ru") ||
           value == QLatin1String("en");
}

// Retired codes are mapped to current ones, so comparisons need only one spelling.
QString languageCode(const QLocale& locale) {
    return canonicalLanguageCode(QLocale::languageToCode(locale.language()));
}

}  // namespace

// An exception from the setter is kept in the task and reaches whoever awaits it.
QCoro::Task<bool> LanguagePreferenceStore::writeLanguagePreference(QString value) {
    setLanguagePreference(value);
    co_return true;
}

AppLanguageController::AppLanguageController(QObject* parent) : QObject(parent) {}

AppLanguageController::~AppLanguageController() = default;

void AppLanguageController::bind(ProfileRepository& repository) {
    if (_bound == &repository)
        return;
    // The wrapper is new each time, so _bound remembers the repository's address instead. The old
    // wrapper is released only after bindStore() succeeds; if reading throws, _store still points
    // to a live object.
    auto store = std::make_unique<ProfileLanguagePreferences>(repository);
    bindStore(*store);
    _ownedStore = std::move(store);
    _bound = &repository;
}

void AppLanguageController::bind(LanguagePreferenceStore& store) {
    if (_bound == &store)
        return;
    bindStore(store);
    // Released only now that _store no longer points to it.
    _ownedStore.reset();
    _bound = &store;
}

void AppLanguageController::bindStore(LanguagePreferenceStore& store) {
    // Read before anything changes: a store that fails to answer leaves the old binding.
    const std::optional<QString> stored = store.languagePreference();
    // An absent or unknown value shows as "system" but is not written back.
    const bool known = stored && (*stored == QLatin1String("ru") || *stored == QLatin1String("en"));
    _store = &store;
    apply(known ? *stored : QStringLiteral("system"));
}

void AppLanguageController::select(const QString& value) {
    if (!isSupported(value))
        throw ArgumentError("Unsupported language");
    // Stored first: if that fails the interface keeps showing what is stored.
    if (_store)
        _store->setLanguagePreference(value);
    apply(value);
}

// The value is taken by copy because the coroutine may outlive the caller's argument. An
// unsupported value surfaces when the task is awaited.
QCoro::Task<void> AppLanguageController::selectAsync(QString value) {
    if (!isSupported(value))
        throw ArgumentError("Unsupported language");
    if (_store) {
        // The controller may be destroyed during the write, so self is tested before any member is
        // read after the wait.
        QPointer<AppLanguageController> self(this);
        LanguagePreferenceStore* store = _store;
        auto writing = store->writeLanguagePreference(value);
        const bool stored = co_await std::move(writing);
        // Applied only when this write stands and the controller still keeps it in that store.
        if (!self || !stored || self->_store != store)
            co_return;
    }
    apply(value);
}

void AppLanguageController::apply(const QString& choice) {
    if (choice == _choice)
        return;
    // Set before the signal, so slots that call choice() or locale() see the new value.
    _choice = choice;
    Q_EMIT choiceChanged(_choice);
}

std::optional<QLocale> AppLanguageController::locale() const {
    if (_choice == QLatin1String("ru"))
        return QLocale(QLocale::Russian);
    if (_choice == QLatin1String("en"))
        return QLocale(QLocale::English);
    return std::nullopt;
}

QLocale AppLanguageController::resolve(const std::optional<QLocale>& systemLocale) {
    // Only the language counts, not the region: ru_BY gives Russian, uk_UA English.
    if (systemLocale && languageCode(*systemLocale) == QLatin1String("ru")) {
        return QLocale(QLocale::Russian);
    }
    return QLocale(QLocale::English);
}

QLocale AppLanguageController::interfaceLocale() const {
    if (const std::optional<QLocale> chosen = locale())
        return *chosen;
    // The system locale is asked on each call, not remembered.
    return resolve(QLocale::system());
}

QString AppLanguageController::interfaceLanguageCode() const {
    return languageCode(interfaceLocale());
}

void AppLanguageScope::attach(QObject* root, AppLanguageController* controller) {
    if (!root)
        return;
    // Attaching a null controller still sets a valid property, so find() stops there with nullptr
    // instead of going on to an outer scope.
    root->setProperty(scopeProperty, QVariant::fromValue(QPointer<QObject>(controller)));
}

AppLanguageController* AppLanguageScope::find(const QObject* context) {
    for (const QObject* o = context; o; o = o->parent()) {
        const QVariant value = o->property(scopeProperty);
        if (!value.isValid())
            continue;
        // A controller that is gone leaves the scope empty rather than dangling.
        return qobject_cast<AppLanguageController*>(value.value<QPointer<QObject>>().data());
    }
    return nullptr;
}

}  // namespace pyxol
