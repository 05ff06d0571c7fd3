#!/usr/bin/env bash
# The TUN core launcher as the package sets it up: with cap_net_admin on the launcher, an
# ordinary user's core gets the right (ambient set) and nothing more; without it, nothing; a core
# that someone other than root could replace is never run with the right; no core, a clear exit.
# The ordinary user must reach the work folder: keep it in the build tree, not a private /tmp.
work_parent="${PYXOL_BUILD_DIR:?}/tests"
source "$(dirname "$0")/common.sh"
launcher_built="${PYXOL_TUN_LAUNCHER:?}"
core="${PYXOL_TUN_CORE:?}"
if [ "$(id -u)" != 0 ]; then
    echo "skipped: setting file capabilities and switching users needs root"
    exit 77
fi
chmod 0755 "$work"
mkdir -m 1777 "$work/out"
launcher="$work/pyxol-core"
cp "$launcher_built" "$launcher"
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
net_admin_bit=$((1 << 12))
has_net_admin() {  # has_net_admin <Cap line name> <status file>
    local mask
    mask=$(sed -n "s/^$1:\t//p" "$2")
    (((16#$mask & net_admin_bit) != 0))
}

# ---- no core installed ----
rm -rf "$(dirname "$core")"
out=$(as_user "$launcher" probe) && fail "probe without a core succeeded: $out"
[ "$out" = '{"core":null,"netAdmin":false}' ] || fail "probe without a core: $out"
as_user "$launcher" run -c /dev/null 2>"$work/err" && fail "ran without a core"
grep -q "no TUN core is installed" "$work/err" || fail "no clear message: $(cat "$work/err")"
pass "no core: probe exit 3, run refuses"

# ---- a core that reports its own rights and arguments ----
mkdir -p "$(dirname "$core")"
chmod 0755 "$(dirname "$core")"
cat >"$core" <<CORE
#!/bin/sh
grep '^Cap' /proc/self/status >"$work/out/status"
echo "\$@" >"$work/out/args"
CORE
chmod 0755 "$core"

as_user "$launcher" run -c "/some config.json"
! has_net_admin CapEff "$work/out/status" || fail "the core got the right without the capability"
[ "$(cat "$work/out/args")" = "run -c /some config.json" ] || fail "arguments: $(cat "$work/out/args")"
pass "without the file capability the core runs as the plain user"

setcap cap_net_admin+ep "$launcher"
out=$(as_user "$launcher" probe) || fail "probe with a core failed: $out"
[ "$out" = "{\"core\":\"$core\",\"netAdmin\":true}" ] || fail "probe: $out"
rm -f "$work/out/status"
as_user "$launcher" run -c /dev/null
has_net_admin CapEff "$work/out/status" || fail "the core lacks CAP_NET_ADMIN: $(cat "$work/out/status")"
has_net_admin CapAmb "$work/out/status" || fail "CAP_NET_ADMIN is not ambient"
[ "$(sed -n 's/^CapEff:\t//p' "$work/out/status")" = "$(printf '%016x' $net_admin_bit)" ] ||
    fail "the core got more than CAP_NET_ADMIN: $(cat "$work/out/status")"
pass "with cap_net_admin on the launcher the user's core has exactly CAP_NET_ADMIN"

# ---- a core someone else could replace is not run with the right ----
for weak in "chmod 0775 $core" "chown 65534 $core" "chmod 0777 $(dirname "$core")"; do
    chmod 0755 "$core" "$(dirname "$core")"
    chown 0 "$core"
    $weak
    rm -f "$work/out/status"
    as_user "$launcher" run -c /dev/null 2>"$work/err" && fail "ran a weak core ($weak)"
    grep -q "is skipped" "$work/err" || fail "no clear message ($weak): $(cat "$work/err")"
    [ ! -e "$work/out/status" ] || fail "the weak core ran ($weak)"
done
chmod 0755 "$core" "$(dirname "$core")"
chown 0 "$core"
pass "cores that others could change are skipped"
