#pragma once

#include <QString>

#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace pyxol {

// Whether the internet answers, directly or through the local HTTP proxy of the tunnel.
class InternetReachability {
public:
    // Checks all URLs at once; one result per URL in input order. A URL is reachable when it
    // answers a GET (redirects not followed) with a status from 200 to 399 within 6 seconds
    // (3 to connect). `proxyPort` none connects directly, otherwise through the HTTP proxy on
    // 127.0.0.1 at that port. Errors and timeouts count as unreachable.
    static QCoro::Task<std::vector<bool>> check(std::vector<QString> urls,
                                                std::optional<int> proxyPort);
};

}  // namespace pyxol
