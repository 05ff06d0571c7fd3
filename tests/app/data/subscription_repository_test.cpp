// The subscription repository on a real vault in a temporary directory.

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>

#include "app/base/download_failure.h"
#include "app/base/errors.h"
#include "app/base/ordered_json.h"
#include "app/base/subscription_metadata.h"
#include "app/data/encrypted_secret_store.h"
#include "app/data/profile_repository.h"
#include "app/data/subscription_repository.h"
#include "app/data/vault_frame_codec.h"
#include "app/importing/import_parser.h"
#include "tests/support/test_support.h"
#include "tests/support/vault_support.h"

namespace pyxol {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The mixed-case host lets the tests see that the origin is lower-cased, and the two URLs carry
// different tokens so that a search of the disk can tell them apart.
const std::string kUrl = "https://Sub.Example.com/api/sub?token=secret-token-1";
const std::string kOtherUrl = "https://mirror.example.net/api/sub?token=secret-token-2";

// The nesting of braces decides the JSON shape: a list of string-keyed pairs becomes an object,
// and one more pair of braces around it makes a one-element array. That is how "outbounds" and
// "vnext" each come out as an array holding one object.
Json server(const std::string& address, const std::string& name) {
    return {{"remarks", name},
            {"outbounds",
             {{{"protocol", "vless"},
               {"tag", "proxy"},
               {"settings", {{"vnext", {{{"address", address}, {"port", 443}}}}}}}}}};
}

// Goes through the real parser, so the tests commit what an import would produce. The number 42 is
// no server and gives the preview an issue beside its usable candidates; an empty address list
// gives a preview without candidates.
ImportPreview preview(const std::vector<std::string>& addresses, bool withIssue = false) {
    Json payload = Json::array();
    for (const auto& a : addresses)
        payload.push_back(server(a, "Server " + a));
    if (withIssue)
        payload.push_back(42);
    return ImportParser::parse(payload.dump());
}

// The interval header of 12 hours is what the schedule test falls back to once the user's own
// interval is removed.
SubscriptionMetadata metadata(const std::string& title) {
    return SubscriptionMetadata::extract(
               "", {{"profile-title", title}, {"profile-update-interval", "12"}})
        .metadata;
}

// Returns the message of the expected error type so that a test can compare its text. A call that
// succeeds returns "no error", which then shows up in the failed comparison; an exception of
// another type passes through and fails the test.
template <typename Error>
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& e) {
        return e.what();
    }
    return "no error";
}

// Members are destroyed in reverse order of declaration: the repositories go before the store they
// were built on, and the temporary directory goes last. Keep that order when adding a member.
class SubscriptionRepositoryTest : public ::testing::Test {
protected:
    // Opening the vault is asynchronous, so runWithin drives it to its end, for at most 10
    // seconds, and puts the result in store. The repositories are built on that very store object,
    // which is why a test that reopens the vault must rebuild them too.
    void SetUp() override {
        test::runWithin(EncryptedSecretStore::open(temp.path() + "/vault", keys), 10s, &store);
        profiles = std::make_unique<ProfileRepository>(*store);
        subscriptions = std::make_unique<SubscriptionRepository>(*store, *profiles);
    }

    // Read anew for each call, because a commit that changes profiles moves the version and an
    // older number is refused as stale.
    std::int64_t version() { return profiles->snapshot().version; }

    // The common starting point: source revision 1, two profiles in the order of the addresses,
    // and the provider title "Provider" beside the typed one. Tests rely on this when they pass a
    // literal 1 or take profileIds[0] for 198.51.100.1.
    SubscriptionRecord add() {
        return subscriptions->importSource(version(), metadata("Provider"), false,
                                           preview({"198.51.100.1", "198.51.100.2"}), kUrl,
                                           "  My VPN  ");
    }

    // Every secret of every frame on disk, decrypted, plus whether any file holds `text` in
    // the clear.
    std::vector<std::string> secretsOnDisk() {
        return test::secretsOnDisk(temp.path() + "/vault", *keys);
    }
    // Compares whole secrets, so a URL counts as present when some frame on disk still stores
    // exactly that string, even if the newest frame no longer does.
    bool urlOnDisk(const std::string& url) {
        auto all = secretsOnDisk();
        return std::find(all.begin(), all.end(), url) != all.end();
    }
    // entryList does not descend into subdirectories, so the temporary directory and the vault
    // directory inside it each need their own pass.
    bool anyFileHoldsInClear(const std::string& text) {
        const QDir dir(temp.path());
        for (const QString& name :
             dir.entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden)) {
            if (test::readFile(dir.filePath(name)).find(text) != std::string::npos)
                return true;
        }
        const QDir vaultDir(temp.path() + "/vault");
        for (const QString& name : vaultDir.entryList(QDir::Files)) {
            if (test::readFile(vaultDir.filePath(name)).find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    QTemporaryDir temp;
    // Kept outside the store so that the keys outlive it: a vault closed and opened again in the
    // same test must still decrypt, and so must the helpers that read its frames directly.
    std::shared_ptr<InMemoryVaultKeyStore> keys = std::make_shared<InMemoryVaultKeyStore>();
    std::unique_ptr<EncryptedSecretStore> store;
    std::unique_ptr<ProfileRepository> profiles;
    std::unique_ptr<SubscriptionRepository> subscriptions;
};

TEST_F(SubscriptionRepositoryTest, ImportKeepsTheUrlAsASecretAndRefreshesInPlace) {
    const SubscriptionRecord record = add();
    // rfind with start position 0 can match just at the beginning, so this is a prefix test. The
    // prefix has 13 characters and 24 follow, which makes an id 37 long.
    EXPECT_EQ(record.id.rfind("subscription-", 0), 0u);
    EXPECT_EQ(record.id.size(), std::string("subscription-").size() + 24);
    EXPECT_EQ(record.secretRef.rfind("source-", 0), 0u);
    // The spaces around the typed title are trimmed before it is stored.
    EXPECT_EQ(record.title, "My VPN");
    // The origin is kept in readable form in the record, so it must hold just scheme and
    // lower-cased host, without the path and the token.
    EXPECT_EQ(record.origin, "https://sub.example.com");
    EXPECT_EQ(record.sourceRevision, 1);
    EXPECT_EQ(record.profileIds.size(), 2u);
    EXPECT_TRUE(record.lastValidAt.has_value());
    // The provider's title wins over the one typed at import. A later renameSource reverses that,
    // as the URL change test shows.
    EXPECT_EQ(record.displayTitle(), "Provider");
    EXPECT_EQ(subscriptions->records(), std::vector<SubscriptionRecord>{record});
    EXPECT_EQ(subscriptions->readSource(record.id), kUrl);
    EXPECT_EQ(subscriptions->existingForSource(kUrl)->id, record.id);
    EXPECT_FALSE(subscriptions->existingForSource(kOtherUrl).has_value());
    // These two belong together: the URL can be found once the frames are decrypted, yet its token
    // appears in no file as plain text.
    EXPECT_TRUE(urlOnDisk(kUrl));
    EXPECT_FALSE(anyFileHoldsInClear("secret-token-1"));

    // Keys in their fixed order, and the record survives a round trip.
    std::vector<std::string> keysInOrder;
    // Held in a named variable because items() refers to the object it is called on; looping over
    // a temporary's items would read a destroyed object.
    const auto recordJson = record.toJson();
    for (const auto& item : recordJson.items())
        keysInOrder.push_back(item.key());
    EXPECT_EQ(keysInOrder,
              (std::vector<std::string>{"metadata", "id", "title", "origin", "secretRef",
                                        "sourceRevision", "profileIds", "lastValidAt",
                                        "lastVerifiedRevision", "providerId", "trustedSourceId"}));
    // Json sorts object keys, so the record comes back from a different key order than toJson
    // wrote. Loading must therefore go by name and not by position.
    EXPECT_EQ(SubscriptionRecord::fromJson(Json::parse(record.toJson().dump())), record);

    // The same URL again refreshes that subscription: one server dropped, metadata merged.
    const std::string dropped = record.profileIds[1];
    const SubscriptionRecord refreshed = subscriptions->importSource(
        version(), metadata("Renamed provider"), false, preview({"198.51.100.1"}), kUrl, "Another");
    EXPECT_EQ(refreshed.id, record.id);
    EXPECT_EQ(subscriptions->records().size(), 1u);
    EXPECT_EQ(refreshed.profileIds, std::vector<std::string>{record.profileIds[0]});
    EXPECT_EQ(refreshed.displayTitle(), "Renamed provider");
    EXPECT_NE(profiles->snapshot().find(dropped), nullptr);  // kept, just not listed

    // Re-adding the dropped server reuses its profile.
    const SubscriptionRecord back =
        subscriptions->commitRefresh(version(), refreshed.sourceRevision, record.id, metadata("P"),
                                     preview({"198.51.100.1", "198.51.100.2"}), record.secretRef);
    EXPECT_EQ(back.profileIds, record.profileIds);
}

// A refresh written by the vault's background publish while the user edits: the edit commits
// first (while the refresh is compared on its worker, or inside the publish after the frame was
// encoded), and the refresh is either prepared again on top of it with both changes present, or
// fails with the conflict and changes nothing. Whatever is committed reads back the same after
// reopening.
TEST_F(SubscriptionRepositoryTest, BackgroundRefreshKeepsAnEditCommittedMeanwhile) {
    struct Case {
        const char* name;
        // Receives the record as it was before the refresh, the id of a profile that the refresh
        // touches, and the id of a profile outside the subscription.
        std::function<void(const SubscriptionRecord&, const std::string& refreshed,
                           const std::string& handAdded)>
            edit;
        const char* error;  // nullptr: the refresh commits
    };
    // The split between success and conflict follows what the refresh depends on. Renames,
    // settings and unrelated profiles can be merged; a refreshed server that is gone or a changed
    // address cannot. "nothing" is the control that shows the refresh committing undisturbed.
    const std::vector<Case> cases{
        {"nothing", [](auto&, auto&, auto&) {}, nullptr},
        {"server renamed",
         [&](auto&, auto& refreshed, auto&) { profiles->rename(version(), refreshed, "Mine"); },
         nullptr},
        {"subscription renamed",
         [&](auto& record, auto&, auto&) {
             subscriptions->renameSource(record.sourceRevision, record.id, "Own name");
         },
         nullptr},
        {"preference written", [&](auto&, auto&, auto&) { profiles->setSetting("language", "en"); },
         nullptr},
        {"another server deleted",
         [&](auto&, auto&, auto& handAdded) { profiles->deleteProfile(version(), handAdded); },
         nullptr},
        {"refreshed server deleted",
         [&](auto&, auto& refreshed, auto&) { profiles->deleteProfile(version(), refreshed); },
         "Stale repository version"},
        {"address changed",
         [&](auto& record, auto&, auto&) {
             subscriptions->changeSourceURL(record.id, kOtherUrl, record.sourceRevision,
                                            record.secretRef);
         },
         "Stale source revision"},
        // The removal took the refreshed servers with it.
        {"subscription removed",
         [&](auto& record, auto&, auto&) {
             subscriptions->removeSource(version(), record.sourceRevision, record.id);
         },
         "Stale repository version"},
    };
    int round = 0;
    // Eight cases in two timings make sixteen rounds. Each gets its own directory, vault-1 to
    // vault-16, so that no edit carries over into the next round.
    for (const bool whilePrepared : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (whilePrepared ? ", while prepared" : ", after encoding"));
            // The repositories are released before the store because they were built on it; the
            // same order applies in reopen below.
            subscriptions.reset();
            profiles.reset();
            store.reset();
            const QString path = temp.path() + QStringLiteral("/vault-%1").arg(++round);
            const auto reopen = [&] {
                subscriptions.reset();
                profiles.reset();
                store.reset();
                test::runWithin(EncryptedSecretStore::open(path, keys), 10s, &store);
                profiles = std::make_unique<ProfileRepository>(*store);
                subscriptions = std::make_unique<SubscriptionRepository>(*store, *profiles);
            };
            reopen();
            const SubscriptionRecord record = add();
            // This profile belongs to no subscription. It is committed after the two imported ones
            // and so comes last in the list, which is how its id is found below.
            profiles->commit({{"Hand made", server("203.0.113.9", "Hand made").dump(), "hand", true,
                               std::nullopt}},
                             version());
            const std::string refreshed = record.profileIds[0];
            const std::string handAdded = profiles->snapshot().profiles().back().id;

            int asked = 0;
            // The version and revision are evaluated here, before the edit, so the task starts
            // from numbers that the edit may make outdated. Passing fresh ones would remove the
            // conflict under test.
            auto task = subscriptions->commitRefreshAsync(
                version(), record.sourceRevision, record.id, metadata("Refreshed"),
                preview({"198.51.100.1", "198.51.100.3"}), record.secretRef, [&] {
                    // The second call comes after the frame was encoded. Testing for exactly 2
                    // makes the edit once; the new preparation calls back again and has to meet
                    // the edited vault without a further edit.
                    if (++asked == 2 && !whilePrepared)
                        c.edit(record, refreshed, handAdded);
                    return true;
                });
            // The task runs up to its worker's comparison; the edit commits before it comes back.
            if (whilePrepared)
                c.edit(record, refreshed, handAdded);
            // Called just on the success path: front() needs at least one record, and the removal
            // case leaves none. An unset language becomes JSON null, so that "not set" compares
            // equal before and after reopening.
            const auto stateNow = [&] {
                Json profileList = Json::array();
                for (const auto& p : profiles->snapshot().profiles())
                    profileList.push_back({p.id, p.title, p.revision});
                return Json{{"profiles", profileList},
                            {"records", Json(subscriptions->records().front().toJson())},
                            {"language", profiles->getSetting("language").value_or(Json())}};
            };
            std::optional<SubscriptionRecord> result;
            if (c.error) {
                // The task's exception comes out of runWithin, so that call has to sit inside
                // failure.
                EXPECT_EQ(
                    failure<StateError>([&] { test::runWithin(std::move(task), 10s, &result); }),
                    c.error);
                // After encoding: the edit, then the new preparation that found the conflict. An
                // edit made during the comparison lands in the encoding when the worker was
                // quicker.
                if (!whilePrepared) {
                    // The first call precedes the edit, the second makes it and loses the publish,
                    // and the third belongs to the preparation that meets the conflict.
                    EXPECT_EQ(asked, 3);
                }
                // The edit stands; nothing of the refresh was written.
                const auto all = profiles->snapshot().profiles();
                // Searched by title because a failed refresh hands back no id for the server it
                // would have added.
                EXPECT_EQ(
                    std::count_if(all.begin(), all.end(),
                                  [](const auto& p) { return p.title == "Server 198.51.100.3"; }),
                    0);
                continue;
            }
            ASSERT_TRUE(test::runWithin(std::move(task), 10s, &result));
            ASSERT_TRUE(result);
            const auto snapshot = profiles->snapshot();
            ASSERT_EQ(result->profileIds.size(), 2u);
            // The existing server keeps its id and its place, so the added one is at index 1.
            EXPECT_EQ(result->profileIds[0], refreshed);
            EXPECT_EQ(snapshot.find(result->profileIds[1])->title, "Server 198.51.100.3");
            EXPECT_EQ(subscriptions->records().front(), *result);
            // A title chosen by the user outranks the provider's, even when the rename was
            // committed while the refresh was already under way.
            EXPECT_EQ(result->displayTitle(),
                      std::string(c.name) == "subscription renamed" ? "Own name" : "Refreshed");
            EXPECT_EQ(snapshot.find(refreshed)->title,
                      std::string(c.name) == "server renamed" ? "Mine" : "Server 198.51.100.1");
            EXPECT_EQ(snapshot.find(handAdded) == nullptr,
                      std::string(c.name) == "another server deleted");
            EXPECT_EQ(profiles->getSetting("language").has_value(),
                      std::string(c.name) == "preference written");
            // Taken before reopening so that the state in memory is compared with what was written
            // to disk, which would expose a merge that never reached the vault.
            const Json before = stateNow();
            reopen();
            EXPECT_EQ(stateNow(), before);
            // A revision is addressed as profile id, colon and number. A newly added profile
            // starts at 1, and its stored document must equal the parsed one.
            EXPECT_EQ(profiles->readRevision(result->profileIds[1] + ":1"),
                      preview({"198.51.100.3"}).candidates().front().document());
        }
}

// Changes that keep committing first make the refresh prepare again and again; after a few lost
// rounds it is built inside the publish, where nothing can come in between, and commits with every
// change kept.
TEST_F(SubscriptionRepositoryTest, BackgroundRefreshLosingEveryRoundStillCommits) {
    const SubscriptionRecord record = add();
    int asked = 0;
    std::optional<SubscriptionRecord> result;
    ASSERT_TRUE(
        test::runWithin(subscriptions->commitRefreshAsync(
                            version(), record.sourceRevision, record.id, metadata("Refreshed"),
                            preview({"198.51.100.1", "198.51.100.5"}), record.secretRef,
                            [&] {
                                // Odd calls write "en" and even ones "ru", so each write changes
                                // the stored value. The sixth and last writes "ru", the value
                                // expected at the end.
                                if (++asked <= 6)
                                    profiles->setSetting("language", asked % 2 ? "en" : "ru");
                                return true;
                            }),
                        10s, &result));
    ASSERT_TRUE(result);
    // More than six calls mean that the refresh went on after the last disturbing write.
    EXPECT_GT(asked, 6);
    EXPECT_EQ(profiles->getSetting("language"), Json("ru"));
    EXPECT_EQ(subscriptions->records().front(), *result);
    // A second repository on the same store has nothing decoded yet, so it shows what the vault
    // holds and not what the first one remembers.
    EXPECT_EQ(SubscriptionRepository(*store, *profiles).records().front(), *result);
    ASSERT_EQ(result->profileIds.size(), 2u);
    EXPECT_EQ(profiles->snapshot().find(result->profileIds[1])->title, "Server 198.51.100.5");
}

// The shared record list is decoded once per change of the vault's list: every change through
// the repository, a write of the list behind its back and a reopen hand out a new list equal to
// a fresh decode, and a list a caller still holds keeps what it had.
TEST_F(SubscriptionRepositoryTest, SharedListFollowsEveryChangeOfTheVaultsList) {
    const SubscriptionRecord first = add();
    const SubscriptionRecord second = subscriptions->importSource(
        version(), metadata("Other"), false, preview({"198.51.100.7"}), kOtherUrl, "Other");
    // Returns a copy, since the list it comes from may be replaced by the next change. The cases
    // read the revision and secret reference through it because the address change replaces both.
    const auto current = [&] { return *subscriptions->list()->find(first.id); };
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    // The cases run in sequence on one vault and build on each other. Removal comes last because
    // the ones before it, apart from the direct write, need the first subscription.
    const std::vector<Case> cases{
        {"refresh dropping a server",
         [&] {
             subscriptions->commitRefresh(version(), current().sourceRevision, first.id,
                                          metadata("P"), preview({"198.51.100.2"}),
                                          current().secretRef);
         }},
        {"background refresh adding one",
         [&] {
             // A failed ASSERT inside a lambda leaves just the lambda, so the checks after the
             // change still run.
             std::optional<SubscriptionRecord> done;
             ASSERT_TRUE(test::runWithin(
                 subscriptions->commitRefreshAsync(version(), current().sourceRevision, first.id,
                                                   metadata("Q"),
                                                   preview({"198.51.100.2", "198.51.100.4"}),
                                                   current().secretRef, [] { return true; }),
                 10s, &done));
             ASSERT_TRUE(done);
         }},
        {"rename", [&] { subscriptions->renameSource(current().sourceRevision, first.id, "New"); }},
        {"options", [&] { subscriptions->setOptions(first.id, false, 5, false, std::nullopt); }},
        {"address",
         [&] {
             subscriptions->changeSourceURL(first.id, "https://third.example.org/s",
                                            current().sourceRevision, current().secretRef);
         }},
        {"written behind the repository's back",
         [&] {
             // Writes through the store alone, so the repository hears nothing of it and must
             // notice that the list changed. Index 1 is the second subscription, which outlives
             // the removal and carries this title to the end.
             Json all = store->metadata();
             all["subscriptions"][1]["title"] = "Edited elsewhere";
             store->publish({}, {}, all);
         }},
        {"removal",
         [&] { subscriptions->removeSource(version(), current().sourceRevision, first.id); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = subscriptions->list();
        ASSERT_EQ(subscriptions->list(), before);  // unchanged: the same list, not a decode
        // A copy of the records, not another handle to the list. If a change altered the old list
        // in place, comparing the list with itself would miss it.
        const std::vector<SubscriptionRecord> held = before->records();
        c.change();
        const auto after = subscriptions->list();
        // Compares identity, not content: a change has to yield a new list object.
        EXPECT_NE(after, before);
        EXPECT_EQ(before->records(), held);
        EXPECT_EQ(after->records(), SubscriptionRepository(*store, *profiles).records());
        // The index answers from the new list: every listed server, and none that was dropped.
        for (const auto& record : after->records()) {
            for (const auto& id : record.profileIds)
                EXPECT_EQ(after->listing(id)->id, record.id) << id;
        }
        for (const auto& record : held) {
            for (const auto& id : record.profileIds) {
                const SubscriptionRecord* now = after->find(record.id);
                const bool stillListed =
                    now && std::find(now->profileIds.begin(), now->profileIds.end(), id) !=
                               now->profileIds.end();
                EXPECT_EQ(after->listing(id) != nullptr, stillListed) << id;
            }
        }
    }
    EXPECT_EQ(subscriptions->list()->records().size(), 1u);
    EXPECT_EQ(subscriptions->list()->records().front().title, "Edited elsewhere");
    EXPECT_EQ(subscriptions->list()->find(second.id)->title, "Edited elsewhere");

    // Reopened: read from the vault again, not from anything kept before.
    const auto kept = subscriptions->list();
    // The list held in kept must stay readable after its repository and store are gone, as it is
    // compared with the new one below.
    subscriptions.reset();
    profiles.reset();
    store->dispose();
    store.reset();
    test::runWithin(EncryptedSecretStore::open(temp.path() + "/vault", keys), 10s, &store);
    profiles = std::make_unique<ProfileRepository>(*store);
    subscriptions = std::make_unique<SubscriptionRepository>(*store, *profiles);
    EXPECT_EQ(subscriptions->list()->records(), kept->records());
    // A closed vault fails as every other read does.
    store->dispose();
    // The list had been read before the vault closed, so this also shows that a remembered list is
    // not handed out afterwards.
    EXPECT_EQ(failure<StateError>([&] { subscriptions->list(); }), "Vault closed");
}

// The record's keys in the bytes of the newest frame, read back with an order-keeping decoder.
TEST_F(SubscriptionRepositoryTest, RecordsKeepTheirKeyOrderOnDiskAndOlderRecordsStillLoad) {
    // Spelled out here instead of taken from toJson, so that a changed order in the code cannot
    // change the expectation along with it.
    const std::vector<std::string> inOrder{"metadata",
                                           "id",
                                           "title",
                                           "origin",
                                           "secretRef",
                                           "sourceRevision",
                                           "profileIds",
                                           "lastValidAt",
                                           "lastVerifiedRevision",
                                           "providerId",
                                           "trustedSourceId"};
    const auto storedKeys = [&] {
        // Reads the frame of the current generation, so storedKeys reflects the latest write
        // whenever it is called.
        const auto text = test::plaintextOnDisk(temp.path() + "/vault", *keys, store->generation());
        const auto frame = decodeOrderedJson(text);
        std::vector<std::string> found;
        // An unreadable frame gives an empty list, which fails the comparison in the caller
        // instead of dereferencing nothing.
        if (!frame)
            return found;
        for (const auto& item : (*frame)["metadata"]["subscriptions"].at(0).items())
            found.push_back(item.key());
        return found;
    };
    // Drops what the objects remember, so that the next write must carry over the record as it was
    // loaded from disk.
    const auto reopen = [&] {
        subscriptions.reset();
        profiles.reset();
        store.reset();
        test::runWithin(EncryptedSecretStore::open(temp.path() + "/vault", keys), 10s, &store);
        profiles = std::make_unique<ProfileRepository>(*store);
        subscriptions = std::make_unique<SubscriptionRepository>(*store, *profiles);
    };

    const SubscriptionRecord record = add();
    EXPECT_EQ(storedKeys(), inOrder);
    // Carried over unchanged by the profile repository's write after a reopen.
    reopen();
    // This write changes a profile and not the subscription, yet it stores the metadata again. The
    // key order would be lost here if the loaded metadata were held in a sorting type.
    profiles->rename(version(), record.profileIds[0], "Mine");
    EXPECT_EQ(storedKeys(), inOrder);

    // A record as an older build wrote it, keys sorted, loads; its next save writes the order.
    store->publish({}, {}, Json(store->metadata()));
    // Converting to Json above put the keys in sorted order, the same byte order that std::sort
    // gives these names.
    std::vector<std::string> sorted = inOrder;
    std::sort(sorted.begin(), sorted.end());
    // An ASSERT, because without sorted keys on disk the rest of the test would say nothing about
    // loading such a record.
    ASSERT_EQ(storedKeys(), sorted);
    reopen();
    ASSERT_EQ(subscriptions->records().size(), 1u);
    EXPECT_EQ(subscriptions->records()[0], record);
    // Changing an option saves the record again, and that write restores the fixed order.
    subscriptions->setOptions(record.id, false, 6, false, std::nullopt);
    EXPECT_EQ(storedKeys(), inOrder);
}

TEST_F(SubscriptionRepositoryTest, GuardsAndIssues) {
    const SubscriptionRecord record = add();
    // Compared again after the refused calls, to show that none of them left a partial change in
    // the records.
    const auto before = subscriptions->records();
    // Issues without consent, no candidates, bad titles, a bad URL.
    EXPECT_EQ(failure<ArgumentError>([&] {
                  subscriptions->importSource(version(), metadata("X"), false,
                                              preview({"203.0.113.1"}, true), kOtherUrl, "T");
              }),
              "Invalid subscription import");
    EXPECT_EQ(failure<ArgumentError>([&] {
                  subscriptions->importSource(version(), metadata("X"), false, preview({}),
                                              kOtherUrl, "T");
              }),
              "Invalid subscription import");
    EXPECT_EQ(failure<ArgumentError>([&] {
                  subscriptions->importSource(version(), metadata("X"), false,
                                              preview({"203.0.113.1"}), kOtherUrl,
                                              std::string(201, 'a'));
              }),
              "Invalid subscription import");
    // Plain http is refused with another error type than the invalid arguments above, so the type
    // is checked here and not the message.
    EXPECT_THROW(subscriptions->importSource(version(), metadata("X"), false,
                                             preview({"203.0.113.1"}), "http://x.example/", "T"),
                 DownloadFailure);
    // Titles are counted in characters: 200 emoji (400 UTF-16 units) fit, 201 do not.
    std::string emoji;
    // One emoji takes four bytes in UTF-8, so this title is 800 bytes long. A limit counted in
    // bytes or UTF-16 units would wrongly refuse it.
    for (int i = 0; i < 200; ++i)
        emoji += "\xF0\x9F\x98\x80";
    EXPECT_EQ(failure<ArgumentError>([&] {
                  subscriptions->importSource(version(), metadata("X"), false,
                                              preview({"203.0.113.1"}), kOtherUrl,
                                              emoji + "\xF0\x9F\x98\x80");
              }),
              "Invalid subscription import");
    EXPECT_EQ(failure<ArgumentError>([&] {
                  subscriptions->renameSource(record.sourceRevision, record.id,
                                              emoji + "\xF0\x9F\x98\x80");
              }),
              "Invalid source title");
    // A refresh with issues needs consent; a stale profile version fails in the profiles.
    EXPECT_EQ(failure<StateError>([&] {
                  subscriptions->commitRefresh(version(), 1, record.id, metadata("X"),
                                               preview({"198.51.100.1"}, true));
              }),
              "No usable import or partial consent missing");
    EXPECT_EQ(failure<StateError>([&] {
                  // One below the current version stands for a caller whose snapshot was taken
                  // before the last commit.
                  subscriptions->commitRefresh(version() - 1, 1, record.id, metadata("X"),
                                               preview({"198.51.100.1"}));
              }),
              "Stale repository version");
    EXPECT_EQ(failure<StateError>([&] { subscriptions->readSource("subscription-none"); }),
              "Unknown subscription");
    EXPECT_EQ(subscriptions->records(), before);
    // Two hundred emoji are two hundred characters: a title of them is accepted.
    subscriptions->renameSource(record.sourceRevision, record.id, emoji);
    // The rename leaves the source revision at 1, which is why the calls that follow can still
    // pass 1.
    EXPECT_EQ(subscriptions->records().at(0).title, emoji);

    // With consent the usable servers are committed.
    auto partial =
        subscriptions->commitRefresh(version(), 1, record.id, metadata("X"),
                                     preview({"198.51.100.1"}, true), std::nullopt, true);
    // The unusable entry is skipped and the one good server remains, so the subscription goes from
    // two profiles to one. The refresh does not raise the source revision either.
    EXPECT_EQ(partial.profileIds.size(), 1u);

    // A refresh downloaded before the URL changed is discarded.
    subscriptions->changeSourceURL(record.id, kOtherUrl, 1, record.secretRef);
    // The URL change raised the source revision to 2. A result fetched from the old address still
    // carries 1 and the old secret reference, and must not overwrite the subscription that now
    // points elsewhere.
    EXPECT_EQ(failure<StateError>([&] {
                  subscriptions->commitRefresh(version(), 1, record.id, metadata("X"),
                                               preview({"198.51.100.1"}), record.secretRef);
              }),
              "Stale source revision");
    // Renaming is guarded by the same number, so a caller holding the old record has to read it
    // again first.
    EXPECT_EQ(failure<StateError>([&] { subscriptions->renameSource(1, record.id, "New"); }),
              "Stale source revision");
}

TEST_F(SubscriptionRepositoryTest, ChangingTheUrlErasesTheOldOneAndKeepsTheUsersChoices) {
    const SubscriptionRecord record = add();
    // Sets automatic updates off, an interval of 6 hours and ping on launch. The first two differ
    // from what a provider would supply, so their survival below can be told apart from provider
    // data.
    subscriptions->setOptions(record.id, false, 6, true, false);
    subscriptions->renameSource(1, record.id, " Mine ");
    Json metadataWithCache = store->metadata();
    // One cache entry belongs to this subscription and one does not, to show that the URL change
    // clears its own entry and leaves the other.
    metadataWithCache["providerApiCache"] = {{record.id, {{"origin", "o"}}}, {"other", 1}};
    store->publish({}, {}, metadataWithCache);

    subscriptions->changeSourceURL(record.id, kOtherUrl, 1, record.secretRef);
    const SubscriptionRecord changed = subscriptions->records().at(0);
    // The raised revision and the new secret reference are what let a refresh started on the old
    // URL be recognised as outdated.
    EXPECT_EQ(changed.sourceRevision, 2);
    EXPECT_NE(changed.secretRef, record.secretRef);
    EXPECT_EQ(changed.origin, "https://mirror.example.net");
    // The servers stay listed until a refresh from the new address replaces them, but the time of
    // the last valid download is cleared because it belonged to the old one.
    EXPECT_EQ(changed.profileIds, record.profileIds);
    EXPECT_FALSE(changed.lastValidAt.has_value());
    // Compared as a whole, so leftovers fail too: the provider's title and its 12 hour interval
    // are gone, and just the user's choices remain.
    EXPECT_EQ(changed.metadata, Json({{"autoUpdate", false},
                                      {"pingOnLaunch", true},
                                      {"localUpdateIntervalHours", 6},
                                      {"customTitle", true}}));
    EXPECT_EQ(changed.displayTitle(), "Mine");
    EXPECT_EQ(store->readMetadataField("providerApiCache"), Json({{"other", 1}}));
    EXPECT_EQ(subscriptions->readSource(record.id), kOtherUrl);
    EXPECT_FALSE(urlOnDisk(kUrl));  // no frame on disk still holds the old URL
    EXPECT_TRUE(urlOnDisk(kOtherUrl));

    // The same URL again changes nothing.
    const auto generation = store->generation();
    // Uses the new revision and reference, so the call passes the staleness guards and reaches the
    // comparison of URLs. An unchanged generation means that no frame was written.
    subscriptions->changeSourceURL(record.id, kOtherUrl, 2, changed.secretRef);
    EXPECT_EQ(store->generation(), generation);
}

TEST_F(SubscriptionRepositoryTest, OptionsIntervalsAndSchedule) {
    const SubscriptionRecord record = add();
    // Values just outside the permitted range: zero hours, and one hour more than 87,600, which is
    // 3,650 days.
    for (int bad : {0, 87'601}) {
        EXPECT_EQ(failure<ArgumentError>(
                      [&] { subscriptions->setOptions(record.id, true, bad, true, {}); }),
                  "Invalid interval");
    }
    subscriptions->setOptions(record.id, true, 48, true, true);
    auto r = subscriptions->records().at(0);
    // The user's 48 hours take precedence over the provider's 12, counted from the last valid
    // download.
    EXPECT_EQ(r.nextUpdateAt(), r.lastValidAt->addSecs(48 * 3600));
    // The two empty values differ in effect: an empty interval removes the user's own, while an
    // empty last argument leaves the routing choice as it was, so it is still true below.
    subscriptions->setOptions(record.id, true, std::nullopt, true, std::nullopt);
    r = subscriptions->records().at(0);
    EXPECT_EQ(r.nextUpdateAt(), r.lastValidAt->addSecs(12 * 3600));  // the provider's again
    EXPECT_TRUE(r.metadata["routingEnabled"].get<bool>());

    // Without a valid download there is no time to count from. The result is then a fixed moment
    // long past, so a comparison with the current time finds the update due.
    SubscriptionRecord never;
    EXPECT_EQ(never.nextUpdateAt(), QDateTime(QDate(1970, 1, 2), QTime(0, 0), Qt::UTC));
}

TEST_F(SubscriptionRepositoryTest, RemovalTakesProfilesSecretAndCacheInOneWrite) {
    const SubscriptionRecord record = add();
    Json metadataWithCache = store->metadata();
    metadataWithCache["providerApiCache"] = {{record.id, {{"origin", "o"}}}};
    // A second field keyed by subscription id, to show that removal clears more than the provider
    // cache.
    metadataWithCache["sourceBindings"] = {{record.id, 1}};
    store->publish({}, {}, metadataWithCache);
    const auto generation = store->generation();

    // The record is at revision 1, so 2 is refused. The generation check below also proves that
    // this attempt wrote nothing.
    EXPECT_EQ(failure<StateError>([&] { subscriptions->removeSource(version(), 2, record.id); }),
              "Stale source revision");
    subscriptions->removeSource(version(), 1, record.id);
    // One step means that record, profiles, secret and caches went in a single frame. With several
    // writes, an interruption could leave profiles without their subscription.
    EXPECT_EQ(store->generation(), generation + 1);
    EXPECT_TRUE(subscriptions->records().empty());
    // Unlike a refresh, which keeps the profile of a dropped server, removal deletes the profiles
    // as well.
    EXPECT_TRUE(profiles->snapshot().profiles().empty());
    // The field stays as an empty object; just the entry of this subscription is taken out.
    EXPECT_EQ(store->readMetadataField("providerApiCache"), Json::object());
    EXPECT_EQ(store->readMetadataField("sourceBindings"), Json::object());
    EXPECT_FALSE(urlOnDisk(kUrl));
}

TEST_F(SubscriptionRepositoryTest, ProviderPresetsVerificationAndMigration) {
    const SubscriptionRecord record = add();
    // Routing is switched off first so that removing the preset has a definite earlier state to
    // return to.
    subscriptions->setOptions(record.id, true, std::nullopt, true, false);
    const Json preset1 = {{"id", "p1"}, {"profile", {{"Name", "one"}}}};
    const Json preset2 = {{"id", "p2"}, {"profile", {{"Name", "two"}}}};
    EXPECT_EQ(failure<ArgumentError>([&] {
                  // Has an id but no profile, and so is refused before anything is stored.
                  subscriptions->setProviderPreset(record.id, Json{{"id", "x"}});
              }),
              "Invalid preset");
    subscriptions->setProviderPreset(record.id, preset1);
    // A second preset over the first is the delicate case: the state to restore must remain the
    // one before p1 and not be replaced by the one p1 had set.
    subscriptions->setProviderPreset(record.id, preset2);
    auto m = subscriptions->records().at(0).metadata;
    EXPECT_EQ(m["providerPresetId"], "p2");
    EXPECT_EQ(m["routing"]["profile"], preset2["profile"]);
    subscriptions->setProviderPreset(record.id, std::nullopt);
    m = subscriptions->records().at(0).metadata;
    EXPECT_FALSE(m.contains("routing"));
    EXPECT_EQ(m["routingEnabled"], false);  // as before the first preset
    EXPECT_FALSE(m.contains("providerPresetId"));

    const std::string revision = record.profileIds[0] + ":1";
    subscriptions->markVerified(record.id, revision);
    EXPECT_EQ(subscriptions->records().at(0).lastVerifiedRevision, revision);
    // A revision must belong to a known profile; otherwise the record would point to something
    // that cannot be read.
    EXPECT_EQ(failure<StateError>([&] { subscriptions->markVerified(record.id, "profile-9:1"); }),
              "Unknown revision");

    // The list of origins has to contain the subscription's present origin, which ties the
    // provider's description to this subscription; "origin" names where it moves to.
    Json source = {{"providerId", "prov"},
                   {"sourceId", "src"},
                   {"origin", "https://new.example.org"},
                   {"origins", {"https://sub.example.com", "https://new.example.org"}},
                   {"revision", "5"}};
    // The same source without the present origin, so nothing links it to this subscription and it
    // is refused.
    Json foreign = source;
    foreign["origins"] = {"https://new.example.org"};
    EXPECT_EQ(failure<StateError>(
                  [&] { subscriptions->applyProviderSource(record.id, foreign, 1, true); }),
              "Provider source mismatch");
    EXPECT_TRUE(subscriptions->applyProviderSource(record.id, source, 1, true));
    const auto moved = subscriptions->records().at(0);
    EXPECT_EQ(moved.origin, "https://new.example.org");
    // Taken from the source's text "5", not counted up from 1 as a URL change by the user does.
    EXPECT_EQ(moved.sourceRevision, 5);
    EXPECT_EQ(moved.providerId, "prov");
    EXPECT_EQ(subscriptions->readSource(record.id),
              "https://new.example.org/api/sub?token=secret-token-1");
    // Moving to a new origin erases the old URL from the frames on disk, just as a change by the
    // user does.
    EXPECT_FALSE(urlOnDisk(kUrl));
}

}  // namespace
}  // namespace pyxol
