/*
 * Drives the encrypted store through real files in a temporary directory and checks both its
 * answers and what is left on disk. A publish writes a numbered frame under a pending name and
 * renames it; an open takes the highest number, decrypts it with the key from the key store and
 * loads secrets and metadata from it. The usual pattern is to take an image of the directory, act,
 * compare, then close and reopen. Closing must come first, because a live store holds the
 * directory lock. The last group calls the frame codec directly and compares its streamed output
 * with frames sealed in one piece.
 */
#include "app/data/encrypted_secret_store.h"
#include "app/base/errors.h"
#include "app/data/vault_frame_codec.h"
#include "tests/support/test_support.h"
#include "tests/support/vault_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>
#include <map>

#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pyxol {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kAuthFailed = "Vault authentication failed; recovery required";
constexpr const char* kLockFailed = "Vault already open or lock unavailable";

// Name -> bytes of every file in the vault directory except the lock.
using DirectoryImage = std::map<QString, std::string>;

// gtest builds a new fixture for each test, so each starts with an empty temporary directory and a
// new key store. The members are public because the damage lambdas below work on a VaultTest from
// outside. A test that opens twice has to reset or dispose the first store, or the second open
// fails at the lock.
class VaultTest : public ::testing::Test {
public:
    QString dir() const { return _temp.path() + "/vault"; }
    QString file(const QString& name) const { return dir() + "/" + name; }

    // Runs the opening task for at most 10 seconds. The pointer stays null when no store arrives
    // in that time, which is what the ASSERT_TRUE(store) checks in the tests catch; an error
    // thrown by the open passes through to the caller.
    std::unique_ptr<EncryptedSecretStore> open() {
        std::unique_ptr<EncryptedSecretStore> store;
        test::runWithin(EncryptedSecretStore::open(dir(), keys), 10s, &store);
        return store;
    }

    // The failure text of an open that is expected to fail; "opened" if it did not.
    std::string openFailure() {
        try {
            auto store = open();
            return store ? "opened" : "timed out";
        } catch (const StateError& e) {
            return e.what();
        } catch (const std::exception& e) {
            return std::string("unexpected: ") + e.what();
        }
    }

    // Large files (the sparse over-limit frame) are compared by size only.
    DirectoryImage image() const {
        DirectoryImage result;
        for (const QFileInfo& info : QDir(dir()).entryInfoList(QDir::Files)) {
            if (info.fileName() == "vault.lock")
                continue;
            // Above 1 MiB the value is a text such as "size 250000001" in place of the bytes, so
            // comparing two images does not load the huge file.
            result[info.fileName()] = info.size() > (1 << 20)
                                          ? "size " + std::to_string(info.size())
                                          : test::readFile(info.filePath());
        }
        return result;
    }

    // The names come out sorted because the image is a map keyed by name, so expected lists are
    // written in that order. The order is textual: vault-10.vault would come before vault-2.vault.
    QStringList names() const {
        QStringList result;
        for (const auto& [name, bytes] : image())
            result << name;
        return result;
    }

    // Takes over the task and waits for its result. False stands both for a publish that was no
    // longer wanted and for one that did not finish in time, so a test of a refusal also checks
    // how often stillWanted was asked. Errors from the task are rethrown here.
    bool runPublish(QCoro::Task<bool>&& task, std::chrono::milliseconds timeout = 10s) {
        bool result = false;
        test::runWithin(std::move(task), timeout, &result);
        return result;
    }

    // The key store holds the key as Base64 text. Decoding it here lets a test seal a frame that
    // passes authentication, so that only a later check can refuse it.
    vault::VaultKeyBytes currentKey() const {
        vault::VaultKeyBytes key;
        key.assign(QByteArray::fromBase64(
            keys->entries().value(EncryptedSecretStore::keyEntryName).toLatin1()));
        return key;
    }

    // Shared with each store that open() creates and kept between opens, so a reopen finds the key
    // that sealed the frames. Replacing the pointer stands for a lost key store while the files
    // stay.
    std::shared_ptr<InMemoryVaultKeyStore> keys = std::make_shared<InMemoryVaultKeyStore>();

private:
    QTemporaryDir _temp;
};

Json meta(int n) {
    return Json{{"schema", 1}, {"n", n}};
}

TEST_F(VaultTest, FreshVaultCreatesKeyAndKeepsTheTwoNewestFrames) {
    auto store = open();
    ASSERT_TRUE(store);
    const QString entry = keys->entries().value(EncryptedSecretStore::keyEntryName);
    EXPECT_EQ(QByteArray::fromBase64(entry.toLatin1()).size(), 32);
    EXPECT_EQ(store->generation(), 0);
    EXPECT_TRUE(store->metadata().is_null());
    EXPECT_TRUE(QFile::exists(file("vault.lock")));
    EXPECT_TRUE(names().isEmpty());

    store->publish({{"secret-1", "one"}}, {}, meta(1));
    EXPECT_EQ(names(), QStringList({"vault-1.vault"}));
    store->publish({{"secret-2", "two"}}, {}, meta(2));
    EXPECT_EQ(names(), QStringList({"vault-1.vault", "vault-2.vault"}));
    store->publish({}, {}, meta(3));
    // The newest frame and its predecessor stay, so publish 3 deletes frame 1. Nothing has been
    // removed so far, which is why frame 2 may be kept.
    EXPECT_EQ(names(), QStringList({"vault-2.vault", "vault-3.vault"}));

    store.reset();
    store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->generation(), 3);
    EXPECT_EQ(store->read("secret-1"), QString("one"));
    EXPECT_EQ(store->read("secret-2"), QString("two"));
    EXPECT_EQ(store->read("secret-3"), std::nullopt);
    EXPECT_EQ(store->metadata(), meta(3));
    // The count is not part of a frame; loading one takes the first fingerprint, here of absent
    // subscriptions, and moves the count from 0 to 1.
    EXPECT_EQ(store->subscriptionsRevision(), 1);
}

TEST_F(VaultTest, SecretTextsSurviveAReopenByteForByte) {
    // Besides quotes and control characters this covers code points beyond 16 bits (the flag, held
    // as surrogate pairs in a QString), U+2028, and a reference that itself needs escaping. The
    // space after \xa8 must stay: e is a hex digit, so without it the literal would read the
    // escape as \xa8e.
    const QMap<QString, QString> secrets{
        {"quotes", R"({"a":"b \"c\" \\ d"})"},
        {"controls", QString("line\nfeed\r\ttab") + QChar(0x01) + QChar(0x1f) + QChar(0x7f)},
        {"unicode", QString::fromUtf8("Привет 🇩🇪 \xe2\x80\xa8 end")},
        {"empty", ""},
        {"ключ \"с\" кавычками", "value"},
    };
    auto store = open();
    store->publish(secrets, {}, Json{{"text", "Привет \"мир\"\n"}});
    store.reset();
    store = open();
    for (auto it = secrets.cbegin(); it != secrets.cend(); ++it) {
        EXPECT_EQ(store->read(it.key()), it.value()) << it.key().toStdString();
    }
    EXPECT_EQ(store->metadata(), (Json{{"text", "Привет \"мир\"\n"}}));
}

TEST_F(VaultTest, RemovingASecretLeavesOnlyTheNewestFrameOnDisk) {
    auto store = open();
    store->publish({{"a", "secret a"}}, {}, meta(1));
    store->publish({{"b", "secret b"}}, {}, meta(2));
    store->publish({}, {"a"}, meta(3));
    // Frame 2 would normally stay as the predecessor, but it carries both secrets, since a publish
    // keeps the earlier ones. Removing a sets the erasure floor to 3, so frames 1 and 2 are both
    // deleted.
    EXPECT_EQ(names(), QStringList({"vault-3.vault"}));
    // The floor also retires the frame before a later publish: 3 must go once 5 exists.
    store->publish({}, {}, meta(4));
    store->publish({}, {}, meta(5));
    EXPECT_EQ(names(), QStringList({"vault-4.vault", "vault-5.vault"}));
    store.reset();
    store = open();
    EXPECT_EQ(store->read("a"), std::nullopt);
    EXPECT_EQ(store->read("b"), QString("secret b"));
}

// Sets or clears a file's immutable flag, which keeps even root from deleting it. False where
// that cannot be done (not root, or a file system without the flag).
bool setImmutable(const QString& path, bool on) {
    // Read-only access is enough for the flag calls, and clearing the flag depends on it: an
    // immutable file cannot be opened for writing.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        // Changes one bit of the flags just read. The set call replaces the whole set, so passing
        // the bit alone would drop the file's other flags.
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

// An old frame that a removal cannot delete still holds the removed secret: the store says so,
// and the next publish tries again.
TEST_F(VaultTest, OldFramesThatCannotBeDeletedAfterARemovalAreReportedAndRetried) {
    auto store = open();
    store->publish({{"a", "secret a"}}, {}, meta(1));
    store->publish({{"b", "secret b"}}, {}, meta(2));
    EXPECT_FALSE(store->cleanupIncomplete());
    const QString stuck = file("vault-1.vault");
    if (!setImmutable(stuck, true))
        GTEST_SKIP() << "cannot make a file undeletable here (needs root and a file system flag)";
    // Clears the flag however the test ends, including a failed ASSERT that returns early;
    // otherwise the fixture could not delete its temporary directory. It is created after the skip
    // check, so there is a flag to clear whenever it exists.
    struct Release {
        QString path;
        ~Release() { setImmutable(path, false); }
    } release{stuck};

    store->publish({}, {"a"}, meta(3));
    EXPECT_TRUE(store->cleanupIncomplete());
    // Frame 2 went as asked; frame 1 alone is stuck. Frame 3, which no longer has the secret, is
    // committed all the same: an unfinished clean-up is reported by the flag, not by failing the
    // publish.
    EXPECT_EQ(names(), QStringList({"vault-1.vault", "vault-3.vault"}));

    ASSERT_TRUE(setImmutable(stuck, false));
    store->publish({}, {}, meta(4));
    EXPECT_FALSE(store->cleanupIncomplete());
    // The floor is still 3, so the retry deletes frame 1, while frame 3 stays as the predecessor
    // of 4.
    EXPECT_EQ(names(), QStringList({"vault-3.vault", "vault-4.vault"}));
}

// Past the plaintext limit nothing is written and nothing changes: secrets alone too large
// (found before anything is allocated for them) and secrets that fit with metadata that does
// not (found while encoding).
TEST_F(VaultTest, PublishesPastTheCapacityChangeNothing) {
    auto store = open();
    store->publish({{"a", "secret a"}}, {}, meta(1));
    const auto before = image();
    struct Case {
        const char* name;
        std::size_t secretBytes;
        std::size_t metadataBytes;
    };
    // In the second case the payload is (limit - 200) + 200 bytes, exactly the limit, and the JSON
    // around it takes it past. The 200 spare bytes are enough for the outer keys and the other
    // secret, so the secrets by themselves still fit and the failure comes only with the metadata.
    const Case cases[] = {
        {"secrets alone", vault::kMaxPlaintextBytes, 0},
        {"secrets with the metadata", vault::kMaxPlaintextBytes - 200, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string failure = "no error";
        try {
            store->publishUtf8({{"big", QByteArray(static_cast<qsizetype>(c.secretBytes), 'x')}},
                               {}, Json{{"pad", std::string(c.metadataBytes, 'y')}});
        } catch (const StateError& e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, "Vault capacity exceeded");
        EXPECT_EQ(image(), before);
        EXPECT_EQ(store->generation(), 1);
        EXPECT_FALSE(store->contains("big"));
        EXPECT_EQ(store->metadata(), meta(1));

        // The background publish streams the frame into its pending file: the file goes too.
        failure = "no error";
        try {
            runPublish(
                store->publishAsync(
                    [&] {
                        EncryptedSecretStore::SecretBatch batch;
                        batch.writes.insert("big",
                                            QByteArray(static_cast<qsizetype>(c.secretBytes), 'x'));
                        batch.patch = Json{{"pad", std::string(c.metadataBytes, 'y')}};
                        return batch;
                    },
                    nullptr),
                60s);  // a low-priority worker streams some 240 MB before the limit is passed
        } catch (const StateError& e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, "Vault capacity exceeded");
        EXPECT_EQ(image(), before);
        EXPECT_EQ(store->generation(), 1);
        EXPECT_FALSE(store->contains("big"));
    }
    store.reset();
    store = open();
    EXPECT_EQ(store->generation(), 1);
    EXPECT_EQ(store->read("a"), QString("secret a"));
    EXPECT_FALSE(store->contains("big"));
}

TEST_F(VaultTest, InvalidSecretBatchesChangeNothing) {
    struct Case {
        const char* name;
        QMap<QString, QByteArray> writes;
        QSet<QString> removals;
    };
    // A reference is written once: a second write to a is refused, not treated as an update, and
    // one bad pair refuses the whole batch, so the valid b of the fourth case is not stored
    // either. Among the bad encodings, c0 80 is a two-byte form of U+0000, ed a0 80 encodes the
    // surrogate U+D800, and e2 82 lacks its third byte.
    const std::vector<Case> cases{
        {"existing reference", {{"a", "again"}}, {}},
        {"empty reference", {{"", "text"}}, {}},
        {"empty removal", {}, {""}},
        {"valid write beside an existing one", {{"b", "x"}, {"a", "y"}}, {}},
        // A frame holding any of these could not be read back at the next start.
        {"text that is not UTF-8", {{"b", "https://example.com/\xff"}}, {}},
        {"overlong encoding", {{"b", "\xc0\x80"}}, {}},
        {"encoded surrogate", {{"b", "\xed\xa0\x80"}}, {}},
        {"truncated sequence", {{"b", "ok\xe2\x82"}}, {}},
        {"reference with a lone surrogate", {{QString(QChar(0xD800)), "text"}}, {}},
    };
    auto store = open();
    store->publish({{"a", "first"}}, {}, meta(1));
    const auto before = image();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            store->publishUtf8(c.writes, c.removals, meta(99));
            ADD_FAILURE() << "publish succeeded";
        } catch (const StateError& e) {
            EXPECT_STREQ(e.what(), "Invalid secret batch");
        }
        EXPECT_EQ(image(), before);
        EXPECT_EQ(store->generation(), 1);
        EXPECT_EQ(store->read("a"), QString("first"));
        EXPECT_EQ(store->read("b"), std::nullopt);
        EXPECT_EQ(store->metadata(), meta(1));
    }
    // Well-formed text of every length class still goes through, and the vault reopens.
    store->publishUtf8({{"b", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}}, {}, meta(2));
    store.reset();
    store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->read("a"), QString("first"));
    EXPECT_EQ(store->readUtf8("b"), std::string("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
    EXPECT_EQ(store->metadata(), meta(2));
}

TEST_F(VaultTest, ReadsHandOutCopies) {
    auto store = open();
    EXPECT_EQ(store->readMetadataExcept({"x"}), Json::object());
    EXPECT_TRUE(store->readMetadataField("x").is_null());

    // nlohmann makes a brace list an object only when each element is a pair that starts with a
    // string: {1, 2} is an array here, {{"s", 1}} is the object {"s":1}.
    store->publish({}, {}, Json{{"profiles", {1, 2}}, {"subscriptions", {{"s", 1}}}, {"other", 3}});
    Json copy = store->metadata();
    copy["profiles"].push_back(3);
    Json field = store->readMetadataField("profiles");
    field.push_back(4);
    EXPECT_EQ(store->readMetadataField("profiles"), Json({1, 2}));
    EXPECT_EQ(store->readMetadataExcept({"profiles", "subscriptions"}), (Json{{"other", 3}}));
    EXPECT_TRUE(store->readMetadataField("missing").is_null());
}

// Entries held as text read back as the trees they stand for (key order kept), are carried over
// by patches and frames, survive a reopen, and a compaction never overwrites a newer entry.
TEST_F(VaultTest, EntriesHeldAsTextReadBackEqualAndCompactionNeverOverwritesANewerEntry) {
    const Json big = Json::parse(R"([{"z":1,"a":"é"},{"y":[2,{"c":3,"b":4}]}])");
    const Json refs = Json::parse(R"({"p:2":"s2","p:1":"s1"})");
    const Json small = Json::parse(R"({"b":1,"a":2})");
    // Decrypts the store's current frame and cuts off what precedes the metadata. The generation
    // in front changes with each frame and would spoil a comparison of two of them.
    const auto metadataText = [&](EncryptedSecretStore& store) {
        const std::string text = test::plaintextOnDisk(dir(), *keys, store.generation());
        return text.substr(text.find("\"metadata\":"));
    };
    {
        auto store = open();
        vault::MetadataTextBuilder list(vault::MetadataTextBuilder::Kind::Array);
        for (const auto& element : big)
            list.element(element);
        // One call feeds both forms: small goes in as a tree, big and refs as finished text. The
        // checks below show that readers get equal values from either.
        store->publishPatchUtf8(
            {{"s1", "one"}}, {}, Json{{"small", small}},
            {{"big", list.finish()}, {"refs", vault::MetadataEntry::asText(refs)}});
        EXPECT_EQ(store->readMetadataField("big"), big);
        EXPECT_EQ(*store->readMetadataShared("refs"), refs);
        EXPECT_EQ(store->readMetadataExcept({"big", "small"}), (Json{{"refs", refs}}));
        store->publishPatch({}, {"s1"}, Json{{"other", 3}});
        EXPECT_TRUE(runPublish(store->publishMetadataPatchAsync(
            [] {
                return Json{{"other", 4}};
            },
            nullptr)));
        EXPECT_EQ(store->metadata(),
                  (Json{{"big", big}, {"other", 4}, {"refs", refs}, {"small", small}}));
        EXPECT_FALSE(store->contains("s1"));
    }

    auto store = open();
    const Json all = store->metadata();
    EXPECT_EQ(all, (Json{{"big", big}, {"other", 4}, {"refs", refs}, {"small", small}}));
    const std::string fromTrees = metadataText(*store);
    EXPECT_TRUE(test::runWithin(store->compactEntriesAsync({"big", "refs", "missing"}), 10s));
    EXPECT_EQ(store->metadata(), all);
    // An empty patch changes no entry but writes a new frame, which puts the compacted entries
    // through the encoder. Its metadata text must equal that of the frame from before the
    // compaction.
    store->publishPatch({}, {}, Json::object());
    EXPECT_EQ(metadataText(*store), fromTrees);

    // A frame committed while the text is made stands.
    store->publishPatch({}, {}, Json{{"small", small}});
    // A QCoro task starts running when it is created, so the compaction has begun from the object
    // held by small before the next statement publishes 1. Its finished text is then out of date
    // and must be dropped.
    auto compacting = store->compactEntriesAsync({"small"});
    store->publishPatch({}, {}, Json{{"small", 1}});
    EXPECT_TRUE(test::runWithin(std::move(compacting), 10s));
    EXPECT_EQ(store->readMetadataField("small"), 1);
    EXPECT_EQ(store->readMetadataField("big"), big);
}

TEST_F(VaultTest, SubscriptionsRevisionFollowsOnlyTheSubscriptionsValue) {
    auto store = open();
    EXPECT_EQ(store->subscriptionsRevision(), 0);
    store->publish({}, {}, Json{{"a", 1}});
    EXPECT_EQ(store->subscriptionsRevision(), 1);  // first fingerprint ("null")
    store->publish({}, {}, Json{{"a", 2}});
    EXPECT_EQ(store->subscriptionsRevision(), 1);
    store->publish({}, {}, Json{{"a", 2}, {"subscriptions", Json::array()}});
    EXPECT_EQ(store->subscriptionsRevision(), 2);
    EXPECT_TRUE(runPublish(store->publishMetadataPatchAsync(
        [] {
            return Json{{"subscriptions", {{{"id", "s1"}}}}};
        },
        [] { return true; })));
    EXPECT_EQ(store->subscriptionsRevision(), 3);
    EXPECT_TRUE(runPublish(store->publishMetadataPatchAsync(
        [] {
            return Json{{"a", 3}};
        },
        [] { return true; })));
    EXPECT_EQ(store->subscriptionsRevision(), 3);
}

// Every way the newest frame can be damaged gives the same answer, leaves every file as it was,
// and never falls back to the intact older frame.
TEST_F(VaultTest, DamagedNewestFrameFailsTheOpenWithoutTouchingFiles) {
    struct Case {
        const char* name;
        std::function<void(VaultTest&)> damage;
    };
    // Edits the outer frame as JSON; the sealed part changes only if the edit touches it. The file
    // is flushed and closed when f goes out of scope, before the open under test reads it.
    const auto rewrite = [](VaultTest& t, const QString& name,
                            const std::function<void(Json&)>& edit) {
        Json frame = Json::parse(test::readFile(t.file(name)));
        edit(frame);
        QFile f(t.file(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray::fromStdString(frame.dump()));
    };
    const auto writeRaw = [](VaultTest& t, const QString& name, const QByteArray& bytes) {
        QFile f(t.file(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    };
    const std::vector<Case> cases{
        {"flipped ciphertext character",
         [&](VaultTest& t) {
             rewrite(t, "vault-2.vault", [](Json& f) {
                 auto text = f["ciphertext"].get<std::string>();
                 // Swaps one Base64 character for another, so the text still decodes and the
                 // authentication tag has to catch the change.
                 text[10] = text[10] == 'A' ? 'B' : 'A';
                 f["ciphertext"] = text;
             });
         }},
        {"truncated file",
         [&](VaultTest& t) {
             const auto bytes = test::readFile(t.file("vault-2.vault"));
             writeRaw(t, "vault-2.vault",
                      QByteArray::fromStdString(bytes.substr(0, bytes.size() / 2)));
         }},
        {"renamed to a higher number",
         [](VaultTest& t) { QFile::rename(t.file("vault-2.vault"), t.file("vault-3.vault")); }},
        {"schema 2",
         [&](VaultTest& t) { rewrite(t, "vault-2.vault", [](Json& f) { f["schema"] = 2; }); }},
        {"ciphertext shorter than the tag",
         [&](VaultTest& t) {
             // Twelve Base64 characters with one pad decode to 8 bytes, too few to hold the tag,
             // let alone any ciphertext.
             rewrite(t, "vault-2.vault", [](Json& f) { f["ciphertext"] = "AAAAAAAAAAA="; });
         }},
        {"nonce of the wrong length",
         [&](VaultTest& t) { rewrite(t, "vault-2.vault", [](Json& f) { f["nonce"] = "AAAA"; }); }},
        {"not JSON", [&](VaultTest& t) { writeRaw(t, "vault-2.vault", "garbage"); }},
        {"inner generation differs from the outer one",
         [&](VaultTest& t) {
             const auto plaintext = vault::encodePlaintext(1, 0, {}, std::nullopt);  // inner says 1
             // Sealed with the vault's real key and numbered 2 outside, this frame authenticates.
             // What refuses it is the comparison of the number inside the plaintext with the one
             // outside.
             writeRaw(t, "vault-2.vault", vault::encryptFrame(t.currentKey(), 2, plaintext));
         }},
        {"frame file over 250,000,000 bytes",
         [&](VaultTest& t) {
             QFile f(t.file("vault-7.vault"));
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             // One byte past the limit. Number 7 makes it the newest frame, so it is the one
             // chosen although frames 1 and 2 are intact.
             ASSERT_TRUE(f.resize(250'000'001));  // sparse: costs no disk
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(dir()).removeRecursively();
        keys = std::make_shared<InMemoryVaultKeyStore>();
        {
            // The inner scope closes the store, so the damage is done to a vault nobody holds and
            // the open below gets past the lock.
            auto store = open();
            store->publish({{"a", "first"}}, {}, meta(1));
            store->publish({{"b", "second"}}, {}, meta(2));
        }
        c.damage(*this);
        const auto before = image();
        EXPECT_EQ(openFailure(), kAuthFailed);
        EXPECT_EQ(image(), before);
        // The failed open released the lock: the same answer comes again, not a lock error.
        EXPECT_EQ(openFailure(), kAuthFailed);
    }
}

TEST_F(VaultTest, KeyProblemsFailTheOpenAndReleaseTheLock) {
    struct Case {
        const char* name;
        bool withFrames;
        std::function<void(InMemoryVaultKeyStore&)> keyState;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"16-byte key", false,
         [](auto& k) {
             k.setEntry(EncryptedSecretStore::keyEntryName, QByteArray(16, 'k').toBase64());
         },
         "Invalid vault key"},
        {"key that is not base64", false,
         [](auto& k) { k.setEntry(EncryptedSecretStore::keyEntryName, "not*base64!"); },
         "Invalid vault key"},
        {"missing key with frames on disk", true, [](auto& k) { k.setEntry("unrelated", "x"); },
         "Vault key unavailable; recovery required"},
        {"other key with frames on disk", true,
         [](auto& k) {
             k.setEntry(EncryptedSecretStore::keyEntryName, QByteArray(32, 'o').toBase64());
         },
         kAuthFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(dir()).removeRecursively();
        keys = std::make_shared<InMemoryVaultKeyStore>();
        if (c.withFrames) {
            open()->publish({{"a", "x"}}, {}, meta(1));
        }
        keys = std::make_shared<InMemoryVaultKeyStore>();
        c.keyState(*keys);
        const auto before = image();
        EXPECT_EQ(openFailure(), c.expected);
        EXPECT_EQ(openFailure(), c.expected);
        EXPECT_EQ(image(), before);
    }
}

TEST_F(VaultTest, KeyStoreFailureIsPassedOnAndGeneratesNoKey) {
    keys->setFailure(QString("access_denied"));
    try {
        open();
        ADD_FAILURE() << "open succeeded";
    } catch (const VaultKeyStoreError& e) {
        EXPECT_EQ(e.code(), "access_denied");
    }
    keys->setFailure(std::nullopt);
    // A key store that fails to answer is not taken for an empty one. Generating a key at that
    // point could replace the key that existing frames need.
    EXPECT_TRUE(keys->entries().isEmpty());
    EXPECT_TRUE(open());  // lock released
}

TEST_F(VaultTest, OpenDeletesLeftoverPendingFilesOnly) {
    open()->publish({{"a", "x"}}, {}, meta(1));
    // The first two are names of pending files, left by a synchronous and by a background publish.
    // The others only resemble the store's files: a different prefix, another name altogether, or
    // XYZ where the token has hex digits.
    for (const char* name : {"vault-3.pending", "vault-3.async-0123456789abcdef01234567.pending",
                             "notes.txt", "myvault-1.vault", "vault-2.async-XYZ.pending"}) {
        QFile f(file(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(names(), QStringList({"myvault-1.vault", "notes.txt", "vault-1.vault",
                                    "vault-2.async-XYZ.pending"}));
    EXPECT_EQ(store->generation(), 1);
}

TEST_F(VaultTest, FailedRenameLeavesNoPendingFileAndNoChange) {
    auto store = open();
    store->publish({{"a", "x"}}, {}, meta(1));
    const auto before = image();
    QString seen;
    // The hook runs when the pending file is written but not yet renamed, so throwing here stands
    // for a failure after all the writing is done. It also records the path, since synchronous and
    // background publishes name their pending files differently.
    store->setBeforeRenameHookForTesting([&](const QString& pending) {
        seen = pending;
        throw std::runtime_error("disk gone");
    });
    EXPECT_THROW(store->publish({{"b", "y"}}, {"a"}, meta(2)), std::runtime_error);
    EXPECT_TRUE(seen.endsWith("/vault-2.pending"));
    EXPECT_EQ(image(), before);
    EXPECT_EQ(store->generation(), 1);
    EXPECT_EQ(store->read("a"), QString("x"));
    EXPECT_EQ(store->read("b"), std::nullopt);
    EXPECT_EQ(store->metadata(), meta(1));

    // The same goes for an asynchronous publish.
    EXPECT_THROW(runPublish(store->publishMetadataPatchAsync(
                     [] {
                         return Json{{"n", 5}};
                     },
                     [] { return true; })),
                 std::runtime_error);
    EXPECT_TRUE(seen.contains(".async-"));
    EXPECT_EQ(image(), before);
    EXPECT_EQ(store->metadata(), meta(1));

    store->setBeforeRenameHookForTesting(nullptr);
    store->publish({{"b", "y"}}, {}, meta(2));
    // The two failed attempts used up no number: the next frame is 2.
    EXPECT_EQ(store->generation(), 2);
}

// A real crash: a child process dies between writing the pending frame and renaming it.
TEST_F(VaultTest, CrashBeforeRenameLeavesTheOldFrameWhichTheNextOpenReads) {
    auto store = open();
    store->publish({{"a", "x"}}, {}, meta(1));
    // The child gets a copy of the open store and changes only its own memory, so the parent's
    // store remains at generation 1. Each path in the child ends in _exit, so it never runs the
    // rest of the test program.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit skips destructors and exit handlers, so nothing deletes the pending file, as in a
        // crash. Status 42 proves that the hook was reached; 1 would mean that publish returned or
        // threw.
        store->setBeforeRenameHookForTesting([](const QString&) { _exit(42); });
        try {
            store->publish({{"b", "y"}}, {}, meta(2));
        } catch (...) {
        }
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 42);
    EXPECT_EQ(names(), QStringList({"vault-1.vault", "vault-2.pending"}));

    store.reset();
    store = open();
    EXPECT_EQ(names(), QStringList({"vault-1.vault"}));
    EXPECT_EQ(store->generation(), 1);
    EXPECT_EQ(store->read("b"), std::nullopt);
    EXPECT_EQ(store->metadata(), meta(1));
    store->publish({{"b", "y"}}, {}, meta(2));
    EXPECT_EQ(store->read("b"), QString("y"));
}

TEST_F(VaultTest, SecondOpenInThisProcessFailsAtTheLock) {
    auto first = open();
    ASSERT_TRUE(first);
    EXPECT_EQ(openFailure(), kLockFailed);
    first->dispose();
    EXPECT_TRUE(open());
}

TEST_F(VaultTest, LockHeldByAnotherProcessFailsTheOpen) {
    // No store has run yet, so the directory has to be made before the other process can create
    // the lock file in it.
    QDir().mkpath(dir());
    QProcess holder;
    // One process that holds the lock itself, so that killing it really releases the lock.
    holder.start("python3", {"-c",
                             "import fcntl, sys, time\n"
                             "f = open(sys.argv[1], 'a')\n"
                             "fcntl.flock(f, fcntl.LOCK_EX)\n"
                             "print('locked', flush=True)\n"
                             "time.sleep(60)\n",
                             file("vault.lock")});
    ASSERT_TRUE(holder.waitForStarted());
    // Without this wait the open could win the race for the lock, because a process that has
    // started has not necessarily locked anything.
    ASSERT_TRUE(
        test::waitUntil([&] { return holder.readAllStandardOutput().contains("locked"); }, 10s));
    EXPECT_EQ(openFailure(), kLockFailed);
    EXPECT_TRUE(keys->entries().isEmpty());  // nothing happened behind the lock
    holder.kill();
    holder.waitForFinished();
    EXPECT_TRUE(open());
}

TEST_F(VaultTest, DisposeClosesEverythingAndIsIdempotent) {
    auto store = open();
    store->publish({{"a", "x"}}, {}, meta(1));
    store->dispose();
    store->dispose();
    EXPECT_TRUE(store->isClosed());
    // Each entry point reports the closed vault as an error instead of returning empty data. The
    // background publish reports through its task, so the error appears when runPublish waits for
    // it.
    const std::vector<std::pair<const char*, std::function<void()>>> calls{
        {"read", [&] { store->read("a"); }},
        {"metadata", [&] { store->metadata(); }},
        {"publish", [&] { store->publish({}, {}, meta(2)); }},
        {"async publish",
         [&] { runPublish(store->publishMetadataAsync([] { return meta(2); }, nullptr)); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const StateError& e) {
            EXPECT_STREQ(e.what(), "Vault closed");
        }
    }
    auto again = open();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->read("a"), QString("x"));
}

TEST_F(VaultTest, AsyncPublishesRunInCallOrderAgainstTheStateOfTheirTurn) {
    auto store = open();
    store->publish({{"a", "x"}}, {}, Json{{"count", 0}, {"other", "kept"}});
    std::vector<int> committed;
    // The builder reads count when its turn comes, not when the call is made. Three calls from 0
    // thus give 1, 2 and 3; had each read the count at call time, all would have written 1. tag is
    // captured by value, because the parameter is gone by the time the commit callback runs.
    const auto increment = [&](int tag) {
        return store->publishMetadataPatchAsync(
            [&] {
                return Json{{"count", store->readMetadataField("count").get<int>() + 1}};
            },
            [] { return true; }, [&, tag] { committed.push_back(tag); });
    };
    auto first = increment(1);
    auto second = increment(2);
    auto third = increment(3);
    EXPECT_TRUE(runPublish(std::move(first)));
    EXPECT_TRUE(runPublish(std::move(second)));
    EXPECT_TRUE(runPublish(std::move(third)));
    EXPECT_EQ(committed, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(store->metadata(), (Json{{"count", 3}, {"other", "kept"}}));
    EXPECT_EQ(store->read("a"), QString("x"));
    EXPECT_EQ(store->generation(), 4);
    EXPECT_EQ(names(), QStringList({"vault-3.vault", "vault-4.vault"}));

    store.reset();
    store = open();
    EXPECT_EQ(store->metadata(), (Json{{"count", 3}, {"other", "kept"}}));
}

TEST_F(VaultTest, AsyncPublishOvertakenBySyncPublishRebuildsOnTheNewState) {
    // stillWanted is asked before building (1) and after the frame is encoded and written (2);
    // the synchronous publish lands inside step 2.
    for (int overtakeAt : {2}) {
        SCOPED_TRACE(overtakeAt);
        QDir(dir()).removeRecursively();
        auto store = open();
        store->publish({}, {}, Json{{"count", 0}});
        int asked = 0;
        int built = 0;
        bool pendingSurvived = false;
        bool published = runPublish(store->publishMetadataPatchAsync(
            [&] {
                ++built;
                // First built from count 0 as 1. The synchronous publish then commits 10 as
                // generation 2, which makes that frame outdated, so the builder runs again, reads
                // 10 and commits 11 as generation 3.
                return Json{{"count", store->readMetadataField("count").get<int>() + 1}};
            },
            [&] {
                if (++asked == overtakeAt) {
                    store->publish({{"s", "sync"}}, {}, Json{{"count", 10}, {"sync", true}});
                    // The clean-up of that publish spares the frame still being written.
                    if (overtakeAt == 2)
                        pendingSurvived = names().join(",").contains(".async-");
                }
                return true;
            }));
        EXPECT_TRUE(published);
        EXPECT_EQ(built, 2);
        EXPECT_EQ(pendingSurvived, overtakeAt == 2);
        EXPECT_EQ(store->generation(), 3);
        EXPECT_EQ(store->metadata(), (Json{{"count", 11}, {"sync", true}}));
        EXPECT_EQ(store->read("s"), QString("sync"));
        EXPECT_EQ(names(), QStringList({"vault-2.vault", "vault-3.vault"}));
        store.reset();
        store = open();
        EXPECT_EQ(store->metadata(), (Json{{"count", 11}, {"sync", true}}));
    }
}

TEST_F(VaultTest, AsyncPublishNoLongerWantedLeavesNoFile) {
    for (int refuseAt : {1, 2}) {
        SCOPED_TRACE(refuseAt);
        QDir(dir()).removeRecursively();
        auto store = open();
        store->publish({}, {}, meta(1));
        const auto before = image();
        int asked = 0;
        bool committed = false;
        // Refusal at 1 comes before the metadata is built, refusal at 2 when the pending file is
        // already on disk and has to be deleted. Both end in false and not in an error, and the
        // commit callback is not called.
        EXPECT_FALSE(runPublish(store->publishMetadataAsync([] { return meta(2); },
                                                            [&] { return ++asked < refuseAt; },
                                                            [&] { committed = true; })));
        EXPECT_EQ(asked, refuseAt);
        EXPECT_FALSE(committed);
        EXPECT_EQ(image(), before);
        EXPECT_EQ(store->generation(), 1);
        EXPECT_EQ(store->metadata(), meta(1));
    }
}

TEST_F(VaultTest, AsyncPublishStopsWhenTheStoreIsDisposedMidway) {
    auto store = open();
    store->publish({}, {}, meta(1));
    // The task is already running when this statement ends, so the dispose below hits a publish in
    // progress. The store object itself stays alive until the task has ended.
    auto task = store->publishMetadataAsync([] { return meta(2); }, [] { return true; });
    store->dispose();  // while the frame is being encoded
    try {
        runPublish(std::move(task));
        ADD_FAILURE() << "no error";
    } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "Vault closed");
    }
    EXPECT_EQ(names(), QStringList({"vault-1.vault"}));
}

// A secret batch written in the background: secrets in, secrets out, metadata laid over the
// committed entries, and a synchronous publish that lands meanwhile kept rather than overwritten.
TEST_F(VaultTest, AsyncSecretPublishRebuildsOnAnOvertakingPublishAndSurvivesReopen) {
    // stillWanted is asked before building (1) and after the frame is encoded and written (2).
    for (int overtakeAt : {0, 2}) {
        // With 0 the comparison below never matches, since asked is 1 at the first question: that
        // round runs undisturbed. With 2 the synchronous publish lands after the first frame is
        // written.
        SCOPED_TRACE(overtakeAt);
        QDir(dir()).removeRecursively();
        auto store = open();
        store->publish({{"a", "x"}, {"old", "gone"}}, {}, Json{{"owner", "one"}, {"n", 0}});
        int asked = 0;
        int built = 0;
        bool committed = false;
        const bool published = runPublish(store->publishAsync(
            [&] {
                ++built;
                EncryptedSecretStore::SecretBatch batch;
                batch.writes.insert("b", QByteArray("ü-text"));
                batch.removals.insert("old");
                // Read at build time, so the overtaken round gives 10 + 1 = 11 on its second
                // build, the undisturbed one 0 + 1 = 1.
                batch.patch = Json{{"n", store->readMetadataField("n").get<int>() + 1}};
                // Further metadata entries are handed over as a function. It captures nothing, so
                // it depends on no state of the store or the test; its entries join those of patch
                // in the commit.
                batch.workerPatch = [] {
                    return vault::MetadataEntries{
                        {"profiles", vault::MetadataEntry::asText(Json::array({1, 2}))}};
                };
                return batch;
            },
            [&] {
                if (++asked == overtakeAt)
                    store->publish({{"user", "edit"}}, {}, Json{{"owner", "two"}, {"n", 10}});
                return true;
            },
            [&] { committed = true; }));
        EXPECT_TRUE(published);
        EXPECT_TRUE(committed);
        EXPECT_EQ(built, overtakeAt == 0 ? 1 : 2);
        const Json expected = overtakeAt == 0
                                  ? Json{{"n", 1}, {"owner", "one"}, {"profiles", {1, 2}}}
                                  : Json{{"n", 11}, {"owner", "two"}, {"profiles", {1, 2}}};
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass == 0 ? "in memory" : "reopened");
            EXPECT_EQ(store->read("a"), QString("x"));
            EXPECT_EQ(store->read("b"), QString("ü-text"));
            EXPECT_EQ(store->read("old"), std::nullopt);
            EXPECT_EQ(store->read("user"),
                      overtakeAt == 0 ? std::nullopt : std::optional<QString>("edit"));
            EXPECT_EQ(store->metadata(), expected);
            store.reset();
            store = open();
        }
        // The removal raised the erasure floor: no older frame holding "gone" is left.
        EXPECT_EQ(names(),
                  QStringList({QStringLiteral("vault-%1.vault").arg(store->generation())}));
    }
}

TEST_F(VaultTest, AsyncSecretPublishFailuresWriteNothing) {
    struct Case {
        const char* name;
        std::function<EncryptedSecretStore::SecretBatch()> batch;
        const char* error;
    };
    const auto writing = [](const char* reference, QByteArray text) {
        // Both values are captured by copy, because the batch is built later, from inside
        // publishAsync. The reference stays a plain pointer, which holds for the string literals
        // passed here.
        return [reference, text] {
            EncryptedSecretStore::SecretBatch batch;
            batch.writes.insert(reference, text);
            return batch;
        };
    };
    const std::vector<Case> cases{
        {"existing reference", writing("a", "y"), "Invalid secret batch"},
        {"empty reference", writing("", "y"), "Invalid secret batch"},
        {"text not UTF-8", writing("b", QByteArray("\xff\xfe", 2)), "Invalid secret batch"},
        {"conflict raised by the builder",
         []() -> EncryptedSecretStore::SecretBatch {
             // An error thrown by the builder reaches the waiting caller unchanged, with its own
             // text, and is not turned into a batch error.
             throw StateError("Stale repository version");
         },
         "Stale repository version"},
    };
    auto store = open();
    store->publish({{"a", "x"}}, {}, meta(1));
    const auto before = image();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            runPublish(store->publishAsync(c.batch, nullptr));
            ADD_FAILURE() << "no error";
        } catch (const StateError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_EQ(image(), before);
        EXPECT_EQ(store->generation(), 1);
    }
    // A publish queued behind a failed one still runs.
    EXPECT_TRUE(runPublish(store->publishAsync(writing("b", "y"), nullptr)));
    EXPECT_EQ(store->read("b"), QString("y"));
}

// Closing the vault at each step of a background secret publish: the previous frame stays the
// newest, no pending file is left behind, and the next open reads it.
TEST_F(VaultTest, AsyncSecretPublishClosedMidwayLeavesThePreviousFrame) {
    for (int closeAt : {1, 2}) {
        SCOPED_TRACE(closeAt);
        QDir(dir()).removeRecursively();
        auto store = open();
        store->publish({{"a", "x"}}, {}, meta(1));
        const auto before = image();
        int asked = 0;
        bool pendingWhenClosed = false;
        auto task = store->publishAsync(
            [] {
                EncryptedSecretStore::SecretBatch batch;
                batch.writes.insert("b", "y");
                batch.removals.insert("a");
                return batch;
            },
            [&] {
                if (++asked == closeAt) {
                    // Looked at before dispose(), as closing may already remove the file. It
                    // confirms that step 1 comes before a pending file exists and step 2 after.
                    pendingWhenClosed = names().join(",").contains(".async-");
                    store->dispose();
                }
                // Says yes even after closing, so the error comes from the store noticing that it
                // is closed; a no would end the publish with a plain false.
                return true;
            });
        try {
            runPublish(std::move(task));
            ADD_FAILURE() << "no error";
        } catch (const StateError& e) {
            EXPECT_STREQ(e.what(), "Vault closed");
        }
        EXPECT_EQ(pendingWhenClosed, closeAt == 2);
        EXPECT_EQ(image(), before);
        store.reset();
        store = open();
        EXPECT_EQ(store->read("a"), QString("x"));
        EXPECT_EQ(store->read("b"), std::nullopt);
        EXPECT_EQ(store->metadata(), meta(1));
    }
}

// The frame of `plaintext` sealed in one piece under `nonce`, as every frame on disk so far was.
std::string wholeFrame(const vault::VaultKeyBytes& key, std::int64_t generation,
                       const QByteArray& nonce, const std::string& plaintext) {
    // GCM output is as long as its input; the extra bytes at the end take the tag, which a frame
    // stores right behind the ciphertext.
    std::string sealed(plaintext.size() + vault::kTagBytes, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    // The same text goes into every frame, so the generation outside the ciphertext is not covered
    // by the tag. The copy inside the plaintext is what ties the two together.
    constexpr std::string_view aad = "pyxol-vault-v1";
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    // The nonce length has to be set after the cipher is chosen and before the nonce is passed,
    // hence the two init calls.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(),
                       reinterpret_cast<const unsigned char*>(nonce.constData()));
    // A null output buffer marks the data as authenticated only: it adds to the tag and yields no
    // ciphertext.
    EVP_EncryptUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
                      static_cast<int>(aad.size()));
    EVP_EncryptUpdate(ctx, out, &length, reinterpret_cast<const unsigned char*>(plaintext.data()),
                      static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(ctx, out + length, &length);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, vault::kTagBytes, out + plaintext.size());
    EVP_CIPHER_CTX_free(ctx);
    // Written by hand to fix the key order; Json::dump would sort the keys and put ciphertext
    // first, which could not match byte for byte.
    return "{\"schema\":1,\"generation\":" + std::to_string(generation) + ",\"nonce\":\"" +
           nonce.toBase64().toStdString() + "\",\"ciphertext\":\"" +
           QByteArray::fromStdString(sealed).toBase64().toStdString() + "\"}";
}

// A frame written in pieces is byte for byte the frame of the whole plaintext sealed at once,
// for plaintexts that end inside, at and past the writer's chunks and on every base64 remainder,
// and it reads back with its secrets and the key order of its metadata.
TEST(VaultCodec, StreamedFrameIsTheWholeFrameByteForByte) {
    vault::VaultKeyBytes key;
    ASSERT_TRUE(key.assign(QByteArray(32, '\x07')));
    // Takes the place of the file: joins the pieces and remembers the longest one, which shows
    // that the writer does not hand over a large frame at once.
    struct Collect : vault::FrameOutput {
        std::string text;
        std::size_t largest = 0;
        void write(std::string_view bytes) override {
            text.append(bytes);
            largest = std::max(largest, bytes.size());
        }
    };
    // 0, 1 and 2 move the plaintext through the three Base64 remainders, 262,144 is 256 KiB with
    // 262,000 just below it, and the larger ones need several pieces. Each size is split between a
    // secret and a metadata string: 600,001 gives 300,000 and 300,001.
    for (std::size_t padding :
         {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{262'000},
          std::size_t{262'144}, std::size_t{600'001}, std::size_t{3'000'000}}) {
        SCOPED_TRACE(padding);
        const vault::SecretMap secrets{
            {QString::fromUtf8("ключ \"q\""), QByteArray("line\n\t\"x\" \\ \xc3\xbc \x01 🇩🇪")},
            {"pad", QByteArray(static_cast<qsizetype>(padding / 2), 'p')},
        };
        auto value = vault::MetadataValue::parse(
            R"({"zeta":{"b":1,"a":[true,null,"é\u0001\"\\"]},"alpha":"x"})");
        value["pad"] = std::string(padding - padding / 2, 'm');
        const vault::Metadata metadata = vault::splitMetadata(value);

        Collect out;
        const std::size_t written = vault::writeFrame(out, key, 7, 3, secrets, metadata);
        EXPECT_EQ(written, out.text.size());
        EXPECT_LE(out.largest, 512u * 1024);
        const std::string plaintext = vault::encodePlaintext(7, 3, secrets, metadata);
        const QByteArray text = QByteArray::fromStdString(out.text);
        EXPECT_EQ(vault::decryptFrame(key, 7, text), plaintext);
        // writeFrame takes no nonce, so the one it used is read from its output and given to the
        // reference frame.
        const auto nonce = QByteArray::fromBase64(
            QByteArray::fromStdString(Json::parse(out.text)["nonce"].get<std::string>()));
        EXPECT_EQ(out.text, wholeFrame(key, 7, nonce, plaintext));
        EXPECT_EQ(vault::encryptFrame(key, 7, plaintext).size(), text.size());

        const auto frame = vault::decodeFrame(key, 7, text);
        EXPECT_EQ(frame.erasureFloor, 3);
        EXPECT_EQ(frame.secrets, secrets);
        EXPECT_EQ(vault::joinMetadata(frame.metadata).dump(), vault::joinMetadata(metadata).dump());

        // The same entries held as text write the same plaintext, copied in bounded pieces.
        vault::Metadata asText = metadata;
        for (const char* name : {"zeta", "pad"})
            (*asText)[name] = vault::MetadataEntry::asText(*metadata->at(name)->tree());
        Collect textOut;
        vault::writeFrame(textOut, key, 7, 3, secrets, asText);
        EXPECT_LE(textOut.largest, 512u * 1024);
        EXPECT_EQ(vault::decryptFrame(key, 7, QByteArray::fromStdString(textOut.text)), plaintext);
        EXPECT_EQ(vault::encodePlaintext(7, 3, secrets, asText), plaintext);
    }

    // The plaintext itself: fixed outer key order, top-level entries sorted, every object inside
    // them in the order its owner wrote it, strings escaped.
    const vault::Metadata metadata =
        vault::splitMetadata(vault::MetadataValue::parse(R"({"b":{"z":1,"a":"é"},"a":null})"));
    EXPECT_EQ(vault::encodePlaintext(2, 1, {{"k", "a\"b\n\\"}}, metadata),
              R"({"generation":2,"erasureFloor":1,"secrets":{"k":"a\"b\n\\"},)"
              R"("metadata":{"a":null,"b":{"z":1,"a":"é"}}})");
}

// An entry built element by element is the text of the whole tree, and decodes back to it with
// every object's keys in their order; what the serializer refuses never becomes text.
TEST(VaultCodec, TextEntriesAreTheTreesTextAndDecodeBackInOrder) {
    const auto elements = vault::MetadataValue::parse(
        R"([{"z":1,"a":[true,null,-2.5,"é\u0001\"\\ 🇩🇪"],"m":{}},[],{},"",0,)"
        R"({"id":"profile-1","title":"T","description":null,"revision":12}])");
    vault::MetadataTextBuilder array(vault::MetadataTextBuilder::Kind::Array);
    vault::MetadataTextBuilder object(vault::MetadataTextBuilder::Kind::Object);
    auto members = vault::MetadataValue::object();
    for (std::size_t i = 0; i < elements.size(); ++i) {
        array.element(elements[i]);
        // Keys go in out of sorted order, with ключ-9 before ключ-7, so a builder that sorted them
        // would be noticed. Odd ones hold a line break and a quote, which need escaping.
        const std::string key =
            i % 2 ? "k\n\"" + std::to_string(i) : "ключ-" + std::to_string(9 - i);
        object.member(key, elements[i]);
        members[key] = elements[i];
    }
    const auto empty =
        vault::MetadataTextBuilder(vault::MetadataTextBuilder::Kind::Object).finish();
    struct Case {
        std::shared_ptr<const vault::MetadataEntry> entry;
        vault::MetadataValue tree;
    };
    std::vector<Case> cases;
    cases.push_back(Case{array.finish(), elements});
    cases.push_back(Case{object.finish(), members});
    cases.push_back(Case{empty, vault::MetadataValue::object()});
    cases.push_back(Case{vault::MetadataEntry::asText(members), members});
    for (const auto& [entry, tree] : cases) {
        SCOPED_TRACE(tree.dump());
        ASSERT_TRUE(entry->isText());
        EXPECT_EQ(entry->tree(), nullptr);
        EXPECT_EQ(entry->text(), tree.dump());
        EXPECT_EQ(entry->value(), tree);  // ordered: key order counts
        EXPECT_EQ(entry->value().dump(), tree.dump());
    }

    vault::MetadataTextBuilder bad(vault::MetadataTextBuilder::Kind::Array);
    bad.element(1);
    EXPECT_ANY_THROW(bad.element(vault::MetadataValue(std::string("\xff"))));
    // After a refused element the builder stays unusable. Returning [1] would silently lose the
    // second element.
    EXPECT_THROW(bad.finish(), ArgumentError);
    vault::MetadataTextBuilder badKey(vault::MetadataTextBuilder::Kind::Object);
    EXPECT_ANY_THROW(badKey.member("\xc3", 1));
    EXPECT_THROW(badKey.element(1), ArgumentError);
}

// A flat object written field by field is exactly what the serializer writes for its tree; a
// field that is not UTF-8 refuses the element before any of it is written.
TEST(VaultCodec, FlatObjectsWrittenFieldByFieldAreTheSerializersText) {
    // Each text also serves as a key below, the empty one included. None equals id, n, none or
    // off: a repeated key would collapse into one in the tree, and the two sides could differ.
    const std::string texts[] = {"", "plain", "é 🇩🇪 ключ", "q\"b\\s/\n\r\t\b\f\x01\x1f\x7f"};
    vault::MetadataTextBuilder fields(vault::MetadataTextBuilder::Kind::Array);
    auto trees = vault::MetadataValue::array();
    for (const std::string& text : texts) {
        for (const std::int64_t number :
             {std::int64_t(0), std::int64_t(-7), std::numeric_limits<std::int64_t>::max()}) {
            fields.objectElement({{"id", std::string_view(text)},
                                  {"n", number},
                                  {"none", nullptr},
                                  {text, true},
                                  {"off", false}});
            auto tree = vault::MetadataValue::object();
            tree["id"] = text;
            tree["n"] = number;
            tree["none"] = nullptr;
            tree[text] = true;
            tree["off"] = false;
            trees.push_back(std::move(tree));
        }
    }
    EXPECT_EQ(fields.finish()->text(), trees.dump());

    vault::MetadataTextBuilder bad(vault::MetadataTextBuilder::Kind::Array);
    bad.objectElement({{"id", std::string_view("ok")}});
    EXPECT_THROW(bad.objectElement({{"id", std::string_view("\xed\xa0\x80")}}), ArgumentError);
    EXPECT_THROW(bad.finish(), ArgumentError);
    vault::MetadataTextBuilder object(vault::MetadataTextBuilder::Kind::Object);
    EXPECT_THROW(object.objectElement({}), ArgumentError);
}

TEST(VaultCodec, PlaintextCapacityIsInclusive) {
    const vault::SecretMap secrets{{"k", QByteArray(100, 'x')}};
    const auto exact = vault::encodePlaintext(1, 0, secrets, std::nullopt);
    EXPECT_EQ(vault::encodePlaintext(1, 0, secrets, std::nullopt, exact.size()), exact);
    try {
        // One byte less than the text needs; the call above shows that a limit equal to its length
        // is still enough.
        vault::encodePlaintext(1, 0, secrets, std::nullopt, exact.size() - 1);
        ADD_FAILURE() << "no error";
    } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "Vault capacity exceeded");
    }
    // The key order of the plaintext is fixed.
    EXPECT_EQ(exact.rfind(R"({"generation":1,"erasureFloor":0,"secrets":{"k":")", 0), 0u);
    EXPECT_TRUE(exact.ends_with(R"("},"metadata":null})"));
}

}  // namespace
}  // namespace pyxol
