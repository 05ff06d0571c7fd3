// The appearance controller over the real vault and profile repository: the stored state across
// restarts, offers from subscription metadata (also from a real HTTPS download with theme
// headers), the once-only prompt and the low-contrast question through a scripted presenter.

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include "app/appearance/appearance_controller.h"
#include "app/appearance/theme_offer_prompt.h"
#include "app/base/errors.h"
#include "app/base/subscription_metadata.h"
#include "app/data/encrypted_secret_store.h"
#include "app/data/profile_repository.h"
#include "app/data/subscription_repository.h"
#include "app/data/vault_key_store.h"
#include "app/importing/device_identity.h"
#include "app/importing/import_parser.h"
#include "app/importing/subscription_fetcher.h"
#include "tests/support/test_support.h"
#include "tools/https_fixture/https_fixture_process.h"

namespace pyxol {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The index is not range-checked here, so callers must stay within the preset list. The tests pass
// 0 to 3.
const AppThemeDefinition& preset(std::size_t i) {
    return AppThemeDefinition::presets()[i];
}

// A valid theme of its own id and name over the light preset's colours, with one colour moved
// by `shade` so that themes with different shades differ in content.
AppThemeDefinition themeNamed(const QString& id, const QString& name = QStringLiteral("Ocean"),
                              int shade = 0) {
    ThemeColors colors = preset(1).colors();
    // The shade is taken off the whole number, so it lands in the lowest byte, which is blue:
    // shade 1 turns 0xFFB0C4D4 into 0xFFB0C4D3. Up to 0xD4 (212) nothing is borrowed from green,
    // and the colour stays opaque.
    colors.set(ThemeRole::border, 0xFFB0C4D4u - Argb(shade));
    return AppThemeDefinition(id, name, colors);
}

// Text as dark as the background: fails the contrast rule.
AppThemeDefinition lowContrastTheme(const QString& id) {
    // Building such a theme succeeds without consent. The refusal comes when a controller is asked
    // to save or apply it, so the tests can hand it over freely.
    ThemeColors colors = preset(0).colors();
    colors.set(ThemeRole::text, 0xFF0A1628u);
    return AppThemeDefinition(id, QStringLiteral("Murky"), colors);
}

// The order of the list matters: offers come out in the same order, and the tests pick them by
// index.
Json themesMetadata(const std::vector<AppThemeDefinition>& themes, const char* title = "North") {
    Json list = Json::array();
    for (const auto& theme : themes)
        list.push_back(Json(theme.toJson()));
    return Json{{"title", title}, {"themes", list}};
}

// The default title differs on purpose from the "North" in the metadata, so a test can tell which
// of the two an offer took its subscription name from.
SubscriptionRecord record(const std::string& id, Json metadata, std::string title = "Added") {
    SubscriptionRecord r;
    r.id = id;
    r.title = std::move(title);
    r.metadata = std::move(metadata);
    return r;
}

// Answers the prompt's questions as scripted and records what was asked.
struct ScriptedPresenter : ThemeOfferPresenter {
    std::optional<int> choose;  // index of the offer to choose; none dismisses
    bool acceptLowContrast = false;
    int prompts = 0;
    int contrastQuestions = 0;
    std::vector<QString> errors;
    // Holds the offers of the latest prompt. The counters above add up over the presenter's whole
    // life, also when several controllers share it.
    std::vector<SubscriptionThemeOffer> shown;

    // The parameters are taken by value, as the interface asks, so they live in the coroutine's
    // own frame. The active theme and its source are left unnamed because the script does not
    // depend on them.
    QCoro::Task<std::optional<SubscriptionThemeOffer>> chooseThemeOffer(
        std::vector<SubscriptionThemeOffer> offers, AppThemeDefinition,
        std::optional<std::string>) override {
        ++prompts;
        // Recorded before the answer is looked at, so a dismissed prompt leaves its offers here
        // too.
        shown = offers;
        if (!choose)
            co_return std::nullopt;
        // at() throws for a scripted index beyond the offers, which shows a mistake in a test's
        // table instead of reading past the end.
        co_return offers.at(std::size_t(*choose));
    }
    QCoro::Task<bool> confirmLowContrast(QString) override {
        ++contrastQuestions;
        co_return acceptLowContrast;
    }
    void showThemeError(QString message) override { errors.push_back(message); }
};

// The directory and the key store last for the whole test, while the secret store and the two
// repositories are replaced by each restart. That split is what lets a reopened vault read what an
// earlier run wrote.
class AppearanceTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }
    void TearDown() override { close(); }

    void open() {
        // The captures live in the lambda object, not in the coroutine's frame, so the lambda must
        // outlive the run. The named variable ensures that while runWithin waits.
        auto opening = [&]() -> QCoro::Task<bool> {
            const QString vaultDirectory = temp.path() + "/vault";
            store = co_await EncryptedSecretStore::open(vaultDirectory, keys);
            co_return true;
        };
        bool opened = false;
        ASSERT_TRUE(test::runWithin(opening(), 10s, &opened));
        // Both repositories are built on the open store, and the subscription one also on the
        // profile one, so this order is fixed and close() undoes it backwards.
        profiles = std::make_unique<ProfileRepository>(*store);
        subscriptions = std::make_unique<SubscriptionRepository>(*store, *profiles);
    }
    void close() {
        subscriptions.reset();
        profiles.reset();
        // The store is empty here if opening failed. A test may also have disposed of it already,
        // as the failed-save test does, so dispose() has to bear a second call.
        if (store)
            store->dispose();
        store.reset();
    }
    // A new run of the application over the same vault.
    void restart() {
        // The repositories that earlier controllers were bound to are destroyed here. Tests
        // therefore bind a new controller after a restart and no longer use the old one.
        close();
        open();
    }

    // Runs one whole appearance sync, including any prompt, and returns when it has ended. Lambdas
    // passed as mayPrompt may therefore capture the caller's locals by reference.
    void sync(AppearanceController& controller, const std::shared_ptr<ScriptedPresenter>& presenter,
              std::vector<SubscriptionRecord> records, bool offer = true,
              std::function<bool()> mayPrompt = nullptr) {
        AppearanceSyncRequest request;
        // The sync attaches the controller to this repository itself: the HTTPS test never calls
        // bind(), yet its controllers see the stored state.
        request.repository = profiles.get();
        request.records = std::move(records);
        request.offer = offer;
        // An empty function holds nothing back; a sync without one still prompts when there are
        // new offers.
        request.mayPrompt = std::move(mayPrompt);
        bool done = false;
        auto run = [&]() -> QCoro::Task<bool> {
            auto syncing = syncAppearance(&controller, presenter, std::move(request));
            co_await std::move(syncing);
            co_return true;
        };
        ASSERT_TRUE(test::runWithin(run(), 10s, &done));
    }

    QTemporaryDir temp;
    // Shared with each store that open() creates. A new key store per run would have no key for
    // the vault already on disk.
    std::shared_ptr<InMemoryVaultKeyStore> keys = std::make_shared<InMemoryVaultKeyStore>();
    std::unique_ptr<EncryptedSecretStore> store;
    std::unique_ptr<ProfileRepository> profiles;
    std::unique_ptr<SubscriptionRepository> subscriptions;
};

TEST_F(AppearanceTest, StateSurvivesARestartAndUnreadableEntriesAreDropped) {
    {
        // The block ends this controller's life before the restart destroys the repository it is
        // bound to.
        AppearanceController controller;
        // Even before bind() there is a usable active theme, the fallback.
        EXPECT_TRUE(controller.active().isSameInstance(AppThemeDefinition::fallback()));
        controller.bind(*profiles);
        controller.saveCustom(themeNamed("user-1", "Ocean"));
        controller.saveCustom(themeNamed("user-2", "Reef", 1));
        controller.apply(preset(3));
        controller.syncSources({record("subscription-a", themesMetadata({themeNamed("t")}))});
        // Applying an offer passes the subscription's id along, and both are stored. The theme
        // does not join the user's own list, which is still two long after the restart.
        controller.apply(controller.offers().at(0).theme(), "subscription-a");
    }
    restart();
    {
        AppearanceController controller;
        controller.bind(*profiles);
        EXPECT_EQ(controller.active().id(), "t");
        EXPECT_EQ(controller.sourceId(), std::optional<std::string>("subscription-a"));
        ASSERT_EQ(controller.custom().size(), 2u);
        EXPECT_EQ(controller.custom()[1].name(), "Reef");
        // The two user themes and the six presets. The applied offer "t" is active but not
        // counted.
        EXPECT_EQ(controller.themes().size(), 8u);
        // Broken entries in storage: a user theme with a bad colour and an unreadable active one.
        Json stored = *profiles->getSetting("appearance");
        // Five digits are no colour, so this entry, "Ocean", is the one to be dropped while "Reef"
        // beside it must survive.
        stored["custom"][0]["colors"]["text"] = "#12345";
        stored["active"] = Json{{"schema", 2}};
        profiles->setSetting("appearance", stored);
    }
    restart();
    AppearanceController controller;
    controller.bind(*profiles);
    // Each broken part is dealt with on its own: the unreadable active theme becomes the fallback,
    // and the bad list entry costs neither its neighbour nor the rest of the state.
    EXPECT_TRUE(controller.active().isSameInstance(AppThemeDefinition::fallback()));
    ASSERT_EQ(controller.custom().size(), 1u);
    EXPECT_EQ(controller.custom()[0].name(), "Reef");
    // Stored low-contrast consent is honoured; without it the theme would be dropped.
    AppThemeDefinition::Changes consent;
    consent.allowLowContrast = true;
    // Saving also makes the theme active, which is why the next run is expected to start with
    // "user-3" without a call to apply().
    controller.saveCustom(lowContrastTheme("user-3").copyWith(consent));
    restart();
    AppearanceController again;
    again.bind(*profiles);
    EXPECT_EQ(again.active().id(), "user-3");
    EXPECT_TRUE(again.active().allowLowContrast());
}

TEST_F(AppearanceTest, UserThemeRulesAndErrors) {
    AppearanceController controller;
    controller.bind(*profiles);
    // A try block instead of EXPECT_THROW, because the text of the error is checked as well as its
    // type.
    try {
        controller.saveCustom(themeNamed("pyxol-dark"));
        ADD_FAILURE() << "a preset's id was accepted";
    } catch (const ArgumentError& e) {
        EXPECT_STREQ(e.what(), AppearanceController::presetIdTaken);
    }
    // Fills the list to its limit of 20. The refused preset id above took no place, or the last
    // save here would throw.
    for (int i = 0; i < 20; ++i)
        controller.saveCustom(themeNamed(QStringLiteral("user-%1").arg(i)));
    struct Case {
        const char* what;
        AppThemeDefinition theme;
        const char* message;  // none: accepted
    };
    // The cases share one controller, so their order counts. Three are refused and the last
    // replaces an entry, which keeps the list at 20 throughout. The low-contrast theme reuses
    // "user-0" so that it passes the limit and reaches the contrast check.
    const Case cases[] = {
        {"a 21st theme", themeNamed("user-new"), AppearanceController::tooManyCustomThemes},
        // The limit is checked first.
        {"a preset's id when full", themeNamed("pyxol-dark"),
         AppearanceController::tooManyCustomThemes},
        {"low contrast without consent", lowContrastTheme("user-0"), themeMessages::textContrast},
        {"an existing id is replaced", themeNamed("user-5", "Renamed"), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Kept to show that a refused save leaves the active theme alone.
        const QString before = controller.active().id();
        try {
            controller.saveCustom(c.theme);
            EXPECT_EQ(c.message, nullptr);
        } catch (const std::exception& e) {
            ASSERT_NE(c.message, nullptr) << e.what();
            EXPECT_EQ(QString::fromUtf8(e.what()), QString::fromUtf8(c.message));
            EXPECT_EQ(controller.active().id(), before);
        }
    }
    ASSERT_EQ(controller.custom().size(), 20u);
    // The replacement took the old entry's place at index 5 instead of moving to the end, and
    // became active.
    EXPECT_EQ(controller.custom()[5].name(), "Renamed");
    EXPECT_EQ(controller.active().id(), "user-5");
    // Deleting the active user theme falls back to the dark preset.
    controller.deleteCustom("user-5");
    EXPECT_EQ(controller.custom().size(), 19u);
    EXPECT_TRUE(controller.active().isSameInstance(AppThemeDefinition::fallback()));
}

TEST_F(AppearanceTest, OffersFollowTheSubscriptions) {
    AppearanceController controller;
    controller.bind(*profiles);
    const AppThemeDefinition offered = themeNamed("sea", "Sea");
    // "themes" wins over "theme"; a renamed subscription shows the user's title.
    Json renamed = themesMetadata({offered}, "Provider title");
    // This flag turns the choice of name round: with it the record's "Mine" is shown, without it
    // the metadata's title, as for "North".
    renamed["customTitle"] = true;
    Json single{{"title", "Single"}, {"theme", Json(themeNamed("one", "One").toJson())}};
    Json both = themesMetadata({offered}, "Both");
    both["theme"] = Json(themeNamed("ignored").toJson());
    controller.syncSources({record("subscription-a", themesMetadata({offered}, "North")),
                            record("subscription-b", renamed, "Mine"),
                            record("subscription-c", single), record("subscription-d", both)});
    const auto& offers = controller.offers();
    ASSERT_EQ(offers.size(), 4u);
    EXPECT_EQ(offers[0].subscriptionName(), "North");
    EXPECT_EQ(offers[1].subscriptionName(), "Mine");
    EXPECT_EQ(offers[2].theme().id(), "one");
    EXPECT_EQ(offers[3].theme().id(), "sea");
    // The same theme from two subscriptions: two offers, told apart by the subscription.
    EXPECT_TRUE(offers[0].fingerprint().startsWith("subscription-a:"));
    // "subscription-a:" is 15 characters long, so mid(15) leaves the part that depends on the
    // theme alone. It is 64 characters and equal for both subscriptions, since they offer
    // identical themes.
    EXPECT_EQ(offers[0].fingerprint().mid(15), offers[1].fingerprint().mid(15));
    EXPECT_EQ(offers[0].fingerprint().size(), 15 + 64);

    EXPECT_TRUE(controller.hasNewOffers());
    controller.acknowledgeOffers();
    EXPECT_FALSE(controller.hasNewOffers());
    // One colour changed by the provider: new again.
    controller.syncSources(
        {record("subscription-a", themesMetadata({themeNamed("sea", "Sea", 1)}, "North"))});
    EXPECT_TRUE(controller.hasNewOffers());

    // An applied offer; deleting its subscription keeps the theme but forgets the source.
    controller.apply(controller.offers()[0].theme(), "subscription-a");
    EXPECT_TRUE(controller.offers()[0].isApplied(controller.active(), controller.sourceId()));
    // The same theme without the source does not count as this offer being applied; both have to
    // match.
    EXPECT_FALSE(controller.offers()[0].isApplied(controller.active(), std::nullopt));
    controller.syncSources({});
    EXPECT_TRUE(controller.offers().empty());
    EXPECT_EQ(controller.active().id(), "sea");
    EXPECT_FALSE(controller.sourceId());
    // The restart proves that forgetting the source was also stored, not just changed in memory.
    restart();
    AppearanceController reloaded;
    reloaded.bind(*profiles);
    EXPECT_EQ(reloaded.active().id(), "sea");
    EXPECT_FALSE(reloaded.sourceId());
}

// The seen list is stored oldest first. Reading back its oldest half lost exactly the offers
// dealt with last: they were offered again after a restart.
TEST_F(AppearanceTest, OfferFromHttpsHeadersIsPromptedOnceEvenAfterManySeen) {
    fixture::HttpsFixture server;
    ASSERT_TRUE(server.ready());
    Json list = Json::array(
        {Json(themeNamed("sea", "Sea").toJson()), Json(themeNamed("reef", "Reef", 2).toJson())});
    // Base64 turns the JSON list into plain ASCII that fits in one header value, whatever
    // characters the theme names hold.
    const QString header = QStringLiteral("base64:") +
                           QString::fromLatin1(QByteArray::fromStdString(list.dump()).toBase64());
    {
        // Both files are closed by their destructors at the end of this block, so their contents
        // are written out before the server is asked for them.
        QFile body(server.staticDirectory() + "/north.txt");
        ASSERT_TRUE(body.open(QIODevice::WriteOnly));
        body.write(
            "vless://d2f1c6a4-8b7e-4c1d-9f3a-5e6b7c8d9e0f@127.0.0.1:20001?security=none"
            "&type=tcp#Frankfurt\n");
        QFile headers(server.staticDirectory() + "/north.txt.headers");
        ASSERT_TRUE(headers.open(QIODevice::WriteOnly));
        // The headers are stored as a JSON list of name and value pairs next to the body they
        // belong to.
        headers.write(QJsonDocument(QJsonArray{QJsonArray{"profile-title", "North"},
                                               QJsonArray{"pyxol-theme", header}})
                          .toJson(QJsonDocument::Compact));
    }
    DeviceIdentity identity(nullptr);
    SubscriptionFetcher fetcher(FetcherSettings::subscriptions(), &identity, server.policy());
    const QString url = QStringLiteral("https://sub.test/headered/north.txt");
    const SubscriptionDownload download = test::resultWithin(fetcher.fetchSubscription(url), 60s);
    // The themes reach the repository through download.metadata. The body is parsed separately and
    // supplies the servers.
    subscriptions->importSource(profiles->snapshot().version, download.metadata, false,
                                ImportParser::parse(download.text), url.toStdString(), "North");

    // 300 offers dealt with earlier, stored before this subscription existed.
    Json seen = Json::array();
    for (int i = 0; i < 300; ++i)
        seen.push_back("subscription-old:" + std::to_string(i));
    // Stored before any controller reads the setting. The object has no active theme, so the
    // controller starts with the fallback.
    profiles->setSetting("appearance", Json{{"seen", seen}});

    // Shared by all three controllers of this test, so the prompt count covers every run and has
    // to stay at 1.
    auto presenter = std::make_shared<ScriptedPresenter>();
    AppearanceController controller;
    sync(controller, presenter, subscriptions->records());
    EXPECT_EQ(presenter->prompts, 1);
    ASSERT_EQ(presenter->shown.size(), 2u);
    EXPECT_EQ(presenter->shown[1].theme().name(), "Reef");
    EXPECT_EQ(presenter->shown[0].subscriptionName(), "North");
    // Dismissed: nothing applied, nothing asked again in this run.
    EXPECT_TRUE(controller.active().isSameInstance(AppThemeDefinition::fallback()));
    sync(controller, presenter, subscriptions->records());
    EXPECT_EQ(presenter->prompts, 1);

    restart();
    AppearanceController next;
    sync(next, presenter, subscriptions->records());
    EXPECT_EQ(presenter->prompts, 1);
    // The 300 old entries and the two offers dismissed above. The old ones keep their place at the
    // front.
    EXPECT_EQ(next.seen().size(), 302u);
    EXPECT_EQ(next.seen().front(), "subscription-old:0");
    EXPECT_TRUE(presenter->errors.empty());

    // Storage keeps the newest 512.
    for (int i = 300; i < 700; ++i)
        seen.push_back("subscription-old:" + std::to_string(i));
    Json stored = *profiles->getSetting("appearance");
    // Appending the 302 stored entries to the 700 old ones gives 1002, of which 300 are repeats.
    // Even the 702 distinct ones exceed the limit, and the two real offers come last, where
    // trimming from the wrong end would lose them.
    for (const auto& fingerprint : stored["seen"])
        seen.push_back(fingerprint);
    stored["seen"] = seen;
    profiles->setSetting("appearance", stored);
    restart();
    AppearanceController last;
    sync(last, presenter, subscriptions->records());
    // Still no new prompt: the two newest fingerprints were found in the overlong list.
    EXPECT_EQ(presenter->prompts, 1);
    last.acknowledgeOffers();
    const Json saved = (*profiles->getSetting("appearance"))["seen"];
    // The list held 1002 entries when it was put there, so this size shows that it was written
    // back trimmed.
    ASSERT_EQ(saved.size(), AppearanceController::maxSeen);
    EXPECT_EQ(saved.back(), presenter->shown[1].fingerprint().toStdString());
}

TEST_F(AppearanceTest, PromptChoicesAndTheLowContrastQuestion) {
    // Offer 0 is the low-contrast theme and offer 1 the readable one; the table's choices refer to
    // these positions.
    const std::vector<SubscriptionRecord> records = {
        record("subscription-a", themesMetadata({lowContrastTheme("murky"), themeNamed("sea")}))};
    struct Case {
        const char* what;
        std::optional<int> choose;
        bool acceptLowContrast;
        bool mayPrompt;
        int prompts;
        int contrastQuestions;
        const char* activeId;
        bool consent;
        bool seen;
    };
    // Any prompt that was shown marks its offers as seen, even when it was dismissed or the
    // contrast question was declined. In the "not now" case the scripted choice is never reached,
    // so the offers stay new for a later sync.
    const Case cases[] = {
        {"dismissed", std::nullopt, false, true, 1, 0, "pyxol-dark", false, true},
        {"not now (tour showing)", 1, false, false, 0, 0, "pyxol-dark", false, false},
        {"contrast-safe offer", 1, false, true, 1, 0, "sea", false, true},
        {"low contrast declined", 0, false, true, 1, 1, "pyxol-dark", false, true},
        {"low contrast accepted", 0, true, true, 1, 1, "murky", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one vault. Without this reset the offers would already be seen after the
        // first case and the later ones would not prompt.
        profiles->setSetting("appearance", Json::object());
        AppearanceController controller;
        auto presenter = std::make_shared<ScriptedPresenter>();
        presenter->choose = c.choose;
        presenter->acceptLowContrast = c.acceptLowContrast;
        sync(controller, presenter, records, true, [&] { return c.mayPrompt; });
        EXPECT_EQ(presenter->prompts, c.prompts);
        EXPECT_EQ(presenter->contrastQuestions, c.contrastQuestions);
        EXPECT_EQ(controller.active().id(), c.activeId);
        EXPECT_EQ(controller.active().allowLowContrast(), c.consent);
        // A source is expected exactly when an offer was applied; the cases that end with the dark
        // preset have none.
        EXPECT_EQ(controller.sourceId().has_value(), QString(c.activeId) != "pyxol-dark");
        EXPECT_EQ(controller.hasNewOffers(), !c.seen);
        EXPECT_FALSE(controller.offerPromptOpen());
        // Syncing without offering never prompts.
        sync(controller, presenter, records, false);
        EXPECT_EQ(presenter->prompts, c.prompts);
    }
}

// A store whose writes can be made to fail.
struct FlakyStore : AppearancePreferenceStore {
    Json value = Json::object();
    bool failWrites = false;
    std::optional<Json> appearancePreference() override { return value; }
    // Throws before the assignment, so value keeps the last state that was written successfully.
    void setAppearancePreference(Json next) override {
        if (failWrites)
            throw StateError("Vault closed");
        value = std::move(next);
    }
};

// Runs a background change to its end; the error it passed on, if any, as its text.
std::optional<std::string> finish(QCoro::Task<void> change) {
    // The task is passed as a parameter and so moves into the coroutine's frame; the lambda
    // captures nothing that could go out of scope.
    auto wrapped = [](QCoro::Task<void> task) -> QCoro::Task<std::string> {
        try {
            co_await std::move(task);
        } catch (const std::exception& e) {
            // The prefix keeps the outcome from being empty when an exception has no text, as
            // empty stands for success.
            co_return std::string("failed: ") + e.what();
        }
        co_return std::string();
    };
    std::string outcome;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
    // return.
    EXPECT_TRUE(test::runWithin(wrapped(std::move(change)), 10s, &outcome));
    if (outcome.empty())
        return std::nullopt;
    return outcome;
}

TEST_F(AppearanceTest, BackgroundChangesNotifyOnceStoredAndFailuresReadStorageBack) {
    AppearanceController controller;
    controller.bind(*profiles);
    int notified = 0;
    QObject::connect(&controller, &AppearanceController::changed, [&] { ++notified; });

    // A QCoro task starts running when it is called, so the change is already under way when the
    // counter is checked below.
    QCoro::Task<void> applying = controller.applyAsync(preset(2));
    EXPECT_EQ(notified, 0);  // the window follows once the vault holds it
    EXPECT_EQ(finish(std::move(applying)), std::nullopt);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ((*profiles->getSetting("appearance"))["active"]["id"], preset(2).id().toStdString());

    // Overlapping changes: both kept, one notification for the latest.
    QCoro::Task<void> first = controller.saveCustomAsync(themeNamed("user-1", "Ocean"));
    // Started before the first save is awaited. The counter goes from 1 to 2 for the pair, yet
    // both themes are kept, as the restart shows after "user-1" is deleted.
    QCoro::Task<void> second = controller.saveCustomAsync(themeNamed("user-2", "Reef", 1));
    EXPECT_EQ(finish(std::move(first)), std::nullopt);
    EXPECT_EQ(finish(std::move(second)), std::nullopt);
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(finish(controller.deleteCustomAsync("user-1")), std::nullopt);
    restart();
    AppearanceController reopened;
    reopened.bind(*profiles);
    ASSERT_EQ(reopened.custom().size(), 1u);
    EXPECT_EQ(reopened.custom()[0].id(), "user-2");
    EXPECT_EQ(reopened.active().id(), "user-2");

    // Refused before anything changes; a failed write reads what is stored back.
    FlakyStore flaky;
    AppearanceController other;
    other.bind(flaky);
    EXPECT_EQ(finish(other.saveCustomAsync(themeNamed("user-1"))), std::nullopt);
    // The refusal arrives through the task, not as an exception from the call itself. The store
    // still accepts writes here, so the contrast rule is the cause.
    EXPECT_NE(finish(other.applyAsync(lowContrastTheme("dim"))), std::nullopt);
    EXPECT_EQ(other.active().id(), "user-1");
    flaky.failWrites = true;
    // The store now refuses writes, so "user-2" must be gone from the list afterwards and "user-1"
    // active again.
    EXPECT_EQ(finish(other.saveCustomAsync(themeNamed("user-2"))), "failed: Vault closed");
    ASSERT_EQ(other.custom().size(), 1u);
    EXPECT_EQ(other.active().id(), "user-1");
    EXPECT_TRUE(other.isBound());
}

// A store that fails its writes: the controller reads the stored state back and the caller
// gets the error; the prompt turns it into the home screen's message.
TEST_F(AppearanceTest, FailedSaveRestoresStoredStateAndIsReported) {
    FlakyStore flaky;
    AppearanceController controller;
    controller.bind(flaky);
    // Saved while writes still work, which gives the controller a stored state to return to.
    controller.saveCustom(themeNamed("user-1"));
    flaky.failWrites = true;
    EXPECT_THROW(controller.saveCustom(themeNamed("user-2")), StateError);
    ASSERT_EQ(controller.custom().size(), 1u);
    EXPECT_EQ(controller.active().id(), "user-1");
    EXPECT_TRUE(controller.isBound());

    // Through the prompt, over a vault closed under it: the choice cannot be saved.
    AppearanceController bound;
    bound.bind(*profiles);
    // Closed after bind(), so the controller has read its state and the saving is what fails. The
    // repository object itself stays alive.
    store->dispose();
    auto presenter = std::make_shared<ScriptedPresenter>();
    presenter->choose = 0;
    sync(bound, presenter, {record("subscription-a", themesMetadata({themeNamed("sea")}))});
    EXPECT_EQ(presenter->prompts, 1);
    ASSERT_EQ(presenter->errors.size(), 1u);
    // The user is shown a fixed message, not the text of the exception.
    EXPECT_EQ(presenter->errors[0], QString::fromUtf8(themeSaveFailedMessage));
    EXPECT_TRUE(bound.active().isSameInstance(AppThemeDefinition::fallback()));
    // The open flag has to be cleared on failure too.
    EXPECT_FALSE(bound.offerPromptOpen());
}

}  // namespace
}  // namespace pyxol
