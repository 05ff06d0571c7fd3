#pragma once

// What crosses the two method channels between the application and the host program:
// "pyxol/native" (the application calls, the host answers) and "pyxol/tray" (both ways).
// Both sides include this header, so it depends on nothing but the engine's channel values and
// the standard library. Names, keys, codes and messages here are fixed: the two deliverables are
// built separately and meet only through these texts.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/encodable_value.h"

namespace pyxol::native {

inline constexpr char channelName[] = "pyxol/native";

// Runtime operations. The in-app runtime answers all of them; the host answers "capabilities"
// itself, forwards nine to the controller service and leaves "internetReachability" and
// "requestPermission" unimplemented.
namespace op {
inline constexpr char status[] = "status";
inline constexpr char capabilities[] = "capabilities";
inline constexpr char connect[] = "connect";
inline constexpr char disconnect[] = "disconnect";
inline constexpr char cancel[] = "cancel";
inline constexpr char probe[] = "probe";
inline constexpr char validate[] = "validate";
inline constexpr char repairPlan[] = "repairPlan";
inline constexpr char repair[] = "repair";
inline constexpr char releaseProtection[] = "releaseProtection";
inline constexpr char internetReachability[] = "internetReachability";
inline constexpr char requestPermission[] = "requestPermission";
}  // namespace op

inline constexpr std::array<std::string_view, 12> runtimeOperations{op::status,
                                                                    op::capabilities,
                                                                    op::connect,
                                                                    op::disconnect,
                                                                    op::cancel,
                                                                    op::probe,
                                                                    op::validate,
                                                                    op::repairPlan,
                                                                    op::repair,
                                                                    op::releaseProtection,
                                                                    op::internetReachability,
                                                                    op::requestPermission};

// The operations the host forwards to the controller service, with their request kinds.
struct ForwardedOperation {
    std::string_view name;
    int requestKind;
};
inline constexpr std::array<ForwardedOperation, 9> forwardedOperations{{
    {op::status, 1},
    {op::connect, 2},
    {op::disconnect, 3},
    {op::probe, 4},
    {op::cancel, 6},
    {op::validate, 7},
    {op::repairPlan, 8},
    {op::repair, 9},
    {op::releaseProtection, 10},
}};
inline constexpr int capabilitiesRequestKind = 5;

inline bool isRuntimeOperation(std::string_view name) {
    return std::find(runtimeOperations.begin(), runtimeOperations.end(), name) !=
           runtimeOperations.end();
}

// The controller request kind of a forwarded operation; none for anything the host does not
// forward.
inline std::optional<int> forwardedRequestKind(std::string_view name) {
    for (const auto& f : forwardedOperations) {
        if (f.name == name)
            return f.requestKind;
    }
    return std::nullopt;
}

// How long the application waits for a runtime operation. The in-app runtime gets longer for a
// connect because it starts the cores itself and waits for their readiness.
inline constexpr std::chrono::seconds standardTimeout{35};
inline constexpr std::chrono::seconds inAppConnectTimeout{60};
inline constexpr std::chrono::seconds requestPermissionTimeout{120};

inline std::chrono::seconds operationTimeout(std::string_view operation, bool inAppRuntime) {
    if (operation == op::requestPermission)
        return requestPermissionTimeout;
    if (operation == op::connect && inAppRuntime)
        return inAppConnectTimeout;
    return standardTimeout;
}

// Argument and result keys of the runtime operations.
namespace key {
// arguments
inline constexpr char includeTraffic[] = "includeTraffic";
inline constexpr char generation[] = "generation";
inline constexpr char configJson[] = "configJson";
inline constexpr char revisionId[] = "revisionId";
inline constexpr char backend[] = "backend";
inline constexpr char peerAddresses[] = "peerAddresses";
inline constexpr char processRules[] = "processRules";
inline constexpr char killSwitch[] = "killSwitch";
inline constexpr char sessionId[] = "sessionId";
inline constexpr char networkEpoch[] = "networkEpoch";
inline constexpr char endpointId[] = "endpointId";
inline constexpr char dnsName[] = "dnsName";
inline constexpr char httpsUrl[] = "httpsUrl";
inline constexpr char step[] = "step";
inline constexpr char urls[] = "urls";
inline constexpr char planId[] = "planId";
inline constexpr char consent[] = "consent";
// process rule entries of "processRules"
inline constexpr char name[] = "name";
inline constexpr char action[] = "action";
// every result
inline constexpr char ok[] = "ok";
inline constexpr char errorCode[] = "errorCode";
// status
inline constexpr char state[] = "state";
inline constexpr char scope[] = "scope";
inline constexpr char protectionActive[] = "protectionActive";
inline constexpr char pathConfirmed[] = "pathConfirmed";
inline constexpr char restorationAttempted[] = "restorationAttempted";
inline constexpr char nativeStatistics[] = "nativeStatistics";
inline constexpr char tunBytesWritten[] = "tunBytesWritten";
inline constexpr char tunBytesRead[] = "tunBytesRead";
// capabilities
inline constexpr char platform[] = "platform";
inline constexpr char runtimeAvailable[] = "runtimeAvailable";
inline constexpr char elevated[] = "elevated";
inline constexpr char internetReachability[] = "internetReachability";
inline constexpr char serviceInstalled[] = "serviceInstalled";
inline constexpr char protectionAvailable[] = "protectionAvailable";
inline constexpr char secureStorageAvailable[] = "secureStorageAvailable";
inline constexpr char supportedBackends[] = "supportedBackends";
inline constexpr char blockers[] = "blockers";
// validate
inline constexpr char valid[] = "valid";
// internetReachability
inline constexpr char reachable[] = "reachable";
inline constexpr char checks[] = "checks";
inline constexpr char host[] = "host";
inline constexpr char via[] = "via";
inline constexpr char checkedAt[] = "checkedAt";
// requestPermission
inline constexpr char granted[] = "granted";
// host-only methods
inline constexpr char pid[] = "pid";
inline constexpr char secretKey[] = "key";
inline constexpr char secretValue[] = "value";
}  // namespace key

// Values of the runtime contract.
namespace value {
inline constexpr char backendProxy[] = "proxy";
inline constexpr char backendSingbox[] = "singbox";
inline constexpr char stepDns[] = "dns";
inline constexpr char stepHttps[] = "https";
inline constexpr char viaProxy[] = "proxy";
inline constexpr char viaSystem[] = "system";
inline constexpr char processActionDirect[] = "direct";
inline constexpr char processActionProxy[] = "proxy";
// states the runtime reports
inline constexpr char stateIdle[] = "idle";
inline constexpr char stateConnecting[] = "connecting";
inline constexpr char stateConnected[] = "connected";
inline constexpr char stateStopping[] = "stopping";
inline constexpr char stateError[] = "error";
inline constexpr char stateUnknown[] = "unknown";
// scopes
inline constexpr char scopeProxy[] = "proxy";
inline constexpr char scopeDevice[] = "device";
inline constexpr char scopeNone[] = "none";
inline constexpr char scopeUnknown[] = "unknown";
// the host's own capabilities answer
inline constexpr char hostPlatform[] = "windows";
inline constexpr std::array<std::string_view, 2> hostSupportedBackends{"tun2proxy", "xray"};
inline constexpr char hostRuntimeBlocker[] = "deployment_policy_and_VM_acceptance_required";
}  // namespace value

// Host-only methods of "pyxol/native".
namespace method {
inline constexpr char windowDrag[] = "windowDrag";
inline constexpr char windowMinimize[] = "windowMinimize";
inline constexpr char windowClose[] = "windowClose";
inline constexpr char windowsTakePendingLink[] = "windowsTakePendingLink";
inline constexpr char windowsRestartElevated[] = "windowsRestartElevated";
inline constexpr char windowsHostStatus[] = "windowsHostStatus";
inline constexpr char windowsOwnProcess[] = "windowsOwnProcess";
inline constexpr char windowsListProcesses[] = "windowsListProcesses";
inline constexpr char deviceIdentity[] = "deviceIdentity";
inline constexpr char secureRead[] = "secureRead";
inline constexpr char secureWrite[] = "secureWrite";
inline constexpr char secureDelete[] = "secureDelete";
}  // namespace method

inline constexpr std::array<std::string_view, 12> hostMethods{method::windowDrag,
                                                              method::windowMinimize,
                                                              method::windowClose,
                                                              method::windowsTakePendingLink,
                                                              method::windowsRestartElevated,
                                                              method::windowsHostStatus,
                                                              method::windowsOwnProcess,
                                                              method::windowsListProcesses,
                                                              method::deviceIdentity,
                                                              method::secureRead,
                                                              method::secureWrite,
                                                              method::secureDelete};

inline bool isHostMethod(std::string_view name) {
    return std::find(hostMethods.begin(), hostMethods.end(), name) != hostMethods.end();
}

// The host answers these at once on the UI thread; every other call runs on a worker of its own,
// so answers to overlapping calls may arrive in any order.
inline bool answeredOnUiThread(std::string_view name) {
    return name == method::windowDrag || name == method::windowMinimize ||
           name == method::windowClose || name == method::windowsTakePendingLink;
}

// Error codes the host answers with (besides the forwarded runtime codes and the controller
// pipe failures).
namespace code {
inline constexpr char windowUnavailable[] = "window_unavailable";
inline constexpr char windowsElevationFailed[] = "windows_elevation_failed";
inline constexpr char permissionDenied[] = "permission_denied";
inline constexpr char invalidValue[] = "invalid_value";
inline constexpr char cancelled[] = "cancelled";
inline constexpr char jobCreateFailed[] = "job_create_failed";
inline constexpr char jobLimitsFailed[] = "job_limits_failed";
inline constexpr char processJobFailed[] = "process_job_failed";
inline constexpr char processListFailed[] = "process_list_failed";
inline constexpr char deviceIdentityUnavailable[] = "device_identity_unavailable";
inline constexpr char invalidKey[] = "invalid_key";
inline constexpr char storageUnavailable[] = "storage_unavailable";
inline constexpr char secretTooLarge[] = "secret_too_large";
inline constexpr char secureStorageFailed[] = "secure_storage_failed";
inline constexpr char storageWriteFailed[] = "storage_write_failed";
inline constexpr char storageCommitFailed[] = "storage_commit_failed";
inline constexpr char invalidUtf8[] = "invalid_utf8";
// controller pipe failures, answered like any other failure
inline constexpr char controllerUnavailable[] = "controller_unavailable";
inline constexpr char controllerIdentityUnverified[] = "controller_identity_unverified";
inline constexpr char payloadTooLarge[] = "payload_too_large";
inline constexpr char controllerProtocolError[] = "controller_protocol_error";
// what the application's gateway reports
inline constexpr char nativeAdapterUnavailable[] = "native_adapter_unavailable";
inline constexpr char nativeOperationFailed[] = "native_operation_failed";
inline constexpr char controllerTimeout[] = "controller_timeout";
inline constexpr char invalidControllerResponse[] = "invalid_controller_response";
}  // namespace code

// Fixed English messages of the host's error replies.
namespace message {
inline constexpr char windowUnavailable[] = "Window is unavailable";
inline constexpr char nativeOperationFailed[] = "Native operation failed";
inline constexpr char trayOperationFailed[] = "Tray operation failed";
}  // namespace message

// Codes that may reach a log line or a screen. The runtime, the host and the controller are
// never trusted for their codes: anything outside this list is shown as
// "native_operation_failed". The first thirteen come first in this order, then the rest
// alphabetically; keep that order when adding codes.
inline constexpr std::array<std::string_view, 100> safeCodes{
    "windows_runtime_files_missing",
    "windows_elevation_required",
    "windows_elevation_failed",
    "windows_proxy_port_in_use",
    "native_configuration_invalid",
    "local_dns_mode_rejected",
    "explicit_dns_local_fallback_rejected",
    "json_case_alias_collision",
    "noncanonical_protection_field",
    "unknown_dns_configuration_field",
    "system_hosts_lookup_rejected",
    "dns_route_not_protected",
    "native_dns_policy_rejected",
    "already_connected",
    "approved_bootstrap_resolver_required",
    "artifact_hash_failed",
    "bootstrap_dns_failed",
    "bootstrap_https_failed",
    "bootstrap_no_valid_peers",
    "bootstrap_unavailable",
    "cancelled",
    "config_validation_failed",
    "controller_busy",
    "controller_identity_unverified",
    "controller_protocol_error",
    "controller_timeout",
    "controller_unavailable",
    "core_launch_failed",
    "deployment_acl_unsafe",
    "deployment_file_unavailable",
    "external_asset_reference_rejected",
    "external_peer_required",
    "hash_create_failed",
    "hash_provider_failed",
    "interactive_user_required",
    "invalid_authorized_user",
    "invalid_bootstrap_path",
    "invalid_controller_response",
    "invalid_key",
    "invalid_operation",
    "invalid_peer_hostname",
    "invalid_probe_endpoint",
    "invalid_probe_endpoints",
    "invalid_probe_hostname",
    "invalid_utf8",
    "invalid_value",
    "invalid_wireguard_endpoint",
    "invalid_xray_config",
    "job_create_failed",
    "job_limits_failed",
    "journal_commit_failed",
    "journal_write_failed",
    "kill_switch_required",
    "managed_by_android",
    "native_adapter_unavailable",
    "native_operation_failed",
    "native_start_failed",
    "network_changed",
    "network_rollback_conflict_protection_retained",
    "non_loopback_inbound_rejected",
    "payload_too_large",
    "peer_dns_hosts_conflict",
    "peer_must_be_numeric_ip",
    "peer_resolution_plan_required",
    "permission_denied",
    "permission_request_pending",
    "permission_requested_by_network_extension_save",
    "pipe_acl_failed",
    "pipe_create_failed",
    "probe_requires_protected_tunnel",
    "process_job_failed",
    "programdata_unavailable",
    "repair_consent_required",
    "route_already_owned_by_other",
    "runtime_acl_unsafe",
    "runtime_exited_before_ready",
    "runtime_hash_mismatch",
    "runtime_not_provisioned",
    "secret_too_large",
    "secure_storage_failed",
    "service_identity_unavailable",
    "service_must_be_local_system",
    "service_path_unavailable",
    "stale_generation",
    "stale_probe_session",
    "stale_repair_plan",
    "stop_not_confirmed",
    "storage_commit_failed",
    "storage_unavailable",
    "storage_write_failed",
    "too_many_peer_addresses",
    "tun_adapter_ownership_unconfirmed",
    "tun_adapter_timeout",
    "tun_address_not_owned",
    "tunnel_path_unconfirmed",
    "unowned_tun_inbound_rejected",
    "unsupported_backend",
    "verified_xray_tun_wrapper_missing",
    "vpn_permission_required",
    "wireguard_userspace_mode_required",
};

inline bool isSafeCode(std::string_view code) {
    return std::find(safeCodes.begin(), safeCodes.end(), code) != safeCodes.end();
}

// The form of a code that may be logged or shown.
inline std::string safeCode(std::string_view code) {
    return isSafeCode(code) ? std::string(code) : std::string(code::nativeOperationFailed);
}

// A call's argument: a map when the caller sent one, an empty map for anything else.
inline EncodableMap argumentMap(const EncodableValue& argument) {
    if (const auto* m = argument.map())
        return *m;
    return {};
}

// "generation" as the host reads it for forwarding: an integer, anything else counts as 0.
inline std::int64_t readGeneration(const EncodableMap& arguments) {
    auto it = arguments.find(key::generation);
    if (it == arguments.end())
        return 0;
    return it->second.integer().value_or(0);
}

// "pid" of "windowsOwnProcess": a non-zero integer taken as a 32-bit process id; none (answered
// "invalid_value") for anything else.
inline std::optional<std::int32_t> readOwnedPid(const EncodableMap& arguments) {
    auto it = arguments.find(key::pid);
    if (it == arguments.end())
        return std::nullopt;
    auto v = it->second.integer();
    if (!v)
        return std::nullopt;
    auto pid = static_cast<std::int32_t>(*v);
    if (pid == 0)
        return std::nullopt;
    return pid;
}

// A text argument ("key", "value" of the secret methods); none when missing or not a text.
inline std::optional<std::string> readText(const EncodableMap& arguments, std::string_view name) {
    auto it = arguments.find(std::string(name));
    if (it == arguments.end())
        return std::nullopt;
    if (const auto* s = it->second.string())
        return *s;
    return std::nullopt;
}

// The host's "capabilities" answer. `controllerAnswer` is the controller service's decoded
// answer, or none when the request failed for any reason.
inline EncodableMap hostCapabilities(const std::optional<EncodableValue>& controllerAnswer) {
    const bool installed = controllerAnswer.has_value();
    bool runtimeAvailable = false;
    if (controllerAnswer) {
        if (const auto* v = controllerAnswer->find(key::runtimeAvailable)) {
            runtimeAvailable = v->boolean().value_or(false);
        }
    }
    EncodableList backends;
    for (auto b : value::hostSupportedBackends)
        backends.emplace_back(std::string(b));
    EncodableList blockers;
    if (!runtimeAvailable)
        blockers.emplace_back(std::string(value::hostRuntimeBlocker));
    return EncodableMap{
        {key::platform, EncodableValue(value::hostPlatform)},
        {key::serviceInstalled, EncodableValue(installed)},
        {key::runtimeAvailable, EncodableValue(runtimeAvailable)},
        {key::protectionAvailable, EncodableValue(installed)},
        {key::secureStorageAvailable, EncodableValue(true)},
        {key::supportedBackends, EncodableValue(std::move(backends))},
        {key::blockers, EncodableValue(std::move(blockers))},
    };
}

// {"elevated": bool} of "windowsHostStatus".
inline EncodableMap hostStatus(bool elevated) {
    return EncodableMap{{key::elevated, EncodableValue(elevated)}};
}

}  // namespace pyxol::native

namespace pyxol::tray {

inline constexpr char channelName[] = "pyxol/tray";

namespace method {
inline constexpr char action[] = "action";  // host -> application, no reply awaited
inline constexpr char update[] = "update";
inline constexpr char show[] = "show";
inline constexpr char minimize[] = "minimize";
inline constexpr char exit[] = "exit";
inline constexpr char detach[] = "detach";
}  // namespace method

// What the host asks of the application with "action".
namespace action {
inline constexpr char connect[] = "connect";
inline constexpr char disconnect[] = "disconnect";
inline constexpr char close[] = "close";
inline constexpr char exit[] = "exit";
inline constexpr char setupExit[] = "setupExit";
}  // namespace action

enum class TrayAction { connect, disconnect, close, exit, setupExit };

inline std::optional<TrayAction> parseAction(const EncodableValue& argument) {
    const auto* s = argument.string();
    if (!s)
        return std::nullopt;
    if (*s == action::connect)
        return TrayAction::connect;
    if (*s == action::disconnect)
        return TrayAction::disconnect;
    if (*s == action::close)
        return TrayAction::close;
    if (*s == action::exit)
        return TrayAction::exit;
    if (*s == action::setupExit)
        return TrayAction::setupExit;
    return std::nullopt;
}

inline const char* actionName(TrayAction a) {
    switch (a) {
        case TrayAction::connect:
            return action::connect;
        case TrayAction::disconnect:
            return action::disconnect;
        case TrayAction::close:
            return action::close;
        case TrayAction::exit:
            return action::exit;
        case TrayAction::setupExit:
            return action::setupExit;
    }
    return action::close;
}

// Until the application attaches, the host handles these itself by closing the window;
// "connect" and "disconnect" are sent regardless.
inline bool needsAttachedApplication(TrayAction a) {
    return a == TrayAction::close || a == TrayAction::exit || a == TrayAction::setupExit;
}

namespace key {
inline constexpr char connected[] = "connected";
inline constexpr char busy[] = "busy";
inline constexpr char canConnect[] = "canConnect";
inline constexpr char label[] = "label";
inline constexpr char language[] = "language";
}  // namespace key

// The menu state carried by "update". A missing key or one of another type counts as false or
// as an empty text; only the language "en" exactly selects English, anything else Russian.
struct TrayUpdate {
    bool connected = false;
    bool busy = false;
    bool canConnect = false;
    std::string label;
    std::string language;

    bool english() const { return language == "en"; }

    EncodableValue toValue() const {
        return EncodableMap{
            {key::connected, EncodableValue(connected)},   {key::busy, EncodableValue(busy)},
            {key::canConnect, EncodableValue(canConnect)}, {key::label, EncodableValue(label)},
            {key::language, EncodableValue(language)},
        };
    }

    static TrayUpdate fromValue(const EncodableValue& argument) {
        TrayUpdate u;
        auto flag = [&](const char* k) {
            const auto* v = argument.find(k);
            return v && v->boolean().value_or(false);
        };
        auto text = [&](const char* k) {
            const auto* v = argument.find(k);
            const auto* s = v ? v->string() : nullptr;
            return s ? *s : std::string();
        };
        u.connected = flag(key::connected);
        u.busy = flag(key::busy);
        u.canConnect = flag(key::canConnect);
        u.label = text(key::label);
        u.language = text(key::language);
        return u;
    }
};

}  // namespace pyxol::tray
