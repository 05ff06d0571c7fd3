#!/bin/sh
# pyxol-xray: the Xray core the runtime starts. Runs a real Xray when one is installed and
# otherwise Debian's v2ray, translating Xray's command line and asset variable to v2ray's:
#   run -c P         ->  -config P
#   run -test -c P   ->  -test -config P
#   XRAY_LOCATION_ASSET  ->  V2RAY_LOCATION_ASSET
# and, through pyxol-v2ray-compat beside this launcher, the configuration itself: the names
# v2ray spells differently ("raw" -> "tcp") are translated, and what v2ray cannot run (REALITY,
# XHTTP, gRPC, Hysteria, VLESS flows, HTTPS proxies) is refused with a message before any core
# starts.
# The configuration always comes from a file: standard input is never read (v2ray falls back to
# reading its configuration from standard input when it is given no file).
# `exec` keeps the process id, so the runtime's kill and the parent-death signal reach the core.

usage() {
    echo "usage: pyxol-xray run [-test] -c CONFIG" >&2
    exit 2
}

[ "$1" = "run" ] || usage
shift
test_only=
config=
while [ $# -gt 0 ]; do
    case "$1" in
        -test) test_only=1 ;;
        -c|-config)
            [ $# -ge 2 ] || usage
            config="$2"
            shift
            ;;
        *) usage ;;
    esac
    shift
done
[ -n "$config" ] && [ "$config" != "-" ] && [ "$config" != "stdin:" ] || usage

xray=$(command -v xray 2>/dev/null)
if [ -n "$xray" ]; then
    if [ -n "$test_only" ]; then
        exec "$xray" run -test -c "$config" </dev/null
    fi
    exec "$xray" run -c "$config" </dev/null
fi

v2ray=$(command -v v2ray 2>/dev/null)
[ -n "$v2ray" ] || { echo "pyxol-xray: neither xray nor v2ray is installed" >&2; exit 127; }
if [ -n "${XRAY_LOCATION_ASSET+set}" ]; then
    V2RAY_LOCATION_ASSET="$XRAY_LOCATION_ASSET"
    export V2RAY_LOCATION_ASSET
fi
# The launcher may be reached through a symbolic link; the helper lives beside the real file.
here=$(dirname "$(readlink -f "$0")")
compat="$here/pyxol-v2ray-compat"
[ -x "$compat" ] || { echo "pyxol-xray: $compat is missing" >&2; exit 127; }
if [ -n "$test_only" ]; then
    exec "$compat" -test "$config" </dev/null
fi
exec "$compat" "$config" </dev/null
