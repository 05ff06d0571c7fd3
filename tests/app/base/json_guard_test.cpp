/*
 * Pins down which JSON texts guardJson and the two strict decoders accept, and which error code a
 * refusal carries. The guard answers with an optional code, where nullopt means accepted, while
 * the decoders throw FormatError, which a small lambda turns into a comparable string. Both halves
 * share the nested() helper: the same 65-deep text is depth_limit to the guard and plain
 * invalid_json to the decoder.
 */
#include "app/base/json_guard.h"
#include "app/base/errors.h"
#include "app/base/strict_json.h"
#include "tests/support/test_support.h"

using namespace pyxol;

namespace {

// Builds well-formed JSON as deep as the argument: 2 gives [[]]. depth must not be negative, since
// it becomes an unsigned string length.
std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonGuard, CasesTable) {
    struct Case {
        std::string text;
        std::optional<std::string> code;
    };
    JsonGuardLimits parseLimits;  // depth 64, 250,000 values, duplicates allowed
    const std::vector<Case> cases = {
        {R"({"a":[1,2.5,-0.1e3,true,false,null,"x"]})", std::nullopt},
        {" \t\r\n{}\n", std::nullopt},
        {"[]", std::nullopt},
        {R"({"a":1,"a":2})", std::nullopt},  // duplicates are the decoder's business here
        {R"("caf\u00e9 \ud83d\ude00")", std::nullopt},
        {"\"кириллица\"", std::nullopt},
        {nested(64), std::nullopt},
        {nested(65), "depth_limit"},
        {"", "malformed_json"},
        {"[1,]", "malformed_json"},
        {"[1 2]", "malformed_json"},
        {"{\"a\" 1}", "malformed_json"},
        {"{\"a\":1", "malformed_json"},
        {"[01]", "malformed_json"},
        {"[1.]", "malformed_json"},
        {"[tru]", "malformed_json"},
        {"[\"\\x\"]", "malformed_json"},
        {"[\"a\nb\"]", "malformed_json"},
        {"[\"\xff\"]", "malformed_json"},
        {"[\"\\ud800\"]", "malformed_json"},  // lone surrogate
        {"[\"\\udc00\"]", "malformed_json"},  // low surrogate first
        {"[\"\\ud83dx\"]", "malformed_json"},
        {"[\"\\ud83d\\n\"]", "malformed_json"},
        {"[\"\\ud83d\\ud83d\"]", "malformed_json"},
        {"[\"\xe2\x82\"]", "malformed_json"},  // truncated sequence
        {"[\"\xc0\xaf\"]", "malformed_json"},  // overlong slash
        {"{} x", "malformed_json"},
        {"{'a':1}", "malformed_json"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(guardJson(c.text, parseLimits), c.code) << c.text;
    }
}

TEST(JsonGuard, ValueLimitCountsEveryValue) {
    JsonGuardLimits limits;
    limits.maxValues = 4;  // the array itself and three members
    EXPECT_EQ(guardJson("[1,2,3]", limits), std::nullopt);
    // Five values, the array and four members, are one past the limit of 4.
    EXPECT_EQ(guardJson("[1,2,3,4]", limits), "implementation_node_limit");
    // A flood is refused long before the end of the text.
    std::string flood = "[";
    for (int i = 0; i < 300000; ++i)
        flood += "0,";
    flood += "0]";
    EXPECT_EQ(guardJson(flood, JsonGuardLimits{}), "implementation_node_limit");
}

TEST(StrictJson, LimitsAndDuplicates) {
    EXPECT_EQ(decodeStrictJson(R"({"b":1,"a":[true]})")["a"][0], true);
    // Ordered decoding keeps the written order; sorted keys would put "a" first.
    EXPECT_EQ(decodeStrictOrderedJson(R"({"b":1,"a":2})").begin().key(), "b");

    auto message = [](std::string_view text, std::size_t max) -> std::string {
        try {
            decodeStrictJson(text, max);
        } catch (const FormatError& e) {
            return e.what();
        }
        return "accepted";
    };
    EXPECT_EQ(message(R"({"a":1,"a":2})", 65536), "invalid_json");
    EXPECT_EQ(message(R"({"a":1,"\u0061":2})", 65536), "invalid_json");
    EXPECT_EQ(message("[1,2", 65536), "invalid_json");
    EXPECT_EQ(message(nested(65), 65536), "invalid_json");
    EXPECT_EQ(message("[1234]", 6), "accepted");
    // The byte limit is inclusive: [1234] is exactly 6 bytes and passes, [12345] is 7.
    EXPECT_EQ(message("[12345]", 6), "json_limit");
    std::string many = "[";
    for (int i = 0; i < 50000; ++i)
        many += "0,";
    many += "0]";
    // The text is 100,003 bytes, far below the limit passed here, so the refusal comes from the
    // value count and not from the size.
    EXPECT_EQ(message(many, 1000000), "invalid_json");  // 50,001 values
}

}  // namespace
