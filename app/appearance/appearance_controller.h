#pragma once

#include <QObject>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "app/base/app_theme_definition.h"

namespace pyxol {

class ProfileRepository;
struct SubscriptionRecord;

// A theme that one subscription offers in its metadata.
class SubscriptionThemeOffer {
public:
    SubscriptionThemeOffer(std::string subscriptionId, QString subscriptionName,
                           AppThemeDefinition theme);

    const std::string& subscriptionId() const { return _subscriptionId; }
    // The subscription's metadata title unless the user renamed it, else the record's title.
    const QString& subscriptionName() const { return _subscriptionName; }
    const AppThemeDefinition& theme() const { return _theme; }
    // subscription id + ":" + lower-case hex SHA-256 of the theme's compact JSON: the same theme
    // from two subscriptions gives two offers, and a changed colour makes an offer new again.
    const QString& fingerprint() const { return _fingerprint; }

    // Whether this offer is what the user is looking at: its subscription is the active source
    // and the active theme has its id, name, logo colour and colours.
    bool isApplied(const AppThemeDefinition& active,
                   const std::optional<std::string>& sourceId) const;

private:
    std::string _subscriptionId;
    QString _subscriptionName;
    AppThemeDefinition _theme;
    QString _fingerprint;
};

// Where the appearance state is kept: the profile repository's "appearance" preference.
class AppearancePreferenceStore {
public:
    virtual ~AppearancePreferenceStore() = default;
    // The stored value, whatever its type; none when absent.
    virtual std::optional<nlohmann::json> appearancePreference() = 0;
    // Throws what the repository throws.
    virtual void setAppearancePreference(nlohmann::json value) = 0;
    // The same without holding the caller's thread for the write: true once stored, false when
    // a later write took its place. This one writes synchronously.
    virtual QCoro::Task<bool> writeAppearancePreference(nlohmann::json value);
};

// The active theme, the user's own themes and the themes subscriptions offer, with the set of
// offers the user has already dealt with. Created before any repository exists (showing the
// dark preset) and bound to the profile repository once the home screen has it. Notifies
// (changed) whenever something a screen shows may have changed.
//
// Errors: apply and saveCustom fail with FormatError carrying the theme's validation message,
// saveCustom also with ArgumentError for the limits below (Russian texts, shown translated);
// storage errors pass through after the stored state has been read back.
class AppearanceController : public QObject {
    Q_OBJECT
public:
    static constexpr std::size_t maxCustomThemes = 20;
    // Fingerprints kept in storage (the newest ones).
    static constexpr std::size_t maxSeen = 512;
    static constexpr const char* tooManyCustomThemes = "Можно сохранить до 20 пользовательских тем";
    static constexpr const char* presetIdTaken = "Сохраните встроенную тему под новым именем";

    explicit AppearanceController(QObject* parent = nullptr);
    ~AppearanceController() override;

    const AppThemeDefinition& active() const { return _active; }
    const std::optional<std::string>& sourceId() const { return _sourceId; }
    const std::vector<AppThemeDefinition>& custom() const { return _custom; }
    // The six presets followed by the user's themes.
    std::vector<AppThemeDefinition> themes() const;
    const std::vector<SubscriptionThemeOffer>& offers() const { return _offers; }
    // Fingerprints of dealt-with offers, oldest first.
    const std::vector<QString>& seen() const { return _seen; }
    bool isBound() const { return _store != nullptr; }

    // Reads the stored state; binding what is already bound does nothing. Unreadable entries
    // are dropped silently. A store that cannot be read leaves the controller unbound on the
    // dark preset and the error passes on.
    void bind(ProfileRepository& repository);
    void bind(AppearancePreferenceStore& store);
    void unbind();

    // The offers of the subscriptions' metadata ("themes", or else "theme"), in record order.
    // A deleted subscription whose theme is active keeps the theme but stops being its source.
    void syncSources(const std::vector<SubscriptionRecord>& records);
    bool hasNewOffers() const;
    void acknowledgeOffers(bool save = true);

    // Makes `theme` active with `source` as the offering subscription (none for presets and
    // user themes); marks the current offers as seen.
    void apply(const AppThemeDefinition& theme, std::optional<std::string> source = std::nullopt);
    // Adds or replaces a user theme (by id) and applies it.
    void saveCustom(const AppThemeDefinition& theme);
    void deleteCustom(const QString& id);
    // The same with the state written in the background, so that the window stays responsive
    // on a vault of thousands of servers. Memory changes at once; listeners are notified once
    // the state is stored (only for the latest of overlapping changes). A refused theme throws
    // as above; a failed write reads the stored state back and its error passes on.
    QCoro::Task<void> acknowledgeOffersAsync();
    QCoro::Task<void> applyAsync(AppThemeDefinition theme,
                                 std::optional<std::string> source = std::nullopt);
    QCoro::Task<void> saveCustomAsync(AppThemeDefinition theme);
    QCoro::Task<void> deleteCustomAsync(QString id);

    // Whether the once-only offer prompt is open (the tour and a second prompt wait for it).
    bool offerPromptOpen() const { return _offerPromptOpen; }
    void setOfferPromptOpen(bool open) { _offerPromptOpen = open; }

Q_SIGNALS:
    void changed();

private:
    void bindStore(AppearancePreferenceStore& store, const void* identity);
    void readStored();
    void markSeen(const QString& fingerprint);
    void save();
    QCoro::Task<void> saveAsync();
    // Memory changes of the operations above; they throw before anything changes.
    void changeActive(const AppThemeDefinition& theme, std::optional<std::string> source);
    void changeCustom(const AppThemeDefinition& theme);
    void removeCustom(const QString& id);
    nlohmann::json stateJson() const;

    AppThemeDefinition _active;
    std::optional<std::string> _sourceId;
    std::vector<AppThemeDefinition> _custom;
    std::vector<QString> _seen;
    QSet<QString> _seenSet;
    std::vector<SubscriptionThemeOffer> _offers;
    AppearancePreferenceStore* _store = nullptr;
    const void* _bound = nullptr;  // what bind() was given, to tell a repeated bind
    std::unique_ptr<AppearancePreferenceStore> _ownedStore;
    bool _offerPromptOpen = false;
    // Raised by every background write: only the latest one notifies or reads storage back.
    std::uint64_t _writeTicket = 0;
};

// Makes the appearance controller reachable from a window and everything below it.
class AppAppearanceScope {
public:
    static void attach(QObject* root, AppearanceController* controller);
    // The controller attached to `context` or its nearest ancestor; nullptr when none is.
    static AppearanceController* find(const QObject* context);
};

// The offers of one subscription record: its metadata "themes" list, or else its single
// "theme", read as a theme collection (unreadable entries dropped).
std::vector<SubscriptionThemeOffer> subscriptionThemeOffers(const SubscriptionRecord& record);

}  // namespace pyxol
