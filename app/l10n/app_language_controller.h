#pragma once

#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace pyxol {

class ProfileRepository;

// What the language choice needs from the profile repository: its "language" preference.
class LanguagePreferenceStore {
public:
    virtual ~LanguagePreferenceStore() = default;
    // The stored "language" value when it is a text; nothing when absent or of another type.
    virtual std::optional<QString> languagePreference() const = 0;
    // Stores the "language" preference; throws what the repository throws.
    virtual void setLanguagePreference(const QString& value) = 0;
    // The same without holding the caller's thread for the write: true once stored, false when
    // a later write of the preference took its place. This one writes synchronously.
    virtual QCoro::Task<bool> writeLanguagePreference(QString value);
};

// The user's interface language: "system" (follow the system: Russian for a Russian system,
// English for every other), "ru" or "en".
class AppLanguageController : public QObject {
    Q_OBJECT
public:
    explicit AppLanguageController(QObject* parent = nullptr);
    ~AppLanguageController() override;

    const QString& choice() const { return _choice; }

    // Reads the stored choice; anything but "ru" or "en" is "system". Binding the store that is
    // already bound does nothing.
    void bind(ProfileRepository& repository);
    void bind(LanguagePreferenceStore& store);
    // Stores (when bound) and then applies the choice. Throws ArgumentError("Unsupported
    // language") for a value other than "system", "ru", "en"; a failed store leaves the choice
    // as it was and the error reaches the caller.
    void select(const QString& value);
    // The same, with the store written in the background (the window stays responsive on a
    // vault of thousands of servers): the choice applies once it is stored; a choice overtaken
    // by a later one while it was written is not applied. Throws as select() does.
    QCoro::Task<void> selectAsync(QString value);

    // None for "system", else the chosen language.
    std::optional<QLocale> locale() const;
    // Russian when the system language is Russian, English otherwise (also when unknown).
    static QLocale resolve(const std::optional<QLocale>& systemLocale);
    // The language the interface is in now: locale(), or resolve() of the system locale.
    QLocale interfaceLocale() const;
    // "ru" or "en".
    QString interfaceLanguageCode() const;

Q_SIGNALS:
    void choiceChanged(const QString& choice);

private:
    void apply(const QString& choice);
    void bindStore(LanguagePreferenceStore& store);

    QString _choice = QStringLiteral("system");
    LanguagePreferenceStore* _store = nullptr;
    // What bind() was last given, to tell a repeated bind of the same repository.
    const void* _bound = nullptr;
    std::unique_ptr<LanguagePreferenceStore> _ownedStore;
};

// Makes a language controller reachable from a window and everything below it, so that
// tr(context, …) finds the interface language from any widget.
class AppLanguageScope {
public:
    static void attach(QObject* root, AppLanguageController* controller);
    // The controller attached to `context` or its nearest ancestor; nullptr when none is.
    static AppLanguageController* find(const QObject* context);
};

}  // namespace pyxol
