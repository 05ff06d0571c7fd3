#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/platform/windows_process_rule.h"

namespace pyxol {

// Turns the prepared core configuration into the files the cores run with: pins the local
// SOCKS5 (and in proxy mode HTTP) inbound the rest of the system relies on, replaces the log
// settings, switches on traffic counters, and writes the whole sing-box configuration of TUN
// mode. Pure transformations of JSON values; any key this does not name passes through.
//
// Configuration problems are FormatError("invalid_xray_config").
class WindowsRuntimeConfig {
public:
    using Json = nlohmann::ordered_json;

    static constexpr int proxySocksPort = 10808;
    static constexpr int proxyHttpPort = 10809;
    static constexpr const char* localListen = "127.0.0.1";
    static constexpr const char* socksTag = "pyxol-windows-socks";
    static constexpr const char* httpTag = "pyxol-windows-http";
    static constexpr const char* metricsTag = "pyxol-metrics";
    static constexpr const char* adapterName = "pyxol";
    // The configuration text is checked against these before it is decoded.
    static constexpr std::size_t maxConfigBytes = 50'000'000;

    // The configuration with a no-auth SOCKS5 inbound on 127.0.0.1:socksPort.
    static Json xray(std::string_view configJson, int socksPort);
    // Proxy mode: SOCKS5 on 10808 plus an HTTP inbound on 10809, which routing rules treat
    // like the SOCKS5 inbound.
    static Json proxy(std::string_view configJson);
    // Quiet core logs: warnings only, no access log.
    static void enableRuntimeLogging(Json& config);
    // Proxy mode: inbound counters and a metrics listener on 127.0.0.1:metricsPort. Returns the
    // tags of the local proxy inbounds whose counters measure the user's traffic.
    static std::set<std::string> enableTraffic(Json& config, int metricsPort);
    // The sing-box configuration of TUN mode.
    static Json tun(int socksPort, const std::vector<WindowsProcessRule>& processRules);

    // The base tag, or the base with as many "-" appended as needed to be free in `taken`.
    static std::string uniqueTag(const std::string& base, const std::set<std::string>& taken);
    static bool isLoopbackListen(const Json& listen);

    // A configuration comes from outside and holds server credentials, so it must not open a
    // listener that other machines can reach: every inbound needs a loopback "listen", and a
    // metrics or API listener a loopback host. Run on the rewritten configuration (the pinned
    // inbounds then listen on 127.0.0.1), before anything is written. Returns
    // "non_loopback_inbound_rejected" when a listener is not local.
    static std::optional<std::string> listenerViolation(const Json& config);
};

}  // namespace pyxol
