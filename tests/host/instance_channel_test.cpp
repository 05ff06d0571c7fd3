/*
 * Checks how a second start of the program passes a deep link to the running copy, and the
 * argument rules around it. The first tests call the payload and argument functions directly with
 * tables of cases. The fixture then runs a real server on a temporary socket and talks to it with
 * two kinds of client: this program's own, on another thread, and a Python script as a foreign
 * program. The server is served by the test thread, so that thread has to keep processing events
 * while a client waits.
 */
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

#include "host/posix/instance_channel.h"
#include "host/startup_arguments.h"
#include "tests/support/test_support.h"

namespace pyxol::host {
namespace {

using namespace std::chrono_literals;

// Pads with 'a' to exactly `size` bytes. The prefix has 19, so 25 would add six letters; a size
// below 19 would cut the prefix.
std::string linkOfSize(std::size_t size) {
    std::string link = "pyxol://import?url=";
    link.resize(size, 'a');
    return link;
}

TEST(HandOverPayload, AcceptsOnlyWellFormedLinks) {
    struct Case {
        std::string payload;
        bool accepted;
    };
    // Made with an explicit length, because appending the literal "\0" would add nothing: a C
    // string ends at its first zero.
    const std::string zero(1, '\0');
    // The last two rows show that the limit counts the link without its closing zero: a link of
    // exactly the limit passes, although its payload is one byte longer.
    const Case cases[] = {
        {"pyxol://a" + zero, true},
        {"PyXoL://import?data=x" + zero, true},
        {"pyxol://" + zero, true},  // the shortest payload: 9 bytes
        {"pyxol:/" + zero, false},
        {"pyxol://a", false},                       // no zero at the end
        {"pyxol://a" + zero + "b" + zero, false},   // zero inside
        {"pyxol://a" + zero + zero, false},         // two zeros
        {"http://aa" + zero, false},                // other scheme
        {"pyxol://\xff\xfe" + zero, false},         // not UTF-8
        {"pyxol://\xc0\xaf" + zero, false},         // overlong form
        {"pyxol://\xed\xa0\x80" + zero, false},     // surrogate
        {"pyxol://\xd0\x9f\xd1\x80" + zero, true},  // Cyrillic
        {linkOfSize(deepLinkArgumentLimit) + zero, true},
        {linkOfSize(deepLinkArgumentLimit + 1) + zero, false},
    };
    for (const auto& c : cases) {
        const auto link = linkFromHandOverPayload(c.payload);
        EXPECT_EQ(link.has_value(), c.accepted) << c.payload.substr(0, 40);
        if (link) {
            // An accepted link is the payload minus its last byte and nothing else, so "PyXoL"
            // keeps its capitals.
            EXPECT_EQ(*link + zero, c.payload);
        }
    }
}

TEST(StartupArguments, RestartArgumentsAreWaitedForOrRefused) {
    struct Case {
        std::vector<std::string> arguments;
        bool accepted;
        std::vector<std::string> remaining;
        std::vector<long> waited;
    };
    const long own = 4242;
    // An empty last column on a refused row means that the number was rejected before any wait.
    // 4242 is the process's own id, and 2147483648 is one more than a signed 32-bit number holds.
    // The option's name is case-sensitive: the capital form stays in the list as an ordinary
    // argument.
    const Case cases[] = {
        {{"--pyxol-restart-pid=77", "x"}, true, {"x"}, {77}},
        {{"a", "--pyxol-restart-pid=5", "--pyxol-restart-pid=6", "b"}, true, {"a", "b"}, {5, 6}},
        {{"--PYXOL-RESTART-PID=77"}, true, {"--PYXOL-RESTART-PID=77"}, {}},
        {{"--pyxol-restart-pid="}, false, {}, {}},
        {{"--pyxol-restart-pid=12a"}, false, {}, {}},
        {{"--pyxol-restart-pid=-3"}, false, {}, {}},
        {{"--pyxol-restart-pid=0"}, false, {}, {}},
        {{"--pyxol-restart-pid=4242"}, false, {}, {}},
        {{"--pyxol-restart-pid=2147483648"}, false, {}, {}},
        {{"--pyxol-restart-pid=99999999999999999999"}, false, {}, {}},
        {{"--pyxol-restart-pid=13"}, false, {}, {13}},  // the wait fails (still running)
    };
    for (const auto& c : cases) {
        auto arguments = c.arguments;
        std::vector<long> waited;
        // Stands in for waiting on a process: it records the ids in order and reports failure for
        // 13.
        const bool accepted = consumeRestartArguments(arguments, own, [&](long pid) {
            waited.push_back(pid);
            return pid != 13;
        });
        EXPECT_EQ(accepted, c.accepted) << c.arguments.front();
        EXPECT_EQ(waited, c.waited) << c.arguments.front();
        // The list is checked only on success; what a refusal leaves in it is not part of the
        // rule.
        if (c.accepted) {
            EXPECT_EQ(arguments, c.remaining) << c.arguments.front();
        }
    }
}

TEST(StartupArguments, OnlyALoneDeepLinkIsHandedOver) {
    EXPECT_TRUE(wantsHandOver({"pyxol://import?url=x"}));
    EXPECT_TRUE(wantsHandOver({"PYXOL://import?url=x"}));
    EXPECT_FALSE(wantsHandOver({"pyxol://import?url=x", "--verbose"}));
    EXPECT_FALSE(wantsHandOver({"pyxol:/import"}));
    EXPECT_FALSE(wantsHandOver({}));
    // Text that is not UTF-8 becomes an empty string instead of being removed, so later arguments
    // keep their positions.
    EXPECT_EQ(entryArguments({"ok", "bad\xff", "\xd0\x9f"}),
              (std::vector<std::string>{"ok", "", "\xd0\x9f"}));
}

class InstanceChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_dir.isValid());
        _path = _dir.path() + "/instance.sock";
        ASSERT_TRUE(_server.listen(_path));
        QObject::connect(&_server, &InstanceServer::linkReceived,
                         [this](const std::string& link) { _links.push_back(link); });
        QObject::connect(&_server, &InstanceServer::shutdownRequested, [this] { ++_shutdowns; });
    }

    // Runs a blocking client on a thread of its own while this thread serves the socket.
    template <typename F>
    auto fromClientThread(F client) {
        // The worker writes the result before it sets the flag, and the result is read after the
        // join, so the two threads never touch it at once.
        std::atomic<bool> done{false};
        decltype(client()) result{};
        std::thread worker([&] {
            result = client();
            done = true;
        });
        // Deliberately not an ASSERT: returning early would destroy a thread that is still
        // joinable, which ends the whole process.
        EXPECT_TRUE(test::waitUntil([&] { return done.load(); }, 15s));
        worker.join();
        return result;
    }

    // A client that is not this program: python sends `request` and prints the answer byte.
    QByteArray foreignClient(const QByteArray& request) {
        QProcess python;
        python.start("python3", {"-c",
                                 "import socket,sys\n"
                                 "s=socket.socket(socket.AF_UNIX)\n"
                                 "s.connect(sys.argv[1])\n"
                                 "s.sendall(sys.stdin.buffer.read())\n"
                                 "sys.stdout.buffer.write(s.recv(1))\n",
                                 _path});
        python.write(request);
        // The script reads its input to the end, so without this it would never get as far as
        // sending the request.
        python.closeWriteChannel();
        // Waits by processing events, because the server lives on this thread. A blocking
        // waitForFinished() would keep it from answering the script.
        EXPECT_TRUE(test::waitUntil([&] { return python.state() == QProcess::NotRunning; }, 15s));
        return python.readAllStandardOutput();
    }

    QTemporaryDir _dir;
    QString _path;
    InstanceServer _server;
    std::vector<std::string> _links;
    int _shutdowns = 0;
};

TEST_F(InstanceChannelTest, TheSameProgramHandsOverItsLinkAndTheNewestWins) {
    EXPECT_EQ(fromClientThread([&] { return handOverLink(_path, "pyxol://import?url=one", 5s); }),
              HandOverResult::handedOver);
    EXPECT_EQ(fromClientThread([&] { return handOverLink(_path, "pyxol://import?url=two", 5s); }),
              HandOverResult::handedOver);
    // Gives any unexpected further signal time to arrive before the list is compared.
    test::spinFor(50ms);
    EXPECT_EQ(_links,
              (std::vector<std::string>{"pyxol://import?url=one", "pyxol://import?url=two"}));

    // The running copy refuses what breaks the payload rules, and the sender learns of it.
    EXPECT_EQ(fromClientThread([&] { return handOverLink(_path, "pyxol://bad\xff", 5s); }),
              HandOverResult::failed);
    EXPECT_EQ(_links.size(), 2u);

    // A missing socket has a result of its own, so a caller can tell "nobody is running" from a
    // refusal.
    EXPECT_EQ(
        fromClientThread([&] { return handOverLink(_dir.path() + "/none.sock", "pyxol://x", 2s); }),
        HandOverResult::noRunningCopy);
}

TEST_F(InstanceChannelTest, AnotherProgramOfTheSameUserMayAskForShutdownButNotHandOverLinks) {
    // The request is the letter L followed by a payload that is valid by the rules above, so the
    // refusal "R" is about the sender and not the link.
    const QByteArray link = QByteArray(1, 'L') + "pyxol://import?url=x" + QByteArray(1, '\0');
    EXPECT_EQ(foreignClient(link), "R");
    EXPECT_EQ(foreignClient("S"), "A");
    test::spinFor(50ms);
    EXPECT_TRUE(_links.empty());
    EXPECT_EQ(_shutdowns, 1);
    // A silent or unknown request is refused, never waited on for ever.
    EXPECT_EQ(foreignClient("X"), "R");
    // The script sends nothing and holds the socket open while it waits in recv(), so the server
    // has to give up by itself, within the 15 seconds that foreignClient allows.
    EXPECT_EQ(foreignClient(""), "R");
}

TEST_F(InstanceChannelTest, ASocketLeftBehindIsReplacedButALiveOneIsLeftAlone) {
    InstanceServer second;
    EXPECT_FALSE(second.listen(_path));  // the first one still answers
    // A socket file whose listener died with its process.
    const QString stale = _dir.path() + "/stale.sock";
    QProcess python;
    python.start("python3", {"-c",
                             "import socket,sys\n"
                             "s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen()\n",
                             stale});
    // Blocking is fine here, since the script only binds and exits without talking to the server.
    // It does not unlink the socket, so the file stays behind.
    ASSERT_TRUE(python.waitForFinished(15000));
    ASSERT_TRUE(QFile::exists(stale));
    // The old file has to be cleared away first: binding to a path that exists fails even when
    // nobody listens on it.
    EXPECT_TRUE(second.listen(stale));
}

}  // namespace
}  // namespace pyxol::host
