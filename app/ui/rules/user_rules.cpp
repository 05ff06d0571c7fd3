/*
 * Reads, edits and validates routing rules held as JSON objects, with no widgets involved. The
 * small accessors tolerate missing or oddly typed keys, so a list can show a rule that the editor
 * did not write. Editing goes from RuleEditorForm::open() through the form to finishRule(), which
 * builds on the original object to keep keys it does not know. Whole-list text goes out through
 * rulesJsonText() and comes back through decodeRulesJson(), which either yields an array of
 * objects or a position for the error. The functions share no mutable state.
 */
#include "app/ui/rules/user_rules.h"

#include <QRegularExpression>

#include <algorithm>
#include <string>

#include "app/base/strict_json.h"

namespace pyxol::user_rules {

namespace {

// A missing key, a value that is not a string and an empty string all give nullopt, so callers can
// fall through to their next choice with one test.
std::optional<QString> textAt(const Json& rule, const char* key) {
    const auto found = rule.find(key);
    if (found == rule.end() || !found->is_string())
        return std::nullopt;
    const QString text = QString::fromStdString(found->get<std::string>());
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

// Strings appear without quotes and other values as compact JSON, so a port stored as the number
// 443 shows as "443".
QString shown(const Json& value) {
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump());
}

// A lone value is treated as a list of one, since a rule may hold either form; null gives an empty
// list.
QStringList textsOf(const Json& value) {
    QStringList out;
    if (value.is_array()) {
        for (const Json& item : value)
            out << shown(item);
    } else if (!value.is_null()) {
        out << shown(value);
    }
    return out;
}

// The UTF-16 offset of a UTF-8 byte offset.
int utf16Offset(const QByteArray& utf8, std::size_t byte) {
    // Decodes only the bytes before the position and counts the resulting UTF-16 units. In "Яa"
    // the letter a is at byte 2 but at offset 1. The clamp keeps the prefix inside the buffer.
    byte = std::min<std::size_t>(byte, std::size_t(utf8.size()));
    return int(QString::fromUtf8(utf8.constData(), qsizetype(byte)).size());
}

// Where each element of the top-level array starts (bytes), and where nesting first goes deeper
// than the decoder allows. Runs on text that is otherwise well-formed JSON.
struct Layout {
    std::vector<std::size_t> elementStarts;
    std::optional<std::size_t> tooDeep;
    std::size_t firstValue = 0;
};

// A single pass that tracks only strings and bracket depth. For [{"a":1}, 5] it records element
// starts 1 and 10. Brackets and commas inside strings must not count, hence the string and escape
// flags.
Layout scan(const QByteArray& utf8) {
    Layout layout;
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    bool expectElement = false;
    bool seenValue = false;
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (!space && !seenValue) {
            seenValue = true;
            layout.firstValue = std::size_t(i);
        }
        // This must run before the switch, so that an element's own opening bracket is recorded
        // before it raises the depth. Excluding ']' keeps an empty array from recording an
        // element.
        if (expectElement && !space && c != ']') {
            layout.elementStarts.push_back(std::size_t(i));
            expectElement = false;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                ++depth;
                // Marks only the first bracket that opens level 65; later ones leave the position
                // alone.
                if (depth > 64 && !layout.tooDeep)
                    layout.tooDeep = std::size_t(i);
                if (depth == 1 && c == '[')
                    expectElement = true;
                break;
            case ']':
            case '}':
                --depth;
                break;
            case ',':
                // Depth 1 is also reached inside a top-level object, where this records key
                // positions instead. That does no harm, because decodeRulesJson() reads
                // elementStarts only after it knows the value is an array.
                if (depth == 1)
                    expectElement = true;
                break;
            default:
                break;
        }
    }
    return layout;
}

RulesJsonResult failure(const QString& text, int offset) {
    RulesJsonResult result;
    offset = std::clamp(offset, 0, int(text.size()));
    result.errorOffset = offset;
    const qsizetype lineStart = text.lastIndexOf(QLatin1Char('\n'), offset - 1) + 1;
    result.errorLine = int(text.left(offset).count(QLatin1Char('\n'))) + 1;
    result.errorColumn = int(offset - lineStart) + 1;
    // At offset 0 the search above starts from -1, which Qt takes as the last character, so the
    // computed column would be wrong for text with line breaks.
    if (offset == 0)
        result.errorColumn = 1;
    return result;
}

}  // namespace

QString actionOf(const Json& rule) {
    for (const char* key : {"pyxolAction", "outboundTag", "balancerTag"}) {
        if (auto text = textAt(rule, key))
            return *text;
    }
    return QStringLiteral("JSON");
}

QString titleOf(const Json& rule) {
    if (auto label = textAt(rule, "pyxolLabel"))
        return *label;
    return actionOf(rule).toUpper();
}

std::optional<QString> detailOf(const Json& rule) {
    for (const char* key : {"domain", "ip", "port", "network"}) {
        const auto found = rule.find(key);
        // Null counts as absent and the search goes on, but an empty list counts as present and
        // gives an empty text.
        if (found == rule.end() || found->is_null())
            continue;
        return textsOf(*found).join(QStringLiteral(", "));
    }
    return std::nullopt;
}

Tone toneOf(const Json& rule) {
    const QString action = actionOf(rule);
    if (action == QStringLiteral("block"))
        return Tone::block;
    if (action == QStringLiteral("direct"))
        return Tone::direct;
    // Custom outbound or balancer tags and the "JSON" fallback also end up here.
    return Tone::proxy;
}

bool enabledOf(const Json& rule) {
    const auto found = rule.find("enabled");
    // Only the JSON boolean false turns a rule off; 0 or the string "false" leaves it on.
    return found == rule.end() || *found != false;
}

void moveRule(Json& rules, int from, int to) {
    if (!rules.is_array())
        return;
    const int size = int(rules.size());
    if (from < 0 || from >= size || to < 0 || to > size)
        return;
    // Removing the rule shifts the later ones up by one. With A, B, C, D, moving 0 to 3 gives
    // target 2 and B, C, A, D, while moving 3 to 1 gives A, D, B, C. Dropping a rule at either of
    // its own edges changes nothing.
    const int target = from < to ? to - 1 : to;
    if (target == from)
        return;
    Json moving = std::move(rules[std::size_t(from)]);
    rules.erase(rules.begin() + from);
    rules.insert(rules.begin() + target, std::move(moving));
}

QStringList splitTargets(const QString& text) {
    static const QRegularExpression separators(QStringLiteral("[\\r\\n,]+"));
    QStringList out;
    for (const QString& piece : text.split(separators)) {
        const QString trimmed = piece.trimmed();
        // The pattern swallows runs of separators, but "a, ,b" still leaves a blank piece between
        // its commas, and it is dropped here.
        if (!trimmed.isEmpty())
            out << trimmed;
    }
    return out;
}

QString RuleEditorForm::targetsOf(const Json& rule, const QString& kind) {
    const auto found = rule.find(kind.toStdString());
    if (found == rule.end())
        return {};
    return textsOf(*found).join(QLatin1Char('\n'));
}

RuleEditorForm RuleEditorForm::open(const std::optional<Json>& rule) {
    RuleEditorForm form;
    if (!rule || !rule->is_object())
        return form;
    form.isNew = false;
    form.name = textAt(*rule, "pyxolLabel").value_or(QString());
    // A rule with both keys opens on its "ip" list.
    form.kind = rule->contains("ip") ? QStringLiteral("ip") : QStringLiteral("domain");
    form.targets = targetsOf(*rule, form.kind);
    const auto action = textAt(*rule, "pyxolAction");
    form.action = action.value_or(QStringLiteral("proxy"));
    if (form.action != QStringLiteral("direct") && form.action != QStringLiteral("block"))
        form.action = QStringLiteral("proxy");
    // Tests whether the key had a usable value, not the normalised form.action: an unknown
    // "pyxolAction" opens as "proxy" without being marked as a custom target.
    form.customTarget = !action.has_value();
    form.enabled = enabledOf(*rule);
    return form;
}

RuleEditorResult finishRule(const std::optional<Json>& original, const RuleEditorForm& form) {
    RuleEditorResult result;
    const QStringList targets = splitTargets(form.targets);
    if (targets.isEmpty()) {
        result.error = QStringLiteral("Добавьте хотя бы один адрес");
        return result;
    }
    // Starting from a copy of the original keeps keys such as "port". The old target tags and both
    // address lists are then erased, so switching a rule from "ip" to "domain" leaves no stale
    // "ip" list behind.
    Json rule = original && original->is_object() ? *original : Json::object();
    for (const char* key : {"outboundTag", "balancerTag", "pyxolLabel", "domain", "ip"})
        rule.erase(key);
    rule["type"] = "field";
    rule["pyxolAction"] = form.action.toStdString();
    const QString name = form.name.trimmed();
    // A blank name leaves the label out, and titleOf() then falls back to the action, for example
    // "PROXY".
    if (!name.isEmpty())
        rule["pyxolLabel"] = name.toStdString();
    Json list = Json::array();
    for (const QString& target : targets)
        list.push_back(target.toStdString());
    rule[form.kind == QStringLiteral("ip") ? "ip" : "domain"] = std::move(list);
    rule["enabled"] = form.enabled;
    result.rule = std::move(rule);
    return result;
}

QString rulesJsonText(const Json& rules) {
    // The replace handler substitutes invalid UTF-8 in a string, where the default handler would
    // throw.
    return QString::fromStdString(rules.dump(2, ' ', false, Json::error_handler_t::replace));
}

RulesJsonResult decodeRulesJson(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    // Oversized text is refused before any parsing and marked at the point where the limit is
    // reached.
    if (std::size_t(utf8.size()) > maxJsonBytes)
        return failure(text, utf16Offset(utf8, maxJsonBytes));

    Json decoded;
    try {
        decoded = decodeStrictJson(std::string_view(utf8.constData(), std::size_t(utf8.size())),
                                   maxJsonBytes);
    } catch (const std::exception&) {
        // Find where it went wrong: a syntax error has its position; a text that is well-formed
        // but refused (too deep, repeated keys, too many values) is marked where it gets too
        // deep, else at its start.
        try {
            // The strict decoder's exception is not used for a position, so the text is parsed
            // again just to obtain one. If this succeeds, the text is well-formed, which is what
            // scan() requires.
            [[maybe_unused]] const Json probe =
                Json::parse(utf8.constData(), utf8.constData() + utf8.size());
        } catch (const Json::parse_error& error) {
            // The library counts the byte from one, so it is reduced to a zero-based offset; 0
            // stays 0.
            const std::size_t byte = error.byte > 0 ? error.byte - 1 : 0;
            return failure(text, utf16Offset(utf8, byte));
        } catch (...) {
            return failure(text, 0);
        }
        const Layout layout = scan(utf8);
        return failure(text, utf16Offset(utf8, layout.tooDeep.value_or(layout.firstValue)));
    }

    const Layout layout = scan(utf8);
    if (!decoded.is_array())
        return failure(text, utf16Offset(utf8, layout.firstValue));
    if (decoded.size() > maxRules) {
        // Index maxRules is the first element beyond the limit, so the error points at the first
        // surplus rule.
        const std::size_t at =
            layout.elementStarts.size() > maxRules ? layout.elementStarts[maxRules] : 0;
        return failure(text, utf16Offset(utf8, at));
    }
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        // One element that is not an object refuses the whole list. In [{}, 5] the error is at
        // offset 5, column 6.
        if (!decoded[i].is_object()) {
            const std::size_t at = i < layout.elementStarts.size() ? layout.elementStarts[i] : 0;
            return failure(text, utf16Offset(utf8, at));
        }
    }
    RulesJsonResult result;
    result.rules = std::move(decoded);
    return result;
}

const std::vector<RulePreset>& presets() {
    static const std::vector<RulePreset> all = {
        {QStringLiteral("Локальная сеть"),
         QStringLiteral("Локальные IPv4-адреса напрямую"),
         QStringLiteral("direct"),
         QStringLiteral("ip"),
         {QStringLiteral("10.0.0.0/8"), QStringLiteral("172.16.0.0/12"),
          QStringLiteral("192.168.0.0/16")}},
        {QStringLiteral("Рабочие сайты"),
         QStringLiteral("Пример правила для прямого соединения"),
         QStringLiteral("direct"),
         QStringLiteral("domain"),
         {QStringLiteral("domain:example.com")}},
    };
    return all;
}

// Gives the same shape that finishRule() writes, so the editor can open a preset's rule like any
// other. The preset's kind becomes the key of the target list.
Json presetRule(const RulePreset& preset, const QString& label) {
    Json targets = Json::array();
    for (const QString& target : preset.targets)
        targets.push_back(target.toStdString());
    Json rule = Json::object();
    rule["type"] = "field";
    rule["pyxolLabel"] = label.toStdString();
    rule["pyxolAction"] = preset.action.toStdString();
    rule[preset.kind.toStdString()] = std::move(targets);
    rule["enabled"] = true;
    return rule;
}

}  // namespace pyxol::user_rules
