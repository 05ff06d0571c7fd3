/*
 * Exercises the handling of per-program routing rules, from one program name to a whole list and
 * on to the names the host reports as running. Name and list failures are compared by exact
 * message, which messageOf extracts from the FormatError. The last test plugs its own handler into
 * the method channel, so WindowsAppRouting gets chosen answers through the ordinary messenger
 * path. The same name rules apply throughout, but a bad name rejects a rule list while it merely
 * drops out of a process listing.
 */
#include "app/platform/windows_process_rule.h"
#include "app/base/errors.h"
#include "app/platform/native_failure.h"
#include "app/platform/windows_app_routing.h"
#include "engine/native_contract.h"
#include "tests/support/test_support.h"

using namespace pyxol;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// The message of the FormatError `f` raises; "" when it returns.
template <typename F>
std::string messageOf(F&& f) {
    // Only FormatError is turned into text; an exception of another type escapes and fails the
    // calling test.
    try {
        f();
    } catch (const FormatError& e) {
        return e.what();
    }
    return "";
}

const std::string badName = WindowsProcessRule::invalidNameMessage;

// Blanks are trimmed before the path is cut, and the order shows: "  telegram  " becomes
// "telegram", but "dir/ tab" is cut to " tab" and refused. The length limit includes 255
// characters. The runtime's own programs are recognised whatever their case, so "PYXOL-XRAY" is
// refused although case is otherwise kept.
TEST(WindowsProcessRule, NormalizeName) {
    struct Case {
        QString input;
        QString expected;     // when accepted
        std::string failure;  // message when rejected
    };
    // Here executables carry no ending, so a bare name stays bare, and program names are
    // case-sensitive, so the case stays too.
    const std::vector<Case> cases{
        {"C:\\Program Files\\Google\\Chrome.EXE", "Chrome.EXE", ""},
        {"/usr/lib/firefox/Firefox", "Firefox", ""},
        {"/opt/Telegram/Telegram", "Telegram", ""},
        {"  telegram  ", "telegram", ""},
        {"dir/ tab", "", badName},  // the last piece starts with a blank
        {"Steam Helper", "Steam Helper", ""},
        {"bad|name", "", badName},
        {"what?", "", badName},
        {QString("ctl") + QChar(0x7F), "", badName},
        {QString("nl\x01"), "", badName},
        {"", "", badName},
        {"folder/", "", badName},
        {QString(255, 'a'), QString(255, 'a'), ""},
        {QString(256, 'a'), "", badName},
        {"PYXOL-XRAY", "", WindowsProcessRule::runtimeProcessMessage},
        {"/opt/pyxol/pyxol-core", "", WindowsProcessRule::runtimeProcessMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        QString out;
        // A throwing call leaves `out` empty, which is why the name is compared only for accepted
        // cases.
        EXPECT_EQ(messageOf([&] { out = WindowsProcessRule::normalizeName(c.input); }), c.failure);
        if (c.failure.empty()) {
            EXPECT_EQ(out, c.expected);
        }
    }
}

TEST(WindowsProcessRule, ParseChecksEntriesAndSorts) {
    auto rules = WindowsProcessRule::parse(Json::parse(
        R"([{"name": "Zoom", "action": "proxy"}, {"name": "/bin/Bash", "action": "direct"}])"));
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0], WindowsProcessRule("Bash", "direct"));
    EXPECT_EQ(rules[1], WindowsProcessRule("Zoom", "proxy"));
    // The text is compared, not the values, so "name" must also come before "action" in each
    // entry.
    EXPECT_EQ(WindowsProcessRule::toJson(rules).dump(),
              R"([{"name":"Bash","action":"direct"},{"name":"Zoom","action":"proxy"}])");
    // Names that differ in case name different programs here.
    EXPECT_EQ(WindowsProcessRule::parse(Json::parse(
                                            R"([{"name": "Zoom", "action": "proxy"},
                                                {"name": "zoom", "action": "direct"}])"))
                  .size(),
              2u);
    // A null value means no rules, in both the JSON and the channel form, whereas an empty object
    // is refused below.
    EXPECT_TRUE(WindowsProcessRule::parse(Json()).empty());
    EXPECT_TRUE(WindowsProcessRule::parse(EncodableValue()).empty());

    // Each name is different, so a list that is too long fails on its length and not on a
    // duplicate.
    auto many = [](int n) {
        Json list = Json::array();
        for (int i = 0; i < n; ++i) {
            list.push_back({{"name", "app" + std::to_string(i)}, {"action", "direct"}});
        }
        return list;
    };
    EXPECT_EQ(WindowsProcessRule::parse(many(128)).size(), 128u);

    struct Case {
        Json value;
        std::string failure;
    };
    // A value that is not a list gets the same message as one with 129 entries. Duplicates are
    // looked for after normalising: "/x/Zoom" becomes "Zoom" and collides with the first entry
    // even though the actions differ.
    const std::vector<Case> cases{
        {many(129), WindowsProcessRule::tooManyMessage},
        {Json::object(), WindowsProcessRule::tooManyMessage},
        {Json("zoom"), WindowsProcessRule::tooManyMessage},
        {Json::parse(R"([{"name": "zoom", "action": "block"}])"),
         WindowsProcessRule::invalidRuleMessage},
        {Json::parse(R"([{"name": 3, "action": "proxy"}])"),
         WindowsProcessRule::invalidRuleMessage},
        {Json::parse(R"([{"action": "proxy"}])"), WindowsProcessRule::invalidRuleMessage},
        {Json::parse(R"(["zoom"])"), WindowsProcessRule::invalidRuleMessage},
        {Json::parse(R"([{"name": "a<b", "action": "proxy"}])"), badName},
        {Json::parse(R"([{"name": "pyxol-xray", "action": "proxy"}])"),
         WindowsProcessRule::runtimeProcessMessage},
        {Json::parse(
             R"([{"name": "Zoom", "action": "proxy"}, {"name": "/x/Zoom", "action": "direct"}])"),
         WindowsProcessRule::duplicateMessage},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(messageOf([&] { WindowsProcessRule::parse(c.value); }), c.failure)
            << c.value.dump().substr(0, 80);
    }

    // The connect argument form parses the same way.
    EncodableValue sent = EncodableList{WindowsProcessRule("zoom", "proxy").toValue()};
    EXPECT_EQ(WindowsProcessRule::parse(sent).at(0), WindowsProcessRule("zoom", "proxy"));
}

TEST(WindowsAppRouting, RunningProcessesAreNormalisedDistinctAndSorted) {
    Messenger messenger;
    MethodChannel host(&messenger, native::channelName);
    MethodResult answer;
    // `answer` is captured by reference, so assigning it before a request decides what that
    // request receives.
    host.setMethodCallHandler([&](const MethodCall& call, std::shared_ptr<MethodReply> reply) {
        EXPECT_EQ(call.method, "windowsListProcesses");
        EXPECT_TRUE(call.arguments.isNull());
        reply->reply(answer);
    });
    WindowsAppRouting routing(&messenger);

    // "bad|name", the number 3 and the runtime's own "pyxol-xray" are dropped without failing the
    // request. "/usr/bin/bash" shortens to "bash", which stays separate from "Bash", and capitals
    // sort before small letters.
    answer = MethodResult::success(
        EncodableList{"Zoom", "zoom", "bad|name", 3, "/usr/bin/bash", "pyxol-xray", "Bash"});
    QStringList names;
    ASSERT_TRUE(test::runWithin(routing.runningProcesses(), 10s, &names));
    EXPECT_EQ(names, QStringList({"Bash", "Zoom", "bash", "zoom"}));

    // `names` still holds four entries here, so the empty result also shows that it was replaced.
    answer = MethodResult::success();
    ASSERT_TRUE(test::runWithin(routing.runningProcesses(), 10s, &names));
    EXPECT_TRUE(names.isEmpty());

    // The host's own error code does not reach the caller; it arrives as a general one.
    answer = MethodResult::error("process_list_failed", "Native operation failed");
    try {
        test::runWithin(routing.runningProcesses(), 10s, &names);
        ADD_FAILURE() << "no failure";
    } catch (const NativeFailure& f) {
        EXPECT_EQ(f.errorCode(), "native_operation_failed");  // not a code the screens know
    }
}

}  // namespace
