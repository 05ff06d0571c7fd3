/*
 * Tests the controller client against a fake controller that listens on a Unix socket in a
 * temporary folder and serves one connection from its own thread. The helpers build and read the
 * binary frames: a 24-byte request header and a 32-byte response header, with little-endian
 * numbers and a JSON body after each. The client reports trouble by throwing a ControllerFailure,
 * which failureOf turns into a string to compare. The last two tests cover the check of the
 * service's user and need root, so they skip themselves otherwise.
 */
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "host/posix/controller_client.h"
#include "tests/support/test_support.h"

namespace pyxol::host {
namespace {

using namespace std::chrono_literals;

// Writes the lowest byte first whatever the machine's own order is: 0x0102 becomes the bytes 02 01
// 00 00.
std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// The caller must make sure that four bytes exist from `at` on. The step through unsigned char
// stops a byte such as 0xFF from being sign-extended and setting the higher bits.
std::uint32_t readLe32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}

// Lays out magic, version, 20 filler bytes and the body length, 4 + 4 + 20 + 4 = 32 bytes, then
// the body. Passing `length` announces a size that differs from the real one, which is how the
// broken frames below are made.
std::string responseFrame(const std::string& body, std::uint32_t magic = controllerMagic,
                          std::uint32_t version = 1, std::optional<std::uint32_t> length = {}) {
    return le32(magic) + le32(version) + std::string(20, '\x55') +
           le32(length.value_or(static_cast<std::uint32_t>(body.size()))) + body;
}

// Returns a listening descriptor that the caller must close, or -1. A failed socket() also ends in
// -1, because bind() then fails on the invalid descriptor.
int listenAt(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed structure then supplies the
    // terminator. A longer path would be cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads what the client sent: the 24-byte header and the body it announces.
std::string readRequest(int fd) {
    std::string request;
    char buffer[65536];
    while (true) {
        // The first test guards the second: the length at offset 12 may be read only once the
        // whole header is there. With a body of 2 bytes the loop ends at 26.
        if (request.size() >= 24 && request.size() >= 24 + readLe32(request, 12))
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // A closed connection or an error ends the read early, and the caller gets whatever has
        // arrived, possibly nothing.
        if (n <= 0)
            break;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    return request;
}

// A controller in this process (running as our user) that answers one connection with
// `answer(request)`; an empty answer means it never answers and just holds the connection.
class FakeController {
public:
    explicit FakeController(std::function<std::string(const std::string&)> answer)
        : _path(_dir.path().toStdString() + "/controller.v1.sock"), _answer(std::move(answer)) {
        // Listening starts before the thread does, so a client may connect as soon as the
        // constructor has returned, even if accept() has not been reached yet.
        _listener = listenAt(_path);
        _thread = std::thread([this] {
            const int fd = ::accept(_listener, nullptr, nullptr);
            if (fd < 0)
                return;
            // The request is stored before the reply is sent, so a test can read it once the
            // client has its answer.
            request = readRequest(fd);
            const std::string reply = _answer(request);
            if (reply.empty()) {
                // Keeps the connection open and silent until the destructor sets the flag, which
                // is noticed within about 10 ms.
                while (!_stop)
                    std::this_thread::sleep_for(10ms);
            } else {
                ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
        });
    }
    ~FakeController() {
        // The order matters: the flag ends the holding loop and the shutdown wakes a thread still
        // blocked in accept(). The listener is closed only after the join, so its descriptor stays
        // valid while the thread may use it.
        _stop = true;
        ::shutdown(_listener, SHUT_RDWR);
        _thread.join();
        ::close(_listener);
    }
    const std::string& path() const { return _path; }
    std::string request;

private:
    // Must stay declared before _path, which the constructor builds from this folder's path;
    // members are initialised in the order of declaration.
    QTemporaryDir _dir;
    std::string _path;
    std::function<std::string(const std::string&)> _answer;
    int _listener = -1;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// Gives "-" when nothing was thrown, so a missing failure shows up as a plain mismatch. Other
// exception types pass through to the test framework.
std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const ControllerFailure& e) {
        return e.what();
    }
    return "-";
}

ControllerClient clientFor(const std::string& path, std::chrono::milliseconds exchange = 5s) {
    // Our own uid stands for the privileged one here; the check itself is the same code.
    return ControllerClient(path, {2000ms, exchange}, ::geteuid());
}

TEST(ControllerClient, SendsTheFrameAndDecodesTheAnswer) {
    FakeController controller([](const std::string&) {
        return responseFrame(R"({"ok": true, "generation": 7, "networkEpoch": 1.5,
                                 "list": [1, "два", null, 18446744073709551615]})");
    });
    const EncodableValue answer =
        clientFor(controller.path()).request(1, 0, EncodableMap{{"includeTraffic", false}});
    const std::string& r = controller.request;
    ASSERT_GE(r.size(), 24u);
    // These are the magic's bytes as they travel, lowest first. The explicit length 4 fixes how
    // many bytes are compared.
    EXPECT_EQ(r.substr(0, 4), std::string("\x31\x56\x58\x50", 4));
    EXPECT_EQ(readLe32(r, 4), 1u);
    EXPECT_EQ(readLe32(r, 8), 1u);
    EXPECT_EQ(r.substr(16, 8), std::string(8, '\0'));
    EXPECT_EQ(r.substr(24), R"({"includeTraffic":false})");
    // The announced length counts the body without the header. Here the JSON text has 24 bytes, so
    // the whole frame is 48.
    EXPECT_EQ(readLe32(r, 12), r.size() - 24);

    EXPECT_EQ(*answer.find("ok"), EncodableValue(true));
    EXPECT_EQ(*answer.find("generation"), EncodableValue(std::int64_t{7}));
    // A number with a fraction, 1.5 here, is decoded as null and does not fail the whole answer.
    EXPECT_TRUE(answer.find("networkEpoch")->isNull());
    const auto& list = *answer.find("list")->list();
    EXPECT_EQ(list[1], EncodableValue("два"));
    EXPECT_TRUE(list[2].isNull());
}

TEST(ControllerClient, RequestBodiesAreCompactSortedAndUnescaped) {
    const EncodableMap arguments{
        {"b",
         EncodableValue(EncodableList{EncodableValue(1.5), EncodableValue(EncodableBytes{1})})},
        {"a", EncodableValue("Привет \"x\"")},
        {"A", EncodableValue(std::int64_t{-9000000000})},
        {"n", EncodableValue()},
        {"m", EncodableValue(EncodableMap{{"z", true}, {"y", false}})},
    };
    EXPECT_EQ(
        encodeControllerBody(arguments),
        R"({"A":-9000000000,"a":"Привет \"x\"","b":[null,null],"m":{"y":false,"z":true},"n":null})");
    EXPECT_EQ(failureOf([] {
                  encodeControllerBody({{"a", EncodableValue("bad\xff")}});
              }),
              "invalid_utf8");
}

TEST(ControllerClient, BrokenOrSlowAnswersFailWithTheirCodes) {
    struct Case {
        const char* name;
        std::string answer;
        std::string code;  // "parser": any description of the JSON parser
    };
    // Each row breaks one thing. 1048577 is one byte more than 1 MiB, "short body" announces 10
    // bytes but carries 2, and "short header" stops at 20 of the 32 bytes.
    const Case cases[] = {
        {"wrong magic", responseFrame("{}", 0x50585632), "controller_protocol_error"},
        {"wrong version", responseFrame("{}", controllerMagic, 2), "controller_protocol_error"},
        {"body over the limit", responseFrame("", controllerMagic, 1, 1048577),
         "controller_protocol_error"},
        {"short body", responseFrame("{}", controllerMagic, 1, 10), "controller_protocol_error"},
        {"short header", std::string(20, 'x'), "controller_protocol_error"},
        {"not JSON", responseFrame("{\"a\":}"), "parser"},
        {"empty body", responseFrame(""), "parser"},
        {"comment", responseFrame("{} // no"), "parser"},
        {"too deep", responseFrame(std::string(200, '[') + std::string(200, ']')),
         "controller_protocol_error"},
        {"never answers", std::string(), "controller_timeout"},
    };
    for (const auto& c : cases) {
        // A fresh controller is needed for each row, because it serves a single connection.
        FakeController controller([&](const std::string&) { return c.answer; });
        const auto started = std::chrono::steady_clock::now();
        const std::string code =
            failureOf([&] { clientFor(controller.path(), 500ms).request(1, 0, {}); });
        // The parser's wording is not fixed here: the text only has to contain "parse".
        if (c.code == "parser") {
            EXPECT_NE(code, "-") << c.name;
            EXPECT_NE(code.find("parse"), std::string::npos) << c.name << ": " << code;
        } else {
            EXPECT_EQ(code, c.code) << c.name;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
    }
}

TEST(ControllerClient, NoServiceOrAnOversizedRequest) {
    QTemporaryDir dir;
    EXPECT_EQ(
        failureOf([&] { clientFor(dir.path().toStdString() + "/none.sock").request(1, 0, {}); }),
        "controller_unavailable");
    // Abstract names and relative paths are never used.
    EXPECT_EQ(failureOf([] { clientFor("@pyxol-controller").request(1, 0, {}); }),
              "controller_unavailable");

    FakeController controller([](const std::string&) { return responseFrame("{}"); });
    // The text alone is 10 MiB (10485760 bytes). The key, quotes, colon and braces add 17 more, so
    // the body is larger than that.
    const EncodableMap huge{{"configJson", EncodableValue(std::string(10485760, 'x'))}};
    EXPECT_EQ(failureOf([&] { clientFor(controller.path()).request(2, 1, huge); }),
              "payload_too_large");
    // The client refuses by size before it sends anything, so the controller has no request to
    // show.
    EXPECT_TRUE(controller.request.empty());
}

TEST(ControllerClient, AServiceOfAnotherUserIsRefusedBeforeAnythingIsWritten) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the impostor as another user";
    // A folder the other user can reach and write (the temporary folder may be private).
    QTemporaryDir dir("/var/tmp/pyxol-controller-XXXXXX");
    ASSERT_TRUE(dir.isValid());
    ::chmod(dir.path().toLocal8Bit().constData(), 01777);
    const std::string path = dir.path().toStdString() + "/controller.v1.sock";
    // One pipe tells the parent whether the child is listening, the other how many bytes the child
    // received.
    int ready[2];
    int received[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(received), 0);
    const pid_t impostor = ::fork();
    // The group is changed first, because a process that has given up root may no longer change
    // it. The child leaves through _exit, so it runs none of the parent's destructors or test
    // code.
    if (impostor == 0) {
        // An ordinary user's program listening under the controller's name.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        const int listener = listenAt(path);
        // 'y' means listening. Otherwise a capital letter hints at the error number: 13 gives 'N',
        // since 13 % 26 = 13 steps after 'A'.
        const char one = listener >= 0 ? 'y' : static_cast<char>('A' + errno % 26);
        (void)!::write(ready[1], &one, 1);
        const int fd = ::accept(listener, nullptr, nullptr);
        char buffer[64];
        // Returns 0 if the client closes without writing. The buffer of 64 keeps the count small
        // enough to travel in one char.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        const char count = static_cast<char>(n < 0 ? 0 : n);
        (void)!::write(received[1], &count, 1);
        ::_exit(0);
    }
    // The directory must be reachable for the impostor.
    char one = 0;
    // Waits for the child's byte, so the client does not connect before the listener is there.
    ASSERT_EQ(::read(ready[0], &one, 1), 1);
    ASSERT_EQ(one, 'y') << "the impostor could not listen";
    // The real client: the service must be root.
    const ControllerClient client(path, {2000ms, 2000ms});
    EXPECT_EQ(failureOf([&] { client.request(1, 0, {}); }), "controller_identity_unverified");
    // Starts at -1, so the 0 expected below can only have come from the pipe.
    char count = -1;
    ASSERT_EQ(::read(received[0], &count, 1), 1);
    EXPECT_EQ(count, 0);  // the connection was closed without a byte written
    ::waitpid(impostor, nullptr, 0);
    for (int fd : {ready[0], ready[1], received[0], received[1]})
        ::close(fd);
}

TEST(ControllerClient, ARootServiceIsAccepted) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the service must run as root";
    // The fake runs inside this root process, so the peer that the client sees has uid 0.
    FakeController controller([](const std::string&) { return responseFrame(R"({"ok":true})"); });
    const ControllerClient client(controller.path());  // requires uid 0, as in the product
    EXPECT_EQ(*client.request(5, 0, {}).find("ok"), EncodableValue(true));
}

}  // namespace
}  // namespace pyxol::host
