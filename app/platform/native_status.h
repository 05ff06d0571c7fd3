#pragma once

#include <QString>

#include <cstdint>
#include <optional>

#include "engine/encodable_value.h"

namespace pyxol {

// Immutable view of a status map from the runtime. A key counts as absent when it is missing or
// holds a value of another type; reading never fails.
class NativeStatus {
public:
    NativeStatus() = default;
    static NativeStatus fromMap(const EncodableMap& map);

    const QString& state() const { return _state; }
    const QString& sessionId() const { return _sessionId; }
    const QString& revisionId() const { return _revisionId; }
    const QString& scope() const { return _scope; }
    const std::optional<QString>& errorCode() const { return _errorCode; }
    std::int64_t generation() const { return _generation; }
    std::int64_t networkEpoch() const { return _networkEpoch; }
    std::optional<std::int64_t> tunBytesWritten() const { return _tunBytesWritten; }
    std::optional<std::int64_t> tunBytesRead() const { return _tunBytesRead; }
    bool protectionActive() const { return _protectionActive; }
    bool pathConfirmed() const { return _pathConfirmed; }
    bool restorationAttempted() const { return _restorationAttempted; }

    // Something is starting or stopping.
    bool busy() const;
    // A tunnel is up (possibly still being verified or recovered).
    bool running() const;
    // The error code as it may be shown: none, a code from the safe list, or
    // "native_operation_failed".
    std::optional<QString> safeErrorCode() const;

    // The parts of the revision identifier: the profile revision before the policy suffix, and
    // the digests and backend word of the suffix (none without a suffix).
    QString profileRevisionId() const;
    std::optional<QString> userPolicyDigest() const;
    std::optional<QString> sourceRoutingDigest() const;
    std::optional<QString> appliedBackend() const;

private:
    QString _state = QStringLiteral("unknown");
    QString _sessionId;
    QString _revisionId;
    QString _scope = QStringLiteral("unknown");
    std::optional<QString> _errorCode;
    std::int64_t _generation = 0;
    std::int64_t _networkEpoch = 0;
    std::optional<std::int64_t> _tunBytesWritten;
    std::optional<std::int64_t> _tunBytesRead;
    bool _protectionActive = false;
    bool _pathConfirmed = false;
    bool _restorationAttempted = false;
};

// Helpers shared by the views: a number of either kind, truncated toward zero (none for
// anything else, and for a double that is not finite).
std::optional<std::int64_t> readTruncatedNumber(const EncodableValue* value);

}  // namespace pyxol
