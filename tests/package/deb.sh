#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the Debian package with CPack and builds the consumer projects against
# it: installed with apt-get when this runs as root and the system holds no
# other copy of velk++ (removed again afterwards), unpacked with dpkg -x otherwise.
# deb.sh SOURCE_DIR BUILD_DIR CXX
set -euo pipefail
src=$1 build=$2 cxx=$3
work=$(mktemp -d)
installed=""
cleanup() {
    if [ -n "$installed" ] && dpkg -s velk >/dev/null 2>&1; then
        dpkg -r velk >/dev/null || echo "could not remove the velk package again" >&2
    fi
    rm -rf "$work"
}
trap cleanup EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; exit 1; }
debs=("$work"/cpack/velk_*_all.deb)
deb=${debs[0]}
[ -f "$deb" ] || { echo "cpack made no velk_*_all.deb" >&2; ls "$work/cpack" >&2; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = velk ] || { echo "Package: $(field Package)" >&2; exit 1; }
[ "$(field Architecture)" = all ] || { echo "Architecture: $(field Architecture)" >&2; exit 1; }
version=$(sed -n 's/^project(velk VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ "$(field Version)" = "$version" ] || { echo "Version: $(field Version), not $version" >&2; exit 1; }
[ "$(field Depends)" = "libc6-dev, linux-libc-dev" ] || { echo "Depends: $(field Depends)" >&2; exit 1; }
for name in Maintainer Description Section; do
    [ -n "$(field $name)" ] || { echo "the package has no $name" >&2; exit 1; }
done

# The library and nothing else: headers, CMake package, velk.pc, licence.
dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$work/files"
for file in /usr/include/velk++/CommonObject.h /usr/include/velk++/netlink/NetlinkMsgHeader.h \
    /usr/share/velk/cmake/velkConfig.cmake /usr/share/velk/cmake/velkTargets.cmake \
    /usr/share/pkgconfig/velk.pc /usr/share/doc/velk/copyright; do
    grep -qx "$file" "$work/files" || { echo "missing from the package: $file" >&2; exit 1; }
done
if grep -v -E '^/usr/(include/|share/|share/doc/)?$|^/usr/(include/velk\+\+|share/velk|share/pkgconfig|share/doc/velk)(/|$)' \
    "$work/files" >"$work/stray"; then
    echo "the package holds more than the library:" >&2
    cat "$work/stray" >&2
    exit 1
fi

# Installing touches the system: only as root, one test at a time, and only
# where no other copy (a package or a plain cmake --install into /usr) is there.
may_install() {
    # VELK_PACKAGE_TEST=unpack keeps the system untouched even as root.
    [ "${VELK_PACKAGE_TEST:-}" != unpack ] || return 1
    [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null || return 1
    ! dpkg -s velk >/dev/null 2>&1 && [ ! -e /usr/include/velk++ ] && [ ! -e /usr/share/velk ]
}
exec 9>"${TMPDIR:-/tmp}/velk-package-test.lock"
flock -w 600 9
if may_install; then
    export DEBIAN_FRONTEND=noninteractive
    installed=yes
    apt-get install -y -q "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; exit 1; }
    bash "$src/tests/package/consumers.sh" "$src" "$build" "$cxx" /usr
    dpkg -r velk >/dev/null
    installed=""
    [ ! -e /usr/include/velk++ ] || { echo "dpkg -r left /usr/include/velk++ behind" >&2; exit 1; }
    echo "installed with apt-get, built against it, removed again"
else
    dpkg -x "$deb" "$work/root"
    bash "$src/tests/package/consumers.sh" "$src" "$build" "$cxx" "$work/root/usr"
    echo "unpacked with dpkg -x (not root, or another copy of velk++ is installed)"
fi
