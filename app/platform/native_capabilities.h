#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include "engine/encodable_value.h"

namespace pyxol {

// View of a capabilities map. The flags the screens use are lenient (anything but true is
// false); the other contract keys are read with their types enforced, and a value of another
// type makes `fromMap` fail with NativeFailure("invalid_controller_response").
class NativeCapabilities {
public:
    NativeCapabilities() = default;
    static NativeCapabilities fromMap(const EncodableMap& map);

    bool runtimeAvailable() const { return _runtimeAvailable; }
    std::optional<bool> elevated() const { return _elevated; }
    bool internetReachability() const { return _internetReachability; }
    bool serviceInstalled() const { return _serviceInstalled; }
    bool protectionAvailable() const { return _protectionAvailable; }
    const QStringList& supportedBackends() const { return _supportedBackends; }
    const QStringList& blockers() const { return _blockers; }

private:
    bool _runtimeAvailable = false;
    std::optional<bool> _elevated;
    bool _internetReachability = false;
    bool _serviceInstalled = false;
    bool _protectionAvailable = false;
    QStringList _supportedBackends;
    QStringList _blockers;
};

}  // namespace pyxol
