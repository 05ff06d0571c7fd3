/*
 * Tests the tray's side of a message channel against a fake host that records each call and can
 * send actions back. State flows from update() to the host, and actions flow from the host to the
 * callbacks given to start(). Both directions depend on the life cycle: nothing is sent before
 * start(), and nothing is acted on after dispose(). Messages need a turn of the event loop to
 * arrive, which is why short waits separate sending from checking.
 */
#include "app/platform/windows_tray.h"

#include <QTimer>

#include <qcoro/qcorotimer.h>

#include "tests/support/test_support.h"

namespace pyxol {
namespace {

using namespace std::chrono_literals;

// Plays the host: records what the application sends on "pyxol/tray" and sends actions.
class FakeHost {
public:
    // The call is recorded before the reply is chosen, so failed calls show up in the list too.
    // The failing flag is read per call and can be switched in the middle of a test.
    explicit FakeHost(Messenger* messenger) : _channel(messenger, tray::channelName) {
        _channel.setMethodCallHandler(
            [this](const MethodCall& call, std::shared_ptr<MethodReply> r) {
                calls.push_back(call);
                if (failing)
                    r->error("window_unavailable");
                else
                    r->success();
            });
    }
    // Passes no reply handler and spins the event loop briefly, so that the tray has handled the
    // action by the time the caller checks.
    void action(const char* name) {
        _channel.invokeApplicationMethod(tray::method::action, EncodableValue(name), nullptr);
        test::spinFor(20ms);
    }
    std::vector<std::string> methods() const {
        std::vector<std::string> names;
        for (const auto& c : calls)
            names.push_back(c.method);
        return names;
    }
    std::vector<MethodCall> calls;
    bool failing = false;

private:
    MethodChannel _channel;
};

TEST(WindowsTray, UpdatesAreSentOnceForTheSameStateAndOnlyWhenStarted) {
    Messenger messenger;
    FakeHost host(&messenger);
    WindowsTray tray(&messenger);
    ASSERT_TRUE(test::runWithin(tray.update(false, true, false, "Отключено", "ru"), 5s));
    EXPECT_TRUE(host.calls.empty());  // not started yet

    tray.start({});
    // This state equals the one passed before start(), yet it is sent: an update made too early is
    // not remembered as delivered. The repeat is dropped and the third call differs, which makes
    // two updates.
    ASSERT_TRUE(test::runWithin(tray.update(false, true, false, "Отключено", "ru"), 5s));
    ASSERT_TRUE(test::runWithin(tray.update(false, true, false, "Отключено", "ru"), 5s));
    ASSERT_TRUE(test::runWithin(tray.update(true, true, false, "Прокси запущен", "en"), 5s));
    ASSERT_EQ(host.methods(), (std::vector<std::string>{"update", "update"}));
    const auto& first = host.calls[0].arguments;
    EXPECT_EQ(*first.find("busy"), EncodableValue(false));
    EXPECT_EQ(*first.find("canConnect"), EncodableValue(true));
    EXPECT_EQ(*first.find("connected"), EncodableValue(false));
    EXPECT_EQ(*first.find("label"), EncodableValue("Отключено"));
    EXPECT_EQ(*first.find("language"), EncodableValue("ru"));

    // Errors of the host are ignored.
    host.failing = true;
    ASSERT_TRUE(test::runWithin(tray.show(), 5s));
    ASSERT_TRUE(test::runWithin(tray.minimize(), 5s));
    ASSERT_TRUE(test::runWithin(tray.finishExit(), 5s));
    // Adds "detach", the sixth recorded call; the disabled tray below has to leave the count
    // there.
    tray.dispose();
    test::spinFor(20ms);
    EXPECT_EQ(host.methods(),
              (std::vector<std::string>{"update", "update", "show", "minimize", "exit", "detach"}));
    // A disabled tray sends nothing at all.
    WindowsTray disabled(&messenger, false);
    disabled.start({});
    ASSERT_TRUE(test::runWithin(disabled.show(), 5s));
    disabled.dispose();
    test::spinFor(20ms);
    EXPECT_EQ(host.calls.size(), 6u);
}

TEST(WindowsTray, ActionsRunTheControllerAndAnExitRunsOnceAtATime) {
    Messenger messenger;
    FakeHost host(&messenger);
    WindowsTray tray(&messenger);
    std::vector<std::string> ran;
    bool exitFails = false;
    tray.start({
        [&] { ran.push_back("close"); },
        [&] { ran.push_back("connect"); },
        [&] { ran.push_back("disconnect"); },
        [&]() -> QCoro::Task<void> {
            // The entry is recorded first, then the coroutine stays busy for 200 ms. That is long
            // enough for the three further actions, at about 20 ms each, to arrive while the exit
            // is still running.
            ran.push_back("exit");
            QTimer timer;
            timer.start(200ms);
            co_await timer;
            if (exitFails)
                throw std::runtime_error("disconnect failed");
        },
    });
    host.action("connect");
    host.action("disconnect");
    host.action("close");
    // An action with an unknown name is dropped without disturbing the others.
    host.action("bogus");
    EXPECT_EQ(ran, (std::vector<std::string>{"connect", "disconnect", "close"}));

    ran.clear();
    host.action("exit");
    EXPECT_TRUE(tray.exiting());
    // While the exit runs, every further action is ignored.
    host.action("exit");
    host.action("close");
    host.action("setupExit");
    EXPECT_EQ(ran, std::vector<std::string>{"exit"});
    ASSERT_TRUE(test::waitUntil([&] { return !tray.exiting(); }, 5s));

    // A failed exit frees the tray as well.
    exitFails = true;
    // "setupExit" runs the same callback as "exit", hence the second "exit" in the list. The
    // exception thrown in it must still clear exiting(), or the "close" that follows would be
    // ignored.
    host.action("setupExit");
    ASSERT_TRUE(test::waitUntil([&] { return !tray.exiting(); }, 5s));
    host.action("close");
    EXPECT_EQ(ran, (std::vector<std::string>{"exit", "exit", "close"}));

    // After dispose nothing is acted on.
    tray.dispose();
    host.action("close");
    EXPECT_EQ(ran.size(), 3u);
}

}  // namespace
}  // namespace pyxol
