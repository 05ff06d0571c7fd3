/*
 * Checks which pyxol links are accepted, what payload they carry, and how the others are refused.
 * A table goes through PyxolDeepLink::tryParse, which hands back a refusal code as a value, and a
 * shorter list goes through PyxolDeepLink::parse, which throws a FormatError with a message in
 * Russian.
 */
#include <optional>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/importing/pyxol_deep_link.h"
#include "tests/support/test_support.h"

using namespace pyxol;

namespace {

struct Case {
    std::string uri;
    std::optional<std::string> payload;  // expected payload when accepted
    std::string refusal;                 // expected refusal code; empty when accepted
};

const std::optional<std::string> openOnly;

TEST(PyxolDeepLink, Table) {
    // This prefix has 20 characters, so 32,748 letters bring the link to exactly 32,768, which
    // passes, and one more letter is refused.
    const std::string longData = "pyxol://import?data=";
    // Values are judged after percent-decoding, so "%40" and "%23" in a subscription address count
    // as a user part and a fragment. In a query "+" decodes to a space: "%7D+x" ends as "} x", and
    // "%20+%0A" is blank and counts as missing_payload. A value runs on past a second "=", as the
    // row with "s?x=1" shows.
    const std::vector<Case> cases = {
        // Opening the application and the empty import dialog.
        {"pyxol://", openOnly, ""},
        {"pyxol:", openOnly, ""},
        {"PyXoL://", openOnly, ""},
        {"pyxol://import", std::string(), ""},
        {"pyxol://IMPORT/", std::string(), ""},
        // Subscriptions by "url".
        {"pyxol://import?url=https%3A%2F%2Fsub.example.com%2Fs%2Fabc%3Ftoken%3D1",
         "https://sub.example.com/s/abc?token=1", ""},
        {"pyxol://import/?url=https://sub.example.com/s?x=1", "https://sub.example.com/s?x=1", ""},
        {"pyxol://import?url=http%3A%2F%2Fsub.example.com%2F", {}, "https_required"},
        {"pyxol://import?url=https%3A%2F%2Fuser%40sub.example.com%2F", {}, "https_required"},
        {"pyxol://import?url=https%3A%2F%2Fsub.example.com%2F%23part", {}, "https_required"},
        {"pyxol://import?url=https%3A%2F%2F%2Fpath", {}, "https_required"},
        {"pyxol://import?url=sub.example.com", {}, "https_required"},
        // Configurations and share links by "data" or in the path.
        {"pyxol://import?data=vless%3A%2F%2Fid%40h.io%3A443%3Fsecurity%3Dtls%23My%20server",
         "vless://id@h.io:443?security=tls#My server", ""},
        {"pyxol://import?data=%7B%22outbounds%22%3A%5B%5D%7D+x", "{\"outbounds\":[]} x", ""},
        {"pyxol://import/vless%3A%2F%2Fid%40h.io%3A443%23%D0%98%D0%BC%D1%8F",
         "vless://id@h.io:443#Имя", ""},
        {"pyxol://import/a/b%2Fc/", "a/b/c/", ""},
        // Exactly one parameter, "url" or "data", with something in it.
        {"pyxol://import?url=https%3A%2F%2Fa.io&data=x", {}, "missing_payload"},
        {"pyxol://import?data=x&data=y", {}, "missing_payload"},
        {"pyxol://import?name=x", {}, "missing_payload"},
        {"pyxol://import?", {}, "missing_payload"},
        {"pyxol://import?data", {}, "missing_payload"},
        {"pyxol://import?data=%20+%0A", {}, "missing_payload"},
        {"pyxol://import?data=a%00b", {}, "missing_payload"},
        {"pyxol://import/x?data=y", {}, "missing_payload"},
        {"pyxol://import/%20", {}, "missing_payload"},
        // Other actions.
        {"pyxol://open?data=x", {}, "unknown_action"},
        {"pyxol:import?data=x", {}, "unknown_action"},
        {"pyxol:///?data=x", {}, "unknown_action"},
        // Not a link this application takes.
        {"https://import?data=x", {}, "unsupported_link"},
        {"pyxolx://import?data=x", {}, "unsupported_link"},
        {"pyxol://import:443?data=x", {}, "unsupported_link"},
        {"pyxol://user@import?data=x", {}, "unsupported_link"},
        {"pyxol://import?data=x#frag", {}, "unsupported_link"},
        {"pyxol://#", {}, "unsupported_link"},
        {"pyxol://import?data=a b", {}, "unsupported_link"},
        {"pyxol://import?data=%zz", {}, "unsupported_link"},
        {"pyxol://import?data=%ff", {}, "unsupported_link"},
        {"", {}, "unsupported_link"},
        // The length limit counts the whole link.
        {longData + std::string(32768 - longData.size(), 'a'),
         std::string(32768 - longData.size(), 'a'), ""},
        {longData + std::string(32769 - longData.size(), 'a'), {}, "unsupported_link"},
    };
    for (const auto& c : cases) {
        const auto result = PyxolDeepLink::tryParse(c.uri);
        const std::string shown = c.uri.substr(0, 80);
        if (c.refusal.empty()) {
            // ASSERT, because the payload check below reads through the link.
            ASSERT_TRUE(result.link) << shown << " refused: " << result.refusal->code;
            EXPECT_FALSE(result.refusal) << shown;
            // Both sides are compared as optionals, so an unset payload does not match an empty
            // string.
            EXPECT_EQ(result.link->payload(), c.payload) << shown;
        } else {
            EXPECT_FALSE(result.link) << shown;
            ASSERT_TRUE(result.refusal) << shown;
            EXPECT_EQ(result.refusal->code, c.refusal) << shown;
        }
    }
}

TEST(PyxolDeepLink, ParseRaisesFormatErrorWithMessage) {
    EXPECT_EQ(PyxolDeepLink::parse("pyxol://import?data=x").payload(), "x");
    // One row for each refusal code of the table, in the order unsupported_link, unknown_action,
    // missing_payload, https_required.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"mailto:x", "Неподдерживаемая ссылка Pyxol"},
        {"pyxol://settings", "Неизвестное действие Pyxol"},
        {"pyxol://import?x=1", "В ссылке отсутствует подписка или конфигурация"},
        {"pyxol://import?url=http%3A%2F%2Fa.io", "Для подписки нужна HTTPS-ссылка"},
    };
    for (const auto& [uri, message] : refused) {
        try {
            PyxolDeepLink::parse(uri);
            // Reached when parse returns instead of throwing.
            ADD_FAILURE() << uri << " accepted";
        } catch (const FormatError& error) {
            // The expected message is a std::string, so the text is compared and not a pointer.
            EXPECT_EQ(error.what(), message) << uri;
        }
    }
}

}  // namespace
