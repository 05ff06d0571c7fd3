/*
 * Checks how an import payload becomes candidates and issues, and how that work runs as a task
 * with a deadline. Payloads are put together from the small builders at the top and go through
 * ImportParser::parse; the preview is then compared by candidate count, position, name, identity
 * digest and issue list. The ParseTask tests run the same parser, or a worker passed in by the
 * test, and reduce the ending to one string. Canonical JSON and the validation-only decoder are
 * checked here too, the decoder against the parser itself.
 */
#include "app/importing/import_parser.h"

#include <QByteArray>

#include <atomic>
#include <thread>

#include "app/base/text_codec.h"
#include "app/importing/parse_task.h"
#include "tests/support/test_support.h"

using namespace pyxol;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string base64(std::string_view text) {
    // The length is passed on because a string_view need not end in a zero byte.
    return QByteArray(text.data(), static_cast<qsizetype>(text.size())).toBase64().toStdString();
}

std::vector<ImportIssue> issues(const ImportPreview& p) { return p.issues(); }
// Builds a list of one expected issue. Without an index the issue concerns the whole payload, as
// payload_limit does; with one, it belongs to the entry at that zero-based position.
std::vector<ImportIssue> one(const char* code, std::optional<int> index = std::nullopt) {
    return {ImportIssue{code, index}};
}

// Gives a small trojan configuration as text. A test changes the address to get another server and
// the remarks to rename the same one, so that identity and naming can be checked apart.
std::string server(const std::string& address, const std::string& remarks = "") {
    // nlohmann turns a brace list into an object when its elements are all pairs that start with a
    // string, so the arrays are spelled out with Json::array.
    Json doc = {{"outbounds",
                 Json::array({{{"tag", "proxy"},
                               {"protocol", "trojan"},
                               {"settings", {{"servers", Json::array({{{"address", address},
                                                                       {"port", 443},
                                                                       {"password", "pw"}}})}}}}})}};
    if (!remarks.empty()) doc["remarks"] = remarks;
    return doc.dump();
}

// An entry that acts as a heading in a server list: its outbound has the address "group", port 1
// and no users. Copies of it are expected to stay, while copies of a real server are dropped as
// duplicates.
const std::string group = R"({"remarks":"— Европа —","outbounds":[{"protocol":"vless",
    "settings":{"vnext":[{"address":"group","port":1,"users":[]}]}}]})";

// Has no fragment, so a test can append "#name" to name the server or "&key=value" to add a query
// parameter.
const std::string vlessLink =
    "vless://b831381d-6324-4d53-ad4f-8cda48b30811@nl.example:443?type=ws&security=tls&path=%2Fa";

TEST(ImportParser, JsonArrayEntries) {
    // The array holds a server at 0, the number 42 at 1 and a server at 2. The bad entry still
    // uses up its position, so the second candidate keeps index 2, and its fallback name counts
    // from one: "Сервер 3". In the first name the outer spaces go and the tab becomes a single
    // space.
    const ImportPreview p = ImportParser::parse(
        "[" + server("a.example", "  Франкфурт\tцентр  ") + ",42," + server("b.example") + "]");
    ASSERT_EQ(p.candidates().size(), 2u);
    EXPECT_EQ(issues(p), one("expected_config_object", 1));
    EXPECT_EQ(p.candidates()[0].index(), 0);
    EXPECT_EQ(p.candidates()[0].displayName(), "Франкфурт центр");
    EXPECT_FALSE(p.candidates()[0].fromLink());
    EXPECT_EQ(p.candidates()[1].index(), 2);
    EXPECT_EQ(p.candidates()[1].displayName(), "Сервер 3");
    EXPECT_EQ(Json::parse(p.candidates()[1].document()), Json::parse(server("b.example")));

    // documents keep the key order they were written in; a repeated key keeps its first place
    // and its last value
    const ImportPreview ordered = ImportParser::parse(
        R"({"outbounds":[],"remarks":"z","remarks":"y","log":{"loglevel":"warning","access":""},"dns":{}})");
    ASSERT_EQ(ordered.candidates().size(), 1u);
    // Compared as text, since parsing into Json would sort the keys and hide a change of order.
    EXPECT_EQ(ordered.candidates()[0].document(),
              R"({"outbounds":[],"remarks":"y","log":{"loglevel":"warning","access":""},"dns":{}})");
    // one object with 200,000 keys (repeats among them) decodes in linear time
    std::string wide = R"({"outbounds":[],"extra":{)";
    // The key names start again after 150,000: k7 is written with 7 at i = 7 and with 150007 at i
    // = 150,007, and the later value has to win.
    for (int i = 0; i < 200000; ++i) wide += "\"k" + std::to_string(i % 150000) + "\":" + std::to_string(i) + ",";
    // Turns the trailing comma into the brace that closes "extra"; the next line closes the outer
    // object.
    wide.back() = '}';
    wide += "}";
    const ImportPreview widePreview = ImportParser::parse(wide);
    ASSERT_EQ(widePreview.candidates().size(), 1u);
    const Json extra = Json::parse(widePreview.candidates()[0].document())["extra"];
    EXPECT_EQ(extra.size(), 150000u);
    EXPECT_EQ(extra["k7"], 150007);

    // a single object is an array of one; "name" is the fallback name; long names are cut
    const ImportPreview single = ImportParser::parse(
        R"({"name":")" + std::string(130, 'x') + R"(","remarks":"   ","outbounds":[]})");
    // The blank "remarks" does not count as a name, so the 130 letters of "name" are used and cut
    // to 120.
    ASSERT_EQ(single.candidates().size(), 1u);
    EXPECT_EQ(single.candidates()[0].displayName(), std::string(120, 'x'));
}

TEST(ImportParser, DuplicatesAndGroupHeadings) {
    const std::string a = server("a.example", "A");
    ImportPreview p = ImportParser::parse("[" + a + "," + a + "]");
    // The copy is dropped and reported under its own position, 1, not under that of the entry it
    // repeats.
    ASSERT_EQ(p.candidates().size(), 1u);
    EXPECT_EQ(issues(p), one("duplicate_configuration", 1));

    // identical group headings repeat, the second under an alias identity
    p = ImportParser::parse("[" + group + "," + a + "," + group + "]");
    ASSERT_EQ(p.candidates().size(), 3u);
    EXPECT_TRUE(p.issues().empty());
    const std::string first = p.candidates()[0].identityDigest();
    EXPECT_EQ(p.candidates()[2].identityDigest(), ImportParser::aliasIdentity(first, 1));
    EXPECT_NE(p.candidates()[2].identityDigest(), first);
    EXPECT_FALSE(p.candidates()[0].identityOverride());

    // the same server under two names: both kept, identities made distinct
    p = ImportParser::parse("[" + server("c.example", "One") + "," + server("c.example", "Two") +
                            "," + server("c.example", "Three") + "]");
    ASSERT_EQ(p.candidates().size(), 3u);
    // Aliases are numbered in list order: "One" keeps the natural digest, "Two" gets alias 1 and
    // "Three" gets alias 2. The digest of a renamed copy thus depends on how many equal servers
    // stand before it.
    const std::string natural = p.candidates()[0].identityDigest();
    EXPECT_EQ(p.candidates()[1].identityDigest(), ImportParser::aliasIdentity(natural, 1));
    EXPECT_EQ(p.candidates()[2].identityDigest(), ImportParser::aliasIdentity(natural, 2));
}

// Puts metadata under the "pyxol" key of a configuration. It takes a plain Json value, so a test
// can also pass a string where an object is expected.
std::string withId(const std::string& document, const Json& metadata) {
    Json doc = Json::parse(document);
    doc["pyxol"] = metadata;
    return doc.dump();
}

TEST(ImportParser, EmbeddedProfileIds) {
    const Json meta = {{"schemaVersion", 1}, {"profileId", "nl-ams-01"}};
    ImportPreview p = ImportParser::parse("[" + withId(server("a.example"), meta) + "]");
    ASSERT_EQ(p.candidates().size(), 1u);
    EXPECT_EQ(p.candidates()[0].profileId(), "nl-ams-01");
    EXPECT_FALSE(Json::parse(p.candidates()[0].document()).contains("pyxol"));
    // The id alone decides this identity: the digest covers a fixed label, a zero byte and the id,
    // and no part of the server configuration. The zero byte is added as a char, because inside
    // the literal it would end the text.
    EXPECT_EQ(p.candidates()[0].identityDigest(),
              sha256Hex(std::string("pyxol.profileId.v1") + '\0' + "nl-ams-01"));

    // same id, same content: a duplicate; same id, different content: nothing is imported
    p = ImportParser::parse("[" + withId(server("a.example"), meta) + "," +
                            withId(server("a.example"), meta) + "]");
    EXPECT_EQ(p.candidates().size(), 1u);
    EXPECT_EQ(issues(p), one("duplicate_configuration", 1));
    p = ImportParser::parse("[" + withId(server("a.example"), meta) + "," + server("x.example") +
                            "," + withId(server("b.example"), meta) + "]");
    // Entries 0 and 2 clash, yet the unrelated server at 1 is not imported either. Both sides of
    // the clash are reported.
    EXPECT_TRUE(p.candidates().empty());
    EXPECT_EQ(issues(p), (std::vector<ImportIssue>{{"conflicting_profile_id", 0},
                                                   {"conflicting_profile_id", 2}}));

    // One fault per item: an extra key, an unsupported version, a version of the wrong type, an id
    // of 129 characters, a blank id, a non-ASCII id, an empty id, and metadata that is not an
    // object.
    const std::vector<Json> invalid = {
        {{"schemaVersion", 1}, {"profileId", "a"}, {"extra", true}},
        {{"schemaVersion", 2}, {"profileId", "a"}},
        {{"schemaVersion", "1"}, {"profileId", "a"}},
        {{"schemaVersion", 1}, {"profileId", std::string(129, 'a')}},
        {{"schemaVersion", 1}, {"profileId", "   "}},
        {{"schemaVersion", 1}, {"profileId", "Москва"}},
        {{"schemaVersion", 1}, {"profileId", ""}},
        "nl-ams-01",
    };
    for (const Json& m : invalid) {
        // A good server goes first, so the result shows that bad metadata costs just its own
        // entry, unlike the id clash above.
        p = ImportParser::parse("[" + server("a.example") + "," + withId(server("b.example"), m) +
                                "]");
        EXPECT_EQ(p.candidates().size(), 1u) << m;
        EXPECT_EQ(issues(p), one("invalid_profile_metadata", 1)) << m;
    }
    // The upper end of the id length: 128 characters pass where 129 were refused.
    p = ImportParser::parse(withId(server("a.example"), {{"schemaVersion", 1},
                                                          {"profileId", std::string(128, '~')}}));
    EXPECT_EQ(p.candidates().size(), 1u);
}

TEST(ImportParser, RefusedPayloads) {
    // For example, nested(2) gives "[[]]".
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // 300,001 zeros in one flat array, so it is the number of values that is refused here and not
    // the depth.
    std::string flood = "[";
    for (int i = 0; i < 300000; ++i) flood += "0,";
    flood += "0]";
    // 10,001 empty objects. The answer is one issue for the whole payload instead of one per
    // entry.
    std::string wide = "[";
    for (int i = 0; i < 10001; ++i) wide += "{},";
    wide.back() = ']';
    // Each payload is refused as a whole, so its single issue has no index. JSON inside Base64 is
    // refused although a link list in Base64 is accepted. In the zero-byte case the length 22
    // covers 18 bytes of array, the zero byte and three bytes after it; without that length the
    // string would end at the zero byte and be valid.
    const std::vector<std::pair<std::string, std::vector<ImportIssue>>> cases = {
        {nested(65), one("depth_limit")},
        {flood, one("implementation_node_limit")},
        {"[]", one("no_usable_configurations")},
        {" \n\t ", one("unsupported_format")},
        {"hello there", one("unsupported_format")},
        {base64(R"([{"outbounds":[]}])"), one("unsupported_format")},
        {base64("\xff\xfe\x00\x01garbage"), one("unsupported_format")},
        {"[{\"a\":1},", one("malformed_json")},
        {"{\"remarks\":\"\xff\"}", one("malformed_json")},
        {"[1e99999]", one("malformed_json")},
        // the decoder would stop at the zero byte and accept the first part
        {std::string("[{\"outbounds\":[]}]\0[1]", 22), one("malformed_json")},
        {wide, one("configuration_limit")},
    };
    for (const auto& [payload, expected] : cases) {
        const ImportPreview p = ImportParser::parse(payload);
        // Some payloads run to hundreds of kilobytes, so a failure prints the first 60 bytes.
        EXPECT_TRUE(p.candidates().empty()) << payload.substr(0, 60);
        EXPECT_EQ(issues(p), expected) << payload.substr(0, 60);
    }
    // 64 levels pass the guard (the entries are then not objects)
    EXPECT_EQ(issues(ImportParser::parse(nested(64))), one("expected_config_object", 0));
    // repeated keys are the decoder's business in a payload
    EXPECT_EQ(ImportParser::parse(R"({"remarks":"a","remarks":"b","outbounds":[]})")
                  .candidates()
                  .size(),
              1u);

    // One byte above 50,000,000, and an array that is not closed. The answer is payload_limit and
    // not malformed_json, which shows that the size is checked before the text is decoded, in both
    // modes tried here.
    std::string huge(50'000'001, ' ');
    huge[0] = '[';
    EXPECT_EQ(issues(ImportParser::parse(huge)), one("payload_limit"));
    EXPECT_EQ(issues(ImportParser::parse(huge, ImportMode::serverList)), one("payload_limit"));
}

TEST(ImportParser, LinkListsPlainAndBase64) {
    // Positions count link lines: the metadata line and the empty line take none, so the links are
    // 0 to 3. Link 1 has an unsupported scheme, link 2 repeats link 0 with its name, and link 3
    // differs from link 0 in the name alone, which is enough to keep it as a candidate.
    const std::string list = "#profile-title: base64:0JzQvtC5INCS0J/QnQ==\n" + vlessLink +
                             "#Амстердам\n\nwireguard://x@h:1\n" + vlessLink + "#Амстердам\n" +
                             vlessLink + "#Копия\n";
    // Plain text, Base64 of the whole, and Base64 behind a plain metadata line have to give the
    // same preview.
    for (const std::string& payload : {list, base64(list), "#announce: hi\n" + base64(list)}) {
        for (const ImportMode mode : {ImportMode::automatic, ImportMode::serverList}) {
            const ImportPreview p = ImportParser::parse(payload, mode);
            ASSERT_EQ(p.candidates().size(), 2u) << payload;
            EXPECT_TRUE(p.candidates()[0].fromLink());
            EXPECT_EQ(p.candidates()[0].displayName(), "Амстердам");
            EXPECT_EQ(p.candidates()[1].index(), 3);
            EXPECT_EQ(issues(p), (std::vector<ImportIssue>{
                                     {"unsupported_link_scheme_use_full_json", 1},
                                     {"duplicate_configuration", 2}}));
            // a renamed copy of a server is the same server: made distinct by an alias
            EXPECT_EQ(p.candidates()[1].identityDigest(),
                      ImportParser::aliasIdentity(p.candidates()[0].identityDigest(), 1));
        }
    }
    // A single metadata line behind a byte-order mark or a no-break space is still metadata.
    for (const std::string lead : {"\xEF\xBB\xBF", "\xC2\xA0", " \xEF\xBB\xBF\t"}) {
        const std::string payload = lead + "#profile-title: My VPN\n" + vlessLink + "\n";
        for (const ImportMode mode : {ImportMode::automatic, ImportMode::serverList}) {
            const ImportPreview p = ImportParser::parse(payload, mode);
            EXPECT_EQ(p.candidates().size(), 1u) << payload;
            EXPECT_TRUE(p.issues().empty()) << payload;
        }
    }
    // The mode is binding: fullJson does not fall back to links, and serverList takes a JSON
    // document for a list whose first line is bad.
    EXPECT_EQ(issues(ImportParser::parse(vlessLink, ImportMode::fullJson)),
              one("unsupported_format"));
    EXPECT_EQ(issues(ImportParser::parse(server("a.example"), ImportMode::serverList)),
              one("invalid_base64_list", 0));
}

TEST(ImportParser, IdentitySurvivesRenamesNotMoves) {
    // The empty check keeps index 0 from being read when a payload gives no candidate.
    auto identity = [](const std::string& payload) {
        const ImportPreview p = ImportParser::parse(payload);
        return p.candidates().empty() ? std::string("none") : p.candidates()[0].identityDigest();
    };
    Json described = Json::parse(server("a.example", "Old"));
    // A server description counts like a name and leaves the identity as it was.
    described["meta"] = {{"serverDescription", "desc"}};
    EXPECT_EQ(identity(server("a.example", "Old")), identity(server("a.example", "New")));
    EXPECT_EQ(identity(server("a.example", "Old")), identity(described.dump()));
    EXPECT_NE(identity(server("a.example", "Old")), identity(server("b.example", "Old")));
    // links: names and transport details do not move a server, its address does
    EXPECT_EQ(identity(vlessLink + "#A"), identity(vlessLink + "#B"));
    EXPECT_EQ(identity(vlessLink), identity(vlessLink + "&host=cdn.example"));
    EXPECT_NE(identity(vlessLink),
              identity("vless://b831381d-6324-4d53-ad4f-8cda48b30811@de.example:443"));
}

// The validation-only entry point accepts exactly what a full-JSON parse turns into one
// candidate without issues, and gives the same document.
TEST(ImportParser, SingleDocumentDecodingAcceptsWhatTheParseAccepts) {
    const std::string doc = server("a.example", "A");
    const std::string meta = R"({"pyxol": {"schemaVersion": 1, "profileId": "p-1"}, "x": 1})";
    // 65 arrays inside an object make 66 levels, past the 64 that the parser lets through.
    std::string deep = "1";
    for (int i = 0; i < 65; ++i)
        deep = "[" + deep + "]";
    std::string wide = "{\"values\": [";
    for (int i = 0; i < 250'000; ++i)
        wide += i ? ",0" : "0";
    wide += "]}";
    // The list does not say which texts are accepted. The full-JSON parse is the reference, and
    // the decoder has to agree with it on each text, whichever way that goes.
    const std::vector<std::string> texts = {
        doc,
        "  \xEF\xBB\xBF" + doc + "\n",
        "#profile-title: Home\n" + doc,
        "[" + doc + "]",
        "[" + doc + "," + server("b.example") + "]",
        "[" + doc + "," + doc + "]",
        "[" + group + "," + group + "]",
        "[]",
        "[7]",
        "7",
        meta,
        R"({"pyxol": {"schemaVersion": 2, "profileId": "p-1"}})",
        R"({"a": 1, "a": 2})",
        R"({"big": 1e999})",
        "{\"depth\": " + deep + "}",
        wide,
        "{\"a\": 1} trailing",
        vlessLink,
    };
    for (const std::string& text : texts) {
        const ImportPreview preview = ImportParser::parse(text, ImportMode::fullJson);
        // One candidate is not enough: an array with the same document twice gives one candidate
        // and a duplicate issue, so the decoder has to refuse it.
        const bool accepted = preview.candidates().size() == 1 && preview.issues().empty();
        const std::optional<Json> decoded = ImportParser::decodeSingleDocument(text);
        // ASSERT stops here on a disagreement, because the comparison below reads the optional.
        ASSERT_EQ(decoded.has_value(), accepted) << text.substr(0, 60);
        if (accepted) {
            EXPECT_EQ(*decoded, Json::parse(preview.candidates()[0].document()))
                << text.substr(0, 60);
        }
    }
}

// Canonical JSON sorts keys in UTF-16 order (U+E000 after a surrogate pair, unlike UTF-8 byte
// order) and writes every scalar as the library's compact dump does.
TEST(TextCodec, CanonicalJsonSortsByUtf16AndWritesLikeTheLibrary) {
    // The emoji is the surrogate pair D83D DE00, and D83D is below E000, so it comes first. By
    // UTF-8 bytes, F0 against EE, the order would be the reverse.
    const nlohmann::ordered_json value = nlohmann::ordered_json::parse(R"({
        "b": [1, -2, 18446744073709551615, -9223372036854775808, 0.5, 1e300, -0.0, true, null],
        "a": {"z": "quote \" slash \\ tab \t nl \n ctl \u0001 del \u007f", "y": "Привет 😀"},
        "\ue000": 1, "\ud83d\ude00": 2, "": 3, "A": 4})");
    // Json holds its keys in byte order, so this is the same value with its members in another
    // order, and the text must still come out equal.
    Json sorted = Json::parse(value.dump());
    // The pieces with \x escapes are ordinary literals, because a raw literal would keep the
    // backslash. Control character 1 stays escaped in the output, while 7F is written as the byte
    // itself.
    const std::string expected =
        "{\"\":3,\"A\":4,"
        R"("a":{"y":"Привет 😀","z":"quote \" slash \\ tab \t nl \n ctl \u0001 del )"
        "\x7f\"},"
        R"("b":[1,-2,18446744073709551615,-9223372036854775808,0.5,1e+300,-0.0,true,null],)"
        "\"😀\":2,\"\xEE\x80\x80\":1}";
    EXPECT_EQ(canonicalJson(value), expected);
    EXPECT_EQ(canonicalJson(sorted), expected);
    // C3 opens a two-byte UTF-8 character whose second byte is absent, and this has to throw
    // instead of giving damaged text.
    EXPECT_THROW(canonicalJson(Json({{"k", std::string("bad \xC3")}})), nlohmann::json::type_error);
}

TEST(ImportParser, IssueText) {
    EXPECT_EQ((ImportIssue{"duplicate_configuration", 3}).toString(),
              "ImportIssue(duplicate_configuration, index: 3)");
}

// Turns both endings of a task into text, so a test compares one string. The coroutine holds a
// reference, so the task has to outlive it.
QCoro::Task<std::string> outcome(ParseTask& task) {
    try {
        const ImportPreview p = co_await task.result();
        co_return "candidates:" + std::to_string(p.candidates().size());
    } catch (const ParseTaskException& e) {
        co_return e.code();
    }
}

TEST(ParseTask, FinishesOnceWithPreviewOrCode) {
    std::string out;
    {
        ParseTask task("[" + server("a.example") + "]", InputKind::file);
        ASSERT_TRUE(test::runWithin(outcome(task), 10s, &out));
        EXPECT_EQ(out, "candidates:1");
        EXPECT_TRUE(task.isFinished());
    }
    // a worker that never ends on its own: the deadline wins and the worker is told to stop
    auto stoppedWorker = std::make_shared<std::atomic<bool>>(false);
    // The flag is a shared pointer copied into the worker, so it stays valid however long the
    // worker runs. The worker asks every 2 ms or so whether it should stop.
    auto endless = [stoppedWorker](const std::string&, const std::function<bool()>& cancelled) {
        while (!cancelled()) std::this_thread::sleep_for(2ms);
        *stoppedWorker = true;
        return ImportPreview();
    };
    {
        ParseTask task("x", InputKind::text, endless, 200ms);
        ASSERT_TRUE(test::runWithin(outcome(task), 10s, &out));
        EXPECT_EQ(out, "parse_timeout");
        // Waited for separately, because the result can arrive before the worker has asked again
        // and left its loop.
        EXPECT_TRUE(test::waitUntil([&] { return stoppedWorker->load(); }, 5s));
    }
    {
        *stoppedWorker = false;
        ParseTask task("x", InputKind::qr, endless, 10s);
        // The task is the timer's context object, so the call cannot fire once the task is gone.
        // The deadline of 10 s is far off, so the ending comes from the cancel.
        QTimer::singleShot(50ms, &task, [&] { task.cancel(); });
        ASSERT_TRUE(test::runWithin(outcome(task), 10s, &out));
        EXPECT_EQ(out, "cancelled");
        EXPECT_TRUE(test::waitUntil([&] { return stoppedWorker->load(); }, 5s));
        task.cancel();  // a second finish changes nothing
        ASSERT_TRUE(test::runWithin(outcome(task), 1s, &out));
        EXPECT_EQ(out, "cancelled");
    }
    {
        // The text of the exception does not reach the caller: "boom" ends as the fixed code
        // parse_failed.
        auto failing = [](const std::string&, const std::function<bool()>&) -> ImportPreview {
            throw std::runtime_error("boom");
        };
        ParseTask task("x", InputKind::deepLink, failing, 10s);
        ASSERT_TRUE(test::runWithin(outcome(task), 10s, &out));
        EXPECT_EQ(out, "parse_failed");
    }
}

// A payload of one hostile line: a vmess body of a quarter of a million keys.
std::string hostileVmessLine() {
    // The keys run from k0 to k249998 and the JSON is well formed, so a refusal has to come from
    // the keys and not from the syntax.
    std::string body = "{";
    for (int i = 0; i < 249'999; ++i)
        body += "\"k" + std::to_string(i) + "\":1,";
    body.back() = '}';
    return "vmess://" + base64(body);
}

TEST(ParseTask, AHostileLineEndsWellWithinTheDeadline) {
    std::string out;
    ParseTask task(hostileVmessLine(), InputKind::text);
    // The wait is as long as the task's own deadline, and an answer of "candidates:0" instead of
    // parse_timeout shows that the parse ended by itself.
    ASSERT_TRUE(test::runWithin(outcome(task), ParseTask::defaultDeadline, &out));
    EXPECT_EQ(out, "candidates:0");
    const ImportPreview preview = ImportParser::parse(hostileVmessLine());
    // The line gets a single issue, not one for each of its keys.
    EXPECT_EQ(issues(preview), one("unsupported_vmess_parameter", 0));
}

TEST(ImportParser, CancellationIsHonouredInsideALineOrADocument) {
    std::string wideDocument = R"({"outbounds":[{"protocol":"freedom"}],"extra":{)";
    for (int i = 0; i < 60'000; ++i)
        wideDocument += "\"k" + std::to_string(i) + "\":1,";
    wideDocument.back() = '}';
    wideDocument += "}";
    const std::string vmessLine = "vmess://" + base64(R"({"add":"a.example","port":443,"id":"x"})");
    for (const std::string& payload : {wideDocument, vmessLine}) {
        SCOPED_TRACE(payload.substr(0, 40));
        // Parsed once without a cancel function to show that the payload is good; otherwise the
        // empty preview below would prove nothing.
        EXPECT_EQ(ImportParser::parse(payload).candidates().size(), 1u);
        // The first question (before the entry) says go on; every later one says stop, and
        // that comes only from inside the decode of the one entry.
        int asked = 0;
        const std::function<bool()> cancelledAfterStart = [&] { return ++asked > 1; };
        const ImportPreview stopped =
            ImportParser::parse(payload, ImportMode::automatic, cancelledAfterStart);
        // A stopped parse adds no issue, so the preview itself does not tell that it was cut
        // short.
        EXPECT_TRUE(stopped.candidates().empty());
        EXPECT_TRUE(stopped.issues().empty());
        EXPECT_GT(asked, 1);
    }
}

}  // namespace
