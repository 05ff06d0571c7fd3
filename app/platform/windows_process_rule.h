#pragma once

#include <QString>
#include <QStringList>

#include <vector>

#include <nlohmann/json.hpp>

#include "engine/encodable_value.h"

namespace pyxol {

// A per-application rule of TUN mode: every process with this executable name goes direct or
// through the proxy. Names are normalised (file name only, with the platform's executable
// ending — ".exe" on Windows, none here). Windows file names ignore case, so they are lower-cased
// there; here program names are case-sensitive and keep their case.
//
// The failures of `normalizeName` and `parse` are FormatErrors whose text is a Russian interface
// text, shown through the translation table.
class WindowsProcessRule {
public:
    static constexpr int maxRules = 128;

    // User messages (Russian source texts).
    static const char* const invalidNameMessage;     // "Enter an application name, for example
                                                     // chrome.exe"
    static const char* const runtimeProcessMessage;  // "Routing for Pyxol runtime processes
                                                     // cannot be changed"
    static const char* const tooManyMessage;         // "You can add up to 128 applications"
    static const char* const invalidRuleMessage;     // "Invalid application rule"
    static const char* const duplicateMessage;       // "Application already added"

    WindowsProcessRule(QString name, QString action);

    const QString& name() const { return _name; }
    const QString& action() const { return _action; }

    // The ending every normalised name carries on this platform.
    static QString executableSuffix();
    // Whether names differ in case only count as one program on this platform.
    static bool caseFolded();
    // The file names of the cores themselves, which no rule may route.
    static QStringList runtimeProcessNames();
    // The executables that really run the cores and open their upstream connections: the
    // launchers' names plus the programs they execute here ("xray", or Debian's "v2ray").
    // The TUN core's first rule sends them direct, so the tunnel's own traffic never loops
    // into the adapter.
    static QStringList coreExecutableNames();

    static QString normalizeName(const QString& text);
    // None (null) gives an empty list; the rules come back sorted by name.
    static std::vector<WindowsProcessRule> parse(const nlohmann::ordered_json& value);
    static std::vector<WindowsProcessRule> parse(const EncodableValue& value);

    nlohmann::ordered_json toJson() const;
    EncodableValue toValue() const;

    static nlohmann::ordered_json toJson(const std::vector<WindowsProcessRule>& rules);

    bool operator==(const WindowsProcessRule& other) const = default;

private:
    QString _name;
    QString _action;
};

}  // namespace pyxol
