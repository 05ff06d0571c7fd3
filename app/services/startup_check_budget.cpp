/*
 * Counts the attempts granted to the current key in claim and takes their outcomes in complete,
 * which starts the pause that the single-shot timer ends.
 */
#include "app/services/startup_check_budget.h"

namespace pyxol {

StartupCheckBudget::StartupCheckBudget(QObject* parent, std::chrono::milliseconds coolDownTime)
    : QObject(parent) {
    _retry.setSingleShot(true);
    _retry.setInterval(coolDownTime);
    connect(&_retry, &QTimer::timeout, this, [this] { _coolingDown = false; });
}

bool StartupCheckBudget::claim(const QString& key) {
    if (_key != key) {
        reset();
        _key = key;
    }
    if (_succeeded)
        return false;
    if (_attempts < maxAttempts && !_coolingDown) {
        ++_attempts;
        return true;
    }
    return false;
}

// An outcome for any key but the current one is dropped, so a late result cannot touch a newer
// key's count.
void StartupCheckBudget::complete(const QString& key, bool success) {
    if (_key != key)
        return;
    _succeeded = success;
    _retry.stop();
    _coolingDown = !success;
    // After the third failure no timer is needed, as claim refuses by count.
    if (!success && _attempts < maxAttempts)
        _retry.start();
}

void StartupCheckBudget::reset() {
    _key.reset();
    _attempts = 0;
    _succeeded = false;
    _coolingDown = false;
    _retry.stop();
}

}  // namespace pyxol
