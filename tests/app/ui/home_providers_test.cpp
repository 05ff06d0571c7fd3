// The home controller's provider and update flows: the diagnostics upload's state word, the
// provider centre's confirmations, presets and read announcements, and the update banner state,
// with a provider service on the loopback HTTPS fixture.

#include <QFile>

#include <gtest/gtest.h>

#include "app/base/app_identity.h"
#include "app/base/subscription_metadata.h"
#include "app/importing/import_parser.h"
#include "tests/app/ui/home_fixture.h"
#include "tools/https_fixture/https_fixture_process.h"

namespace pyxol {
namespace {

using namespace test;
using Json = nlohmann::json;

// Keeps a record of opened provider pages and host questions, while the yes or no still comes from
// the scripted confirmations, so a test can check both that the question was asked and what
// followed from the answer.
class CentrePresenter : public ScriptedPresenter {
public:
    std::vector<std::string> centres;
    std::vector<ProviderHostConfirmation> hostQuestions;
    void showProviderCenter(const std::string& id) override { centres.push_back(id); }
    QCoro::Task<bool> confirmProviderHost(ProviderHostConfirmation request) override {
        // The copy must be taken before the next line moves the request away, otherwise the
        // recorded question would be a moved-from value.
        hostQuestions.push_back(request);
        // The qualified call bypasses virtual dispatch, so this override does not call itself. The
        // host question ends up as an ordinary confirm request, which is why the tests find one
        // entry in both lists.
        auto ask = HomePresenter::confirmProviderHost(std::move(request));
        co_return co_await std::move(ask);
    }
};

// Member order matters here. The server comes first because the constructor writes into its
// directory and takes its policy. Destruction runs in reverse, so the controller goes before the
// coordinator, presenter and environment it refers to.
struct ProviderHome {
    fixture::HttpsFixture server{sourceDir()};
    HomeEnvironment env;
    CentrePresenter presenter;
    std::unique_ptr<ProviderCoordinator> coordinator;
    std::unique_ptr<HomeController> controller;
    SubscriptionRecord record;

    // The documents are put in place before the client and controller exist, so the first provider
    // pass already finds them.
    ProviderHome() {
        serve("api_v1_public_provider-sources", Json{{"sources",
                                                      {{{"providerId", "prov-1"},
                                                        {"sourceId", "src-1"},
                                                        {"origin", "https://other.test"},
                                                        {"origins", {"https://other.test"}},
                                                        {"revision", "3"}}}}});
        // The detail document repeats the source entry with the same revision and adds what the
        // tests look for after binding: the display name and one preset with the id "fast".
        serve("api_v1_public_provider-sources_src-1",
              Json{{"source",
                    {{"providerId", "prov-1"},
                     {"sourceId", "src-1"},
                     {"origin", "https://other.test"},
                     {"origins", {"https://other.test"}},
                     {"revision", "3"}}},
                   {"branding", {{"displayName", "Fixture VPN"}}},
                   {"experience",
                    {{"presets",
                      {{{"id", "fast"}, {"name", "Fast"}, {"profile", {{"Name", "Fast"}}}}}}}}});
        serve("api_v1_public_provider-sources_src-1_diagnostics", Json{{"reportId", "r-1"}});
        // The coordinator works on the environment's own store and subscriptions, so a binding it
        // makes shows up in current(). The address given to the client is the one the upload
        // question must name.
        coordinator = std::make_unique<ProviderCoordinator>(
            env.resources->store(), env.resources->subscriptions(),
            std::make_unique<ProviderApiClient>("https://sub.test", server.policy()));
        ImportPreview preview = ImportParser::parse(serverDocument("s0", 20000));
        // The import takes the profile version from a snapshot read in the same call. The path and
        // token in the URL play no part in the match, which is by origin.
        record = env.resources->subscriptions().importSource(
            env.profiles().snapshot().version, SubscriptionMetadata::extract("", {}).metadata,
            false, preview, "https://other.test/sub?token=t", "Fixture");
        HomeControllerOptions options = quietOptions();
        // The options take a plain pointer. Ownership stays with the fixture, so the coordinator
        // has to outlive the controller.
        options.providers = coordinator.get();
        controller = std::make_unique<HomeController>(*env.resources, presenter, options);
        controller->startHeadless();
    }

    // Truncate replaces an earlier document of the same name, so a test can swap the source list
    // after construction. The file is flushed and closed when f leaves the scope, before the
    // caller goes on.
    void serve(const QString& name, const Json& document) {
        QFile f(server.staticDirectory() + "/" + name);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(QByteArray::fromStdString(document.dump()));
    }
    // Looks the subscription up again by id, because the record member is the copy returned by the
    // import and does not show a later binding or preset. An id that is not found gives a default
    // record.
    SubscriptionRecord current() {
        for (auto& r : env.resources->subscriptions().records()) {
            if (r.id == record.id)
                return r;
        }
        return {};
    }
    HomeController& c() { return *controller; }
};

// Seven runtime states map to four words: verifying and recovering count as connected, and
// protected_failure counts as error.
TEST(HomeProviders, UploadStateCountsEveryRunningAndFailedState) {
    HomeEnvironment env;
    ScriptedPresenter presenter;
    HomeController controller(*env.resources, presenter, quietOptions());
    controller.startHeadless();
    const std::pair<const char*, const char*> cases[] = {
        {"idle", "idle"},
        {"connected", "connected"},
        {"verifying", "connected"},
        {"recovering", "connected"},
        {"connecting", "connecting"},
        {"error", "error"},
        {"protected_failure", "error"},
    };
    for (const auto& [state, word] : cases) {
        // The state has to be set before the refresh, since the refresh is how the controller
        // learns of it.
        env.runtime->state = state;
        ASSERT_TRUE(finish(controller._refresh()));
        EXPECT_EQ(controller._uploadState(), word) << state;
    }
}

// The steps build on each other: the preset and the upload need the binding that the accepted
// question makes, so they cannot be reordered or run alone.
TEST(HomeProviders, CentreAsksBeforeBindingAndUploadsOnlyWhenConfirmed) {
    ASSERT_TRUE(finish(initializeAppIdentity()));
    ProviderHome home;
    // The timer pass only offers the match.
    ASSERT_TRUE(finish(home.c()._refreshProviders(true)));
    // Stops the test here if there is no state, because the next line dereferences it.
    ASSERT_TRUE(home.c().providerState(home.record.id));
    EXPECT_EQ(home.c().providerState(home.record.id)->bindingChoices.size(), 1u);
    EXPECT_TRUE(home.presenter.confirmRequests.empty());

    // Declined in the centre: still unbound, and no page.
    home.presenter.confirmations = {false};
    // The same call is made twice, once declined and once accepted, so the scripted answer is the
    // only difference between the two outcomes.
    ASSERT_TRUE(finish(home.c()._provider(home.record)));
    EXPECT_TRUE(home.presenter.centres.empty());
    ASSERT_EQ(home.presenter.hostQuestions.size(), 1u);
    ASSERT_EQ(home.presenter.confirmRequests.size(), 1u);
    EXPECT_TRUE(home.presenter.confirmRequests[0].textArgs.contains("https://other.test"));
    // Read through current(), since the fixture's own copy would look unbound even after a
    // binding.
    EXPECT_FALSE(home.current().providerId);

    // Accepted: bound, the page opens with the provider's data.
    home.presenter.confirmations = {true};
    ASSERT_TRUE(finish(home.c()._provider(home.record)));
    EXPECT_EQ(home.current().providerId, "prov-1");
    // Exactly one entry, which also shows that the declined attempt before it opened no page.
    EXPECT_EQ(home.presenter.centres, std::vector<std::string>{home.record.id});
    EXPECT_EQ(home.c().providerState(home.record.id)->displayName, "Fixture VPN");

    // A preset applies after its confirmation.
    const Json preset = home.c().providerState(home.record.id)->experience["presets"][0];
    home.presenter.confirmations = {true};
    // Passes current() rather than the imported copy, because only the re-read record carries the
    // provider id bound above.
    ASSERT_TRUE(finish(home.c()._applyProviderPreset(home.current(), preset)));
    // The empty default turns a missing key into a failed comparison instead of an exception.
    EXPECT_EQ(home.current().metadata.value("providerPresetId", ""), "fast");
    EXPECT_EQ(home.presenter.confirmRequests.back().titleArgs, QVariantList{"Fast"});

    // The upload names its recipient and sends nothing when declined.
    const auto before = home.server.requests().size();
    home.presenter.confirmations = {false};
    ASSERT_TRUE(finish(home.c()._uploadDiagnostics(home.current())));
    const ConfirmRequest& ask = home.presenter.confirmRequests.back();
    EXPECT_EQ(ask.title, "Отправить диагностику?");
    EXPECT_EQ(ask.textArgs.value(0).toString(), "prov-1");
    EXPECT_EQ(ask.textArgs.value(1).toString(), "https://sub.test");
    // An unchanged request count shows that declining stops the flow before anything reaches the
    // server.
    EXPECT_EQ(home.server.requests().size(), before);
    home.presenter.confirmations = {true};
    ASSERT_TRUE(finish(home.c()._uploadDiagnostics(home.current())));
    // Looks at the last request only, so the upload has to be the final thing sent. A request
    // added after it in the flow would break this check.
    EXPECT_EQ(home.server.requests().back().value("method").toString(), "POST");
}

// The order of precedence is the provider of the running profile, then that of the selected one,
// then none. Each step below changes one of the two inputs and refreshes.
TEST(HomeProviders, DisplayedProviderFollowsTheConnectedThenTheSelectedProfile) {
    ProviderHome home;
    // A second subscription from another origin, with its own provider.
    const Json second = {{"providerId", "prov-2"},
                         {"sourceId", "src-2"},
                         {"origin", "https://second.test"},
                         {"origins", {"https://second.test"}},
                         {"revision", "1"}};
    const Json first = {{"providerId", "prov-1"},
                        {"sourceId", "src-1"},
                        {"origin", "https://other.test"},
                        {"origins", {"https://other.test"}},
                        {"revision", "3"}};
    // Replaces the one-entry list written by the fixture, so that each subscription finds its own
    // source by origin.
    home.serve("api_v1_public_provider-sources", Json{{"sources", {first, second}}});
    // This document has no experience part, as only the display name is needed to tell the two
    // providers apart.
    home.serve("api_v1_public_provider-sources_src-2",
               Json{{"source", second}, {"branding", {{"displayName", "Second VPN"}}}});
    ImportPreview preview = ImportParser::parse(serverDocument("s1", 20001));
    const SubscriptionRecord other = home.env.resources->subscriptions().importSource(
        home.env.profiles().snapshot().version, SubscriptionMetadata::extract("", {}).metadata,
        false, preview, "https://second.test/sub?token=u", "Second");
    // One answer for each of the two calls below, because binding a subscription asks every time.
    home.presenter.confirmations = {true, true};
    ASSERT_TRUE(finish(home.c()._provider(home.record)));
    ASSERT_TRUE(finish(home.c()._provider(other)));
    ASSERT_EQ(home.c().providerState(other.id)->displayName, "Second VPN");

    // Taken after both imports, so the lookups below find the profiles of either subscription. The
    // lambda dereferences the result without a check and relies on this.
    const ProfileSnapshot snapshot = home.env.profiles().snapshot();
    auto profileOf = [&](const SubscriptionRecord& r) {
        return *snapshot.find(r.profileIds.at(0));
    };
    // Gives "none" when there is no provider and an empty text when there is one without a name,
    // so a failed check tells the two apart.
    auto shown = [&] {
        auto state = home.c()._displayProvider();
        return state ? state->displayName.value_or("") : QStringLiteral("none");
    };
    EXPECT_EQ(shown(), "none");  // nothing selected, nothing running

    // Selected the second subscription's server: its provider.
    ASSERT_TRUE(finish(home.env.profiles().selectAsync(profileOf(other).id, [] { return true; })));
    ASSERT_TRUE(finish(home.c()._refresh()));
    EXPECT_EQ(shown(), "Second VPN");

    // Connected through the first one while the second stays selected: the connected one's.
    home.env.runtime->setRunning(profileOf(home.record).id + ":rev");
    ASSERT_TRUE(finish(home.c()._refresh()));
    EXPECT_EQ(shown(), "Fixture VPN");

    // Disconnected: back to the selection.
    home.env.runtime->state = "idle";
    // State and revision are both reset, so nothing is left that points at the first provider.
    home.env.runtime->revisionId.clear();
    ASSERT_TRUE(finish(home.c()._refresh()));
    EXPECT_EQ(shown(), "Second VPN");
}

// The marks run from a0 to a204, which is 205 entries. Keeping 200 drops a0 to a4, so a4 is the
// last one gone and a5 the oldest one kept.
TEST(HomeProviders, ReadHistoryKeepsTheNewest200PerProvider) {
    HomeEnvironment env;
    ScriptedPresenter presenter;
    HomeController controller(*env.resources, presenter, quietOptions());
    controller.startHeadless();
    for (int i = 0; i < 205; ++i) {
        ASSERT_TRUE(finish(controller._markAnnouncementRead(
            "prov-1", Json{{"announcementId", "a" + std::to_string(i)}, {"text", "t"}})));
        // Spreads the marks over time, so that which ones are newest is not in doubt.
        spinFor(std::chrono::milliseconds(2));
    }
    // Marks made in quick succession are all kept.
    auto first = controller._markAnnouncementRead("prov-2", Json{{"announcementId", "x"}});
    // The second task is created before the first is awaited, so the two updates can overlap. If
    // one overwrote the other's result, the size check at the end would find one entry instead of
    // two.
    auto second = controller._markAnnouncementRead("prov-2", Json{{"announcementId", "y"}});
    ASSERT_TRUE(finish(std::move(first)));
    ASSERT_TRUE(finish(std::move(second)));
    const Json history = controller.announcementHistory("prov-1");
    EXPECT_EQ(history.size(), 200u);
    EXPECT_FALSE(history.contains("a4"));
    EXPECT_TRUE(history.contains("a5"));
    EXPECT_TRUE(history.contains("a204"));
    EXPECT_EQ(controller.announcementHistory("prov-2").size(), 2u);
}

// A subscription names its logo in its own response. After a restart the logo shows from the
// first provider pass at start, with no provider service configured at all.
TEST(HomeProviders, HeaderLogoShowsAtStartWithoutAProviderService) {
    HomeEnvironment env;
    const std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 4 4\">"
        "<rect width=\"4\" height=\"4\" fill=\"#123456\"/></svg>";
    // The logo travels inline as base64 text in a response header, so nothing has to be downloaded
    // to show it.
    const auto extracted = SubscriptionMetadata::extract(
        "",
        {{"profile-logo", "base64:" + QByteArray::fromStdString(svg).toBase64().toStdString()}});
    ImportPreview preview = ImportParser::parse(serverDocument("s0", 20000));
    const SubscriptionRecord record = env.resources->subscriptions().importSource(
        env.profiles().snapshot().version, extracted.metadata, false, preview,
        "https://sub.test/with-logo", "Logo");

    // The controller is created only after the import, so it knows the logo solely from the stored
    // subscription, as it would after a restart.
    ScriptedPresenter presenter;
    HomeController controller(*env.resources, presenter, quietOptions());
    controller.startHeadless();
    // No logo before the pass, which ties its later appearance to the hook below.
    EXPECT_FALSE(controller.headerLogo(record.id));
    ASSERT_TRUE(finish(controller._providerDataHook(true)));
    // Polls for up to ten seconds instead of checking at once, so the test does not depend on the
    // logo being ready the moment the hook finishes.
    ASSERT_TRUE(waitUntil([&] { return controller.headerLogo(record.id).has_value(); }, 10s));
    EXPECT_EQ(controller.headerLogo(record.id)->type, "image/svg+xml");
    // Compares the full bytes, so the picture must come through the base64 step and the storage
    // unchanged.
    EXPECT_EQ(controller.headerLogo(record.id)->bytes, QByteArray::fromStdString(svg));
}

}  // namespace
}  // namespace pyxol
