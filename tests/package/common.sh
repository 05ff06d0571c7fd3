# Shared by the packaging tests: a throw-away work folder, failures that say what was expected.
set -euo pipefail
build="${PYXOL_BUILD_DIR:?run through ctest}"
source_dir="${PYXOL_SOURCE_DIR:?run through ctest}"
work="$(mktemp -d -p "${work_parent:-${TMPDIR:-/tmp}}")"
cleanup() {
    local pid
    for pid in ${started_pids:-}; do kill "$pid" 2>/dev/null || true; done
    chmod -R u+rwX "$work" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
started_pids=""

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
check() {
    local what="$1"
    shift
    "$@" || fail "$what"
}
pass() {
    echo "ok: $*"
}
