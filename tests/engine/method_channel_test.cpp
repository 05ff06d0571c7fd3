/*
 * Drives a method channel from both ends on the test thread: a handler gets a call with a shared
 * reply object, and the caller's callback later gets a result that is a success, an error or not
 * implemented. Answers do not arrive during the invoke, so the tests wait or spin before they
 * judge a result. A channel has two directions, each with its own handler, and the last test runs
 * both over one messenger and one channel name.
 */
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include "engine/method_channel.h"
#include "tests/support/test_support.h"

using namespace pyxol;

namespace {

TEST(MethodChannel, RepliesArriveOnTheUiThreadEvenFromAWorker) {
    Messenger messenger;
    MethodChannel host(&messenger, "pyxol/native");
    host.setMethodCallHandler([](const MethodCall& call, std::shared_ptr<MethodReply> reply) {
        // The call is only borrowed by reference, so its arguments are copied before the worker
        // starts. The shared pointer keeps the reply alive after this handler has returned.
        auto args = call.arguments;
        (void)QtConcurrent::run([reply, args] {
            EncodableMap answer{{"echo", args}, {"n", EncodableValue(std::int64_t{42})}};
            reply->success(EncodableValue(answer));
        });
    });
    std::optional<MethodResult> result;
    QThread* deliveredOn = nullptr;
    host.invokeMethod("deviceIdentity", EncodableValue("x"), [&](MethodResult r) {
        deliveredOn = QThread::currentThread();
        result = std::move(r);
    });
    // This must be an ASSERT, because on a timeout result is still empty and the checks below
    // dereference it.
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(deliveredOn, QThread::currentThread());
    ASSERT_TRUE(result->isSuccess());
    EXPECT_EQ(*result->value.find("echo"), EncodableValue("x"));
    EXPECT_EQ(result->value.find("n")->integer(), 42);
}

TEST(MethodChannel, ErrorsNotImplementedAndMissingHandlers) {
    Messenger messenger;
    MethodChannel channel(&messenger, "pyxol/tray");
    // The same object takes each answer in turn, so the ASSERT on each invoke matters: without it
    // a call that timed out could be judged by the previous answer.
    MethodResult result;

    // No handler: not implemented, delivered later rather than inline.
    ASSERT_TRUE(test::runWithin(channel.invoke("anything"), std::chrono::seconds(5), &result));
    EXPECT_TRUE(result.isNotImplemented());

    channel.setMethodCallHandler([](const MethodCall& call, std::shared_ptr<MethodReply> reply) {
        if (call.method == "fail") {
            reply->error("window_failed", "Window operation failed");
        } else if (call.method == "throw") {
            throw std::runtime_error("boom");
        }
        // Any other method: the reply is dropped unanswered, which reads as not implemented.
    });
    ASSERT_TRUE(test::runWithin(channel.invoke("fail"), std::chrono::seconds(5), &result));
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.code, "window_failed");
    EXPECT_EQ(result.message, "Window operation failed");

    // The exception thrown in the handler must reach the caller as an error result. Its code and
    // text are left open here.
    ASSERT_TRUE(test::runWithin(channel.invoke("throw"), std::chrono::seconds(5), &result));
    EXPECT_TRUE(result.isError());

    ASSERT_TRUE(test::runWithin(channel.invoke("dropped"), std::chrono::seconds(5), &result));
    EXPECT_TRUE(result.isNotImplemented());

    channel.removeMethodCallHandler();
    // "fail" was answered with an error above, so not implemented now shows that the handler is
    // really gone.
    ASSERT_TRUE(test::runWithin(channel.invoke("fail"), std::chrono::seconds(5), &result));
    EXPECT_TRUE(result.isNotImplemented());
}

TEST(MethodChannel, ASecondAnswerIsIgnored) {
    Messenger messenger;
    MethodChannel channel(&messenger, "c");
    channel.setMethodCallHandler([](const MethodCall&, std::shared_ptr<MethodReply> reply) {
        reply->success(EncodableValue(true));
        reply->error("late", "too late");
    });
    int deliveries = 0;
    channel.invokeMethod("m", {}, [&](MethodResult r) {
        ++deliveries;
        EXPECT_TRUE(r.isSuccess());
    });
    EXPECT_EQ(deliveries, 0);  // never inline
    // Spins for a fixed time instead of stopping at the first delivery, so that a second one would
    // have time to raise the counter to 2.
    test::spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(deliveries, 1);
}

}  // namespace

namespace {

TEST(MethodChannel, AChannelUsedBothWaysKeepsOneHandlerAtEachEnd) {
    Messenger messenger;
    MethodChannel host(&messenger, "pyxol/tray");
    MethodChannel application(&messenger, "pyxol/tray");
    std::vector<std::string> atHost;
    std::vector<std::string> atApplication;
    host.setMethodCallHandler([&](const MethodCall& call, std::shared_ptr<MethodReply> reply) {
        atHost.push_back(call.method);
        reply->success();
    });
    application.setApplicationHandler(
        [&](const MethodCall& call, std::shared_ptr<MethodReply> reply) {
            atApplication.push_back(call.method);
            reply->success();
        });
    int answers = 0;
    // isSuccess() adds 1 or 0, so the sum reaches 2 only when both directions have succeeded. A
    // failed call shows up as a timeout in the wait below.
    application.invokeMethod("update", {}, [&](MethodResult r) { answers += r.isSuccess(); });
    host.invokeApplicationMethod("action", EncodableValue("close"),
                                 [&](MethodResult r) { answers += r.isSuccess(); });
    ASSERT_TRUE(test::waitUntil([&] { return answers == 2; }));
    EXPECT_EQ(atHost, std::vector<std::string>{"update"});
    EXPECT_EQ(atApplication, std::vector<std::string>{"action"});

    application.removeApplicationHandler();
    std::optional<MethodResult> missing;
    host.invokeApplicationMethod("action", EncodableValue("exit"),
                                 [&](MethodResult r) { missing = std::move(r); });
    ASSERT_TRUE(test::waitUntil([&] { return missing.has_value(); }));
    EXPECT_TRUE(missing->isNotImplemented());
    // Removing the application's handler must leave the host's handler under the same name
    // registered, since the two directions are separate.
    EXPECT_TRUE(messenger.hasHandler("pyxol/tray"));
}

}  // namespace
