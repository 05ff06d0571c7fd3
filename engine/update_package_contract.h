#pragma once

// The host method of "pyxol/native" that installs an application update package, and its codes.
// Kept apart from the main contract so that the few places using it depend on it alone.

namespace pyxol::native {

namespace method {
// {"path", "sha256"}: hands a verified update package to the update helper, which installs it
// once this program has ended; answers true when the helper confirmed (the program should then
// exit), false when the user declined the authorisation prompt.
inline constexpr char installUpdatePackage[] = "installUpdatePackage";
}  // namespace method

namespace code {
inline constexpr char updateInstallFailed[] = "update_install_failed";
inline constexpr char updateInstallUnavailable[] = "update_install_unavailable";
// The helper answered {"ready":false}: the package did not pass its checks.
inline constexpr char updateHelperValidationFailed[] = "update_helper_validation_failed";
// The helper gave no answer within its time.
inline constexpr char updateHelperUnconfirmed[] = "update_helper_unconfirmed";
// The package is not the verified download any more.
inline constexpr char updatePackageChanged[] = "update_package_changed";
}  // namespace code

}  // namespace pyxol::native
