#include <QTemporaryDir>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/native_contract.h"
#include "host/native_channel_host.h"
#include "host/posix/controller_client.h"
#include "host/posix/user_secret_store.h"
#include "tests/support/test_support.h"

namespace pyxol::host {
namespace {

using namespace std::chrono_literals;

// Sends calls as the application does and collects the answers and the tray actions.
class Application {
public:
    explicit Application(Messenger* messenger)
        : _native(messenger, native::channelName), _tray(messenger, tray::channelName) {
        // Captures this object, so it has to stay in place while the channel may call the handler.
        // An argument that is not a text is acknowledged but not recorded.
        _tray.setApplicationHandler([this](const MethodCall& call, std::shared_ptr<MethodReply> r) {
            if (const auto* s = call.arguments.string())
                actions.push_back(*s);
            r->success();
        });
    }
    // Makes an asynchronous call look synchronous: it sends, then processes events until the
    // callback has filled the result. If nothing comes within 20 seconds the test is marked as
    // failed and gets "no_answer", so the checks after it still have a value to read.
    MethodResult call(const std::string& method, EncodableValue arguments = {}) {
        std::optional<MethodResult> result;
        _native.invokeMethod(method, std::move(arguments),
                             [&](MethodResult r) { result = std::move(r); });
        EXPECT_TRUE(test::waitUntil([&] { return result.has_value(); }, 20s)) << method;
        return result.value_or(MethodResult::error("no_answer"));
    }
    MethodResult trayCall(const std::string& method, EncodableValue arguments = {}) {
        std::optional<MethodResult> result;
        _tray.invokeMethod(method, std::move(arguments), [&](MethodResult r) { result = r; });
        EXPECT_TRUE(test::waitUntil([&] { return result.has_value(); }, 5s)) << method;
        return result.value_or(MethodResult::error("no_answer"));
    }
    // For tests that need several calls in flight at once, which call() cannot do because it waits
    // for each answer.
    MethodChannel& native() { return _native; }

    std::vector<std::string> actions;

private:
    MethodChannel _native;
    MethodChannel _tray;
};

// "-" stands for anything that is not an error. That includes not implemented, so a success has to
// be checked separately where the difference matters.
std::string codeOf(const MethodResult& r) {
    return r.isError() ? r.code : std::string("-");
}

struct ControllerCall {
    std::uint32_t kind;
    std::int64_t generation;
    EncodableMap arguments;
};

TEST(NativeChannelHost, WindowMethodsAndThePendingLinkAreAnsweredOnTheUiThread) {
    Messenger messenger;
    // Held by pointer so that the window can be destroyed further down while the host lives on.
    auto window = std::make_unique<QWidget>();
    window->show();
    NativeChannelHost host(&messenger, window.get(), {});
    Application app(&messenger);

    host.storePendingLink("pyxol://import?url=one");
    host.storePendingLink("pyxol://import?url=two");  // the newer one wins
    EXPECT_EQ(app.call(native::method::windowsTakePendingLink).value,
              EncodableValue("pyxol://import?url=two"));
    // Taking the link empties the slot, and an empty slot answers with an empty text, not with
    // null or an error.
    EXPECT_EQ(app.call(native::method::windowsTakePendingLink).value, EncodableValue(""));

    EXPECT_TRUE(app.call(native::method::windowDrag).isSuccess());
    EXPECT_TRUE(app.call(native::method::windowMinimize).isSuccess());
    EXPECT_TRUE(window->isMinimized());
    // Before the application attaches, a close request closes the window by itself.
    EXPECT_TRUE(app.call(native::method::windowClose).isSuccess());
    // Waits for the window to vanish, so the close may take effect after the answer has been
    // given.
    EXPECT_TRUE(test::waitUntil([&] { return !window->isVisible(); }, 5s));
    EXPECT_TRUE(app.actions.empty());

    // The host must notice that its window is gone: from here on each window method has to answer
    // with an error instead of using the old pointer.
    window.reset();
    for (const char* method : {native::method::windowDrag, native::method::windowMinimize,
                               native::method::windowClose}) {
        const auto result = app.call(method);
        EXPECT_EQ(codeOf(result), "window_unavailable") << method;
        EXPECT_EQ(result.message, "Window is unavailable");
    }
}

TEST(NativeChannelHost, ArgumentRulesForwardingAndCapabilities) {
    Messenger messenger;
    QWidget window;
    std::mutex lock;
    std::vector<ControllerCall> sent;
    // Atomic, because the test thread changes it while the controller function reads it on
    // workers. The mutex does the same job for the list.
    std::atomic<bool> controllerUp{false};
    NativeHostServices services;
    services.controller = [&](std::uint32_t kind, std::int64_t generation,
                              const EncodableMap& arguments) -> EncodableValue {
        {
            std::lock_guard<std::mutex> guard(lock);
            // Recorded before the check for being up, so failed attempts land in the list as well.
            // That is why it is cleared before the forwarded calls are counted.
            sent.push_back({kind, generation, arguments});
        }
        if (!controllerUp)
            throw ControllerFailure("controller_unavailable");
        if (kind == 5)
            return EncodableMap{{"runtimeAvailable", EncodableValue(true)}};
        return EncodableMap{{"ok", EncodableValue(true)}};
    };
    QTemporaryDir secrets;
    // The store gets a fixed 32-byte key from this function and a temporary folder, so the test
    // needs no key from the system and leaves nothing behind.
    services.secrets = std::make_shared<UserSecretStore>(
        secrets.path(), [](bool) { return std::optional<std::string>(std::string(32, 'k')); });
    NativeChannelHost host(&messenger, &window, std::move(services));
    Application app(&messenger);

    // No controller: the capabilities answer says so, forwarded operations fail with its code.
    auto caps = app.call("capabilities");
    ASSERT_TRUE(caps.isSuccess());
    EXPECT_EQ(*caps.value.find("serviceInstalled"), EncodableValue(false));
    EXPECT_EQ(*caps.value.find("runtimeAvailable"), EncodableValue(false));
    EXPECT_EQ(*caps.value.find("secureStorageAvailable"), EncodableValue(true));
    EXPECT_EQ(*caps.value.find("blockers"),
              EncodableValue(EncodableList{"deployment_policy_and_VM_acceptance_required"}));
    auto status = app.call("status", EncodableMap{{"includeTraffic", EncodableValue(false)}});
    EXPECT_EQ(codeOf(status), "controller_unavailable");
    EXPECT_EQ(status.message, "Native operation failed");

    controllerUp = true;
    // The same host now gives a different answer, so the earlier failure must not be remembered.
    caps = app.call("capabilities");
    EXPECT_EQ(*caps.value.find("serviceInstalled"), EncodableValue(true));
    EXPECT_EQ(*caps.value.find("protectionAvailable"), EncodableValue(true));
    EXPECT_EQ(*caps.value.find("blockers"), EncodableValue(EncodableList{}));

    {
        std::lock_guard<std::mutex> guard(lock);
        sent.clear();
    }
    // A list instead of a map is carried out with an empty map; "generation" must be an integer.
    EXPECT_TRUE(app.call("status", EncodableList{EncodableValue(1)}).isSuccess());
    EXPECT_TRUE(app.call("connect", EncodableMap{{"generation", EncodableValue(7)}}).isSuccess());
    EXPECT_TRUE(app.call("cancel", EncodableMap{{"generation", EncodableValue("7")}}).isSuccess());
    EXPECT_TRUE(app.call("releaseProtection").isSuccess());
    {
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_EQ(sent.size(), 4u);
        EXPECT_EQ(sent[0].kind, 1u);
        EXPECT_EQ(sent[0].generation, 0);
        EXPECT_TRUE(sent[0].arguments.empty());
        EXPECT_EQ(sent[1].kind, 2u);
        EXPECT_EQ(sent[1].generation, 7);
        EXPECT_EQ(sent[2].kind, 6u);
        EXPECT_EQ(sent[2].generation, 0);
        EXPECT_EQ(sent[3].kind, 10u);
    }

    // The host does not carry these; nor anything it does not know.
    for (const char* method : {"internetReachability", "requestPermission", "noSuchMethod"})
        EXPECT_TRUE(app.call(method).isNotImplemented()) << method;

    // Secrets: "key" and "value" must be texts.
    struct Case {
        const char* method;
        EncodableValue arguments;
        std::string code;
    };
    // The rows share one store and run in order; the successful write of "a" is what the read
    // below finds. In the row with the key "a b" the value is wrong too, and "invalid_key" shows
    // that the key is checked first. Deleting a key that was never stored succeeds.
    const Case cases[] = {
        {"secureRead", EncodableMap{}, "invalid_key"},
        {"secureRead", EncodableMap{{"key", EncodableValue(5)}}, "invalid_key"},
        {"secureWrite", EncodableMap{{"key", EncodableValue("a")}, {"value", EncodableValue(1)}},
         "invalid_value"},
        {"secureWrite", EncodableMap{{"key", EncodableValue("a b")}, {"value", EncodableValue(1)}},
         "invalid_key"},
        {"secureDelete", EncodableMap{{"key", EncodableValue("..")}}, "invalid_key"},
        {"secureWrite", EncodableMap{{"key", EncodableValue("a")}, {"value", EncodableValue("s")}},
         "-"},
        {"secureDelete", EncodableMap{{"key", EncodableValue("never")}}, "-"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codeOf(app.call(c.method, c.arguments)), c.code) << c.method;
    EXPECT_EQ(app.call("secureRead", EncodableMap{{"key", EncodableValue("a")}}).value,
              EncodableValue("s"));
    // A key that does not exist reads as null, which sets it apart from a stored empty text.
    EXPECT_EQ(app.call("secureRead", EncodableMap{{"key", EncodableValue("never")}}).value,
              EncodableValue());
}

// A controller that holds every call until released.
struct StuckController {
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    // Calls that are inside right now. Together with the peak below it is guarded by the mutex, as
    // several workers enter at once.
    int inside = 0;
    int mostInside = 0;

    EncodableValue operator()(std::uint32_t, std::int64_t generation, const EncodableMap&) {
        std::unique_lock<std::mutex> guard(lock);
        // Counts the entering call and updates the peak in one step under the lock: with one call
        // already inside, the new value 2 becomes the peak.
        mostInside = std::max(mostInside, ++inside);
        // Waiting gives up the mutex, so further calls can enter and be counted. Once released is
        // set, later calls pass straight through.
        changed.wait(guard, [&] { return released || generation == 99; });
        --inside;
        return EncodableMap{{"generation", EncodableValue(generation)}};
    }
    void release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
};

TEST(NativeChannelHost, AHungControllerHoldsABoundedNumberOfWorkersAndCalls) {
    Messenger messenger;
    QWidget window;
    auto stuck = std::make_shared<StuckController>();
    NativeHostServices services;
    // The lambda holds a shared pointer because the controller must outlive any worker still
    // blocked in it. A std::function also needs something copyable, which a struct with a mutex is
    // not.
    services.controller = [stuck](std::uint32_t k, std::int64_t g, const EncodableMap& a) {
        return (*stuck)(k, g, a);
    };
    services.controllerThreads = 2;
    // Calls already running count towards this number: with two workers held, four more may queue.
    // Of ten calls six are kept and four are refused.
    services.controllerBacklog = 6;
    NativeChannelHost host(&messenger, &window, std::move(services));
    Application app(&messenger);

    std::vector<std::optional<MethodResult>> results(10);
    for (int i = 0; i < 10; ++i) {
        app.native().invokeMethod("status", EncodableMap{{"generation", EncodableValue(i)}},
                                  [&results, i](MethodResult r) { results[i] = std::move(r); });
    }
    // Calls past the backlog are answered at once; capabilities still answer, without a service.
    EXPECT_TRUE(test::waitUntil(
        [&] {
            // An optional counts as true once it is filled, so this waits for exactly four answers
            // while the controller is still holding the others.
            return std::count_if(results.begin(), results.end(), [](auto& r) { return r; }) == 4;
        },
        5s));
    // The calls were sent in order, so the refused ones are the last four, 6 to 9.
    for (int i = 6; i < 10; ++i)
        EXPECT_EQ(codeOf(*results[i]), "controller_busy");
    // Both workers are stuck at this point, yet the call must come back. The service counts as not
    // installed when it cannot answer.
    const auto caps = app.call("capabilities");
    EXPECT_EQ(*caps.value.find("serviceInstalled"), EncodableValue(false));

    stuck->release();
    ASSERT_TRUE(test::waitUntil(
        [&] { return std::all_of(results.begin(), results.end(), [](auto& r) { return r; }); },
        10s));
    // Each call carried its own index as the generation and the controller echoes it, so this also
    // shows that no answer went to the wrong caller.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(*results[i]->value.find("generation"), EncodableValue(i));
    // The peak may not pass the two configured threads, even though six calls were accepted.
    EXPECT_LE(stuck->mostInside, 2);
}

TEST(NativeChannelHost, OverlappingCallsAreAnsweredInTheOrderTheyFinish) {
    Messenger messenger;
    QWidget window;
    NativeHostServices services;
    services.controller = [](std::uint32_t, std::int64_t generation, const EncodableMap&) {
        if (generation == 1)
            std::this_thread::sleep_for(400ms);
        return EncodableValue(EncodableMap{{"generation", EncodableValue(generation)}});
    };
    NativeChannelHost host(&messenger, &window, std::move(services));
    Application app(&messenger);
    std::vector<std::int64_t> order;
    // Generation 1 is sent first but sleeps for 400 ms, so 2 can overtake it only if both run at
    // the same time and answers are not held back to keep the sending order.
    for (int g : {1, 2}) {
        app.native().invokeMethod(
            "status", EncodableMap{{"generation", EncodableValue(g)}},
            [&](MethodResult r) { order.push_back(*r.value.find("generation")->integer()); });
    }
    ASSERT_TRUE(test::waitUntil([&] { return order.size() == 2; }, 10s));
    EXPECT_EQ(order, (std::vector<std::int64_t>{2, 1}));
}

TEST(NativeChannelHost, AWorkerThatOutlivesTheHostDeliversNothing) {
    Messenger messenger;
    QWidget window;
    auto stuck = std::make_shared<StuckController>();
    NativeHostServices services;
    services.controller = [stuck](std::uint32_t k, std::int64_t g, const EncodableMap& a) {
        return (*stuck)(k, g, a);
    };
    auto host = std::make_unique<NativeChannelHost>(&messenger, &window, std::move(services));
    Application app(&messenger);
    std::optional<MethodResult> result;
    app.native().invokeMethod("status", {}, [&](MethodResult r) { result = std::move(r); });
    // The host may be destroyed only once the worker is really inside the controller; earlier, the
    // test would not cover a call that is already running.
    ASSERT_TRUE(test::waitUntil([&] { return stuck->inside == 1; }, 5s));
    // Happens before the release on purpose: a destructor that waited for the worker would hang
    // here for ever.
    host.reset();
    stuck->release();
    // Leaves the freed worker time to finish and try to deliver, so that a late answer would show
    // up in the result below.
    test::spinFor(300ms);
    // The call was dropped with the host: the caller learns nobody will answer.
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->isNotImplemented());
}

TEST(NativeChannelHost, TrayAttachCloseRequestsAndMenuStates) {
    Messenger messenger;
    QWidget window;
    window.show();
    NativeChannelHost host(&messenger, &window, {});
    Application app(&messenger);

    auto update = [&](bool connected, bool busy, bool canConnect, EncodableValue label,
                      const char* language) {
        return app.trayCall("update", EncodableMap{{"connected", EncodableValue(connected)},
                                                   {"busy", EncodableValue(busy)},
                                                   {"canConnect", EncodableValue(canConnect)},
                                                   {"label", std::move(label)},
                                                   {"language", EncodableValue(language)}});
    };
    ASSERT_TRUE(
        update(false, false, true, EncodableValue(std::string(200, 'x')), "ru").isSuccess());
    EXPECT_TRUE(host.attached());
    // The tip is cut to 127 characters: "Pyxol - " takes 8, which leaves room for 119 of the 200
    // letters.
    EXPECT_EQ(host.tray().toolTip().size(), 127);
    EXPECT_TRUE(host.tray().toolTip().startsWith("Pyxol - xxx"));

    // Attached: close requests become actions and the window stays.
    window.close();
    host.requestSetupExit();
    test::spinFor(100ms);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(app.actions, (std::vector<std::string>{"close", "setupExit"}));

    struct MenuCase {
        bool connected, busy, canConnect;
        const char* language;
        QStringList texts;
        std::vector<bool> enabled;
        std::vector<std::string> sentWhenChosen;  // choosing the middle item
    };
    // Only the exact text "en" gives English; "EN" and "en-US" fall back to Russian. The middle
    // item is disabled while busy, and when not connected it also needs canConnect, so the second
    // row is disabled without being busy.
    const MenuCase cases[] = {
        {false,
         false,
         true,
         "ru",
         {"Скрыть окно", "Подключить", "Выход"},
         {true, true, true},
         {"connect"}},
        {false, false, false, "en", {"Hide window", "Connect", "Exit"}, {true, false, true}, {}},
        {false, true, true, "en", {"Hide window", "Connect", "Exit"}, {true, false, true}, {}},
        {true,
         false,
         true,
         "EN",
         {"Скрыть окно", "Отключить", "Выход"},
         {true, true, true},
         {"disconnect"}},
        {true, true, true, "en-US", {"Скрыть окно", "Отключить", "Выход"}, {true, false, true}, {}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(
            update(c.connected, c.busy, c.canConnect, EncodableValue("s"), c.language).isSuccess());
        auto menu = host.tray().buildMenu();
        QStringList texts;
        std::vector<bool> enabled;
        std::vector<QAction*> items;
        for (QAction* a : menu->actions()) {
            // Separators are left out, so index 1 is the connect or disconnect item whatever lines
            // the menu draws around it.
            if (a->isSeparator())
                continue;
            texts << a->text();
            enabled.push_back(a->isEnabled());
            items.push_back(a);
        }
        EXPECT_EQ(texts, c.texts);
        EXPECT_EQ(enabled, c.enabled);
        app.actions.clear();
        // The command is run directly even where the item is disabled. Those rows expect no
        // action, so the disabled state has to be respected here too and not just in the menu's
        // look.
        host.tray().runCommand(items[1]->data().toInt(), true);
        test::spinFor(50ms);
        EXPECT_EQ(app.actions, c.sentWhenChosen);
    }

    // A label that is not UTF-8 is refused.
    const auto bad = update(false, false, false, EncodableValue("bad\xff"), "ru");
    EXPECT_EQ(codeOf(bad), "invalid_utf8");
    EXPECT_EQ(bad.message, "Tray operation failed");
    EXPECT_TRUE(app.trayCall("noSuchMethod").isNotImplemented());

    // No tray on this desktop: "minimize" minimises to the task bar instead of hiding.
    ASSERT_FALSE(host.tray().inTray());
    EXPECT_TRUE(app.trayCall("minimize").isSuccess());
    EXPECT_TRUE(window.isMinimized());
    EXPECT_TRUE(app.trayCall("show").isSuccess());
    EXPECT_FALSE(window.isMinimized());

    // After "detach" the host closes the window by itself again.
    EXPECT_TRUE(app.trayCall("detach").isSuccess());
    EXPECT_FALSE(host.attached());
    // Drops the actions collected so far, so the empty list at the end proves that this close was
    // not sent to the application.
    app.actions.clear();
    window.close();
    EXPECT_TRUE(test::waitUntil([&] { return !window.isVisible(); }, 5s));
    EXPECT_TRUE(app.actions.empty());
}

TEST(NativeChannelHost, TrayExitLetsTheNextCloseThrough) {
    Messenger messenger;
    QWidget window;
    window.show();
    NativeChannelHost host(&messenger, &window, {});
    Application app(&messenger);
    // An update without any fields is enough to attach; the close below is then held back and
    // reported.
    ASSERT_TRUE(app.trayCall("update", EncodableMap{}).isSuccess());
    window.close();
    test::spinFor(50ms);
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(app.trayCall("exit").isSuccess());
    EXPECT_TRUE(test::waitUntil([&] { return !window.isVisible(); }, 5s));
    // There is one "close", from the attempt that was held back. The close after "exit" goes
    // through without asking the application again, which would otherwise have added a second
    // entry.
    EXPECT_EQ(app.actions, std::vector<std::string>{"close"});
}

}  // namespace
}  // namespace pyxol::host
