#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/platform/windows_process_rule.h"

namespace pyxol {

class ProfileRepository;
class WindowsAppRouting;

// The state of the application routing screen: the per-application rules of TUN mode as edited
// (stored in "windowsProcessRules" only by save()), the route for the next added application,
// the typed name and the one error line. Texts are Russian source texts, translated when shown.
class WindowsAppsModel {
public:
    // Picks one of the running applications; none when the dialog was cancelled.
    using RunningChooser = std::function<QCoro::Task<std::optional<QString>>(QStringList names)>;

    explicit WindowsAppsModel(ProfileRepository& profiles);

    const std::vector<WindowsProcessRule>& rules() const { return _rules; }
    const QString& newAction() const { return _newAction; }
    void setNewAction(const QString& action);
    const QString& nameInput() const { return _nameInput; }
    void setNameInput(const QString& text) { _nameInput = text; }
    // The error as stored (Russian source), empty when none.
    const QString& error() const { return _error; }
    // The error to show: on this platform program names carry no ".exe", and the texts that
    // mention it say "program" instead.
    QString shownError() const;
    bool loadingRunning() const { return _loadingRunning; }

    // Adds a name (typed, chosen as a file or from the running list) with the new action. False,
    // with the rule's format message as the error, when the name or the list would be refused.
    bool add(const QString& name);
    bool addTyped() { return add(_nameInput); }
    void setAction(const QString& name, const QString& action);
    void remove(const QString& name);
    void setError(const QString& error) { _error = error; }

    // The running names not yet in the rules (compared in lower case).
    QStringList offerable(const QStringList& running) const;
    // Names containing the trimmed, lower-cased search text.
    static QStringList filtered(const QStringList& names, const QString& search);
    // Lists the running applications, lets `choose` pick one and adds it; the error line tells
    // when the list cannot be had. Ignored while a listing runs.
    QCoro::Task<void> addFromRunning(WindowsAppRouting& routing, RunningChooser choose);

    // Stores the rules on the vault's background publish; false with the error set when they
    // cannot be stored. Keep the model alive until it ends.
    QCoro::Task<bool> save();
    bool saving() const { return _saving; }

    // Platform words of the screen (Russian source texts).
    static QString introText();
    static QString chooseFileLabel();
    static QString nameHint();
    static QString listFailedText();

private:
    ProfileRepository& _profiles;
    std::vector<WindowsProcessRule> _rules;
    QString _newAction = QStringLiteral("direct");
    QString _nameInput;
    QString _error;
    bool _loadingRunning = false;
    bool _saving = false;
};

}  // namespace pyxol
