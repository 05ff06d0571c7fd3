// The user's routing rules as the rules pages edit them: the list's words, moving, the editor,
// the rules JSON page's guard and where it marks an error, presets; and the controller side
// against the real vault: saving (and refusing) rules, what a connect then compiles, the routing
// summary and the applied-rules outline.

#include <gtest/gtest.h>

#include "app/services/applied_policy.h"
#include "app/services/connection_preparation.h"
#include "app/services/policy_compiler.h"
#include "app/ui/rules/routing_rules_flow.h"
#include "app/ui/rules/user_rules.h"
#include "tests/app/ui/home_fixture.h"

namespace pyxol {
namespace {

using namespace test;
using namespace user_rules;

// A malformed literal makes the parser throw, so a typo in a test's JSON stops that test instead
// of comparing as an empty value.
Json parsed(const char* text) {
    return Json::parse(text);
}

// Covers the fallbacks for a rule's list row. The title is the label, else the action or target
// tag in capitals, else "JSON". The detail comes from the domains, addresses, port or network, and
// stays unset when the rule has none of them.
TEST(UserRules, ListWordsFollowTheRule) {
    struct Case {
        const char* rule;
        const char* title;
        std::optional<QString> detail;
        Tone tone;
        bool enabled;
    };
    // The third case has both a port and a network, and the port wins. The fifth has an empty
    // label, which counts as no label, and only a protocol, which yields no detail. The last gives
    // the port as a number and must read the same as a string.
    const std::vector<Case> cases = {
        {R"({"pyxolLabel":"Work","pyxolAction":"direct","domain":["a.com","b.com"]})", "Work",
         QString("a.com, b.com"), Tone::direct, true},
        {R"({"pyxolAction":"block","ip":["10.0.0.0/8"],"enabled":false})", "BLOCK",
         QString("10.0.0.0/8"), Tone::block, false},
        {R"({"outboundTag":"direct","port":"443","network":"tcp"})", "DIRECT", QString("443"),
         Tone::direct, true},
        {R"({"balancerTag":"fast","network":"udp"})", "FAST", QString("udp"), Tone::proxy, true},
        {R"({"pyxolLabel":"","protocol":["bittorrent"]})", "JSON", std::nullopt, Tone::proxy, true},
        {R"({"pyxolAction":"proxy","port":443})", "PROXY", QString("443"), Tone::proxy, true},
    };
    for (const Case& c : cases) {
        const Json rule = parsed(c.rule);
        EXPECT_EQ(titleOf(rule), c.title) << c.rule;
        EXPECT_EQ(detailOf(rule), c.detail) << c.rule;
        EXPECT_EQ(toneOf(rule), c.tone) << c.rule;
        EXPECT_EQ(enabledOf(rule), c.enabled) << c.rule;
    }
}

// The target position is a gap between rows, counted while the dragged rule is still in the list.
// With three rules the valid gaps are 0 to 3. Moving 0 to 2 first takes rule 0 out, which shifts
// the gap to 1 and gives 1, 0, 2.
TEST(UserRules, MovingCountsTheDropPositionBeforeTheRemoval) {
    struct Case {
        int from, to;
        std::vector<int> order;
    };
    // Moving 1 to 1 or 1 to 2 names the gap on either side of the rule itself, so both leave the
    // order alone.
    const std::vector<Case> cases = {
        {0, 3, {1, 2, 0}},  // the first dragged to the end is last
        {2, 0, {2, 0, 1}},  {0, 2, {1, 0, 2}}, {1, 1, {0, 1, 2}},
        {1, 2, {0, 1, 2}},  {0, 4, {0, 1, 2}},  // out of range: nothing moves
        {-1, 1, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        // Each rule carries its starting index in "n", so the order after the move can be read
        // back directly.
        Json rules = Json::array({{{"n", 0}}, {{"n", 1}}, {{"n", 2}}});
        moveRule(rules, c.from, c.to);
        std::vector<int> order;
        for (const Json& rule : rules)
            order.push_back(rule["n"]);
        EXPECT_EQ(order, c.order) << c.from << " -> " << c.to;
    }
}

// Pieces are trimmed and empty ones dropped, so doubled commas, blank lines and a trailing
// separator add no targets. A Windows line ending must not leave a carriage return on "x" or an
// empty entry between the two.
TEST(UserRules, TargetsSplitAtLineBreaksAndCommas) {
    EXPECT_EQ(splitTargets("a.com,, b.com\n\n c.com , "), QStringList({"a.com", "b.com", "c.com"}));
    EXPECT_EQ(splitTargets("x\r\ny"), QStringList({"x", "y"}));
    EXPECT_TRUE(splitTargets(" ,\n , ").isEmpty());
}

TEST(UserRules, EditorKeepsForeignConditionsAndReplacesTheTarget) {
    // The original has two target tags, a port the form has no field for, and a disabled state.
    // These show which parts the editor replaces and which it carries through.
    const Json original = parsed(
        R"({"type":"field","outboundTag":"direct","balancerTag":"b","port":"443","domain":["old"],
            "pyxolLabel":"Old","enabled":false})");
    RuleEditorForm form = RuleEditorForm::open(original);
    EXPECT_FALSE(form.isNew);
    // A rule with its own outbound or balancer tag is flagged as custom. The form's action then
    // starts at "proxy", even though the tag here says "direct".
    EXPECT_TRUE(form.customTarget);
    EXPECT_EQ(form.kind, "domain");
    EXPECT_EQ(form.targets, "old");
    EXPECT_EQ(form.action, "proxy");
    EXPECT_FALSE(form.enabled);

    // A name of spaces only removes the label instead of storing an empty one, as the expected
    // rule has no "pyxolLabel".
    form.name = "  ";
    form.targets = "new.com\nfull:api.new.com";
    form.action = "direct";
    // finishRule builds on the original rule and overlays the form. Both target tags give way to
    // "pyxolAction", while "type" and "port" stay as they were. The original is const, so the
    // later calls here start from the same rule again.
    const RuleEditorResult result = finishRule(original, form);
    ASSERT_TRUE(result.rule);
    EXPECT_EQ(*result.rule, parsed(R"({"type":"field","pyxolAction":"direct","port":"443",
        "domain":["new.com","full:api.new.com"],"enabled":false})"));

    // Switching to IP drops the domains; a new rule starts from nothing.
    form.kind = "ip";
    form.targets = "192.168.0.0/16";
    // The spaces around the name are there to be trimmed; the stored label is "Home".
    form.name = " Home ";
    EXPECT_EQ(*finishRule(original, form).rule,
              parsed(R"({"type":"field","pyxolAction":"direct","port":"443","pyxolLabel":"Home",
                  "ip":["192.168.0.0/16"],"enabled":false})"));
    const RuleEditorForm fresh = RuleEditorForm::open(std::nullopt);
    EXPECT_TRUE(fresh.isNew);
    EXPECT_FALSE(fresh.customTarget);
    // The kind is taken from the condition the rule holds, so a rule with addresses opens on "ip".
    EXPECT_EQ(RuleEditorForm::open(parsed(R"({"ip":["1.1.1.1"],"pyxolAction":"block"})")).kind,
              "ip");

    // Only separators and blanks are left after splitting, so there is no target. The result then
    // carries an error text and no rule, and callers must check the rule before dereferencing it.
    form.targets = " , \n";
    const RuleEditorResult empty = finishRule(original, form);
    EXPECT_FALSE(empty.rule);
    EXPECT_EQ(empty.error, "Добавьте хотя бы один адрес");
}

// The text has no spaces, so with "{}" each element and its comma take exactly three columns. The
// expected error position below relies on that.
QString arrayOf(int count, const QString& element) {
    QStringList items;
    for (int i = 0; i < count; ++i)
        items << element;
    return "[" + items.join(",") + "]";
}

// Each refusal must name a line and column, both counted from 1. The column counts characters, not
// UTF-8 bytes: in the Cyrillic case the stray x is character 26, while the five two-byte letters
// would put it at byte 31.
TEST(UserRules, RulesJsonIsGuardedAndErrorsPointWhereTheyAre) {
    struct Case {
        const char* name;
        QString text;
        bool accepted;
        int line = 0, column = 0;
    };
    // The opening bracket uses up the first byte, so the last of the spaces is the first character
    // over the limit. Its column is maxJsonBytes + 1.
    const QString oversize = "[" + QString(int(maxJsonBytes), QLatin1Char(' ')) + "]";
    // With 70 nested arrays the error falls on the 65th opening bracket, so 64 levels are still
    // within the limit.
    const QString deep = QString(70, '[') + QString(70, ']');
    // For 10,001 objects the first starts at column 2 and each one takes three columns, so the
    // first one too many starts at 2 + 3 * 10000 = 30002. A repeated key is reported at the start
    // of the text, not at the second key.
    const std::vector<Case> cases = {
        {"an array of objects", "[\n  {\"domain\": [\"a\"]},\n  {}\n]", true},
        {"empty array", "[]", true},
        {"10,000 objects", arrayOf(10000, "{}"), true},
        {"10,001 objects", arrayOf(10001, "{}"), false, 1, 2 + 3 * 10000},
        {"a number among objects", "[\n  {},\n  42\n]", false, 3, 3},
        {"an object, not an array", "  {\"domain\": []}", false, 1, 3},
        {"missing comma", "[\n  {\"a\": 1}\n  {\"b\": 2}\n]", false, 3, 3},
        {"after Cyrillic text", "[{\"pyxolLabel\": \"Сайты\"} x]", false, 1, 26},
        {"too deep", deep, false, 1, 65},
        {"repeated key", "[{\"a\":1,\"a\":2}]", false, 1, 1},
        {"over a million bytes", oversize, false, 1, int(maxJsonBytes) + 1},
        {"empty text", "", false, 1, 1},
    };
    for (const Case& c : cases) {
        const RulesJsonResult result = decodeRulesJson(c.text);
        EXPECT_EQ(result.rules.has_value(), c.accepted) << c.name;
        if (c.accepted) {
            // An offset of -1 means there is nothing to mark. Line and column are compared only
            // for refused texts.
            EXPECT_EQ(result.errorOffset, -1) << c.name;
            continue;
        }
        EXPECT_EQ(result.errorLine, c.line) << c.name;
        EXPECT_EQ(result.errorColumn, c.column) << c.name;
    }
    // The page's own text reads back as the same list.
    const Json rules = parsed(R"([{"pyxolLabel":"Сайты","domain":["a"]},{"ip":["1.1.1.1"]}])");
    EXPECT_EQ(decodeRulesJson(rulesJsonText(rules)).rules, rules);
    EXPECT_TRUE(rulesJsonText(rules).contains("\n  {"));
}

// The preset order matters to the tests below, which use index 0 for the local network and index 1
// for the work sites. The label is whatever name the caller passes in.
TEST(UserRules, PresetsGiveOneEnabledRuleNamedInTheInterfaceLanguage) {
    ASSERT_EQ(presets().size(), 2u);
    EXPECT_EQ(presetRule(presets()[0], "Local network"),
              parsed(R"({"type":"field","pyxolLabel":"Local network","pyxolAction":"direct",
                  "ip":["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16"],"enabled":true})"));
    EXPECT_EQ(presetRule(presets()[1], presets()[1].name),
              parsed(R"({"type":"field","pyxolLabel":"Рабочие сайты","pyxolAction":"direct",
                  "domain":["domain:example.com"],"enabled":true})"));
}

// ---- The controller side -------------------------------------------------------------------

// A server with its own routing: one rule to the direct outbound, one to the proxy.
std::string routedDocument(int port) {
    Json doc = Json::parse(serverDocument("routed", port));
    doc["routing"] = {
        {"rules",
         {{{"type", "field"}, {"domain", {"provider.example"}}, {"outboundTag", "direct"}},
          {{"type", "field"}, {"ip", {"8.8.8.8"}}, {"outboundTag", "proxy"}}}}};
    return doc.dump();
}

// Holds a vault, a controller and the rules flow for one test. Members are destroyed in reverse
// order, so the flow goes before the controller it refers to, and both go before the environment.
struct RulesHome {
    HomeEnvironment env;
    ScriptedPresenter presenter;
    std::unique_ptr<HomeController> controller;
    std::unique_ptr<RoutingRulesFlow> flow;
    std::vector<ProfileRecord> servers;

    RulesHome() {
        // Stored before the controller exists, so the proxy mode is already in place when it
        // starts.
        env.profiles().setSetting("windowsConnectionMode", "proxy");
        // Tests rely on these positions: servers[0] has its own routing, servers[1] has none.
        servers = env.addServers({routedDocument(20001), serverDocument("plain", 20002)});
        controller = std::make_unique<HomeController>(*env.resources, presenter, quietOptions());
        controller->startHeadless();
        flow = std::make_unique<RoutingRulesFlow>(*env.resources, *controller);
    }
    ~RulesHome() {
        // The pointer is already null when reopenedRules() has shut the controller down, so
        // dispose() is not called twice.
        if (controller)
            controller->dispose();
    }
    void select(const ProfileRecord& profile) {
        EXPECT_TRUE(finish(controller->_selectServer(profile, false)));
    }
    // Returns the flow's own answer, true when the rules were stored. A save that does not finish
    // within 20 seconds fails the test separately.
    bool save(const Json& rules) {
        bool saved = false;
        EXPECT_TRUE(runWithin(flow->saveRules(rules), 20s, &saved));
        return saved;
    }
    // Closes everything and opens the vault again, as the next start does.
    Json reopenedRules() {
        // Must come last in a test: the controller, the flow and the resources are gone
        // afterwards. Anything else needed from the vault has to be read before this call.
        controller->dispose();
        controller.reset();
        flow.reset();
        env.resources.reset();
        std::unique_ptr<EncryptedSecretStore> store;
        EXPECT_TRUE(runWithin(EncryptedSecretStore::open(env.dir.path() + "/vault", env.keys), 20s,
                              &store));
        ProfileRepository profiles(*store);
        // A missing setting comes back as JSON null, which differs from an empty array, so a list
        // that was never stored cannot pass for an empty one.
        return profiles.getSetting("userRules").value_or(Json());
    }
};

TEST(RoutingRulesFlow, SavedRulesSurviveARestartAndCompileInFrontOfTheProvidersRules) {
    RulesHome home;
    EXPECT_EQ(home.flow->storedRules(), Json::array());
    Json rules = Json::array();
    rules.push_back(presetRule(presets()[0], "Локальная сеть"));
    RuleEditorForm form;
    form.targets = "blocked.example";
    form.action = "block";
    rules.push_back(*finishRule(std::nullopt, form).rule);
    form.targets = "vpn.example";
    form.action = "proxy";
    rules.push_back(*finishRule(std::nullopt, form).rule);
    // The list was LAN, blocked, vpn and is now vpn, LAN, blocked. That is why the next line finds
    // blocked.example at index 2.
    moveRule(rules, 2, 0);        // vpn.example first
    rules[2]["enabled"] = false;  // blocked.example
    ASSERT_TRUE(home.save(rules));
    EXPECT_FALSE(home.controller->message());
    EXPECT_EQ(home.flow->storedRules(), rules);

    // Read now, because reopenedRules() closes the resources this goes through.
    const std::string document = home.env.profiles().readRevision(home.servers[0].revisionId());
    const Json stored = home.reopenedRules();
    EXPECT_EQ(stored, rules);

    // What a connect compiles: the enabled user rules in their order, then the provider's.
    const PreparedConnection prepared =
        prepareConnectionNow(document, stored, std::nullopt, std::nullopt);
    const Json config = Json::parse(prepared.configJson.toStdString());
    std::vector<std::string> order;
    // Notes the first domain or address of each compiled rule and skips rules with neither, so
    // only the relative order is compared.
    for (const Json& rule : config["routing"]["rules"]) {
        if (rule.contains("domain"))
            order.push_back(rule["domain"][0]);
        else if (rule.contains("ip"))
            order.push_back(rule["ip"][0]);
    }
    // Gives the position in the list, or the list's size when the target is absent. The first
    // check therefore proves vpn.example is there before its position is compared, and equality
    // with the size means a rule was left out.
    const auto at = [&](const std::string& target) {
        return std::find(order.begin(), order.end(), target) - order.begin();
    };
    ASSERT_LT(at("vpn.example"), long(order.size()));
    EXPECT_LT(at("vpn.example"), at("10.0.0.0/8"));
    EXPECT_LT(at("10.0.0.0/8"), at("provider.example"));
    EXPECT_LT(at("provider.example"), at("8.8.8.8"));
    EXPECT_EQ(at("blocked.example"), long(order.size())) << "a disabled rule is left out";
    EXPECT_EQ(prepared.outline[0]["source"], "user");
}

TEST(RoutingRulesFlow, RulesThatAServerCannotCompileAreRefusedAndNothingIsStored) {
    RulesHome home;
    // A valid list is stored first, so a refused save that wiped or replaced it would show up.
    const Json good = Json::array({presetRule(presets()[1], "Рабочие сайты")});
    ASSERT_TRUE(home.save(good));
    // One rule has an unknown action, the other a string where "enabled" needs a boolean.
    const std::vector<Json> refused = {
        parsed(R"([{"type":"field","domain":["a"],"pyxolAction":"teleport"}])"),
        parsed(R"([{"type":"field","domain":["a"],"enabled":"yes"}])"),
    };
    for (const Json& rules : refused) {
        EXPECT_FALSE(home.save(rules)) << rules.dump();
        ASSERT_TRUE(home.controller->message()) << rules.dump();
        EXPECT_TRUE(home.controller->message()->contains("invalid_")) << rules.dump();
        EXPECT_EQ(home.flow->storedRules(), good);
    }
    EXPECT_EQ(home.reopenedRules(), good);
}

TEST(RoutingRulesFlow, SummaryDescribesTheSelectedOrConnectedRevision) {
    RulesHome home;
    EXPECT_EQ(home.flow->routingSummary(), "Сервер не выбран");

    home.select(home.servers[1]);  // no routing at all
    EXPECT_EQ(
        home.flow->routingSummary(),
        "Выбранный сервер. По умолчанию: через сервер. Правил провайдера: 0, явных Direct: 0. "
        "Сохранённые правила будут применены при подключении. Ваши правила применяются "
        "раньше правил провайдера.");

    home.select(home.servers[0]);
    // The user's own rule must not change the provider counts, which stay at two rules and one
    // direct. The applied digest is cut to eight characters for display.
    ASSERT_TRUE(home.save(Json::array({presetRule(presets()[0], "LAN")})));
    ASSERT_TRUE(finish(home.controller->_connect()));
    ASSERT_TRUE(home.controller->status() && home.controller->status()->running());
    const QString applied = AppliedPolicy::digest(home.flow->storedRules()).left(8);
    EXPECT_EQ(home.flow->routingSummary(),
              "Действующее подключение. По умолчанию: через сервер. Правил провайдера: 2, явных "
              "Direct: 1. Пользовательские правила применены: " +
                  applied + ". Ваши правила применяются раньше правил провайдера.");

    // Saved rules that differ wait for a reconnect.
    ASSERT_TRUE(home.save(Json::array()));
    const QString saved = AppliedPolicy::digest(Json::array()).left(8);
    EXPECT_TRUE(home.flow->routingSummary().contains("Применённые правила: " + applied +
                                                     "; сохранённые: " + saved +
                                                     ". Изменения ожидают переподключения."));

    // A document that is not JSON cannot be summarised.
    home.env.runtime->revisionId = "profile-404:1@rules:" + std::string(64, 'a') + "@backend:proxy";
    // The controller learns of the runtime's made-up revision only through a refresh. The summary
    // then falls back to a general sentence without counts.
    ASSERT_TRUE(finish(home.controller->_refresh()));
    EXPECT_EQ(home.flow->routingSummary(), "Маршрутизация будет проверена перед подключением.");
}

// Unset entries and an empty list mean different things. Unset means there is no revision to
// describe, while empty means the revision is known and has no explicit rules.
TEST(RoutingRulesFlow, OutlineShowsSavedRulesOrWhatTheConnectionRanWith) {
    RulesHome home;
    AppliedRulesOutline outline = home.flow->outline();
    EXPECT_EQ(outline.title, "Сохранённые правила");
    EXPECT_FALSE(outline.entries);
    EXPECT_EQ(outline.emptyText,
              "История этого подключения недоступна. Переподключение создаст "
              "проверенную ревизию.");

    home.select(home.servers[1]);
    outline = home.flow->outline();
    ASSERT_TRUE(outline.entries);
    EXPECT_TRUE(outline.entries->isEmpty());
    EXPECT_EQ(outline.emptyText, "Явных правил нет; используется исходный default.");
    EXPECT_TRUE(outline.version.startsWith(
        "Версия: " + AppliedPolicy::digest(Json::array()).left(8) + ". Безопасность"));

    // A user rule (imported through JSON, with its own target) with exactly the provider's
    // condition but another target.
    home.select(home.servers[0]);
    // The condition equals the provider's first rule but the target differs, so the outline has to
    // report one exact match and say the user's rule applies first.
    Json rule = parsed(R"({"type":"field","domain":["provider.example"],"outboundTag":"proxy"})");
    ASSERT_TRUE(home.save(Json::array({rule})));
    ASSERT_TRUE(finish(home.controller->_connect()));
    outline = home.flow->outline();
    EXPECT_EQ(outline.title, "Применённые правила");
    EXPECT_TRUE(outline.version.contains(home.controller->status()->userPolicyDigest()->left(8)));
    ASSERT_TRUE(outline.entries);
    // One user rule followed by the provider's two, each group numbered from 1.
    ASSERT_EQ(outline.entries->size(), 3);
    EXPECT_EQ(outline.entries->at(0),
              "Пользователь · правило 1 · Proxy\nТочные совпадения с правилами провайдера 1: "
              "раньше применяется пользовательское правило.");
    EXPECT_EQ(outline.entries->at(1), "Провайдер · правило 1 · Direct");
    EXPECT_EQ(outline.entries->at(2), "Провайдер · правило 2 · Proxy");

    // A connection whose revision has no stored history.
    home.env.runtime->revisionId += "x";
    // The altered id matches no recorded revision, so after the refresh the entries must be unset
    // rather than taken from the saved rules.
    ASSERT_TRUE(finish(home.controller->_refresh()));
    outline = home.flow->outline();
    EXPECT_FALSE(outline.entries);
}

}  // namespace
}  // namespace pyxol
