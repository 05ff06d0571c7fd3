#pragma once

#include <QString>
#include <QStringList>

#include <cstddef>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace pyxol {

// The user's own routing rules as the rules pages edit them: core routing-rule objects with our
// keys "pyxolAction", "pyxolLabel" and "enabled", in the order the compiler puts them in front of
// the provider's rules. Keys the pages do not know ("port", "network", …) are kept as they are.
// Everything here is plain data work, without widgets; the pages draw it.
namespace user_rules {

using Json = nlohmann::json;

// The longest rules JSON the rules JSON page accepts, in UTF-8 bytes, and the most rules.
inline constexpr std::size_t maxJsonBytes = 1000000;
inline constexpr std::size_t maxRules = 10000;

enum class Tone { proxy, direct, block };

// The rule's action as the list shows it: "pyxolAction", else "outboundTag", else "balancerTag",
// else "JSON".
QString actionOf(const Json& rule);
// The list's title: the label, else the action in upper case.
QString titleOf(const Json& rule);
// The first present of "domain", "ip", "port", "network" (lists joined with ", "); none for a
// rule with none of them (the list shows "Расширенное правило" then).
std::optional<QString> detailOf(const Json& rule);
Tone toneOf(const Json& rule);
// On unless "enabled" is false.
bool enabledOf(const Json& rule);

// Moves the rule at `from` to `to`, where `to` is counted before the removal (a drop position
// between rows, 0 … size): the rule lands at to − 1 when it moves down, else at `to`. Positions
// out of range change nothing.
void moveRule(Json& rules, int from, int to);

// The targets box split at every run of line breaks and commas, each piece trimmed, empty pieces
// dropped.
QStringList splitTargets(const QString& text);

// The editor's fields, as it opens on a rule (or on nothing, for a new rule).
struct RuleEditorForm {
    bool isNew = true;
    QString name;
    QString kind = QStringLiteral("domain");  // "domain" or "ip"
    QString targets;                          // one per line
    QString action = QStringLiteral("proxy");
    bool enabled = true;
    // The rule routes to its own target (no "pyxolAction"): saving replaces it.
    bool customTarget = false;

    static RuleEditorForm open(const std::optional<Json>& rule);
    // The targets of `kind` in `rule`, one per line.
    static QString targetsOf(const Json& rule, const QString& kind);
};

// What "Готово" gives: the rule to put in the list, or the Russian error text to show in place.
struct RuleEditorResult {
    std::optional<Json> rule;
    QString error;
};
RuleEditorResult finishRule(const std::optional<Json>& original, const RuleEditorForm& form);

// The rules JSON page's text for a list: two-space indented JSON.
QString rulesJsonText(const Json& rules);

// The outcome of "Применить": the list, or where the text went wrong (a UTF-16 offset into the
// text, with its one-based line and column) for the error to be shown there.
struct RulesJsonResult {
    std::optional<Json> rules;
    int errorOffset = -1;
    int errorLine = 0;
    int errorColumn = 0;
};
RulesJsonResult decodeRulesJson(const QString& text);

struct RulePreset {
    QString name;         // Russian source text
    QString description;  // Russian source text
    QString action;
    QString kind;
    QStringList targets;
};
const std::vector<RulePreset>& presets();
// The one rule a preset adds; `label` is the preset's name in the interface language.
Json presetRule(const RulePreset& preset, const QString& label);

}  // namespace user_rules
}  // namespace pyxol
