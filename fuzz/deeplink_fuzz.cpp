// "pyxol:" links and QR picture headers from hostile input: parsing never throws, and an
// accepted link's payload is valid UTF-8 without NUL characters.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/base/subscription_metadata.h"
#include "app/importing/pyxol_deep_link.h"
#include "app/importing/qr_image_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto result = pyxol::PyxolDeepLink::tryParse(input);
    if (result.link.has_value() == result.refusal.has_value())
        std::abort();
    if (result.link && result.link->payload()) {
        const auto& payload = *result.link->payload();
        if (!pyxol::isValidUtf8(payload) || payload.find('\0') != std::string::npos)
            std::abort();
    }
    (void)pyxol::readImageHeader(input);
    return 0;
}
