/*
 * Drives WindowsProcessRuntime through its named operations, with the system host working on a
 * temporary directory in place of an installation. Each test builds its own RuntimeFixture, then
 * adds, removes or replaces files there to steer what the runtime finds. Results come back as
 * maps, and codeOf reduces a refusal to its error code. The scripted core holds a connect open for
 * the busy and cancel checks, while the reachability test links in a real core because it needs a
 * finished connection.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

#include "app/platform/windows_process_runtime.h"
#include "engine/native_contract.h"
#include "host/posix/native_services.h"
#include "tests/support/test_support.h"

namespace pyxol {
namespace {

using namespace std::chrono_literals;

// Cores are scripts here: the Xray validation run passes and its real run never becomes
// ready, which keeps a connect in "connecting" for as long as a test needs.
struct RuntimeFixture {
    // Members are destroyed in reverse order, so the runtime goes before the messenger whose
    // address its host was given, and before the directory its core was started from.
    QTemporaryDir dir;
    Messenger messenger;
    std::unique_ptr<WindowsProcessRuntime> runtime;
    // Filled by the callback below; an empty list shows that no reachability check was started.
    std::vector<std::vector<QString>> reachabilityCalls;

    RuntimeFixture() {
        host::registerNativeServices(messenger);
        QDir().mkpath(dir.filePath("assets/dat"));
        // Opening for writing creates the files and they stay empty, which is enough for the
        // runtime to count them as present.
        for (const char* f : {"assets/dat/geoip.dat", "assets/dat/geosite.dat"}) {
            QFile file(dir.filePath(f));
            file.open(QIODevice::WriteOnly);
        }
        QFile xray(dir.filePath("pyxol-xray"));
        xray.open(QIODevice::WriteOnly);
        // The script looks at its second argument: "-test" ends at once with success, anything
        // else becomes a long sleep. With exec the sleep takes over the shell's process, so
        // stopping the started process leaves no child behind.
        xray.write("#!/bin/sh\n[ \"$2\" = -test ] && exit 0\nexec sleep 60\n");
        // Closing writes out the buffered text and releases the file; Linux refuses to execute a
        // file that is still open for writing.
        xray.close();
        xray.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        auto host = std::make_shared<SystemWindowsRuntimeHost>(&messenger, dir.path());
        runtime = std::make_unique<WindowsProcessRuntime>(
            host,
            [this](std::vector<QString> urls,
                   std::optional<int>) -> QCoro::Task<std::vector<bool>> {
                reachabilityCalls.push_back(urls);
                co_return std::vector<bool>(urls.size(), true);
            });
    }

    // Blocks until the operation finishes or 20 seconds pass. After a timeout the failure is
    // recorded and an empty map returned, so a following at() throws. EXPECT is used because
    // ASSERT cannot be placed in a function that returns a value.
    EncodableMap call(const std::string& op, EncodableMap args = {}) {
        EncodableMap out;
        EXPECT_TRUE(test::runWithin(runtime->call(op, std::move(args)), 20s, &out)) << op;
        return out;
    }
};

// Gives "" unless "ok" is present and false. A refusal must then carry a text "errorCode", since
// at() throws when the key is absent.
std::string codeOf(const EncodableMap& result) {
    auto ok = result.find("ok");
    if (ok == result.end() || ok->second != EncodableValue(false))
        return "";
    return *result.at("errorCode").string();
}

EncodableMap connectArgs(const char* config = R"({"outbounds":[{"protocol":"freedom"}]})") {
    return {{"configJson", EncodableValue(config)},
            {"backend", EncodableValue("proxy")},
            {"revisionId", EncodableValue("p:1")}};
}

TEST(WindowsProcessRuntime, RefusesWhatAnInAppRuntimeCannotDo) {
    RuntimeFixture f;
    struct Case {
        const char* op;
        EncodableMap args;
        const char* code;
    };
    // The connect cases carry no configuration and still report the backend, so the backend is
    // judged first. An HTTP inbound without "listen" counts as not loopback. Reachability is
    // refused here because nothing is connected, before its missing URLs matter.
    const Case cases[] = {
        {"probe", {}, "tunnel_path_unconfirmed"},
        {"repairPlan", {}, "unsupported_backend"},
        {"repair", {}, "unsupported_backend"},
        {"somethingElse", {}, "invalid_operation"},
        {"connect", {{"backend", EncodableValue("wireguard")}}, "unsupported_backend"},
        {"connect", {{"backend", EncodableValue(3)}}, "unsupported_backend"},
        {"internetReachability", {}, "tunnel_path_unconfirmed"},
        {"validate", {}, "invalid_xray_config"},
        {"validate", {{"configJson", EncodableValue("{\"outbounds\":[]}")}}, "invalid_xray_config"},
        {"validate", {{"configJson", EncodableValue("not json")}}, "invalid_xray_config"},
        {"validate",
         {{"configJson",
           EncodableValue(
               R"({"inbounds":[{"protocol":"http","port":8080}],"outbounds":[{"protocol":"freedom"}]})")}},
         "non_loopback_inbound_rejected"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codeOf(f.call(c.op, c.args)), c.code) << c.op;
    EXPECT_EQ(f.call("releaseProtection"), (EncodableMap{{"ok", EncodableValue(true)}}));
    // The answer is whether this program may run the TUN core: root here, nobody in the run as an
    // ordinary user.
    SystemWindowsRuntimeHost host(&f.messenger, f.dir.path());
    bool elevated = false;
    ASSERT_TRUE(test::runWithin(host.elevated(), 20s, &elevated));
    EXPECT_EQ(elevated, ::geteuid() == 0);
    EXPECT_EQ(f.call("requestPermission"), (EncodableMap{{"granted", EncodableValue(elevated)}}));
    // The structure is all "validate" checks: an outbound the core would reject passes.
    EXPECT_EQ(f.call("validate", {{"configJson",
                                   EncodableValue(R"({"outbounds":[{"protocol":"hysteria2"}]})")}}),
              (EncodableMap{{"valid", EncodableValue(true)}}));
}

// The same runtime is asked again after each change to the directory, so the answers must come
// from the files as they are now and not from a result kept since construction.
TEST(WindowsProcessRuntime, CapabilitiesFollowTheFilesPresent) {
    RuntimeFixture f;
    auto caps = f.call("capabilities");
    EXPECT_EQ(caps.at("runtimeAvailable"), EncodableValue(true));
    EXPECT_EQ(caps.at("supportedBackends"), EncodableValue(EncodableList{EncodableValue("proxy")}));
    EXPECT_EQ(caps.at("blockers"), EncodableValue(EncodableList{}));
    EXPECT_EQ(caps.at("serviceInstalled"), EncodableValue(false));

    // The temporary QFile closes at the end of the statement and leaves an empty file; its
    // presence alone adds the "singbox" backend.
    QFile(f.dir.filePath("pyxol-core")).open(QIODevice::WriteOnly);
    caps = f.call("capabilities");
    EXPECT_EQ(caps.at("supportedBackends"),
              EncodableValue(EncodableList{EncodableValue("proxy"), EncodableValue("singbox")}));

    // One missing data file is enough to make the runtime unavailable, even though both core files
    // are still there.
    QFile::remove(f.dir.filePath("assets/dat/geosite.dat"));
    caps = f.call("capabilities");
    EXPECT_EQ(caps.at("runtimeAvailable"), EncodableValue(false));
    EXPECT_EQ(caps.at("blockers"),
              EncodableValue(EncodableList{EncodableValue("windows_runtime_files_missing")}));
}

TEST(WindowsProcessRuntime, SecondConnectWhileConnectingIsBusyAndStatusShowsConnecting) {
    RuntimeFixture f;
    EncodableMap first;
    bool firstDone = false;
    // Everything is passed as parameters, which the coroutine copies into its own frame. Captures
    // would live in the lambda object, which is gone after this statement while the coroutine is
    // still suspended.
    auto running = [](WindowsProcessRuntime* r, EncodableMap* out,
                      bool* done) -> QCoro::Task<void> {
        *out = co_await r->call("connect", connectArgs());
        *done = true;
    }(f.runtime.get(), &first, &firstDone);
    // Once a core process is listed the first connect is under way, and the script keeps it from
    // finishing before the next call.
    ASSERT_TRUE(test::waitUntil([&] { return !f.runtime->corePids().empty(); }, 10s));
    // The second request is turned away rather than queued, and the status that follows shows the
    // first attempt undisturbed.
    EXPECT_EQ(codeOf(f.call("connect", connectArgs())), "controller_busy");
    const auto status = f.call("status");
    EXPECT_EQ(status.at("state"), EncodableValue("connecting"));
    EXPECT_EQ(status.at("scope"), EncodableValue("none"));
    EXPECT_EQ(status.count("nativeStatistics"), 0u);

    const auto stopped = f.call("cancel");
    EXPECT_EQ(stopped.at("state"), EncodableValue("idle"));
    // The cancel reply may arrive before the first connect has resumed, so the event loop is run
    // until that coroutine has stored its result.
    ASSERT_TRUE(test::waitUntil([&] { return firstDone; }, 10s));
    EXPECT_EQ(codeOf(first), "cancelled");
}

TEST(WindowsProcessRuntime, InternetReachabilityChecksItsUrls) {
    // A real core behind the launcher, so the runtime reaches "connected".
    RuntimeFixture f;
    // QFile::link does not replace an existing file, so the script has to be removed first; the
    // same goes for the data directory below.
    QFile::remove(f.dir.filePath("pyxol-xray"));
    QFile::link(test::buildDir() + "/pyxol-xray", f.dir.filePath("pyxol-xray"));
    QFile::remove(f.dir.filePath("assets/dat/geoip.dat"));
    QFile::remove(f.dir.filePath("assets/dat/geosite.dat"));
    QDir(f.dir.filePath("assets/dat")).removeRecursively();
    QFile::link(test::buildDir() + "/assets/dat", f.dir.filePath("assets/dat"));
    // Without a connection each URL list below would be refused as "tunnel_path_unconfirmed" and
    // its contents would go untested.
    ASSERT_EQ(f.call("connect", connectArgs()).at("state"), EncodableValue("connected"));

    const std::string good = "https://one.example/check";
    // Apart from the two wrong counts, each list pairs one acceptable URL with one bad one, so the
    // refusal can only come from the second. The long one has 20 characters before its 2048
    // letters, 2068 in all.
    const std::vector<std::pair<const char*, EncodableList>> refused = {
        {"one URL", {EncodableValue(good)}},
        {"three URLs", {EncodableValue(good), EncodableValue(good), EncodableValue(good)}},
        {"http", {EncodableValue(good), EncodableValue("http://two.example/")}},
        {"fragment", {EncodableValue(good), EncodableValue("https://two.example/#x")}},
        {"user information", {EncodableValue(good), EncodableValue("https://u:p@two.example/")}},
        {"no host", {EncodableValue(good), EncodableValue("https:///path")}},
        {"too long",
         {EncodableValue(good), EncodableValue("https://two.example/" + std::string(2048, 'a'))}},
        {"not text", {EncodableValue(good), EncodableValue(7)}},
    };
    for (const auto& [what, urls] : refused) {
        EXPECT_EQ(codeOf(f.call("internetReachability", {{"urls", EncodableValue(urls)}})),
                  "invalid_value")
            << what;
    }
    // The whole list is checked before any request starts: the good URL beside a bad one was not
    // tried either.
    EXPECT_TRUE(f.reachabilityCalls.empty());

    const auto result =
        f.call("internetReachability",
               {{"urls", EncodableValue(EncodableList{EncodableValue(good),
                                                      EncodableValue("https://two.example/")})}});
    EXPECT_EQ(result.at("ok"), EncodableValue(true));
    EXPECT_EQ(result.at("reachable"), EncodableValue(true));
    EXPECT_EQ(result.at("via"), EncodableValue("proxy"));
    EXPECT_EQ(result.at("state"), EncodableValue("connected"));
    // The checks keep the order of the URLs and name just the host, without the path.
    const EncodableList expectedChecks{
        EncodableMap{{"host", EncodableValue("one.example")}, {"ok", EncodableValue(true)}},
        EncodableMap{{"host", EncodableValue("two.example")}, {"ok", EncodableValue(true)}}};
    EXPECT_EQ(result.at("checks"), EncodableValue(expectedChecks));
    EXPECT_TRUE(QDateTime::fromString(QString::fromStdString(*result.at("checkedAt").string()),
                                      Qt::ISODateWithMs)
                    .isValid());
    EXPECT_EQ(f.call("disconnect").at("state"), EncodableValue("idle"));
}

}  // namespace
}  // namespace pyxol
