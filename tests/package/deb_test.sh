#!/usr/bin/env bash
# Builds the .deb from the build folder with CPack, reads its control data and contents, runs
# lintian on it and unpacks it into a throw-away root to check that the files land where the
# desktop entry and the metainfo say.
source "$(dirname "$0")/common.sh"

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.txt" 2>&1 ||
    { cat "$work/cpack.txt"; fail "cpack"; }
debs=("$work"/out/pyxol_*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single pyxol_*.deb: ${debs[*]}"
deb="${debs[0]}"
version=$(sed -n 's/^project(pyxol VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
[ "$(basename "$deb")" = "pyxol_${version}_$(dpkg --print-architecture).deb" ] ||
    fail "package file $(basename "$deb"), project version $version"

# ---- control data ----
dpkg-deb --info "$deb" >"$work/info.txt"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = pyxol ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
depends=$(field Depends)
# Computed from the shared libraries (dpkg-shlibdeps), plus what is loaded without a link.
for d in libc6 libqt6core6 libqt6widgets6 libcurl4 libssl3 libsecret-1-0 qt6-qpa-plugins; do
    echo "$depends" | grep -q "\b$d\b" || fail "Depends lacks $d: $depends"
done
echo "$(field Recommends)" | grep -q '\bv2ray\b' || fail "Recommends lacks v2ray: $(field Recommends)"
pass "control: $depends"

# ---- contents ----
dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents.txt"
for f in /usr/bin/pyxol /usr/bin/pyxol-cli /usr/lib/pyxol/libapp.so /usr/lib/pyxol/pyxol-xray \
    /usr/lib/pyxol/assets/dat/geoip.dat /usr/share/applications/pyxol.desktop \
    /usr/share/icons/hicolor/scalable/apps/pyxol.svg \
    /usr/share/icons/hicolor/256x256/apps/pyxol.png \
    /usr/share/metainfo/io.github.pyxol.Pyxol.metainfo.xml /usr/share/doc/pyxol/copyright \
    /usr/share/doc/pyxol/changelog.gz /usr/share/man/man1/pyxol.1.gz \
    /usr/share/man/man1/pyxol-cli.1.gz; do
    grep -qx "$f" "$work/contents.txt" || fail "package lacks $f"
done
if grep -q '^/usr/local\|^/home\|^/root\|^/work' "$work/contents.txt"; then
    fail "package holds files outside /usr: $(grep '^/usr/local\|^/home\|^/root\|^/work' "$work/contents.txt")"
fi
pass "contents"

# ---- lintian: no errors ----
lintian --fail-on error --no-tag-display-limit "$deb" >"$work/lintian.txt" 2>&1 ||
    { cat "$work/lintian.txt"; fail "lintian reports errors"; }
if grep -q '^E:' "$work/lintian.txt"; then cat "$work/lintian.txt"; fail "lintian errors"; fi
pass "lintian: $(grep -c '^W:' "$work/lintian.txt" || true) warnings"

# ---- unpacked into a throw-away root, the entry's names resolve inside it ----
root="$work/root"
dpkg -x "$deb" "$root"
entry="$root/usr/share/applications/pyxol.desktop"
exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
[ -x "$root/usr/bin/$exec_name" ] || fail "Exec=$exec_name is not in /usr/bin"
icon=$(sed -n 's/^Icon=//p' "$entry")
[ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "Icon=$icon has no SVG"
for size in 16 32 48 128 256; do
    [ -f "$root/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png" ] ||
        fail "Icon=$icon has no ${size} px PNG"
done
launchable=$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' \
    "$root/usr/share/metainfo/io.github.pyxol.Pyxol.metainfo.xml")
[ -f "$root/usr/share/applications/$launchable" ] || fail "metainfo launches $launchable"
readelf -d "$root/usr/bin/pyxol" | grep -q 'R.*PATH.*\[\$ORIGIN/../lib/pyxol\]' ||
    fail "pyxol's RUNPATH does not reach /usr/lib/pyxol"
[ -f "$root/usr/lib/pyxol/libapp.so" ] || fail "libapp.so"
pass "unpacked: the entry, icon and metainfo resolve inside the root"
