#!/usr/bin/env bash
# A pyxol:// link opened with xdg-open reaches the running window: the build-folder copy is
# registered as the scheme's handler (as scripts/run does), xdg-open starts a second copy with
# the link, and that copy hands it over to the first through the per-user local socket.
source "$(dirname "$0")/common.sh"
if [ -z "${PYXOL_UNDER_XVFB:-}" ]; then
    # One private X server for this test (xdg-open needs a display to use desktop entries).
    PYXOL_UNDER_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi
export QT_QPA_PLATFORM=xcb
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
(umask 077 && : >"$work/pyxol.key")
export PYXOL_VAULT_KEY_FILE="$work/pyxol.key" PYXOL_REPORT_PAGES=1 PYXOL_REPORT_HOST_EVENTS=1

"$source_dir/packaging/register-scheme-handler" "$build/pyxol"
[ "$(xdg-mime query default x-scheme-handler/pyxol)" = pyxol-build.desktop ] ||
    fail "xdg-mime does not name the build copy: $(xdg-mime query default x-scheme-handler/pyxol)"

wait_for() {  # wait_for <text> <file>
    for _ in $(seq 600); do
        grep -q "$1" "$2" && return 0
        sleep 0.1
    done
    return 1
}
"$build/pyxol" >"$work/first.out" 2>&1 &
started_pids="$!"
wait_for "pyxol-host: instance-ready\|pyxol-page: home" "$work/first.out" ||
    fail "the first copy neither listens for links nor shows its window: $(cat "$work/first.out")"
if ! grep -q "pyxol-host: started" "$work/first.out"; then
    echo "skipped: this host program has no link hand-over yet (it reports no host events)"
    exit 77
fi
wait_for "pyxol-host: instance-ready" "$work/first.out" ||
    fail "the first copy did not listen for links: $(cat "$work/first.out")"

link='pyxol://import?url=https%3A%2F%2Fexample.com%2Fsub'
timeout 60 xdg-open "$link" >"$work/second.out" 2>&1 ||
    fail "xdg-open failed: $(cat "$work/second.out")"
wait_for "pyxol-host: link-stored ${#link}" "$work/first.out" ||
    fail "the running copy did not receive the link: $(cat "$work/first.out" "$work/second.out")"
if grep -q "pyxol-page:\|instance-ready" "$work/second.out"; then
    fail "the second copy opened a window of its own: $(cat "$work/second.out")"
fi
kill -0 "$started_pids" || fail "the first copy is gone"
pass "xdg-open hands a pyxol:// link to the running copy"
