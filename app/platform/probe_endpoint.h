#pragma once

#include <QString>
#include <QUrl>

namespace pyxol {

// One endpoint of the tunnel-path probes: its id, the name to resolve and the HTTPS address to
// fetch through the tunnel.
struct ProbeEndpoint {
    QString endpointId;
    QString dnsName;
    QUrl httpsUrl;
};

}  // namespace pyxol
