#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace pyxol::host::posix {

// Hands a downloaded update package to the system's package installer through `pkexec`, with an
// argument array and no shell: pkexec <installer> install --yes <package>.
//
// The package must be the application's own download: an absolute path named "update.deb",
// a regular file (no link) owned by this user, in a folder "pyxol-update-…" owned by this user
// with mode 0700, whose SHA-256 (taken on the opened file) equals `sha256`. Returns true when
// the installer finished successfully, false when the user declined the prompt (pkexec exit
// 126 or 127), and none on any other failure, including a package that does not pass.
std::optional<bool> installUpdatePackage(
    const std::string& package, const std::string& sha256, const std::string& pkexec = "pkexec",
    const std::string& installer = "/usr/bin/apt-get",
    std::chrono::milliseconds limit = std::chrono::minutes(30));

// Whether this program runs from its installed place (/usr/bin/pyxol), where the package
// installer can replace it.
bool runningFromPackage();

}  // namespace pyxol::host::posix
