#pragma once

// The host method of "pyxol/native" that installs an application update package, and its codes.
// Kept apart from the main contract so that the few places using it depend on it alone.

namespace pyxol::native {

namespace method {
// {"path", "sha256"}: hands a verified update package to the system's package installer;
// answers true when installed, false when the user declined.
inline constexpr char installUpdatePackage[] = "installUpdatePackage";
}  // namespace method

namespace code {
inline constexpr char updateInstallFailed[] = "update_install_failed";
inline constexpr char updateInstallUnavailable[] = "update_install_unavailable";
}  // namespace code

}  // namespace pyxol::native
