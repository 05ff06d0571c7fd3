/*
 * Turns application names and rule lists from outside into normalised, sorted rules, and turns
 * rules back into JSON or channel values. Both parse overloads end in the JSON one, which sends
 * each name through normalizeName, so a rule list is held to the same checks as a single name. The
 * first bad entry throws and no partial list is returned.
 */
#include "app/platform/windows_process_rule.h"

#include <QRegularExpression>

#include <algorithm>

#include "app/base/errors.h"
#include "app/platform/encodable_json.h"
#include "engine/native_contract.h"

namespace pyxol {

const char* const WindowsProcessRule::invalidNameMessage =
    "Укажите имя приложения, например chrome.exe";
const char* const WindowsProcessRule::runtimeProcessMessage =
    "Маршрут служебных процессов Pyxol изменить нельзя";
const char* const WindowsProcessRule::tooManyMessage = "Можно добавить не более 128 приложений";
const char* const WindowsProcessRule::invalidRuleMessage = "Некорректное правило приложения";
const char* const WindowsProcessRule::duplicateMessage = "Приложение уже добавлено";

// Stores both texts as given. Checking and normalising happen in parse, so a rule built directly
// compares equal to a parsed one only if its name is already normalised.
WindowsProcessRule::WindowsProcessRule(QString name, QString action)
    : _name(std::move(name)), _action(std::move(action)) {}

QString WindowsProcessRule::executableSuffix() {
#ifdef Q_OS_WIN
    return QStringLiteral(".exe");
#else
    return QString();
#endif
}

bool WindowsProcessRule::caseFolded() {
#ifdef Q_OS_WIN
    return true;
#else
    return false;
#endif
}

// The two extra names are added where case counts, which is off Windows; on Windows the result
// equals runtimeProcessNames().
QStringList WindowsProcessRule::coreExecutableNames() {
    QStringList names = runtimeProcessNames();
    if (!caseFolded())
        names << QStringLiteral("xray") << QStringLiteral("v2ray");
    return names;
}

QStringList WindowsProcessRule::runtimeProcessNames() {
    const QString suffix = executableSuffix();
    return {QStringLiteral("pyxol-xray") + suffix, QStringLiteral("pyxol-core") + suffix};
}

namespace {

// Refuses control characters and the punctuation Windows bars from file names, on every platform.
bool forbiddenCharacter(QChar c) {
    const char16_t u = c.unicode();
    if (u <= 0x1F || u == 0x7F)
        return true;
    switch (u) {
        case u'<':
        case u'>':
        case u':':
        case u'"':
        case u'/':
        case u'\\':
        case u'|':
        case u'?':
        case u'*':
            return true;
        default:
            return false;
    }
}

[[noreturn]] void fail(const char* message) {
    throw FormatError(message);
}

}  // namespace

// On Windows "C:\Apps\Chrome.EXE" becomes "chrome.exe" and "chrome" gains the ending; elsewhere
// "/usr/bin/Foo" becomes "Foo". Text ending in a separator leaves an empty name, which is refused.
QString WindowsProcessRule::normalizeName(const QString& text) {
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QString suffix = executableSuffix();
    QString name = text.trimmed().split(separators).constLast();
    if (caseFolded())
        name = name.toLower();
    if (!name.endsWith(suffix))
        name += suffix;

    // The comparison with the suffix must stay first: where the suffix is empty it catches an
    // empty name before front() is called on it. The length limit includes the suffix, so 255
    // UTF-16 units still pass.
    bool invalid = name == suffix || name.size() >= 256 ||
                   std::any_of(name.begin(), name.end(), forbiddenCharacter) ||
                   name.front().isSpace();
    if (!invalid) {
        // Trimming the whole text does not reach a space in front of the ending, as in "app .exe",
        // so the stem is tested by itself.
        const QString stem = name.left(name.size() - suffix.size());
        invalid = stem.isEmpty() || stem.back().isSpace();
    }
    if (invalid)
        fail(invalidNameMessage);
    // Also in another case: a look-alike of the cores' names is refused everywhere.
    if (runtimeProcessNames().contains(name, Qt::CaseInsensitive))
        fail(runtimeProcessMessage);
    return name;
}

std::vector<WindowsProcessRule> WindowsProcessRule::parse(const nlohmann::ordered_json& value) {
    if (value.is_null())
        return {};
    // Checked before any entry is read, which also bounds the pairwise duplicate search below to
    // 128 entries.
    if (!value.is_array() || value.size() > static_cast<std::size_t>(maxRules)) {
        fail(tooManyMessage);
    }
    std::vector<WindowsProcessRule> rules;
    rules.reserve(value.size());
    for (const auto& entry : value) {
        if (!entry.is_object())
            fail(invalidRuleMessage);
        auto name = entry.find(native::key::name);
        auto action = entry.find(native::key::action);
        if (name == entry.end() || !name->is_string() || action == entry.end() ||
            !action->is_string()) {
            fail(invalidRuleMessage);
        }
        const auto& actionText = action->get_ref<const std::string&>();
        if (actionText != native::value::processActionDirect &&
            actionText != native::value::processActionProxy) {
            fail(invalidRuleMessage);
        }
        QString normalized =
            normalizeName(QString::fromStdString(name->get_ref<const std::string&>()));
        // Compares normalised names, so two paths ending in the same file name clash even when
        // their actions differ.
        for (const auto& existing : rules) {
            if (existing._name == normalized)
                fail(duplicateMessage);
        }
        rules.emplace_back(std::move(normalized), QString::fromStdString(actionText));
    }
    // QString's ordering is plain UTF-16 code-unit order.
    std::sort(rules.begin(), rules.end(),
              [](const auto& a, const auto& b) { return a._name < b._name; });
    return rules;
}

std::vector<WindowsProcessRule> WindowsProcessRule::parse(const EncodableValue& value) {
    return parse(encodableToJson(value));
}

nlohmann::ordered_json WindowsProcessRule::toJson() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out[native::key::name] = _name.toStdString();
    out[native::key::action] = _action.toStdString();
    return out;
}

EncodableValue WindowsProcessRule::toValue() const {
    return EncodableMap{{native::key::name, EncodableValue(_name.toStdString())},
                        {native::key::action, EncodableValue(_action.toStdString())}};
}

nlohmann::ordered_json WindowsProcessRule::toJson(const std::vector<WindowsProcessRule>& rules) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& r : rules)
        out.push_back(r.toJson());
    return out;
}

}  // namespace pyxol
