#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <optional>

namespace pyxol {

// Limits the automatic connection checks of one tunnel (one key): at most three attempts, at
// least three seconds apart, none after the first success.
class StartupCheckBudget : public QObject {
    Q_OBJECT
public:
    static constexpr int maxAttempts = 3;
    static constexpr std::chrono::milliseconds coolDown{3000};

    explicit StartupCheckBudget(QObject* parent = nullptr,
                                std::chrono::milliseconds coolDownTime = coolDown);

    // Grants (and counts) an attempt for the key; a new key starts afresh.
    bool claim(const QString& key);
    void complete(const QString& key, bool success);
    void reset();

    const std::optional<QString>& key() const { return _key; }
    int attempts() const { return _attempts; }
    bool succeeded() const { return _succeeded; }
    bool coolingDown() const { return _coolingDown; }

private:
    std::optional<QString> _key;
    int _attempts = 0;
    bool _succeeded = false;
    bool _coolingDown = false;
    QTimer _retry;
};

}  // namespace pyxol
