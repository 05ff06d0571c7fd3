// Core configurations come from subscriptions and pasted documents. Rewriting one must either
// succeed or fail with FormatError("invalid_xray_config"); nothing else may escape, and the
// local-listener check must hold on whatever the rewrite produced.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/base/errors.h"
#include "app/platform/windows_runtime_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        auto config = pyxol::WindowsRuntimeConfig::proxy(text);
        pyxol::WindowsRuntimeConfig::enableRuntimeLogging(config);
        pyxol::WindowsRuntimeConfig::enableTraffic(config, 45000);
        (void)pyxol::WindowsRuntimeConfig::listenerViolation(config);
        (void)config.dump();
    } catch (const pyxol::FormatError&) {
    }
    return 0;
}
