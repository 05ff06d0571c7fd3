/*
 * Checks how NativeGateway turns method calls into requests, and how it turns results, failures
 * and timeouts into return values or NativeFailure codes. Two fakes play the other side:
 * FakeRuntime is moved into the gateway as its in-app runtime, while FakeHost answers on the
 * method channel of a Messenger. Both look up a scripted answer by operation name and record what
 * they were sent. A test typically scripts answers, builds a gateway, drives the returned task
 * with run() or failureOf(), and then compares the outcome, the recorded calls or the log lines.
 */
#include <QStringList>

#include <qcoro/qcorotimer.h>

#include "app/platform/native_gateway.h"
#include "tests/support/test_support.h"

using namespace pyxol;
using namespace std::chrono_literals;

namespace {

// A scripted answer: a result map after a delay, or a thrown failure.
struct Script {
    EncodableMap result;
    std::chrono::milliseconds delay{0};
    // When set, it wins over result: call() rethrows it once the delay has passed.
    std::exception_ptr thrown;
};

struct RecordedCall {
    std::string operation;
    EncodableValue arguments;  // null when nothing was sent (channel only)
};

// The gateway takes ownership of the runtime, so a test that needs it afterwards keeps a raw
// pointer or a copy of the calls pointer from before the move.
class FakeRuntime : public InAppRuntime {
public:
    QCoro::Task<EncodableMap> call(std::string operation, EncodableMap arguments) override {
        // Recorded before the first suspension, so a call that the gateway later gives up on is
        // still in the list.
        calls->push_back({operation, EncodableValue(arguments)});
        // A copy, so a test may replace the script while this call is still sleeping. The timeout
        // test does that with "status".
        Script s = scriptFor(operation, arguments);
        if (s.delay.count() > 0)
            co_await QCoro::sleepFor(s.delay);
        if (s.thrown)
            std::rethrow_exception(s.thrown);
        co_return s.result;
    }
    void attachLogs(LogSink sink) override { attachedSink = std::move(sink); }

    Script scriptFor(const std::string& op, const EncodableMap&) {
        auto it = scripts.find(op);
        // An unscripted operation succeeds at once with an empty map; it does not fail.
        return it == scripts.end() ? Script{} : it->second;
    }

    std::map<std::string, Script> scripts;
    // Held by shared pointer so that a test can read the list after the runtime itself has been
    // moved away.
    std::shared_ptr<std::vector<RecordedCall>> calls =
        std::make_shared<std::vector<RecordedCall>>();
    LogSink attachedSink;
};

// The host side of "pyxol/native" for gateways without an in-app runtime.
class FakeHost {
public:
    struct Answer {
        MethodResult result;
        std::chrono::milliseconds delay{0};
    };

    // The handler captures this, so the host has to stay at one address while calls can reach it.
    explicit FakeHost(Messenger* messenger) : _channel(messenger, native::channelName) {
        _channel.setMethodCallHandler(
            [this](const MethodCall& call, std::shared_ptr<MethodReply> reply) {
                calls.push_back({call.method, call.arguments});
                auto it = answers.find(call.method);
                if (it == answers.end()) {
                    // A method without a script still gets an answer, an empty map. That differs
                    // from having no host, where nobody handles the call.
                    reply->success(EncodableMap{});
                    return;
                }
                // Copied because the delayed branch replies later, when the map entry may have
                // been replaced. The timer's lambda also holds the shared reply, which keeps it
                // alive until then.
                Answer a = it->second;
                if (a.delay.count() == 0) {
                    reply->reply(a.result);
                } else {
                    QTimer::singleShot(a.delay, [reply, a] { reply->reply(a.result); });
                }
            });
    }

    std::map<std::string, Answer> answers;
    std::vector<RecordedCall> calls;

private:
    MethodChannel _channel;
};

// The sink writes into this object through this, so it must not be called once the Logs is gone.
// It also checks that lines arrive under the component name "app".
struct Logs {
    QStringList lines;
    LogSink sink() {
        return [this](const QString& component, const QString& text) {
            EXPECT_EQ(component, "app");
            lines << text;
        };
    }
};

template <typename T>
T run(QCoro::Task<T>&& task) {
    // The 10 s limit lies far above the longest scripted delay of 300 ms, so only a task that
    // hangs should reach it.
    return test::resultWithin(std::move(task), 10s);
}

// The code of the NativeFailure the task ends with; "" when it succeeds.
template <typename T>
std::string failureOf(QCoro::Task<T>&& task) {
    // Only NativeFailure is caught. Any other exception type goes on to the caller and fails the
    // test, so it cannot be mistaken for a safe code.
    try {
        // A void task has no value to store, hence the call without an output argument.
        if constexpr (std::is_void_v<T>) {
            test::runWithin(std::move(task), 10s);
        } else {
            T out{};
            test::runWithin(std::move(task), 10s, &out);
        }
    } catch (const NativeFailure& f) {
        return f.errorCode();
    }
    return "";
}

// The small status that most scripts need. The generation is the number the gateway compares with
// its own when it numbers control requests.
EncodableMap statusMap(std::int64_t generation, const char* state = "idle") {
    return EncodableMap{{"state", EncodableValue(state)},
                        {"generation", EncodableValue(generation)}};
}

// Failing and logging are decided separately. Only a boolean false under "ok" makes the task fail,
// while a non-empty errorCode is logged even if the task succeeds. A code that is not on the safe
// list, such as the path text below, is replaced by native_operation_failed in both the exception
// and the log, so the raw text reaches neither.
TEST(NativeGateway, ResultMapsAreTrustedOnlyThroughTheSafeList) {
    struct Case {
        const char* name;
        EncodableMap result;
        std::string expectedFailure;  // "" = success
        QStringList expectedLog;
    };
    const std::vector<Case> cases{
        {"ok false without code",
         {{"ok", EncodableValue(false)}},
         "native_operation_failed",
         {"repairPlan requested"}},
        {"ok false with listed code",
         {{"ok", EncodableValue(false)}, {"errorCode", EncodableValue("stale_generation")}},
         "stale_generation",
         {"repairPlan requested", "repairPlan: stale_generation"}},
        {"ok false with unlisted code",
         {{"ok", EncodableValue(false)}, {"errorCode", EncodableValue("C:\\secret\\path")}},
         "native_operation_failed",
         {"repairPlan requested", "repairPlan: native_operation_failed"}},
        {"code without ok false is a success",
         {{"errorCode", EncodableValue("controller_busy")}, {"planId", EncodableValue("p")}},
         "",
         {"repairPlan requested", "repairPlan: controller_busy"}},
        {"ok as a text is not false",
         {{"ok", EncodableValue("false")}},
         "",
         {"repairPlan requested"}},
        {"empty code is not logged",
         {{"ok", EncodableValue(false)}, {"errorCode", EncodableValue("")}},
         "native_operation_failed",
         {"repairPlan requested"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto runtime = std::make_unique<FakeRuntime>();
        // Only the result is given, so the delay stays zero and nothing is thrown. This has to
        // happen before the move below.
        runtime->scripts["repairPlan"] = {c.result};
        NativeGateway gateway(std::move(runtime), nullptr);
        Logs logs;
        gateway.attachLogs(logs.sink());
        EXPECT_EQ(failureOf(gateway.repairPlan()), c.expectedFailure);
        EXPECT_EQ(logs.lines, c.expectedLog);
    }
}

// A missing handler and a method that is not implemented look the same to the caller. A listed
// error code passes unchanged and any other error text becomes native_operation_failed. A
// successful answer that is not a map, null included, counts as an invalid response.
TEST(NativeGateway, ChannelFailuresBecomeSafeCodes) {
    struct Case {
        const char* name;
        std::optional<MethodResult> answer;  // none: no handler at all
        std::string expected;
    };
    const std::vector<Case> cases{
        {"no host handler", std::nullopt, "native_adapter_unavailable"},
        {"method not implemented", MethodResult::notImplemented(), "native_adapter_unavailable"},
        {"listed platform error", MethodResult::error("controller_unavailable", "x"),
         "controller_unavailable"},
        {"raw platform error", MethodResult::error("CreateFileW failed: access denied"),
         "native_operation_failed"},
        {"null answer", MethodResult::success(), "invalid_controller_response"},
        {"answer that is not a map", MethodResult::success(EncodableList{}),
         "invalid_controller_response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Messenger messenger;
        // Stays empty for the first case, so that no handler is registered at all. A host without
        // a script would answer with an empty map and test something else.
        std::optional<FakeHost> host;
        if (c.answer) {
            host.emplace(&messenger);
            host->answers["repairPlan"] = {*c.answer};
        }
        NativeGateway gateway(nullptr, &messenger);
        Logs logs;
        gateway.attachLogs(logs.sink());
        EXPECT_EQ(failureOf(gateway.repairPlan()), c.expected);
        // The log line is built from the expected code, which ties the logged text to the code in
        // the exception.
        EXPECT_EQ(logs.lines, QStringList({"repairPlan requested",
                                           "repairPlan: " + QString(c.expected.c_str())}));
    }
}

// A NativeFailure from the runtime stays a NativeFailure, but its unlisted code is replaced. A
// std::logic_error is passed through untouched, so a programming error does not turn into an
// ordinary operation failure.
TEST(NativeGateway, InAppRuntimeFailuresKeepTheirKindButNotTheirRawCode) {
    auto runtime = std::make_unique<FakeRuntime>();
    runtime->scripts["repairPlan"].thrown = std::make_exception_ptr(NativeFailure("raw_code"));
    runtime->scripts["repair"].thrown = std::make_exception_ptr(std::logic_error("bug"));
    NativeGateway gateway(std::move(runtime), nullptr);
    EXPECT_EQ(failureOf(gateway.repairPlan()), "native_operation_failed");
    EXPECT_THROW(test::runWithin(gateway.repair("plan"), 10s), std::logic_error);
}

TEST(NativeGateway, TimeoutsDependOnOperationAndPath) {
    NativeTimeouts fast;
    // The scripted delays of 300 ms lie between this limit and the 3 s ones, so whether a call
    // finishes shows which limit was applied to it.
    fast.standard = 60ms;
    fast.inAppConnect = 3s;
    fast.requestPermission = 3s;

    // In-app: a slow connect is still waited for, a slow status is not.
    auto runtime = std::make_unique<FakeRuntime>();
    // Lets the test change scripts after the move. It is valid only as long as the gateway owns
    // the runtime.
    auto* fake = runtime.get();
    fake->scripts["connect"] = {statusMap(1, "connected"), 300ms};
    fake->scripts["requestPermission"] = {{{"granted", EncodableValue(true)}}, 300ms};
    NativeGateway inApp(std::move(runtime), nullptr);
    inApp.setTimeouts(fast);
    Logs logs;
    inApp.attachLogs(logs.sink());
    // "status" has no script yet, so the status request that precedes a connect is answered at
    // once and cannot hit the 60 ms limit itself.
    EXPECT_EQ(run(inApp.connect("proxy", "{}", {}, "r")).state(), "connected");
    EXPECT_EQ(run(inApp.requestPermission()).count("granted"), 1u);

    // The same 300 ms that connect was allowed now exceeds the standard 60 ms.
    fake->scripts["status"] = {statusMap(1, "connected"), 300ms};
    EXPECT_EQ(failureOf(inApp.status()), "controller_timeout");
    EXPECT_TRUE(logs.lines.contains("status: controller_timeout"));
    // The late answer is dropped and the gateway keeps working.
    fake->scripts["status"] = {statusMap(1, "connected")};
    // The status call gave up after about 60 ms of its 300 ms delay. Spinning for 400 ms lets the
    // old answer arrive before the next request is made.
    test::spinFor(400ms);
    EXPECT_EQ(run(inApp.status()).generation(), 1);

    // Over the channel a connect gets the standard time.
    Messenger messenger;
    FakeHost host(&messenger);
    host.answers["connect"] = {MethodResult::success(statusMap(1, "connected")), 300ms};
    NativeGateway channel(nullptr, &messenger);
    channel.setTimeouts(fast);
    EXPECT_EQ(failureOf(channel.connect("proxy", "{}", {}, "r")), "controller_timeout");
}

// A connect first asks for the status and then sends a generation one above the larger of the
// gateway's own and the reported one. The first connect sees 7 and sends 8. The second still sees
// 7 but already holds 8, so it sends 9.
TEST(NativeGateway, ConnectSendsTheContractArguments) {
    auto runtime = std::make_unique<FakeRuntime>();
    // Copied before the move, since the runtime is no longer reachable through this pointer
    // afterwards.
    auto calls = runtime->calls;
    runtime->scripts["status"] = {statusMap(7)};
    runtime->scripts["connect"] = {statusMap(8, "connected")};
    NativeGateway gateway(std::move(runtime), nullptr);

    run(gateway.connect("singbox", "{\"outbounds\":[]}", {}, "profile-1:2@rules:x"));
    std::vector<WindowsProcessRule> rules{WindowsProcessRule("telegram", "direct")};
    run(gateway.connect("proxy", "{}", rules, "rev"));

    // Two connects, each with a status request in front. It is an ASSERT because the lines below
    // index into the list.
    ASSERT_EQ(calls->size(), 4u);
    // The control status skips the traffic figures.
    EXPECT_EQ((*calls)[0].operation, "status");
    EXPECT_EQ((*calls)[0].arguments, EncodableValue(EncodableMap{{"includeTraffic", false}}));
    EXPECT_EQ((*calls)[1].operation, "connect");
    // The whole map is compared, so an added or missing key fails the test. With an empty rule
    // list there is no processRules key, while peerAddresses is sent even when it is empty.
    EXPECT_EQ((*calls)[1].arguments, EncodableValue(EncodableMap{
                                         {"generation", EncodableValue(std::int64_t{8})},
                                         {"configJson", EncodableValue("{\"outbounds\":[]}")},
                                         {"revisionId", EncodableValue("profile-1:2@rules:x")},
                                         {"backend", EncodableValue("singbox")},
                                         {"peerAddresses", EncodableValue(EncodableList{})},
                                         {"killSwitch", EncodableValue(true)},
                                     }));
    // Index 2 is the status request of the second connect, so its connect call is at index 3.
    const auto& second = (*calls)[3].arguments;
    EXPECT_EQ(second.find("generation")->integer(), 9);  // own 8 beats the runtime's 7
    EXPECT_EQ(*second.find("processRules"),
              EncodableValue(EncodableList{EncodableMap{{"name", EncodableValue("telegram")},
                                                        {"action", EncodableValue("direct")}}}));
}

// With the host reporting 41, the first disconnect sends 42. The second sends 43, because the
// gateway's own 42 now beats 41. A cancel takes the larger number without adding one: 43 against
// 41 gives 43, and 43 against 100 gives 100, which the gateway then keeps as its own.
TEST(NativeGateway, GenerationsOrderControlRequests) {
    Messenger messenger;
    FakeHost host(&messenger);
    host.answers["status"] = {MethodResult::success(statusMap(41))};
    NativeGateway gateway(nullptr, &messenger);

    run(gateway.disconnect());
    run(gateway.disconnect());
    // Cancel addresses the runtime's generation and never goes past the gateway's own.
    run(gateway.cancel());
    host.answers["status"] = {MethodResult::success(statusMap(100))};
    run(gateway.cancel());

    std::vector<std::pair<std::string, std::int64_t>> sent;
    for (const auto& c : host.calls) {
        if (c.operation == "status") {
            // Over the channel "no arguments" is no argument value at all.
            EXPECT_TRUE(c.arguments.isNull());
            // Status requests are left out of the comparison, so the expected list holds just the
            // numbered control requests.
            continue;
        }
        // A generation that is not an integer shows up as -1, which matches none of the expected
        // numbers.
        sent.emplace_back(c.operation, c.arguments.find("generation")->integer().value_or(-1));
    }
    const std::vector<std::pair<std::string, std::int64_t>> expected{
        {"disconnect", 42}, {"disconnect", 43}, {"cancel", 43}, {"cancel", 100}};
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(gateway.generation(), 100);
}

// Seven steps of traffic are not logged as such: plain status and capabilities requests leave no
// "requested" line. The state is logged when it changes, so the second idle status adds nothing,
// and neither does the idle answer to the disconnect.
TEST(NativeGateway, LogsRequestsAndStateChanges) {
    auto runtime = std::make_unique<FakeRuntime>();
    runtime->scripts["status"] = {statusMap(0, "idle")};
    runtime->scripts["disconnect"] = {statusMap(0, "idle")};
    runtime->scripts["capabilities"] = {{{"runtimeAvailable", EncodableValue(true)}}};
    NativeGateway gateway(std::move(runtime), nullptr);
    Logs logs;
    gateway.attachLogs(logs.sink());
    run(gateway.status());
    run(gateway.status());
    run(gateway.capabilities());
    run(gateway.disconnect());
    EXPECT_EQ(logs.lines, QStringList({"runtime state: idle", "disconnect requested"}));
}

TEST(NativeGateway, AttachLogsReachesTheInAppRuntime) {
    auto runtime = std::make_unique<FakeRuntime>();
    auto* fake = runtime.get();
    NativeGateway gateway(std::move(runtime), nullptr);
    Logs logs;
    gateway.attachLogs(logs.sink());
    // An ASSERT, because the next line calls the sink.
    ASSERT_TRUE(fake->attachedSink);
    fake->attachedSink("app", "from runtime");
    EXPECT_EQ(logs.lines, QStringList({"from runtime"}));
}

// Only a boolean true under "valid" passes; the text "true" and an empty map are both refused. A
// listed code is kept, while an unlisted one becomes config_validation_failed and not the general
// native_operation_failed. The last case has no "valid" key, yet its "ok" of false still delivers
// the listed code.
TEST(NativeGateway, ValidateAcceptsOnlyAnExplicitValid) {
    struct Case {
        EncodableMap result;
        std::string expected;
    };
    const std::vector<Case> cases{
        {{{"valid", EncodableValue(true)}}, ""},
        {{{"valid", EncodableValue(false)}, {"errorCode", EncodableValue("invalid_xray_config")}},
         "invalid_xray_config"},
        {{{"valid", EncodableValue(false)}, {"errorCode", EncodableValue("made_up")}},
         "config_validation_failed"},
        {{{"valid", EncodableValue("true")}}, "config_validation_failed"},
        {{}, "config_validation_failed"},
        {{{"ok", EncodableValue(false)},
          {"errorCode", EncodableValue("non_loopback_inbound_rejected")}},
         "non_loopback_inbound_rejected"},
    };
    for (const auto& c : cases) {
        auto runtime = std::make_unique<FakeRuntime>();
        auto calls = runtime->calls;
        runtime->scripts["validate"] = {c.result};
        NativeGateway gateway(std::move(runtime), nullptr);
        EXPECT_EQ(failureOf(gateway.validate("{\"a\":1}")), c.expected);
        // Validation sends a single request with no status in front, unlike connect. The check
        // also guards the front() call below.
        ASSERT_EQ(calls->size(), 1u);
        EXPECT_EQ(calls->front().arguments,
                  EncodableValue(EncodableMap{{"configJson", EncodableValue("{\"a\":1}")}}));
    }
}

// A step passes only if "ok" and "pathConfirmed" are both true. If either is missing the answer is
// a plain false, whereas an "ok" of false raises a NativeFailure with its code.
TEST(NativeGateway, ProbeStepsPassOnlyWhenTheRuntimeConfirmsThePath) {
    // The 5 and 9 are different on purpose of the check below: they must come back as generation
    // and networkEpoch, so swapping them would fail.
    TunnelPathEvidence evidence{"s-1", "rev", "device", 5, 9, true};
    ProbeEndpoint endpoint{"owned-0", "example.test", QUrl("https://example.test/x")};
    struct Case {
        EncodableMap result;
        std::string expectedFailure;
        bool passed;
    };
    const std::vector<Case> cases{
        {{{"ok", EncodableValue(true)}, {"pathConfirmed", EncodableValue(true)}}, "", true},
        {{{"ok", EncodableValue(true)}}, "", false},
        {{{"pathConfirmed", EncodableValue(true)}}, "", false},
        {{{"ok", EncodableValue(false)}, {"errorCode", EncodableValue("stale_probe_session")}},
         "stale_probe_session",
         false},
    };
    for (const auto& c : cases) {
        auto runtime = std::make_unique<FakeRuntime>();
        auto calls = runtime->calls;
        runtime->scripts["probe"] = {c.result};
        NativeGateway gateway(std::move(runtime), nullptr);
        // Cases that return a value use the HTTPS step and the failing case uses the DNS step, so
        // the loop exercises both methods.
        if (c.expectedFailure.empty()) {
            EXPECT_EQ(run(gateway.httpsThroughTunnel(endpoint, evidence)), c.passed);
        } else {
            EXPECT_EQ(failureOf(gateway.resolveThroughTunnel(endpoint, evidence)),
                      c.expectedFailure);
        }
    }
    auto runtime = std::make_unique<FakeRuntime>();
    auto calls = runtime->calls;
    // With no "probe" script the runtime answers with an empty map. The step's result is ignored
    // here, as only the arguments it sent matter.
    NativeGateway gateway(std::move(runtime), nullptr);
    run(gateway.resolveThroughTunnel(endpoint, evidence));
    EXPECT_EQ(calls->at(0).arguments, EncodableValue(EncodableMap{
                                          {"sessionId", EncodableValue("s-1")},
                                          {"generation", EncodableValue(std::int64_t{5})},
                                          {"revisionId", EncodableValue("rev")},
                                          {"networkEpoch", EncodableValue(std::int64_t{9})},
                                          {"endpointId", EncodableValue("owned-0")},
                                          {"dnsName", EncodableValue("example.test")},
                                          {"httpsUrl", EncodableValue("https://example.test/x")},
                                          {"step", EncodableValue("dns")},
                                      }));
}

// The two methods treat trouble differently. restartElevated raises a NativeFailure, with
// windows_elevation_failed when the host reports an error. takePendingDeepLink returns no link
// whether the host is absent, reports an error or sends something that is not text, such as the
// number 1.
TEST(NativeGateway, HostOnlyMethods) {
    Messenger messenger;
    NativeGateway gateway(nullptr, &messenger);
    // Nobody answers yet.
    EXPECT_EQ(failureOf(gateway.restartElevated()), "native_adapter_unavailable");
    EXPECT_EQ(run(gateway.takePendingDeepLink()), std::nullopt);

    // Registered after the gateway was built, so this also shows that a handler may appear later
    // and still be reached by the same gateway.
    FakeHost host(&messenger);
    host.answers["windowsRestartElevated"] = {MethodResult::success(EncodableValue(true))};
    host.answers["windowsTakePendingLink"] = {MethodResult::success(EncodableValue("pyxol://x"))};
    EXPECT_TRUE(run(gateway.restartElevated()));
    EXPECT_EQ(run(gateway.takePendingDeepLink()), QString("pyxol://x"));

    host.answers["windowsRestartElevated"] = {MethodResult::success(EncodableValue(false))};
    host.answers["windowsTakePendingLink"] = {MethodResult::success(EncodableValue(1))};
    EXPECT_FALSE(run(gateway.restartElevated()));
    EXPECT_EQ(run(gateway.takePendingDeepLink()), std::nullopt);

    host.answers["windowsRestartElevated"] = {MethodResult::error("ShellExecuteEx failed")};
    host.answers["windowsTakePendingLink"] = {MethodResult::error("x")};
    EXPECT_EQ(failureOf(gateway.restartElevated()), "windows_elevation_failed");
    EXPECT_EQ(run(gateway.takePendingDeepLink()), std::nullopt);
}

TEST(NativeGateway, DefaultConstructionUsesTheRegisteredRuntime) {
    Messenger messenger;
    {
        // Relies on no factory being registered at this point, which is why the test clears its
        // own one again below.
        NativeGateway plain(&messenger);
        EXPECT_EQ(plain.runtime(), nullptr);
    }
    Messenger* seen = nullptr;
    // The factory belongs to the class and not to one gateway, and this lambda refers to the local
    // variable seen.
    NativeGateway::setInAppRuntimeFactory([&](Messenger* m) {
        seen = m;
        return std::make_unique<FakeRuntime>();
    });
    NativeGateway gateway(&messenger);
    // Cleared before the checks: later gateways must not call a lambda whose captured variable is
    // gone. The gateway above still has its runtime, so it was obtained during construction.
    NativeGateway::setInAppRuntimeFactory(nullptr);
    EXPECT_NE(gateway.runtime(), nullptr);
    EXPECT_EQ(seen, &messenger);
}

}  // namespace
