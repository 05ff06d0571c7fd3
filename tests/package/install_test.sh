#!/usr/bin/env bash
# Installs the build into a temporary prefix, moves the tree elsewhere and runs the installed
# programs from there: they must find their library, cores and geodata relative to themselves.
source "$(dirname "$0")/common.sh"

cmake --install "$build" --prefix "$work/staged" >/dev/null
# Nothing may point back at the prefix it was installed to, nor at the build folder.
mv "$work/staged" "$work/prefix"
prefix="$work/prefix"
cd "$work"
unset LD_LIBRARY_PATH

# ---- layout ----
for f in bin/pyxol bin/pyxol-cli lib/pyxol/libapp.so lib/pyxol/pyxol-xray \
    lib/pyxol/assets/dat/geoip.dat lib/pyxol/assets/dat/geosite.dat \
    share/applications/pyxol.desktop share/metainfo/io.github.pyxol.Pyxol.metainfo.xml \
    share/icons/hicolor/scalable/apps/pyxol.svg share/doc/pyxol/copyright; do
    [ -f "$prefix/$f" ] || fail "installed tree lacks $f"
done
for size in 16 22 24 32 48 64 128 256; do
    file "$prefix/share/icons/hicolor/${size}x${size}/apps/pyxol.png" |
        grep -q "PNG image data, $size x $size, 8-bit/color RGBA" ||
        fail "icon ${size}x${size} is not a ${size} px RGBA PNG"
done
pass "layout"

runpath() { readelf -d "$1" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p'; }
[ "$(runpath "$prefix/bin/pyxol")" = '$ORIGIN/../lib/pyxol' ] ||
    fail "pyxol's RUNPATH is '$(runpath "$prefix/bin/pyxol")'"
[ -z "$(runpath "$prefix/bin/pyxol-cli")" ] || fail "pyxol-cli keeps an RPATH"
[ -z "$(runpath "$prefix/lib/pyxol/libapp.so")" ] || fail "libapp.so keeps an RPATH"
loaded=$(ldd "$prefix/bin/pyxol" | sed -n 's/.*libapp\.so => \([^ ]*\) .*/\1/p')
[ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$prefix/lib/pyxol/libapp.so" ] ||
    fail "pyxol does not load the installed libapp.so: $(ldd "$prefix/bin/pyxol" | grep libapp)"
pass "runpath"

# ---- desktop entry and metainfo ----
desktop-file-validate "$prefix/share/applications/pyxol.desktop" || fail "desktop entry"
grep -qx 'Exec=pyxol %u' "$prefix/share/applications/pyxol.desktop" || fail "Exec line"
grep -qx 'MimeType=x-scheme-handler/pyxol;' "$prefix/share/applications/pyxol.desktop" ||
    fail "MimeType line"
appstreamcli validate --no-net "$prefix/share/metainfo/io.github.pyxol.Pyxol.metainfo.xml" \
    >"$work/appstream.txt" 2>&1 || { cat "$work/appstream.txt"; fail "metainfo"; }
grep -q '<launchable type="desktop-id">pyxol.desktop</launchable>' \
    "$prefix/share/metainfo/io.github.pyxol.Pyxol.metainfo.xml" || fail "metainfo launchable"
pass "desktop entry and metainfo"

# ---- the installed pyxol-cli runs the real core through the installed launcher ----
cli="$prefix/bin/pyxol-cli"
echo '{"outbounds":[{"protocol":"freedom","tag":"direct"}]}' >"$work/direct.json"
out=$("$cli" validate "$work/direct.json") || fail "validate of a direct document: $out"
[ "$out" = '{"valid":true}' ] || fail "validate answered $out"
echo '{"outbounds":[{"protocol":"hysteria2","settings":{"servers":[{"address":"127.0.0.1","port":1}]}}]}' \
    >"$work/rejected.json"
out=$("$cli" validate "$work/rejected.json" 2>/dev/null) && fail "the core accepted hysteria2"
case "$out" in '{"error":"config_validation_failed"'[,}]*) ;; *) fail "rejected document answered $out" ;; esac
pass "installed pyxol-cli validates through lib/pyxol/pyxol-xray"

# ---- the key file: refusals and a vault opened with it ----
export XDG_DATA_HOME="$work/data"
key="$work/pyxol.key"
: >"$key"
chmod 0644 "$key"
out=$("$cli" --key-file "$key" vault 2>"$work/err") && fail "a 0644 key file was accepted"
case "$out" in '{"error":"key_file_refused"'[,}]*) ;; *) fail "0644 key file answered $out" ;; esac
grep -q "has mode 0644.*it must be 0600" "$work/err" || fail "no clear message: $(cat "$work/err")"
[ ! -s "$key" ] || fail "the refused key file was written"
if [ "$(id -u)" = 0 ]; then
    chmod 0600 "$key"
    chown 65534:65534 "$key"
    out=$("$cli" --key-file "$key" vault 2>"$work/err") && fail "another user's key file was accepted"
    grep -q "belongs to another user (uid 65534)" "$work/err" ||
        fail "no clear message: $(cat "$work/err")"
    chown 0:0 "$key"
fi
chmod 0600 "$key"
out=$("$cli" --key-file "$key" vault) || fail "a 0600 key file was refused: $out"
echo "$out" | grep -q "\"keyStore\":\"key file $key\"" || fail "vault answered $out"
[ -d "$XDG_DATA_HOME/pyxol/vault" ] || fail "the vault is not in the user's data folder"
key_text=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pyxol.vault.key.v1"])' "$key")
[ -n "$key_text" ] || fail "no key was kept in the key file"
pass "installed pyxol-cli keeps the vault key in a 0600 key file, refuses others"

# ---- the installed pyxol opens its window with the same vault (offscreen) ----
PYXOL_VAULT_KEY_FILE="$key" PYXOL_REPORT_PAGES=1 "$prefix/bin/pyxol" >"$work/pyxol.out" 2>&1 &
started_pids="$!"
for _ in $(seq 600); do
    grep -q "pyxol-page: home" "$work/pyxol.out" && break
    sleep 0.1
done
grep -q "pyxol-page: home" "$work/pyxol.out" ||
    fail "installed pyxol did not reach the home page: $(cat "$work/pyxol.out")"
log="$XDG_DATA_HOME/pyxol/logs/runtime.jsonl"
for _ in $(seq 100); do
    grep -q "Vault key store: key file $key" "$log" 2>/dev/null && break
    sleep 0.1
done
grep -q "Vault key store: key file $key" "$log" || fail "the runtime log does not name the key store"
if grep -rqF "$key_text" "$XDG_DATA_HOME/pyxol"; then fail "the key reached the data folder"; fi
kill "$started_pids"
wait "$started_pids" 2>/dev/null || true
started_pids=""
pass "installed pyxol opens the vault with the key file and logs which store it uses"
