#!/bin/sh
# as_user.sh PROGRAM [ARGS...]: runs a test program as an ordinary user (nobody), the way people
# run this program, when the suite runs as root; as anyone else it runs the program directly.
# The user gets a temporary folder of its own inside the build folder (the machine's /tmp may
# be closed to others), removed afterwards.
set -eu
if [ "$(id -u)" != 0 ]; then
    exec "$@"
fi
base="${PYXOL_BUILD_DIR:-$(pwd)}"
temporary="$(mktemp -d "$base/user-tmp-XXXXXX")"
chmod 1777 "$temporary"
trap 'rm -rf "$temporary"' EXIT INT TERM
status=0
setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env HOME=/nonexistent TMPDIR="$temporary" XDG_RUNTIME_DIR= "$@" || status=$?
exit "$status"
