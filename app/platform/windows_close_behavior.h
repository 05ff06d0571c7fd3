#pragma once

#include <QString>

#include <optional>

namespace pyxol {

// What closing the main window does, stored as the preference "windowsCloseBehavior" by name.
enum class WindowsCloseBehavior { ask, exit, minimize };

// "exit" and "minimize" by name; anything else (missing, "ask", another text) is `ask`.
inline WindowsCloseBehavior windowsCloseBehaviorFromName(const std::optional<QString>& name) {
    if (name == QStringLiteral("exit"))
        return WindowsCloseBehavior::exit;
    if (name == QStringLiteral("minimize"))
        return WindowsCloseBehavior::minimize;
    return WindowsCloseBehavior::ask;
}

inline QString windowsCloseBehaviorName(WindowsCloseBehavior behavior) {
    switch (behavior) {
        case WindowsCloseBehavior::exit:
            return QStringLiteral("exit");
        case WindowsCloseBehavior::minimize:
            return QStringLiteral("minimize");
        case WindowsCloseBehavior::ask:
            break;
    }
    return QStringLiteral("ask");
}

// The Russian source text of a behaviour, as the settings page and the chooser list it.
inline QString windowsCloseBehaviorText(WindowsCloseBehavior behavior) {
    switch (behavior) {
        case WindowsCloseBehavior::exit:
            return QStringLiteral("Выключить VPN и закрыть");
        case WindowsCloseBehavior::minimize:
            return QStringLiteral("Свернуть в трей");
        case WindowsCloseBehavior::ask:
            break;
    }
    return QStringLiteral("Спрашивать каждый раз");
}

// The answer of the close dialog.
struct WindowsCloseChoice {
    WindowsCloseBehavior behavior = WindowsCloseBehavior::ask;
    bool remember = false;
};

}  // namespace pyxol
