/*
 * Exercises a store that keeps one encrypted file per key, first inside one process and then with
 * several processes writing the same key. The single-process tests swap in fixed keys through a
 * key-source callback, so key rules, file modes, size limits and damaged files are checked without
 * a real key store. The two-process tests start this same executable again, filtered to one helper
 * test and steered by environment variables, and read the shared key while the helpers write or
 * after they are killed. Key-store calls there run on a worker thread while the calling thread
 * keeps handling Qt events.
 */
#include <signal.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

#include "host/posix/user_secret_store.h"
#include "tests/support/test_support.h"

namespace pyxol::host {
namespace {

using namespace std::chrono_literals;

// The source ignores its bool argument and yields the same 32 bytes on each call, so stores built
// with one fill character can read each other's files and stores with different ones cannot.
SecretKeySource fixedKey(char fill) {
    return [fill](bool) { return std::optional<std::string>(std::string(32, fill)); };
}

// "-" means that no SecretFailure was thrown, so comparing with "-" asserts success. Exceptions of
// other types pass through to the caller.
std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const SecretFailure& e) {
        return e.what();
    }
    return "-";
}

// Hidden entries are listed too, so a leftover whose name starts with a dot still counts.
QStringList filesIn(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

// Length is counted in bytes: 100 are accepted and 101 refused. Dots are allowed, but "." and ".."
// are refused because they name directories, while "..." is an ordinary file name.
TEST(UserSecretStore, KeyRules) {
    const std::pair<std::string, bool> cases[] = {
        {"a", true},
        {"Ab_-.9", true},
        {"...", true},
        {std::string(100, 'k'), true},
        {"", false},
        {".", false},
        {"..", false},
        {"a b", false},
        {"a/b", false},
        {"ключ", false},
        {std::string(101, 'k'), false},
    };
    QTemporaryDir dir;
    const UserSecretStore store(dir.path() + "/Pyxol/Secrets", fixedKey('k'));
    for (const auto& [key, valid] : cases) {
        EXPECT_EQ(UserSecretStore::validKey(key), valid) << key;
        // Nothing was written in this test, so for a valid key this also shows that reading or
        // removing an absent secret is no failure.
        EXPECT_EQ(failureOf([&] { store.read(key); }), valid ? "-" : "invalid_key") << key;
        EXPECT_EQ(failureOf([&] { store.remove(key); }), valid ? "-" : "invalid_key") << key;
    }
}

TEST(UserSecretStore, WritesPrivateEncryptedFilesAndReadsThemBack) {
    QTemporaryDir dir;
    const QString folder = dir.path() + "/Pyxol/Secrets";
    const UserSecretStore store(folder, fixedKey('k'));
    EXPECT_EQ(store.read("token"), std::nullopt);
    EXPECT_EQ(failureOf([&] { store.remove("token"); }), "-");

    store.write("token", "секрет value");
    EXPECT_EQ(store.read("token"), std::optional<std::string>("секрет value"));
    const std::string onDisk = test::readFile(store.filePath("token"));
    // Searches for the ASCII part of the secret, which would appear unchanged in a file stored as
    // plain text.
    EXPECT_EQ(onDisk.find("value"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(store.filePath("token")).constData(), &info), 0);
    // The mask drops the file-type bits that st_mode also carries, leaving the permissions alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The test made only the temporary folder, so the nested secrets folder comes from the store's
    // first write.
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    for (const QString& name : filesIn(folder))
        EXPECT_FALSE(name.contains(".tmp")) << name.toStdString();

    store.write("token", "");
    // A stored empty value must stay distinct from a missing one: "" here, nullopt after the
    // removal.
    EXPECT_EQ(store.read("token"), std::optional<std::string>(""));
    store.remove("token");
    EXPECT_EQ(store.read("token"), std::nullopt);

    // Exactly the limit is stored; one byte more is refused before anything is written.
    store.write("big", std::string(secretValueLimit, 'v'));
    EXPECT_EQ(store.read("big")->size(), secretValueLimit);
    EXPECT_EQ(failureOf([&] { store.write("big2", std::string(secretValueLimit + 1, 'v')); }),
              "secret_too_large");
    EXPECT_FALSE(QFile::exists(store.filePath("big2")));
}

TEST(UserSecretStore, DamagedForeignOrMovedFilesAreNotRead) {
    QTemporaryDir dir;
    const QString folder = dir.path() + "/Secrets";
    const UserSecretStore store(folder, fixedKey('k'));
    store.write("a", "first secret");
    store.write("b", "second secret");

    auto tamper = [&](const std::string& key, const std::function<void(QByteArray&)>& change) {
        QFile f(store.filePath(key));
        // A failed assertion leaves only this lambda; the test itself goes on.
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        QByteArray bytes = f.readAll();
        change(bytes);
        f.resize(0);
        f.seek(0);
        f.write(bytes);
    };
    // Another user's key (or machine) cannot open the file.
    const UserSecretStore otherKey(folder, fixedKey('x'));
    EXPECT_EQ(failureOf([&] { otherKey.read("a"); }), "secure_storage_failed");
    // No key at all.
    const UserSecretStore noKey(folder, [](bool) { return std::optional<std::string>(); });
    EXPECT_EQ(failureOf([&] { noKey.read("a"); }), "secure_storage_failed");
    EXPECT_EQ(failureOf([&] { noKey.write("c", "x"); }), "secure_storage_failed");
    // A file copied over another key's name.
    QFile::remove(store.filePath("b"));
    // QFile::copy does not overwrite, so "b" has to be gone first. This check also needs "a"
    // intact, and so must come before the changes made to it below.
    QFile::copy(store.filePath("a"), store.filePath("b"));
    EXPECT_EQ(failureOf([&] { store.read("b"); }), "secure_storage_failed");
    // One byte changed, a cut file, an empty one.
    tamper("a", [](QByteArray& b) { b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 1); });
    EXPECT_EQ(failureOf([&] { store.read("a"); }), "secure_storage_failed");
    tamper("a", [](QByteArray& b) { b.chop(1); });
    EXPECT_EQ(failureOf([&] { store.read("a"); }), "secure_storage_failed");
    tamper("a", [](QByteArray& b) { b.clear(); });
    EXPECT_EQ(failureOf([&] { store.read("a"); }), "secure_storage_failed");
    // Larger than any secret file can be.
    tamper("a", [](QByteArray& b) { b = QByteArray(secretFileLimit + 1, 'x'); });
    // Oversize has a failure code of its own, unlike the damage cases above.
    EXPECT_EQ(failureOf([&] { store.read("a"); }), "secret_too_large");
}

// Runs `work` on a thread of its own while this thread answers the key store.
std::string offTheUiThread(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::string failure;
    // The failure text is stored before the flag is set, and this thread reads it only after the
    // join.
    std::thread worker([&] {
        failure = failureOf(work);
        done = true;
    });
    // Joining straight away would block this thread, and any reply that needs its event loop would
    // never arrive.
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    worker.join();
    return failure;
}

// Helper mode: this test program, started again, writes one key in a loop with the real key
// store until it is killed or done.
TEST(UserSecretStoreWriter, Loop) {
    const QByteArray folder = qgetenv("PYXOL_SECRET_WRITER_FOLDER");
    if (folder.isEmpty())
        GTEST_SKIP() << "helper for the two-process tests";
    // An empty mark would make at(0) invalid; startWriter sets one character whenever it sets the
    // folder.
    const char mark = qgetenv("PYXOL_SECRET_WRITER_MARK").at(0);
    const int rounds = qgetenv("PYXOL_SECRET_WRITER_ROUNDS").toInt();
    const QString path = QString::fromLocal8Bit(folder);
    const UserSecretStore store(path, keychainSecretKeySource(path));
    for (int i = 0; i < rounds; ++i) {
        // Sizes vary, so a torn file would show as a mixed or cut value.
        const std::string value(1000 + (i % 7) * 40000, mark);
        // A failed write ends the loop and gives this process a non-zero exit code, which the
        // concurrent-writers test checks.
        ASSERT_EQ(offTheUiThread([&] { store.write("shared", value); }), "-");
    }
}

class TwoProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running.
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs a Secret Service on a session bus (scripts/test provides one)";
        _folder = _dir.path() + "/Pyxol/Secrets";
    }
    // The child inherits this environment, including the session bus address, and the added folder
    // variable is what keeps the helper from skipping itself. The caller owns the process;
    // destroying a QProcess that still runs kills it.
    std::unique_ptr<QProcess> startWriter(char mark, int rounds) {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PYXOL_SECRET_WRITER_FOLDER", _folder);
        env.insert("PYXOL_SECRET_WRITER_MARK", QString(QChar(mark)));
        env.insert("PYXOL_SECRET_WRITER_ROUNDS", QString::number(rounds));
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(QCoreApplication::applicationFilePath(),
                 {"--gtest_filter=UserSecretStoreWriter.Loop"});
        EXPECT_TRUE(p->waitForStarted());
        return p;
    }
    // A value read is whole: one writer's mark throughout and one of the written sizes.
    void expectWholeOrNothing(const UserSecretStore& store, int* reads = nullptr) {
        std::optional<std::string> value;
        ASSERT_EQ(offTheUiThread([&] { value = store.read("shared"); }), "-");
        // No value yet is accepted and not counted in `reads`, as a reader may come before the
        // first write.
        if (!value)
            return;
        ASSERT_FALSE(value->empty());
        EXPECT_EQ(value->find_first_not_of(value->front()), std::string::npos);
        // Written sizes are 1000 + n * 40000: 81000 leaves 80000 % 40000 = 0, while a value cut to
        // 80000 leaves 39000 and fails.
        EXPECT_EQ((value->size() - 1000) % 40000, 0u) << value->size();
        if (reads)
            ++*reads;
    }
    QStringList temporaries() const { return filesIn(_folder).filter(".tmp"); }
    QTemporaryDir _dir;
    QString _folder;
};

TEST_F(TwoProcesses, ConcurrentWritersOfOneKeyNeverLeaveATornSecret) {
    auto first = startWriter('a', 40);
    auto second = startWriter('b', 40);
    const UserSecretStore reader(_folder, keychainSecretKeySource(_folder));
    int reads = 0;
    // The process states change as events are handled, which the read inside the loop also does
    // while it waits.
    while (first->state() != QProcess::NotRunning || second->state() != QProcess::NotRunning) {
        expectWholeOrNothing(reader, &reads);
        test::spinFor(5ms);
    }
    EXPECT_EQ(first->exitCode(), 0);
    EXPECT_EQ(second->exitCode(), 0);
    // Without this the test could pass with every read finding nothing.
    EXPECT_GT(reads, 0);
    EXPECT_TRUE(temporaries().isEmpty()) << temporaries().join(' ').toStdString();
}

TEST_F(TwoProcesses, AKilledWriterLeavesTheOldOrTheNewSecret) {
    const UserSecretStore store(_folder, keychainSecretKeySource(_folder));
    // Gives the killed writers an old value to replace; its 1000 bytes also fit the size check.
    ASSERT_EQ(offTheUiThread([&] { store.write("shared", std::string(1000, 'o')); }), "-");
    // Different delays let the kill land at different points of the writer's run.
    for (int delay : {150, 300, 600}) {
        auto writer = startWriter('k', 1000);
        test::spinFor(std::chrono::milliseconds(delay));
        ::kill(static_cast<pid_t>(writer->processId()), SIGKILL);
        // The writer must be gone before the read, so that the value checked is what the kill
        // left.
        writer->waitForFinished(5000);
        expectWholeOrNothing(store);
    }
    // The next write clears what the killed writers left behind.
    ASSERT_EQ(offTheUiThread([&] { store.write("shared", std::string(1000, 'n')); }), "-");
    EXPECT_TRUE(temporaries().isEmpty()) << temporaries().join(' ').toStdString();
    std::optional<std::string> value;
    ASSERT_EQ(offTheUiThread([&] { value = store.read("shared"); }), "-");
    // The last write must win over whatever the killed writers had stored.
    EXPECT_EQ(value, std::optional<std::string>(std::string(1000, 'n')));
}

}  // namespace
}  // namespace pyxol::host
