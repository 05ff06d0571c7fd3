#pragma once

#include <QString>

#include <cstdint>

namespace pyxol {

class NativeStatus;

// The identity of one tunnel path, taken from one status. Probes are judged only when the path
// stayed the same from before to after them.
struct TunnelPathEvidence {
    QString sessionId;
    QString revisionId;
    QString scope;
    std::int64_t generation = 0;
    std::int64_t networkEpoch = 0;
    bool pathConfirmed = false;

    // The evidence of a status: confirmed only for a running tunnel with a session and a
    // revision, in a device-wide scope, whose runtime confirmed the path; then it is as
    // confirmed as the protection is active.
    static TunnelPathEvidence fromStatus(const NativeStatus& status);

    // Same session, generation, revision, network epoch and scope; confirmation is not compared.
    bool samePath(const TunnelPathEvidence& other) const;
};

}  // namespace pyxol
