#pragma once

namespace pyxol {

// TCP connect latency to every server. The measurement itself comes with the server list; at
// start-up only the object exists.
class LatencyService {
public:
    LatencyService() = default;
    LatencyService(const LatencyService&) = delete;
    LatencyService& operator=(const LatencyService&) = delete;
};

}  // namespace pyxol
