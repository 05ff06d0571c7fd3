/*
 * Holds an editable copy of the per-application routing rules, read from the settings at
 * construction and written back by save(). Edits touch only _rules; add() and save() send the list
 * through its JSON form and WindowsProcessRule::parse(), so the same format checks cover both. The
 * two coroutines use this object after they resume, and _loadingRunning and _saving each turn away
 * a second overlapping call. Refused names, failed listings and failed writes are reported through
 * the one _error text.
 */
#include "app/ui/rules/windows_apps_model.h"

#include <QSet>

#include "app/base/errors.h"
#include "app/data/profile_repository.h"
#include "app/platform/windows_app_routing.h"

namespace pyxol {

namespace {

const QString saveFailedText = QStringLiteral("Не удалось сохранить правила. Повторите попытку.");
const QString runningListFailedText = QStringLiteral(
    "Не удалось получить список приложений. Повторите попытку или добавьте имя вручную.");

// An empty executable suffix marks a platform whose program names have no extension; the wording
// of the screen depends on this.
bool bareNames() {
    return WindowsProcessRule::executableSuffix().isEmpty();
}

}  // namespace

WindowsAppsModel::WindowsAppsModel(ProfileRepository& profiles) : _profiles(profiles) {
    try {
        const auto stored = _profiles.getSetting("windowsProcessRules");
        // The stored value is dumped and parsed again to turn it into the ordered JSON type that
        // the rule parser is given.
        if (stored)
            _rules = WindowsProcessRule::parse(nlohmann::ordered_json::parse(stored->dump()));
    } catch (const FormatError& error) {
        // Opens empty with the reason; saving replaces the stored value.
        _rules.clear();
        _error = QString::fromUtf8(error.what());
    }
}

void WindowsAppsModel::setNewAction(const QString& action) {
    if (action == QStringLiteral("direct") || action == QStringLiteral("proxy"))
        _newAction = action;
}

QString WindowsAppsModel::shownError() const {
    // The stored message is compared by its text and replaced only for display, so error() still
    // returns the original.
    if (bareNames() && _error == QString::fromUtf8(WindowsProcessRule::invalidNameMessage))
        return QStringLiteral("Укажите имя программы, например firefox");
    return _error;
}

bool WindowsAppsModel::add(const QString& name) {
    try {
        const QString normalized = WindowsProcessRule::normalizeName(name);
        nlohmann::ordered_json list = WindowsProcessRule::toJson(_rules);
        list.push_back({{"name", normalized.toStdString()}, {"action", _newAction.toStdString()}});
        // The new entry is checked together with the existing ones. _rules is assigned only once
        // parse() succeeds, so a refusal leaves the rules and the typed name as they were.
        _rules = WindowsProcessRule::parse(list);
    } catch (const FormatError& error) {
        _error = QString::fromUtf8(error.what());
        return false;
    }
    _error.clear();
    _nameInput.clear();
    return true;
}

void WindowsAppsModel::setAction(const QString& name, const QString& action) {
    if (action != QStringLiteral("direct") && action != QStringLiteral("proxy"))
        return;
    for (WindowsProcessRule& rule : _rules) {
        // The match is exact in case, unlike offerable(), so pass a name as rules() gives it. An
        // unknown name changes nothing.
        if (rule.name() == name)
            rule = WindowsProcessRule(name, action);
    }
}

void WindowsAppsModel::remove(const QString& name) {
    std::erase_if(_rules, [&](const WindowsProcessRule& rule) { return rule.name() == name; });
}

QStringList WindowsAppsModel::offerable(const QStringList& running) const {
    QSet<QString> taken;
    // Both sides are lowered, so a rule for "Firefox" also hides a running "firefox".
    for (const WindowsProcessRule& rule : _rules)
        taken.insert(rule.name().toLower());
    QStringList out;
    for (const QString& name : running) {
        if (!taken.contains(name.toLower()))
            out << name;
    }
    return out;
}

QStringList WindowsAppsModel::filtered(const QStringList& names, const QString& search) {
    const QString needle = search.trimmed().toLower();
    // A blank search returns the names as given; otherwise " Fire " is matched as "fire".
    if (needle.isEmpty())
        return names;
    QStringList out;
    for (const QString& name : names) {
        if (name.toLower().contains(needle))
            out << name;
    }
    return out;
}

QCoro::Task<void> WindowsAppsModel::addFromRunning(WindowsAppRouting& routing,
                                                   RunningChooser choose) {
    if (_loadingRunning)
        co_return;
    // The flag stays set through the listing and the choosing, so every exit below has to clear
    // it, or later calls would return at once.
    _loadingRunning = true;
    _error.clear();
    QStringList names;
    try {
        auto listing = routing.runningProcesses();
        names = co_await std::move(listing);
    } catch (...) {
        _error = runningListFailedText;
        _loadingRunning = false;
        co_return;
    }
    std::optional<QString> chosen;
    try {
        auto choosing = choose(offerable(names));
        chosen = co_await std::move(choosing);
    } catch (...) {
        // A failing chooser is passed on to the caller, whereas a failed listing becomes the error
        // line above.
        _loadingRunning = false;
        throw;
    }
    _loadingRunning = false;
    // The result is not needed here: if the name is refused, add() has already set _error.
    if (chosen)
        add(*chosen);
}

QCoro::Task<bool> WindowsAppsModel::save() {
    // A second call during a write returns false without touching _error, so false alone does not
    // mean that storing failed.
    if (_saving)
        co_return false;
    // The rules can change while the write is suspended, so a snapshot is written and compared
    // afterwards. If a rule is removed meanwhile, the stored list still has it, _rules does not,
    // and the result is true.
    const std::vector<WindowsProcessRule> edited = _rules;
    std::vector<WindowsProcessRule> parsed;
    nlohmann::json value;
    try {
        parsed = WindowsProcessRule::parse(WindowsProcessRule::toJson(edited));
        value = nlohmann::json::parse(WindowsProcessRule::toJson(parsed).dump());
    } catch (...) {
        _error = saveFailedText;
        co_return false;
    }
    // Set only after the conversion that can return early, so that path has no flag to clear.
    _saving = true;
    bool failed = false;
    try {
        // A later write of the same list (another screen) takes this one's place: it stands.
        auto writing = _profiles.setSettingAsync("windowsProcessRules", std::move(value));
        co_await std::move(writing);
    } catch (...) {
        failed = true;
    }
    _saving = false;
    if (failed) {
        _error = saveFailedText;
        co_return false;
    }
    // Edits made while it was written stay as they are, to be saved next.
    if (_rules == edited)
        _rules = std::move(parsed);
    _error.clear();
    co_return true;
}

QString WindowsAppsModel::introText() {
    if (bareNames()) {
        return QStringLiteral(
            "Выберите, какие приложения обходят VPN, а какие используют его. Правило действует "
            "для всех процессов программы с указанным именем. Остальные приложения используют "
            "обычную маршрутизацию профиля; локальная сеть остаётся доступной напрямую.");
    }
    return QStringLiteral(
        "Выберите, какие приложения обходят VPN, а какие используют его. Правило действует для "
        "всех процессов с указанным именем .exe. Остальные приложения используют обычную "
        "маршрутизацию профиля; локальная сеть остаётся доступной напрямую.");
}

QString WindowsAppsModel::chooseFileLabel() {
    return bareNames() ? QStringLiteral("Выбрать программу") : QStringLiteral("Выбрать .exe");
}

QString WindowsAppsModel::listFailedText() {
    return runningListFailedText;
}

QString WindowsAppsModel::nameHint() {
    return bareNames() ? QStringLiteral("firefox") : QStringLiteral("chrome.exe");
}

}  // namespace pyxol
