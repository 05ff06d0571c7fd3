#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pyxol::host::posix {

// How the hand-off of an update package to the update helper ended.
struct UpdateHandOff {
    enum class Result {
        ready,     // the helper accepted the package and waits for this program to end
        declined,  // the user dismissed the authorisation prompt (pkexec exit 126 or 127)
        failed,    // see `error`
    };
    Result result = Result::failed;
    // For a failure: "Update helper validation failed", "Update helper did not confirm
    // startup", "Update package is missing or changed", or what the helper wrote to its
    // standard error (at most about 2,048 characters).
    std::string error;
};

inline constexpr char helperValidationFailed[] = "Update helper validation failed";
inline constexpr char helperNotConfirmed[] = "Update helper did not confirm startup";
inline constexpr char packageMissingOrChanged[] = "Update package is missing or changed";

struct UpdateHelperOptions {
    std::string pkexec = "pkexec";
    // The installed helper; empty: lib/pyxol/pyxol-update-helper beside this program's folder.
    std::string helper;
    // The program the helper starts again once the package is installed; empty: this one.
    std::string appExe;
    // The process the helper waits for before it installs; 0: this one.
    std::int64_t waitPid = 0;
    std::chrono::milliseconds pollInterval{100};
    std::chrono::milliseconds limit{120'000};
};

// Hands a downloaded update package to the update helper, started through `pkexec` with an
// argument array and no shell:
//   pkexec <helper> --package <file> --expected-bytes <n> --sha256 <hex> --wait-pid <pid>
//          --ready-file <folder>/ready-<µs>.json --app-exe <program>
//          [--display <DISPLAY>] [--wayland-display <WAYLAND_DISPLAY>]
//
// The package must be the application's own download: an absolute path named "update.deb", a
// regular file (no link) owned by this user, in a folder "pyxol-update-…" owned by this user
// with mode 0700, whose SHA-256 (taken on the opened file) equals `sha256`; otherwise nothing
// is started. The helper answers in the ready file: exactly {"ready":true} (white space
// trimmed) is success, {"ready":false} fails with helperValidationFailed, anything else keeps
// waiting. The file is looked at every `pollInterval` for at most `limit`; anything on the
// helper's standard error fails at once with that text; after the limit it fails with the
// collected text or helperNotConfirmed. On failure the helper is killed.
UpdateHandOff handOffUpdatePackage(const std::string& package, const std::string& sha256,
                                   const UpdateHelperOptions& options = {});

// Whether this program runs from its installed place (/usr/bin/pyxol), where the package
// installer can replace it.
bool runningFromPackage();

}  // namespace pyxol::host::posix
