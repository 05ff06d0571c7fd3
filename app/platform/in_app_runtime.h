#pragma once

#include <qcoro/qcorotask.h>

#include <string>

#include "app/base/log_sink.h"
#include "engine/encodable_value.h"

namespace pyxol {

// The runtime that runs the tunnel inside the application (the proxy cores as child
// processes). `NativeGateway` hands every runtime operation of the native contract to it.
//
// `call` answers every operation with a result map and never fails for an unknown operation
// or bad arguments: those come back as {"ok": false, "errorCode": code}. Operations without
// arguments receive an empty map. Anything it does throw reaches the gateway's caller
// unchanged, so it should not.
class InAppRuntime {
public:
    virtual ~InAppRuntime() = default;

    virtual QCoro::Task<EncodableMap> call(std::string operation, EncodableMap arguments) = 0;

    // Where the runtime (and the runtime host beneath it) writes its free-text log lines.
    virtual void attachLogs(LogSink sink) = 0;
};

}  // namespace pyxol
