/*
 * Checks the types that turn loosely typed runtime maps into fixed values, along with the list of
 * safe error codes and the shapes built on the host side. Most tests run a table of maps through
 * fromMap and compare the accessors, with emphasis on missing and mistyped entries. Status parsing
 * falls back to defaults, while capability parsing refuses some wrong types with a NativeFailure.
 * TunnelPathEvidence is derived from a parsed status, so its tests go through NativeStatus first.
 * The tests keep no shared state beyond two constant digests.
 */
#include <set>

#include "app/platform/native_capabilities.h"
#include "app/platform/native_failure.h"
#include "app/platform/native_status.h"
#include "app/platform/tunnel_path_evidence.h"
#include "engine/native_contract.h"
#include "tests/support/test_support.h"

using namespace pyxol;

namespace {

// The parentheses matter: they build 64 copies of the letter, whereas braces would make a string
// of two characters. Two different letters let a mixed-up digest show.
const std::string digestA(64, 'a');
const std::string digestB(64, 'b');

// Nothing is converted between types here: the text "7" is not read as a number, and neither 1 nor
// "true" counts as true. A mistyped key gives the same result as an absent one, and parsing does
// not throw.
TEST(NativeStatus, AbsentAndMistypedKeysFallBackToDefaults) {
    NativeStatus s = NativeStatus::fromMap(EncodableMap{
        {"state", EncodableValue(1)},
        {"sessionId", EncodableValue(true)},
        {"scope", EncodableValue(EncodableList{})},
        {"errorCode", EncodableValue(5)},
        {"generation", EncodableValue("7")},
        {"protectionActive", EncodableValue("true")},
        {"pathConfirmed", EncodableValue(1)},
        {"nativeStatistics", EncodableValue("lots")},
    });
    EXPECT_EQ(s.state(), "unknown");
    EXPECT_EQ(s.sessionId(), "");
    EXPECT_EQ(s.revisionId(), "");
    EXPECT_EQ(s.scope(), "unknown");
    EXPECT_EQ(s.errorCode(), std::nullopt);
    EXPECT_EQ(s.generation(), 0);
    EXPECT_EQ(s.networkEpoch(), 0);
    EXPECT_EQ(s.tunBytesRead(), std::nullopt);
    EXPECT_FALSE(s.protectionActive());
    EXPECT_FALSE(s.pathConfirmed());
    EXPECT_FALSE(s.restorationAttempted());
    EXPECT_FALSE(s.busy());
    EXPECT_FALSE(s.running());
}

// Generation and epoch are read leniently. A double is cut towards zero (12.9 gives 12, -3.7 gives
// -3), 1e300 is clamped to the largest 64-bit value and NaN becomes 0. Byte counters are strict: 0
// is a real reading, but -1, the text "5" and the double 5.0 all count as no reading.
TEST(NativeStatus, NumbersAndCounters) {
    struct Case {
        EncodableValue generation;
        std::int64_t expectedGeneration;
        EncodableValue read;
        std::optional<std::int64_t> expectedRead;
    };
    const std::vector<Case> cases{
        {EncodableValue(std::int64_t{12}), 12, EncodableValue(std::int64_t{0}), 0},
        {EncodableValue(12.9), 12, EncodableValue(std::int64_t{-1}), std::nullopt},
        {EncodableValue(-3.7), -3, EncodableValue("5"), std::nullopt},
        {EncodableValue(1e300), std::numeric_limits<std::int64_t>::max(), EncodableValue(5.0),
         std::nullopt},
        {EncodableValue(std::nan("")), 0, EncodableValue(std::int64_t{1} << 40),
         std::int64_t{1} << 40},
    };
    for (const auto& c : cases) {
        NativeStatus s = NativeStatus::fromMap(EncodableMap{
            {"generation", c.generation},
            {"networkEpoch", c.generation},
            {"nativeStatistics",
             EncodableMap{{"tunBytesRead", c.read}, {"tunBytesWritten", EncodableValue(3)}}},
        });
        EXPECT_EQ(s.generation(), c.expectedGeneration);
        EXPECT_EQ(s.networkEpoch(), c.expectedGeneration);
        EXPECT_EQ(s.tunBytesRead(), c.expectedRead);
        // The written counter stays readable in every case, so a rejected read counter does not
        // discard the whole statistics map.
        EXPECT_EQ(s.tunBytesWritten(), 3);
    }
}

// State names are compared exactly, so "Connected" with a capital is neither busy nor running. The
// two groups cover transitions and an established session; idle and error belong to neither.
TEST(NativeStatus, StatesAndSafeErrorCodes) {
    for (const char* state : {"connecting", "starting", "stopping", "disconnecting"}) {
        EXPECT_TRUE(NativeStatus::fromMap({{"state", EncodableValue(state)}}).busy()) << state;
    }
    for (const char* state : {"connected", "verifying", "recovering"}) {
        EXPECT_TRUE(NativeStatus::fromMap({{"state", EncodableValue(state)}}).running()) << state;
    }
    for (const char* state : {"idle", "error", "Connected"}) {
        auto s = NativeStatus::fromMap({{"state", EncodableValue(state)}});
        EXPECT_FALSE(s.busy() || s.running()) << state;
    }
    // An empty code means no error, a listed one is kept, and any other text is replaced so that
    // details such as a user path are not passed on.
    auto code = [](const char* c) {
        return NativeStatus::fromMap({{"errorCode", EncodableValue(c)}}).safeErrorCode();
    };
    EXPECT_EQ(code(""), std::nullopt);
    EXPECT_EQ(code("runtime_exited_before_ready"), QString("runtime_exited_before_ready"));
    EXPECT_EQ(code("Access is denied. (C:\\Users\\me)"), QString("native_operation_failed"));
}

// The id is split all or nothing. If the suffixes have an accepted form, the part before "@rules:"
// is the profile revision and the digests are returned separately. If not, the entire text is the
// profile revision and there are no parts, as with the trailing newline or the
// "@backend:wireguard" that directly follows the rules digest.
TEST(NativeStatus, RevisionParts) {
    struct Case {
        std::string revision;
        std::string profile;
        std::optional<QString> user, routing, backend;
    };
    const QString a = QString::fromStdString(digestA), b = QString::fromStdString(digestB);
    const std::vector<Case> cases{
        {"profile-1:3@rules:" + digestA + "@routing:" + digestB + "@geo:" + digestA +
             "@apps:" + digestB + "@backend:singbox",
         "profile-1:3", a, b, QString("singbox")},
        {"profile-1:3@rules:" + digestA, "profile-1:3", a, std::nullopt, std::nullopt},
        {"profile-1:3@rules:" + digestA + "@backend:wireguard",
         "profile-1:3@rules:" + digestA + "@backend:wireguard", std::nullopt, std::nullopt,
         std::nullopt},
        {"profile-1:3", "profile-1:3", std::nullopt, std::nullopt, std::nullopt},
        {"profile-1:3@rules:" + digestA + "\n", "profile-1:3@rules:" + digestA + "\n", std::nullopt,
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.revision);
        auto s = NativeStatus::fromMap({{"revisionId", EncodableValue(c.revision)}});
        EXPECT_EQ(s.profileRevisionId(), QString::fromStdString(c.profile));
        EXPECT_EQ(s.userPolicyDigest(), c.user);
        EXPECT_EQ(s.sourceRoutingDigest(), c.routing);
        EXPECT_EQ(s.appliedBackend(), c.backend);
    }
}

// Mistyped flags are not all treated alike. A text under internetReachability reads as false and
// one under elevated as unknown, but the keys in the broken list below raise
// invalid_controller_response. Absent keys are accepted and give false, unknown or an empty list.
TEST(NativeCapabilities, LenientFlagsAndStrictContractKeys) {
    auto caps = NativeCapabilities::fromMap({
        {"runtimeAvailable", EncodableValue(true)},
        {"elevated", EncodableValue(false)},
        {"internetReachability", EncodableValue("yes")},
        {"supportedBackends", EncodableList{EncodableValue("proxy"), EncodableValue("singbox")}},
    });
    EXPECT_TRUE(caps.runtimeAvailable());
    EXPECT_EQ(caps.elevated(), false);
    EXPECT_FALSE(caps.internetReachability());
    EXPECT_FALSE(caps.serviceInstalled());
    EXPECT_EQ(caps.supportedBackends(), QStringList({"proxy", "singbox"}));
    EXPECT_TRUE(caps.blockers().isEmpty());

    EXPECT_EQ(NativeCapabilities::fromMap({{"elevated", EncodableValue("no")}}).elevated(),
              std::nullopt);
    // One key per map, so the failure message can name the culprit through begin(). The last entry
    // has a proper list with a wrong element, which must be refused as well.
    const std::vector<EncodableMap> broken{
        {{"serviceInstalled", EncodableValue("true")}},
        {{"protectionAvailable", EncodableValue(1)}},
        {{"supportedBackends", EncodableValue("proxy")}},
        {{"blockers", EncodableList{EncodableValue(3)}}},
    };
    for (const auto& map : broken) {
        try {
            NativeCapabilities::fromMap(map);
            ADD_FAILURE() << "accepted " << map.begin()->first;
        } catch (const NativeFailure& f) {
            EXPECT_EQ(f.errorCode(), "invalid_controller_response");
        }
    }
}

// Every one of the six conditions is needed. Starting from a map that is confirmed, the loop
// spoils a single key at a time and expects the confirmation to disappear.
TEST(TunnelPathEvidence, ConfirmedOnlyForARunningDeviceWidePath) {
    const EncodableMap good{
        {"state", EncodableValue("connected")},  {"sessionId", EncodableValue("s")},
        {"revisionId", EncodableValue("r")},     {"scope", EncodableValue("system_tun")},
        {"pathConfirmed", EncodableValue(true)}, {"protectionActive", EncodableValue(true)},
        {"generation", EncodableValue(4)},       {"networkEpoch", EncodableValue(2)},
    };
    EXPECT_TRUE(TunnelPathEvidence::fromStatus(NativeStatus::fromMap(good)).pathConfirmed);
    const std::vector<std::pair<std::string, EncodableValue>> spoilers{
        {"state", EncodableValue("connecting")},  {"sessionId", EncodableValue("")},
        {"revisionId", EncodableValue("")},       {"scope", EncodableValue("proxy")},
        {"pathConfirmed", EncodableValue(false)}, {"protectionActive", EncodableValue(false)},
    };
    for (const auto& [key, value] : spoilers) {
        // A fresh copy each round, so that one spoiled key does not hide the effect of the next.
        EncodableMap m = good;
        m[key] = value;
        EXPECT_FALSE(TunnelPathEvidence::fromStatus(NativeStatus::fromMap(m)).pathConfirmed) << key;
    }

    // samePath() compares what identifies the path, such as epoch and scope, and leaves out
    // whether it was confirmed. The copy is reset from base before each change so that only one
    // field differs.
    auto base = TunnelPathEvidence::fromStatus(NativeStatus::fromMap(good));
    auto other = base;
    other.pathConfirmed = false;
    EXPECT_TRUE(base.samePath(other));
    other = base;
    other.networkEpoch++;
    EXPECT_FALSE(base.samePath(other));
    other = base;
    other.scope = "device";
    EXPECT_FALSE(base.samePath(other));
}

// The first 13 entries keep a fixed order, of which positions 0 and 12 are pinned here. From index
// 13 on the list must be sorted, so a new code there goes in its sorted place. Comparing the set's
// size with the list's rules out duplicates.
TEST(NativeContract, SafeListKeepsItsOrder) {
    const auto& codes = native::safeCodes;
    EXPECT_EQ(codes[0], "windows_runtime_files_missing");
    EXPECT_EQ(codes[12], "native_dns_policy_rejected");
    EXPECT_TRUE(std::is_sorted(codes.begin() + 13, codes.end()));
    EXPECT_EQ(std::set<std::string_view>(codes.begin(), codes.end()).size(), codes.size());
    // Every code the gateway itself raises must survive its own mapping.
    for (const char* c : {native::code::controllerTimeout, native::code::nativeAdapterUnavailable,
                          native::code::invalidControllerResponse, "config_validation_failed",
                          "non_loopback_inbound_rejected", "runtime_exited_before_ready"}) {
        EXPECT_TRUE(native::isSafeCode(c)) << c;
    }
}

TEST(NativeContract, HostSideValueShapes) {
    using native::readOwnedPid;
    // Only a real integer is accepted as a pid; zero, text and a missing key all mean that there
    // is none.
    EXPECT_EQ(readOwnedPid({{"pid", EncodableValue(std::int64_t{4242})}}), 4242);
    EXPECT_EQ(readOwnedPid({{"pid", EncodableValue(0)}}), std::nullopt);
    EXPECT_EQ(readOwnedPid({{"pid", EncodableValue("4242")}}), std::nullopt);
    EXPECT_EQ(readOwnedPid({}), std::nullopt);

    // Having no answer at all means the service is not installed, and a blocker is reported.
    auto none = native::hostCapabilities(std::nullopt);
    EXPECT_EQ(none["serviceInstalled"], EncodableValue(false));
    EXPECT_EQ(none["runtimeAvailable"], EncodableValue(false));
    EXPECT_EQ(none["blockers"],
              EncodableValue(EncodableList{"deployment_policy_and_VM_acceptance_required"}));
    // A single true flag from the runtime is enough to make protection available and to empty the
    // blocker list.
    auto ready = native::hostCapabilities(EncodableMap{{"runtimeAvailable", EncodableValue(true)}});
    EXPECT_EQ(ready["protectionAvailable"], EncodableValue(true));
    EXPECT_EQ(ready["blockers"], EncodableValue(EncodableList{}));
    // An answer was received, so the service counts as installed, but the text "yes" does not
    // count as an available runtime.
    auto odd = native::hostCapabilities(EncodableMap{{"runtimeAvailable", EncodableValue("yes")}});
    EXPECT_EQ(odd["serviceInstalled"], EncodableValue(true));
    EXPECT_EQ(odd["runtimeAvailable"], EncodableValue(false));

    // Mistyped fields fall back to false or an empty label without affecting the valid
    // "connected". The language is compared exactly, so "EN" is not taken as English while "en"
    // is.
    auto update = tray::TrayUpdate::fromValue(EncodableMap{{"connected", EncodableValue(true)},
                                                           {"busy", EncodableValue("true")},
                                                           {"label", EncodableValue(3)},
                                                           {"language", EncodableValue("EN")}});
    EXPECT_TRUE(update.connected);
    EXPECT_FALSE(update.busy);
    EXPECT_EQ(update.label, "");
    EXPECT_FALSE(update.english());
    EXPECT_TRUE(tray::TrayUpdate::fromValue(update.toValue()).connected);
    EXPECT_TRUE(
        tray::TrayUpdate::fromValue(EncodableMap{{"language", EncodableValue("en")}}).english());
}

}  // namespace
