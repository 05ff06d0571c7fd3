/*
 * Asks the host for its running processes over the method channel and turns the reply into names
 * that rules accept. Error replies become NativeFailure, while a successful reply that holds no
 * list gives an empty result.
 */
#include "app/platform/windows_app_routing.h"

#include <algorithm>

#include "app/base/errors.h"
#include "app/platform/native_failure.h"
#include "app/platform/windows_process_rule.h"
#include "engine/native_contract.h"

namespace pyxol {

WindowsAppRouting::WindowsAppRouting(Messenger* messenger)
    : _channel(messenger, native::channelName) {}

QCoro::Task<QStringList> WindowsAppRouting::runningProcesses() {
    MethodResult r = co_await _channel.invoke(native::method::windowsListProcesses);
    if (r.isNotImplemented())
        throw NativeFailure(native::code::nativeAdapterUnavailable);
    if (r.isError())
        throw NativeFailure(native::safeCode(r.code));
    QStringList names;
    if (const auto* list = r.value.list()) {
        for (const auto& item : *list) {
            const auto* text = item.string();
            if (!text)
                continue;
            // Caught per name, so one refused entry does not cost the rest of the list.
            try {
                names.append(WindowsProcessRule::normalizeName(QString::fromStdString(*text)));
            } catch (const FormatError&) {
                // Names no rule could hold (the cores themselves, odd characters) are not offered.
            }
        }
    }
    // std::unique drops equal neighbours only, so the sort has to come first.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    co_return names;
}

}  // namespace pyxol
