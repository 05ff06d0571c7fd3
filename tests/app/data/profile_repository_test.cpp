/*
 * Runs the profile repository against a real encrypted vault in a temporary directory and checks
 * its results at three levels: the snapshot a call returns, the generation and metadata of the
 * store, and the decrypted frame files on disk. The fixture opens the store first and builds the
 * repository on it; reopening replaces both while the directory and the keys stay, which stands
 * for a restart. Writers pass the version they last saw, so most tests read the current version
 * just before each write. Generation counts tell whether a call wrote a frame, and background
 * tasks are created first and driven later, so that other commits can land in between.
 */
#include "app/data/profile_repository.h"
#include "app/base/errors.h"
#include "app/data/encrypted_secret_store.h"
#include "app/data/vault_frame_codec.h"
#include "tests/support/test_support.h"
#include "tests/support/vault_support.h"

#include <QDir>
#include <QTemporaryDir>

namespace pyxol {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A one-server core configuration; "group" as the address makes it a group heading.
std::string document(const std::string& address, const std::string& network = "ws") {
    // The text depends only on the two arguments, since the JSON type dumps its keys in a fixed
    // order. Tests rely on that twice: an equal document must count as unchanged, and a disk
    // search compares the whole text.
    return Json{{"outbounds",
                 {{{"protocol", "vless"},
                   {"settings", {{"vnext", {{{"address", address}, {"port", 443}}}}}},
                   {"streamSettings", {{"network", network}, {"security", "tls"}}}},
                  {{"protocol", "freedom"}}}}}
        .dump();
}

// The identity, together with the source, decides which stored profile a later draft updates. No
// source means the profile belongs to none, and the default title is what the revision tests
// expect until they pass another one.
ProfileDraft draft(const std::string& identity, const std::string& doc,
                   std::optional<std::string> source = std::nullopt,
                   const std::string& title = "Server") {
    return ProfileDraft{title, doc, identity, true, std::move(source)};
}

// Returns the message of the expected error type, or "no error" when the call returns normally. An
// exception of another type is not caught here and fails the test, so callers check the type and
// the message at once.
template <typename Error>
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& e) {
        return e.what();
    }
    return "no error";
}

// Holds one vault directory and one key store for the whole test, with a store and a repository on
// top that can be replaced at any moment by reopen().
class ProfileRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override { reopen(); }

    // The repository goes first because it was built on *store, and the store goes before the same
    // directory is opened again. Whatever the new repository reports must therefore have come from
    // disk, not from memory left by the old one.
    void reopen() {
        repository.reset();
        store.reset();
        test::runWithin(EncryptedSecretStore::open(temp.path() + "/vault", keys), 10s, &store);
        repository = std::make_unique<ProfileRepository>(*store);
    }

    // Read again at each use, because every commit that changes something moves the version and a
    // remembered number would be refused as stale.
    std::int64_t version() { return repository->snapshot().version; }

    // Every document text found in any frame file on disk.
    std::vector<std::string> documentsOnDisk() {
        return test::secretsOnDisk(temp.path() + "/vault", *keys);
    }

    // Matches a complete secret text, not a part of one, so it works for documents and also for
    // extra secrets such as a subscription address.
    bool onDisk(const std::string& doc) {
        const auto all = documentsOnDisk();
        return std::find(all.begin(), all.end(), doc) != all.end();
    }

    // Drives a background write to its end and returns its result: true when it wrote, false when
    // it was superseded, cancelled or had nothing to change. Errors thrown by the task pass
    // through to failure().
    bool run(QCoro::Task<bool>&& task) {
        bool result = false;
        test::runWithin(std::move(task), 10s, &result);
        return result;
    }

    // Members are destroyed in reverse order, so the repository goes before the store it uses, and
    // the directory is removed last.
    QTemporaryDir temp;
    // Shared with each opening of the store; a new key store would not fit frames already written
    // to the directory.
    std::shared_ptr<InMemoryVaultKeyStore> keys = std::make_shared<InMemoryVaultKeyStore>();
    std::unique_ptr<EncryptedSecretStore> store;
    std::unique_ptr<ProfileRepository> repository;
};

// A vault that has no profile state is given one on first use: version 0 but generation 1. The
// version counts profile changes and the generation counts frames, so the two numbers differ from
// the start.
TEST_F(ProfileRepositoryTest, FreshVaultGetsTheEmptyStateInItsFirstFrame) {
    const auto snapshot = repository->snapshot();
    EXPECT_EQ(snapshot.version, 0);
    EXPECT_TRUE(snapshot.profiles().empty());
    EXPECT_EQ(store->generation(), 1);
    EXPECT_EQ(store->readMetadataField("schema"), 1);
    EXPECT_EQ(store->readMetadataField("refs"), Json::object());
    EXPECT_EQ(store->readMetadataField("preferences"), Json::object());
}

TEST_F(ProfileRepositoryTest, CommitsCreateReviseAndRetitleProfiles) {
    // Profiles and secrets take their numbers from one counter. The first draft gets profile-1 and
    // secret-2, the second profile-3 and secret-4, which is why profile numbers in these tests go
    // up in steps of two when each draft is new.
    auto s = repository->commit(
        {draft("id-a", document("a.example")), draft("id-b", document("group"), "sub-1", "Group")},
        0);
    ASSERT_EQ(s.profiles().size(), 2u);
    const ProfileRecord a = s.profiles()[0];
    EXPECT_EQ(s.version, 1);
    EXPECT_EQ(a.id, "profile-1");
    EXPECT_EQ(a.secret, "secret-2");
    EXPECT_EQ(a.revision, 1);
    EXPECT_EQ(a.protocol, "vless");
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(a.tags(), (std::vector<std::string>{"VLESS", "WS", "TLS", "JSON"}));
    EXPECT_EQ(s.profiles()[1].id, "profile-3");
    EXPECT_TRUE(s.profiles()[1].isGroup);

    struct Step {
        const char* name;
        std::vector<ProfileDraft> drafts;
        std::int64_t version;  // expected afterwards
        std::int64_t revision;
        std::string title;
    };
    const std::vector<Step> steps{
        {"same drafts publish nothing", {draft("id-a", document("a.example"))}, 1, 1, "Server"},
        {"new title only", {draft("id-a", document("a.example"), {}, "Renamed")}, 2, 1, "Renamed"},
        {"changed document",
         {draft("id-a", document("a2.example"), {}, "Renamed")},
         3,
         2,
         "Renamed"},
    };
    // The steps build on each other: each one starts from the state the step before it left, so
    // their order fixes the expected versions and revisions.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto generation = store->generation();
        const auto versionBefore = version();
        s = repository->commit(step.drafts, versionBefore);
        EXPECT_EQ(s.version, step.version);
        // An unchanged commit gives 0 on both sides, a changed one gives 1 on both. A frame
        // written without a new version, or the reverse, fails here.
        EXPECT_EQ(store->generation() - generation, s.version - versionBefore);  // one frame each
        const ProfileRecord* p = s.find("profile-1");
        ASSERT_TRUE(p);
        // A revision stands for a document, so a new title moves the version from 1 to 2 but
        // leaves the revision at 1. Only the changed document in the last step makes it 2.
        EXPECT_EQ(p->revision, step.revision);
        EXPECT_EQ(p->title, step.title);
    }
    // The old revision stays readable beside the new one; ids keep counting from the sequence.
    EXPECT_EQ(repository->readRevision("profile-1:1"), document("a.example"));
    EXPECT_EQ(repository->readRevision("profile-1:2"), document("a2.example"));
    // The first commit used numbers 1 to 4 and the new title used none, so the changed document is
    // stored under 5. The profile keeps its id and points to the new secret.
    EXPECT_EQ(s.find("profile-1")->secret, "secret-5");

    // The user's own title survives later imports of the same server.
    s = repository->rename(version(), "profile-1", "  My server  ");
    s = repository->commit({draft("id-a", document("a3.example"), {}, "Provider title")},
                           version());
    // The custom title was trimmed on rename and wins over the title in the draft, while the new
    // document is still taken in and raises the revision from 2 to 3.
    EXPECT_EQ(s.find("profile-1")->title, "My server");
    EXPECT_TRUE(s.find("profile-1")->hasCustomTitle);
    EXPECT_EQ(s.find("profile-1")->revision, 3);

    // Everything survives a restart.
    const auto before = repository->snapshot();
    reopen();
    const auto after = repository->snapshot();
    EXPECT_EQ(after.version, before.version);
    EXPECT_EQ(after.profiles(), before.profiles());
}

// One bad draft, or rejected entries without consent, must stop the commit before anything is
// written, so each case checks the message, the generation and the version.
TEST_F(ProfileRepositoryTest, InvalidDraftsAndMissingConsentFailTheWholeCommit) {
    struct Case {
        const char* name;
        std::vector<ProfileDraft> drafts;
        bool consent;
        // How many entries the caller had to leave out of the import. Above zero it needs consent;
        // below zero it is refused even with consent.
        int rejected;
        std::string expected;
    };
    const std::string doc = document("a.example");
    const std::vector<Case> cases{
        {"empty identity", {draft("", doc)}, false, 0, "Invalid or duplicated draft"},
        {"blank title", {draft("x", doc, {}, " \t ")}, false, 0, "Invalid or duplicated draft"},
        {"empty document", {draft("x", "")}, false, 0, "Invalid or duplicated draft"},
        {"same identity and source twice",
         {draft("x", doc, "s"), draft("y", doc, "s"), draft("x", document("b"), "s")},
         false,
         0,
         "Invalid or duplicated draft"},
        {"rejected without consent",
         {draft("x", doc)},
         false,
         2,
         "Partial import requires explicit consent"},
        {"negative rejected count",
         {draft("x", doc)},
         true,
         -1,
         "Partial import requires explicit consent"},
    };
    // The first read of a fresh vault creates the empty state in a frame. It has to happen before
    // the generation is sampled, or that frame would look like a write by the first case.
    repository->snapshot();
    const auto generation = store->generation();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Catches the common base class instead of using failure(), so the cases compare messages
        // only and leave the error type open.
        const std::string message = [&]() -> std::string {
            try {
                repository->commit(c.drafts, 0, c.consent, c.rejected);
            } catch (const std::exception& e) {
                return e.what();
            }
            return "no error";
        }();
        EXPECT_EQ(message, c.expected);
        EXPECT_EQ(store->generation(), generation);
        EXPECT_EQ(version(), 0);
    }
    // The same identity under two sources is two servers; consent admits a partial import.
    const auto s = repository->commit({draft("x", doc, "s1"), draft("x", doc, "s2")}, 0, true, 2);
    // Identity "x" occurs twice here, but under s1 and s2, so it is no duplicate. The two rejected
    // entries pass because consent is given.
    EXPECT_EQ(s.profiles().size(), 2u);
}

TEST_F(ProfileRepositoryTest, StaleVersionFailsEveryWriterAndWritesNothing) {
    repository->commit({draft("a", document("a"))}, 0);
    const auto generation = store->generation();
    // The first commit made version 1 current, so the 0 passed by each writer is out of date. The
    // source "s" does not exist either, yet the stale version is what gets reported.
    const std::vector<std::pair<const char*, std::function<void()>>> writers{
        {"commit", [&] { repository->commit({draft("b", document("b"))}, 0); }},
        {"delete", [&] { repository->deleteProfile(0, "profile-1"); }},
        {"deleteSource", [&] { repository->deleteSource(0, {}, Json::object(), "s"); }},
        {"rename", [&] { repository->rename(0, "profile-1", "x"); }},
        {"rollback", [&] { repository->rollback(0, "profile-1", "profile-1:1"); }},
    };
    for (const auto& [name, call] : writers) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failure<StateError>(call), "Stale repository version");
        EXPECT_EQ(store->generation(), generation);
        EXPECT_EQ(version(), 1);
    }
}

TEST_F(ProfileRepositoryTest, DeletingLeavesNoFrameHoldingTheDeletedDocuments) {
    const std::string a1 = document("a1"), a2 = document("a2"), b = document("b");
    repository->commit({draft("a", a1), draft("b", b)}, 0);
    // Carries only identity "a". A commit adds and updates but does not remove profiles that its
    // drafts leave out, so "b" is still there when the deletion below counts one remaining
    // profile.
    repository->commit({draft("a", a2)}, version());
    // Both the selection and the active revision are made to point at profile-1, so that the
    // deletion has two references to clear.
    EXPECT_TRUE(run(repository->selectAsync("profile-1", nullptr)));
    EXPECT_TRUE(run(repository->setActiveRevisionAsync("profile-1:2", nullptr)));
    // Shows that the text of the replaced revision is still on disk and can be found by this
    // search; without it the later checks for its absence would prove little.
    ASSERT_TRUE(onDisk(a1));

    const auto s = repository->deleteProfile(version(), "profile-1");
    EXPECT_EQ(s.profiles().size(), 1u);
    EXPECT_EQ(s.selected, std::nullopt);
    EXPECT_EQ(s.active, std::nullopt);
    EXPECT_FALSE(repository->containsRevision("profile-1:1"));
    // Removing the entry from the newest state is not enough: the search covers every frame file,
    // so frames from before the deletion must not hold the texts either.
    EXPECT_FALSE(onDisk(a1));
    EXPECT_FALSE(onDisk(a2));
    EXPECT_TRUE(onDisk(b));
    EXPECT_EQ(failure<StateError>([&] { repository->deleteProfile(version(), "profile-1"); }),
              "Unknown profile");

    // Deleting another profile leaves the active revision alone.
    repository->commit({draft("c", document("c"))}, version());
    EXPECT_TRUE(run(repository->setActiveRevisionAsync("profile-3:1", nullptr)));
    // Numbers 1 to 5 went to two profiles and three documents, so "c" became profile-6 with
    // secret-7. Removing it must not touch the active revision of profile-3.
    EXPECT_EQ(repository->deleteProfile(version(), "profile-6").active, "profile-3:1");
}

// The user's edits on the background publish: laid over a change that commits while they wait,
// refused when that change removed their server, and a deletion leaves no frame holding the
// deleted documents.
TEST_F(ProfileRepositoryTest, BackgroundEditsKeepChangesCommittedMeanwhile) {
    const std::string a1 = document("a1"), a2 = document("a2"), b = document("b");
    // profile-1, profile-3 and profile-5.
    repository->commit({draft("a", a1), draft("b", b), draft("c", document("c"))}, 0);
    repository->commit({draft("a", a2)}, version());
    // Hides the fixture's run() in this test, because these tasks deliver a snapshot instead of a
    // bool. An empty optional means that no snapshot arrived.
    const auto run = [](auto&& task) {
        std::optional<ProfileSnapshot> result;
        test::runWithin(std::move(task), 10s, &result);
        return result;
    };

    // The version is valid when the call is made. The setting committed on the next line moves it
    // on, and the waiting rename must still go through and keep that setting.
    auto renaming = repository->renameAsync(version(), "profile-3", "  Mine ");
    repository->setSetting("language", "en");  // commits first
    ASSERT_TRUE(run(std::move(renaming)));
    auto rollingBack = repository->rollbackAsync(version(), "profile-1", "profile-1:1");
    ASSERT_TRUE(run(std::move(rollingBack)));
    auto deleting = repository->deleteProfileAsync(version(), "profile-1");
    const auto deleted = run(std::move(deleting));
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->profiles().size(), 2u);
    // Both texts must be gone although the rollback had just made a1 the current document again as
    // a third revision.
    EXPECT_FALSE(onDisk(a1));
    EXPECT_FALSE(onDisk(a2));

    // A deletion committed while a rename waits makes the rename fail, and nothing is written.
    auto late = repository->renameAsync(version(), "profile-5", "Late");
    // This commit moves the version just as the setting did above, but it also removes the profile
    // being renamed, so the change can no longer be laid over it.
    repository->deleteProfile(version(), "profile-5");
    const auto generation = store->generation();
    EXPECT_EQ(failure<StateError>([&] { run(std::move(late)); }), "Stale repository version");
    EXPECT_EQ(store->generation(), generation);
    // Version 0 was already out of date when this call was made, so it is refused even though
    // profile-3 exists; only changes that come after the call are tolerated.
    EXPECT_EQ(failure<StateError>([&] { run(repository->deleteProfileAsync(0, "profile-3")); }),
              "Stale repository version");
    EXPECT_EQ(
        failure<ArgumentError>([&] { run(repository->renameAsync(version(), "profile-3", " ")); }),
        "Invalid profile rename");

    reopen();
    const auto s = repository->snapshot();
    // Of the three profiles, profile-1 and profile-5 were deleted and the failed calls added
    // nothing, so profile-3 with its trimmed title is the one left.
    ASSERT_EQ(s.profiles().size(), 1u);
    EXPECT_EQ(s.find("profile-3")->title, "Mine");
    EXPECT_EQ(repository->getSetting("language"), Json("en"));
}

TEST_F(ProfileRepositoryTest, DeleteSourceRemovesItsProfilesWithTheCallersSecretsAndPatch) {
    const std::string s1 = document("s1"), s2 = document("s2"), own = document("own");
    // The extra secret and the metadata belong to the caller but go into the same commit as the
    // drafts. The callback is given the resulting profile list, three records here, so what it
    // returns can depend on the outcome of the import.
    repository->commit({draft("x", s1, "source-1"), draft("y", s2, "source-2"), draft("z", own)}, 0,
                       false, 0, {{"subscription-url-1", "https://example.com/s1"}},
                       [](const std::vector<ProfileRecord>& profiles) {
                           return Json{{"subscriptions", profiles.size()}};
                       });
    EXPECT_EQ(store->readMetadataField("subscriptions"), 3);
    EXPECT_EQ(store->read("subscription-url-1"), QString("https://example.com/s1"));

    // The call removes the source's profiles, drops the named secret and applies the metadata
    // patch together. The profile without a source and the one from source-2 stay.
    const auto s = repository->deleteSource(version(), {"subscription-url-1"},
                                            Json{{"subscriptions", 0}}, "source-1");
    ASSERT_EQ(s.profiles().size(), 2u);
    EXPECT_EQ(s.profiles()[0].source, "source-2");
    EXPECT_EQ(store->readMetadataField("subscriptions"), 0);
    EXPECT_EQ(store->read("subscription-url-1"), std::nullopt);
    EXPECT_FALSE(onDisk(s1));
    EXPECT_FALSE(onDisk("https://example.com/s1"));
    EXPECT_TRUE(onDisk(s2));

    // An extra secret must be new to the vault and named.
    for (const char* reference : {"secret-4", ""}) {
        // "secret-4" holds the document of the second draft, which survived the deletion, so
        // reusing the name would replace stored data. The empty string covers the unnamed case.
        EXPECT_EQ(failure<StateError>([&] {
                      repository->commit({}, version(), false, 0, {{reference, "again"}});
                  }),
                  "Invalid extra secret");
    }
}

// Going back does not move the profile to its old number or drop newer documents. With four
// revisions, a rollback to the first creates a fifth with the text of the first, and the fourth
// stays readable.
TEST_F(ProfileRepositoryTest, RollbackRestoresAnOldDocumentAsANewRevision) {
    for (const char* address : {"r1", "r2", "r3", "r4"}) {
        repository->commit({draft("a", document(address))}, version());
    }
    ASSERT_EQ(repository->snapshot().find("profile-1")->revision, 4);
    const auto s = repository->rollback(version(), "profile-1", "profile-1:1");
    EXPECT_EQ(s.find("profile-1")->revision, 5);
    EXPECT_EQ(repository->readRevision("profile-1:5"), document("r1"));
    EXPECT_EQ(repository->readRevision("profile-1:4"), document("r4"));

    // "profile-10:1" begins with the characters of "profile-1", so comparing prefixes without the
    // colon would wrongly accept it.
    EXPECT_EQ(failure<ArgumentError>(
                  [&] { repository->rollback(version(), "profile-1", "profile-10:1"); }),
              "Revision belongs to a different profile");
    EXPECT_EQ(
        failure<StateError>([&] { repository->rollback(version(), "profile-1", "profile-1:99"); }),
        "Unknown revision");
    EXPECT_EQ(
        failure<StateError>([&] { repository->rollback(version(), "profile-9", "profile-9:1"); }),
        "Unknown profile");
}

TEST_F(ProfileRepositoryTest, RenameChecksTheTitle) {
    repository->commit({draft("a", document("a"))}, 0);
    // The limit is inclusive: 200 characters are accepted and 201 are refused. A title of spaces
    // is refused as blank, and an unknown profile gives the same message.
    const std::string longest(200, 'x');
    for (const std::string& bad : {std::string(201, 'x'), std::string("   ")}) {
        EXPECT_EQ(failure<ArgumentError>([&] { repository->rename(version(), "profile-1", bad); }),
                  "Invalid profile rename");
    }
    EXPECT_EQ(failure<ArgumentError>([&] { repository->rename(version(), "profile-7", "x"); }),
              "Invalid profile rename");
    EXPECT_EQ(repository->rename(version(), "profile-1", longest).find("profile-1")->title,
              longest);
}

TEST_F(ProfileRepositoryTest, SelectionRulesAndTheLatestSelectWins) {
    repository->commit(
        {draft("a", document("a")), draft("b", document("b")), draft("g", document("group"))}, 0);
    // The third draft is profile-5, because two profiles and two documents took the numbers 1 to 4
    // before it.
    EXPECT_EQ(failure<StateError>([&] { run(repository->selectAsync("profile-5", nullptr)); }),
              "Group headings cannot be selected");
    EXPECT_EQ(failure<StateError>([&] { run(repository->selectAsync("profile-9", nullptr)); }),
              "Unknown profile");

    const auto before = version();
    // Both selections are requested before either is driven to its end. The later one replaces the
    // earlier, which then reports false instead of failing, and the version rises by one, not two.
    auto first = repository->selectAsync("profile-1", nullptr);
    auto second = repository->selectAsync("profile-3", nullptr);
    EXPECT_FALSE(run(std::move(first)));
    EXPECT_TRUE(run(std::move(second)));
    EXPECT_EQ(repository->snapshot().selected, "profile-3");
    EXPECT_EQ(version(), before + 1);
    EXPECT_FALSE(run(repository->selectAsync("profile-3", nullptr)));  // already selected
    // The second argument lets the caller withdraw a selection that is still waiting. Returning
    // false gives the result false and leaves the selection as it was.
    EXPECT_FALSE(run(repository->selectAsync("profile-1", [] { return false; })));

    // A re-import that turns the selected server into a group heading clears the selection.
    const auto s = repository->commit({draft("b", document("group"))}, version());
    EXPECT_EQ(s.selected, std::nullopt);

    reopen();
    // The selection was cleared as part of the commit itself, so it must not come back from disk.
    EXPECT_EQ(repository->snapshot().selected, std::nullopt);
    EXPECT_EQ(repository->snapshot().version, s.version);
}

TEST_F(ProfileRepositoryTest, ActiveRevisionFollowsRefs) {
    repository->commit({draft("a", document("a"))}, 0);
    EXPECT_EQ(failure<StateError>(
                  [&] { run(repository->setActiveRevisionAsync("profile-1:7", nullptr)); }),
              "Unknown revision");
    EXPECT_TRUE(run(repository->setActiveRevisionAsync("profile-1:1", nullptr)));
    // Setting the same revision again changes nothing and returns false, so the final version is
    // 3: one commit, one set and one clear.
    EXPECT_FALSE(run(repository->setActiveRevisionAsync("profile-1:1", nullptr)));
    EXPECT_EQ(repository->snapshot().active, "profile-1:1");
    EXPECT_TRUE(run(repository->setActiveRevisionAsync(std::nullopt, nullptr)));
    EXPECT_EQ(repository->snapshot().active, std::nullopt);
    EXPECT_EQ(version(), 3);
}

TEST_F(ProfileRepositoryTest, SettingsAcceptOnlyKnownKeys) {
    // Keys and values are both checked before anything is written, so after the four refusals the
    // version is still 0.
    EXPECT_EQ(failure<ArgumentError>([&] { repository->setSetting("colour", "red"); }),
              "Unknown setting");
    EXPECT_EQ(
        failure<ArgumentError>([&] { repository->setSetting("windowsCloseBehavior", "hide"); }),
        "Unknown Windows close behavior");
    // The background write refuses the same at once.
    EXPECT_EQ(failure<ArgumentError>([&] { run(repository->setSettingAsync("colour", "red")); }),
              "Unknown setting");
    EXPECT_EQ(failure<ArgumentError>(
                  [&] { run(repository->setSettingAsync("windowsCloseBehavior", "hide")); }),
              "Unknown Windows close behavior");
    EXPECT_EQ(version(), 0);
    repository->setSetting("windowsCloseBehavior", "minimize");
    repository->setSetting("tourVersion", 3);
    EXPECT_EQ(version(), 2);
    reopen();
    EXPECT_EQ(repository->getSetting("windowsCloseBehavior"), Json("minimize"));
    EXPECT_EQ(repository->getSetting("tourVersion"), Json(3));
    // A known key that was not written reads as an empty optional, not as a JSON null or a
    // default.
    EXPECT_EQ(repository->getSetting("language"), std::nullopt);
}

// Preference writes from the interface go through the background publish: in call order, the
// last write of a key wins, memory follows the committed frame, and a change committed meanwhile
// is kept.
TEST_F(ProfileRepositoryTest, BackgroundSettingWritesKeepTheirOrderAndSurviveAReopen) {
    repository->commit({draft("a", document("a"))}, 0);
    const auto before = version();
    // Makes an updater that gets the stored value, or nothing for an unset key, and returns the
    // list with one more id. The id is captured by value because the updater runs after this
    // function has returned.
    const auto appendRead = [](std::string id) {
        return [id](const std::optional<Json>& old) {
            Json list = old ? *old : Json::array();
            list.push_back(id);
            return list;
        };
    };
    auto tour = repository->setSettingAsync("tourVersion", 1);
    auto detailed = repository->setSettingAsync("representation", "detailed");
    auto firstRead = repository->updateSettingAsync("providerAnnouncementHistory", appendRead("x"));
    auto simple = repository->setSettingAsync("representation", "simple");
    // Updates of one key build on each other, unlike plain writes, where the later replaces the
    // earlier. Both "x" and "y" must end up in the list, so neither update may be dropped.
    auto secondRead =
        repository->updateSettingAsync("providerAnnouncementHistory", appendRead("y"));
    EXPECT_EQ(repository->getSetting("tourVersion"), std::nullopt);  // nothing committed yet
    // A user edit committed while the writes wait.
    repository->rename(version(), "profile-1", "Renamed");

    EXPECT_TRUE(run(std::move(tour)));
    EXPECT_FALSE(run(std::move(detailed)));  // superseded by the later write of the same key
    EXPECT_TRUE(run(std::move(firstRead)));
    EXPECT_TRUE(run(std::move(simple)));
    EXPECT_TRUE(run(std::move(secondRead)));
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "in memory" : "reopened");
        EXPECT_EQ(repository->getSetting("tourVersion"), Json(1));
        EXPECT_EQ(repository->getSetting("representation"), Json("simple"));
        EXPECT_EQ(repository->getSetting("providerAnnouncementHistory"), Json({"x", "y"}));
        EXPECT_EQ(repository->snapshot().find("profile-1")->title, "Renamed");
        // Five commits: the rename, the tour version, two list updates and the second
        // representation value. The superseded write adds none.
        EXPECT_EQ(version(), before + 5);
        // The first pass checks memory and then reopens, so the second pass checks what reached
        // the disk. The store is replaced here, so the hook below has to be set after the loop.
        reopen();
    }

    // A write that fails on disk reaches the caller and changes nothing; the next one is stored.
    store->setBeforeRenameHookForTesting([](const QString&) { throw StateError("disk full"); });
    EXPECT_EQ(failure<StateError>([&] { run(repository->setSettingAsync("language", "en")); }),
              "disk full");
    // Memory follows the committed frame, so a value whose frame failed must not be visible.
    EXPECT_EQ(repository->getSetting("language"), std::nullopt);
    store->setBeforeRenameHookForTesting(nullptr);
    EXPECT_TRUE(run(repository->setSettingAsync("language", "en")));
    reopen();
    EXPECT_EQ(repository->getSetting("language"), Json("en"));
}

TEST_F(ProfileRepositoryTest, OtherOwnersKeysAreCarriedOver) {
    repository->snapshot();
    // Starts from the current metadata and adds two keys the repository does not manage, so its
    // own state stays valid when the whole is published past it.
    Json metadata = store->metadata();
    metadata["subscriptions"] = {{"id", "s"}};
    metadata["userPolicyHistory"] = 7;
    store->publish({}, {}, metadata);
    // Profile commits, selections and settings are separate write paths, and each must carry the
    // foreign keys over into its frame.
    repository->commit({draft("a", document("a"))}, 0);
    run(repository->selectAsync("profile-1", nullptr));
    repository->setSetting("language", "en");
    EXPECT_EQ(store->readMetadataField("subscriptions"), (Json{{"id", "s"}}));
    EXPECT_EQ(store->readMetadataField("userPolicyHistory"), 7);
}

// Restoring checks what it reads; a stored state is written straight into the vault here.
TEST_F(ProfileRepositoryTest, RestoreChecksThePersistedState) {
    const Json entry = {{"id", "profile-1"},
                        {"title", "T"},
                        {"identity", "a"},
                        {"secret", "secret-2"},
                        {"revision", 1}};
    // A consistent state: number 1 is used by the profile and 2 by its secret, hence sequence 2,
    // and refs ties the revision to the secret that holds its document.
    const Json good = {{"schema", 1},
                       {"version", 4},
                       {"sequence", 2},
                       {"selected", "profile-1"},
                       {"active", "profile-1:1"},
                       {"refs", {{"profile-1:1", "secret-2"}}},
                       {"profiles", {entry}}};
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        // When false, refs still names secret-2 but the vault does not hold it, so the state must
        // be refused as incomplete.
        bool writeSecret;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"schema 2", [](Json& m) { m["schema"] = 2; }, true, "Unsupported repository schema"},
        {"secret missing from the vault", [](Json&) {}, false, "Incomplete repository transaction"},
        {"selected profile unknown", [](Json& m) { m["selected"] = "profile-8"; }, true,
         "Invalid persisted selection"},
        {"active revision not in refs", [](Json& m) { m["active"] = "profile-1:5"; }, true,
         "Invalid persisted selection"},
        // Other owners' keys without the profile state are not a fresh vault: starting empty
        // would orphan every stored document.
        {"other owners' keys only",
         [](Json& m) {
             m = Json{{"subscriptions", Json::array()}, {"userPolicyHistory", 7}};
         },
         true, "Unsupported repository schema"},
        {"profiles without schema", [](Json& m) { m.erase("schema"); }, true,
         "Unsupported repository schema"},
        {"schema without profiles", [](Json& m) { m.erase("profiles"); }, true,
         "Unsupported repository schema"},
        {"intact", [](Json&) {}, true, "no error"},
    };
    // The intact case has to stay last, because the checks after the loop use the repository that
    // the final pass leaves behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        repository.reset();
        QDir(temp.path() + "/vault").removeRecursively();
        // Each case gets an empty directory with new keys, so no frame or key from the case before
        // can take part.
        keys = std::make_shared<InMemoryVaultKeyStore>();
        reopen();
        Json metadata = good;
        c.edit(metadata);
        QMap<QString, QString> secrets;
        if (c.writeSecret)
            secrets.insert("secret-2", QString::fromStdString(document("a")));
        store->publish(secrets, {}, metadata);
        // Only snapshot() below is wrapped, so the state must be read and checked there;
        // constructing a repository on a bad state does not throw.
        repository = std::make_unique<ProfileRepository>(*store);
        EXPECT_EQ(failure<StateError>([&] { repository->snapshot(); }), c.expected);
        // Refusing a state must leave it in the vault as it was. The intact case is checked too:
        // loading alone does not rewrite the entry with the fields it lacks.
        EXPECT_EQ(store->metadata(), metadata);
    }
    // The intact state: list fields missing from the entry come from the document, an absent
    // "isFullJson" reads as true.
    const auto s = repository->snapshot();
    ASSERT_EQ(s.profiles().size(), 1u);
    EXPECT_EQ(s.profiles()[0].protocol, "vless");
    EXPECT_EQ(s.profiles()[0].network, "ws");
    EXPECT_TRUE(s.profiles()[0].isFullJson);
    EXPECT_EQ(s.version, 4);
    EXPECT_EQ(s.selected, "profile-1");
}

// What is on disk is read back from the decrypted frame, not through the store.
TEST_F(ProfileRepositoryTest, EntriesKeepTheirKeyOrderOnDiskAndOlderEntriesStillLoad) {
    // The exact bytes expected for one entry, including the null fields. The order matters, so the
    // test searches the frame text instead of comparing parsed JSON, where key order would not
    // show.
    const std::string inOrder =
        R"({"id":"profile-1","title":"Mine","description":null,"protocol":"vless",)"
        R"("network":"ws","security":"tls","isFullJson":true,"isGroup":false,"identity":"a",)"
        R"("secret":"secret-2","revision":1,"source":null,"hasCustomTitle":true,)"
        R"("localTitle":"Mine"})";
    const auto newestFrame = [&] {
        return test::plaintextOnDisk(temp.path() + "/vault", *keys, store->generation());
    };

    // State as an older build wrote it: keys sorted, the list fields left to the document.
    repository->snapshot();
    // The JSON type used here sorts its keys, which gives the older form. The entry lacks
    // protocol, network and security, so they must come from the document.
    const Json older = {{"schema", 1},
                        {"version", 1},
                        {"sequence", 2},
                        {"selected", nullptr},
                        {"active", nullptr},
                        {"refs", {{"profile-1:1", "secret-2"}}},
                        {"profiles",
                         {{{"title", "T"},
                           {"identity", "a"},
                           {"id", "profile-1"},
                           {"secret", "secret-2"},
                           {"revision", 1}}}}};
    store->publish({{"secret-2", QString::fromStdString(document("a"))}}, {}, older);
    // Confirms that the older order really is on disk before the rename; otherwise finding the new
    // order afterwards would not show a conversion.
    ASSERT_NE(newestFrame().find(R"({"id":"profile-1","identity":"a","revision":1,)"),
              std::string::npos);
    reopen();
    ASSERT_EQ(repository->snapshot().profiles().size(), 1u);
    EXPECT_EQ(repository->snapshot().profiles()[0].protocol, "vless");

    repository->rename(version(), "profile-1", "Mine");
    EXPECT_NE(newestFrame().find(inOrder), std::string::npos) << newestFrame();
    // Through a reopen and a write that carries the entry over unchanged.
    reopen();
    ASSERT_TRUE(run(repository->selectAsync("profile-1", nullptr)));
    // The selection does not change the entry itself, so this covers the path where an entry read
    // from disk is written again, which must keep the key order too.
    EXPECT_NE(newestFrame().find(inOrder), std::string::npos) << newestFrame();

    // Once read, the vault holds the large entries as text: the same values, and every later
    // write and reopen sees the state as it was last committed.
    const EncryptedSecretStore::Json entries = store->readMetadataField("profiles");
    const EncryptedSecretStore::Json refs = store->readMetadataField("refs");
    EXPECT_TRUE(test::runWithin(store->compactEntriesAsync({"profiles", "refs"}), 10s));
    EXPECT_EQ(store->readMetadataField("profiles"), entries);
    EXPECT_EQ(store->readMetadataField("refs"), refs);
    EXPECT_NE(newestFrame().find(inOrder), std::string::npos);
    // The sequence stood at 2, so these drafts become profile-3 and profile-5. Adding, renaming
    // and deleting then each have to work on entries that the vault holds as text.
    repository->commit({draft("b", document("b")), draft("c", document("c"))}, version());
    repository->rename(version(), "profile-3", "Renamed");
    std::optional<ProfileSnapshot> deleted;
    test::runWithin(repository->deleteProfileAsync(version(), "profile-5"), 10s, &deleted);
    ASSERT_TRUE(deleted);
    const ProfileSnapshot before = repository->snapshot();
    reopen();
    const ProfileSnapshot after = repository->snapshot();
    EXPECT_EQ(after.version, before.version);
    EXPECT_EQ(after.selected, before.selected);
    EXPECT_EQ(after.profiles(), before.profiles());
    EXPECT_EQ(after.find("profile-3")->title, "Renamed");
    EXPECT_TRUE(repository->containsRevision("profile-1:1"));
    EXPECT_FALSE(repository->containsRevision("profile-5:1"));
}

}  // namespace
}  // namespace pyxol
