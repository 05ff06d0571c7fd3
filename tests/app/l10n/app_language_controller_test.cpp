/*
 * Drives the language choice from memory to disk: a plain controller, then one bound to a fake
 * store that can refuse writes, then one bound to the profile repository of a real vault that is
 * closed and opened again. Bound choices, direct or in the background, must reach the store before
 * they show, and a refused or failed one must leave choice and store as they were. The remaining
 * tests follow the choice outward, to the locale, to tr() through the tree of QObject parents, and
 * to the names of preset themes.
 */
#include "app/l10n/app_language_controller.h"

#include <gtest/gtest.h>

#include "app/base/app_theme_definition.h"
#include "app/base/errors.h"
#include "app/data/encrypted_secret_store.h"
#include "app/data/profile_repository.h"
#include "app/data/vault_key_store.h"
#include "app/l10n/localized_theme_name.h"
#include "app/l10n/translation.h"
#include "tests/support/test_support.h"

#include <QTemporaryDir>

namespace pyxol {
namespace {

// Counts choiceChanged notifications.
struct ChangeCounter {
    // The connection captures `this` and has no context object, so it lasts as long as the
    // controller. The counter must therefore stay at one address and must not be gone while the
    // controller can still emit.
    explicit ChangeCounter(AppLanguageController& controller) {
        QObject::connect(&controller, &AppLanguageController::choiceChanged,
                         [this](const QString&) { ++value; });
    }
    int count() const { return value; }
    int value = 0;
};

class FakeStore : public LanguagePreferenceStore {
public:
    std::optional<QString> stored;
    bool failWrites = false;
    std::optional<QString> languagePreference() const override { return stored; }
    void setLanguagePreference(const QString& value) override {
        // Throws before the assignment below, so a failed write leaves the old value in `stored`
        // for the tests to compare.
        if (failWrites)
            throw StateError("Vault closed");
        stored = value;
    }
};

TEST(AppLanguageController, BindReadsOnlyRuOrEnAndNotifiesOnChange) {
    struct Case {
        std::optional<QString> stored;
        const char* choice;
    };
    const Case cases[] = {{"en", "en"},
                          {"ru", "ru"},
                          {"system", "system"},
                          {"fr", "system"},
                          {std::nullopt, "system"},
                          {"EN", "system"}};
    for (const Case& c : cases) {
        AppLanguageController controller;
        ChangeCounter changes(controller);
        FakeStore store;
        store.stored = c.stored;
        controller.bind(store);
        EXPECT_EQ(controller.choice(), QLatin1String(c.choice));
        // A new controller already stands at "system", so a stored "fr" or a missing value that
        // falls back to it is no change and sends nothing. Only "en" and "ru" give one
        // notification.
        EXPECT_EQ(changes.count(), controller.choice() == QLatin1String("system") ? 0 : 1);
    }

    AppLanguageController controller;
    FakeStore first;
    first.stored = "en";
    controller.bind(first);
    first.stored = "ru";
    controller.bind(first);  // the same store: not read again
    EXPECT_EQ(controller.choice(), QLatin1String("en"));
    FakeStore second;
    second.stored = "ru";
    // A different store object is read even though the controller is already bound, so the choice
    // moves from "en" to "ru".
    controller.bind(second);
    EXPECT_EQ(controller.choice(), QLatin1String("ru"));
}

TEST(AppLanguageController, SelectStoresFirstAndKeepsTheChoiceWhenStoringFails) {
    AppLanguageController controller;
    ChangeCounter changes(controller);

    // Unbound: memory only.
    controller.select("en");
    EXPECT_EQ(controller.choice(), QLatin1String("en"));
    EXPECT_EQ(changes.count(), 1);
    // Selecting the current choice again is accepted but sends no second notification.
    controller.select("en");
    EXPECT_EQ(changes.count(), 1);

    try {
        controller.select("de");
        // Reached only when select() did not throw. The try block stands in for EXPECT_THROW
        // because the message is checked too.
        ADD_FAILURE() << "accepted";
    } catch (const ArgumentError& e) {
        EXPECT_STREQ(e.what(), "Unsupported language");
    }

    FakeStore store;
    store.stored = "en";
    // The stored "en" equals the choice made in memory, so this bind adds nothing to the counter.
    controller.bind(store);
    controller.select("ru");
    EXPECT_EQ(store.stored, QString("ru"));
    EXPECT_EQ(controller.choice(), QLatin1String("ru"));

    store.failWrites = true;
    // The store's own exception comes out of select(), and the checks below show that neither the
    // choice nor the stored text has moved.
    EXPECT_THROW(controller.select("system"), StateError);
    EXPECT_EQ(controller.choice(), QLatin1String("ru"));
    EXPECT_EQ(store.stored, QString("ru"));
    // The two are the first "en" and the later "ru". The repeated "en", the refused "de", the bind
    // and the failed "system" add none.
    EXPECT_EQ(changes.count(), 2);
}

// A vault in a temporary folder with its profile repository; reopen() is the next run.
struct Vault {
    Vault() { reopen(); }
    void reopen() {
        // The repository was built on *store, so it goes first. Both are gone before the same
        // folder is opened again.
        repository.reset();
        store.reset();
        // If opening fails, `store` stays null and no repository is made, which is why the tests
        // assert on the repository before using it.
        EXPECT_TRUE(test::runWithin(EncryptedSecretStore::open(temp.path() + "/vault", keys),
                                    std::chrono::seconds(10), &store));
        if (store)
            repository = std::make_unique<ProfileRepository>(*store);
    }
    // Members are destroyed from the bottom up: repository, store, keys, then the folder. Moving
    // `temp` below the store would remove the folder while the vault is still open.
    QTemporaryDir temp;
    // Every open gets this same key store, so whatever the first open left in it is there for the
    // next one.
    std::shared_ptr<InMemoryVaultKeyStore> keys = std::make_shared<InMemoryVaultKeyStore>();
    std::unique_ptr<EncryptedSecretStore> store;
    std::unique_ptr<ProfileRepository> repository;
};

TEST(AppLanguageController, KeepsTheChoiceInTheProfileRepository) {
    Vault vault;
    ASSERT_TRUE(vault.repository);
    // A reference to the unique_ptr, not to the repository, so after reopen() it leads to the new
    // object.
    auto& repository = vault.repository;

    AppLanguageController controller;
    controller.bind(*repository);
    EXPECT_EQ(controller.choice(), QLatin1String("system"));
    controller.select("en");
    EXPECT_EQ(repository->getSetting("language"), ProfileRepository::Json("en"));

    // A value of another type reads as "system".
    repository->setSetting("language", 1);
    AppLanguageController other;
    // Starting from "ru" makes the check meaningful: a bind that ignored the unreadable value
    // would leave "ru" in place.
    other.select("ru");
    other.bind(*repository);
    EXPECT_EQ(other.choice(), QLatin1String("system"));

    // Reopened, the stored choice comes back.
    repository->setSetting("language", "ru");
    // Destroys the repository that `controller` and `other` are bound to, so neither may be used
    // from here on. A fresh controller does the reading.
    vault.reopen();
    ASSERT_TRUE(repository);
    AppLanguageController reopened;
    reopened.bind(*repository);
    EXPECT_EQ(reopened.choice(), QLatin1String("ru"));
}

// Runs a language choice in the background to its end; false when it threw `Error`.
template <typename Error>
bool finishes(QCoro::Task<void> selecting) {
    // The task is a by-value parameter, so it lives in the coroutine's own frame while it is
    // awaited.
    auto wrapped = [](QCoro::Task<void> task) -> QCoro::Task<bool> {
        try {
            co_await std::move(task);
        } catch (const Error&) {
            // Only `Error` and types derived from it become false. Any other exception leaves the
            // wrapper, so a wrong error type is not mistaken for the expected one.
            co_return false;
        }
        co_return true;
    };
    // Stays false when the task does not end within ten seconds; the expectation below reports
    // that case separately.
    bool ok = false;
    EXPECT_TRUE(test::runWithin(wrapped(std::move(selecting)), std::chrono::seconds(10), &ok));
    return ok;
}

TEST(AppLanguageController, BackgroundChoiceAppliesOnceStoredAndTheLastOneWins) {
    Vault vault;
    ASSERT_TRUE(vault.repository);
    auto& repository = vault.repository;

    AppLanguageController controller;
    controller.bind(*repository);
    // The interface changes only when the vault holds the choice.
    QCoro::Task<void> english = controller.selectAsync("en");
    EXPECT_EQ(controller.choice(), QLatin1String("system"));
    EXPECT_TRUE(finishes<std::exception>(std::move(english)));
    EXPECT_EQ(controller.choice(), QLatin1String("en"));
    EXPECT_EQ(repository->getSetting("language"), ProfileRepository::Json("en"));

    // Two quick choices: the later one is what shows and what is stored.
    QCoro::Task<void> russian = controller.selectAsync("ru");
    // Started before "ru" has been awaited, so the two choices overlap. Whichever write ends last,
    // "system" has to remain.
    QCoro::Task<void> system = controller.selectAsync("system");
    EXPECT_TRUE(finishes<std::exception>(std::move(russian)));
    EXPECT_TRUE(finishes<std::exception>(std::move(system)));
    EXPECT_EQ(controller.choice(), QLatin1String("system"));
    // Reading through a new repository shows what reached the vault, not what the old objects held
    // in memory.
    vault.reopen();
    ASSERT_TRUE(repository);
    EXPECT_EQ(repository->getSetting("language"), ProfileRepository::Json("system"));

    // Refused values and failed writes change nothing.
    FakeStore failing;
    failing.stored = "en";
    AppLanguageController other;
    other.bind(failing);
    // The argument is evaluated before finishes() is entered, so this passes only if the error
    // travels inside the task. An exception thrown by the call itself would escape the catch.
    EXPECT_FALSE(finishes<ArgumentError>(other.selectAsync("de")));
    failing.failWrites = true;
    EXPECT_FALSE(finishes<StateError>(other.selectAsync("ru")));
    EXPECT_EQ(other.choice(), QLatin1String("en"));
    EXPECT_EQ(failing.stored, QString("en"));
}

TEST(AppLanguageController, LocaleAndSystemResolution) {
    AppLanguageController controller;
    // Under "system" there is no fixed locale, so callers must test the optional before using it.
    EXPECT_FALSE(controller.locale().has_value());
    controller.select("ru");
    EXPECT_EQ(controller.locale()->language(), QLocale::Russian);
    EXPECT_EQ(controller.interfaceLanguageCode(), QLatin1String("ru"));
    controller.select("en");
    EXPECT_EQ(controller.interfaceLanguageCode(), QLatin1String("en"));

    struct Case {
        std::optional<QLocale> system;
        QLocale::Language expected;
    };
    // Only the language decides, not the territory: Russian in Kazakhstan gives Russian, Kazakh in
    // Kazakhstan gives English. The C locale and a missing locale also end in English.
    const Case cases[] = {
        {QLocale(QLocale::Russian, QLocale::Russia), QLocale::Russian},
        {QLocale(QLocale::Russian, QLocale::Kazakhstan), QLocale::Russian},
        {QLocale(QLocale::Ukrainian, QLocale::Ukraine), QLocale::English},
        {QLocale(QLocale::Belarusian, QLocale::Belarus), QLocale::English},
        {QLocale(QLocale::Kazakh, QLocale::Kazakhstan), QLocale::English},
        {QLocale(QLocale::German, QLocale::Germany), QLocale::English},
        {QLocale::c(), QLocale::English},
        {std::nullopt, QLocale::English},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AppLanguageController::resolve(c.system).language(), c.expected)
            << (c.system ? c.system->name().toStdString() : "none");
    }
}

TEST(AppLanguageScope, TrFollowsTheNearestControllerAndFallsBackToRussian) {
    // Parents are declared before their children, so the children are destroyed first and detach
    // themselves. In the opposite order a parent would delete an object that lives on the stack.
    QObject window;
    QObject panel(&window);
    QObject button(&panel);
    EXPECT_EQ(tr(&button, "Отмена"), QStringLiteral("Отмена"));
    EXPECT_EQ(tr(nullptr, "Отмена"), QStringLiteral("Отмена"));

    auto controller = std::make_unique<AppLanguageController>();
    controller->select("en");
    // Attached to the window alone, so the button reaches it by going up through the panel.
    AppLanguageScope::attach(&window, controller.get());
    EXPECT_EQ(AppLanguageScope::find(&button), controller.get());
    EXPECT_EQ(tr(&button, "{0} правил", {1}), QStringLiteral("1 rule"));
    controller->select("ru");
    // The same call with the same value 1 keeps the source wording, as the singular form belongs
    // to English only.
    EXPECT_EQ(tr(&button, "{0} правил", {1}), QStringLiteral("1 правил"));

    controller.reset();
    // The window was never detached, yet the lookup must give null after the controller's end and
    // not the old pointer.
    EXPECT_EQ(AppLanguageScope::find(&button), nullptr);
    EXPECT_EQ(tr(&button, "Отмена"), QStringLiteral("Отмена"));
}

TEST(LocalizedThemeName, OnlyPresetsAreTranslated) {
    AppLanguageController controller;
    controller.select("en");
    QObject window;
    AppLanguageScope::attach(&window, &controller);

    // Used after the loop, so presets() has to hand out objects that outlive it.
    const AppThemeDefinition* forest = nullptr;
    for (const AppThemeDefinition& preset : AppThemeDefinition::presets()) {
        if (preset.name() == QStringLiteral("Лесная"))
            forest = &preset;
        // Every preset name is an interface text with an English row.
        EXPECT_TRUE(translationTable().contains(preset.name())) << preset.name().toStdString();
    }
    ASSERT_NE(forest, nullptr);
    EXPECT_EQ(localizedThemeName(&window, *forest), QStringLiteral("Forest"));

    AppThemeDefinition::Changes changes;
    changes.id = QStringLiteral("user-forest-copy");
    // Only the id changes and the name stays "Лесная", which does have an English row. The
    // untranslated result shows that the name alone does not make a theme a preset.
    const AppThemeDefinition copy = forest->copyWith(changes);
    EXPECT_EQ(localizedThemeName(&window, copy), QStringLiteral("Лесная"));
}

}  // namespace
}  // namespace pyxol
