#!/bin/bash
# The Debian package, end to end: cpack builds it from this build (no second build), lintian
# finds no error in it, and, as root on a system without filteraction installed, dpkg -i
# installs it, `filteraction --version` prints the package's version, the filteraction user
# keeps a store and scans a message on the installed settings, and dpkg --purge leaves nothing
# behind but the spool. Whatever happens, the system is put back as it was (the package purged,
# and the user and spool removed when this test made them); one run at a time, machine-wide.
# usage: deb-test.sh BUILD_DIR VERSION      (exit 77: the install part was skipped)
set -euo pipefail
build=$1 version=$2
work=$(mktemp -d)
fail() { echo "FAIL: $*"; exit 1; }
trap 'rm -rf "$work"' EXIT
# A timeout's SIGTERM (or ^C) still runs the clean-up of the EXIT trap.
trap 'exit 143' TERM INT HUP

lockdir=/run/lock
[ -d "$lockdir" ] && [ -w "$lockdir" ] || lockdir=${TMPDIR:-/tmp}
exec 9>"$lockdir/filteraction-deb-test.lock"
flock -w 900 9 || fail "another package test holds $lockdir/filteraction-deb-test.lock"

echo "== cpack"
cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
arch=$(dpkg --print-architecture)
deb=$work/pkg/filteraction_${version}_${arch}.deb
[ -f "$deb" ] || { ls "$work/pkg"; fail "no $(basename "$deb")"; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
depends=$(field Depends)
echo "Depends: $depends"
echo "Recommends: $(field Recommends)"
# dpkg-shlibdeps finds the linked libraries; libcurl (loaded with dlopen) is named by hand.
for lib in libgmime-3.0 libicu libsqlite3 libinih libnettle libmagic1 libarchive13 libre2 libc6 libstdc++6 libcurl adduser; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/filteraction/gateway.ini ||
    fail "/etc/filteraction/gateway.ini is no conffile"
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/filteraction ./usr/share/man/man1/filteraction.1.gz ./usr/share/man/man5/filteraction.ini.5.gz \
    ./etc/filteraction/gateway.ini ./lib/systemd/system/filteraction-milter.service \
    ./usr/share/filteraction/resources/IDG_KOLM_UTIL.res ./usr/include/filteraction/InitActionLib.h; do
    grep -q " $path\$" <<<"$contents" || fail "the package lacks $path"
done

echo "== lintian"
# Lintian's own profile; only errors fail (warnings such as the library sharing the command's
# package are known and listed).
lintian --fail-on error --tag-display-limit 0 "$deb" | tee "$work/lintian.log" || fail "lintian reports errors"

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: installing with dpkg -i needs root (the package was built and lintian-checked)"
    exit 77
fi
if dpkg-query -W -f='${Status}' filteraction 2>/dev/null | grep -q 'installed\|unpacked\|config-files'; then
    echo "SKIP: a filteraction package is installed on this system already; it is left alone"
    exit 77
fi

had_user=no had_spool=no
getent passwd filteraction >/dev/null && had_user=yes
[ -e /var/spool/filteraction ] && had_spool=yes
cleanup() {
    status=$?
    dpkg --purge filteraction >/dev/null 2>&1 || true
    [ "$had_spool" = yes ] || rm -rf /var/spool/filteraction
    if [ "$had_user" = no ] && getent passwd filteraction >/dev/null; then
        userdel filteraction >/dev/null 2>&1 || true
        getent group filteraction >/dev/null && groupdel filteraction >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT

echo "== dpkg -i"
dpkg -i "$deb" || fail "dpkg -i"
[ "$(filteraction --version)" = "filteraction $version" ] || fail "--version prints '$(filteraction --version)'"
getent passwd filteraction >/dev/null || fail "no filteraction user"
for dir in /var/lib/filteraction /var/spool/filteraction; do
    [ "$(stat -c %U "$dir")" = filteraction ] || fail "$dir is not owned by filteraction"
done
[ -f /lib/systemd/system/filteraction-milter.service ] || fail "no milter unit"
if ls /etc/systemd/system/*.wants/filteraction-* >/dev/null 2>&1; then fail "a filteraction unit is enabled"; fi
man -w filteraction >/dev/null && man -w 5 filteraction.ini >/dev/null || fail "man cannot find the pages"

echo "== store and scan as the filteraction user, on the installed settings"
as_gateway() { (cd / && runuser -u filteraction -- "$@"); }
id=$(as_gateway filteraction admin add stamp --name footer --text "Checked by the gateway" --placement 2) ||
    fail "admin add as filteraction"
[ -f /var/lib/filteraction/filteraction.db ] || fail "the store is not /var/lib/filteraction/filteraction.db"
message=/usr/share/doc/filteraction/examples/messages/plain.eml
as_gateway filteraction scan --json --action "stamp:1-$id" --action "tagsubject:F[checked]" "$message" \
    >"$work/scan.json" || { cat "$work/scan.json"; fail "scan as filteraction"; }
outbox=$(ls /var/spool/filteraction/outbox/*.eml 2>/dev/null | head -n1)
[ -n "$outbox" ] || fail "the scanned message is not in /var/spool/filteraction/outbox"
grep -q '^Subject: \[checked\]' "$outbox" || fail "the subject is not tagged in $outbox"
grep -q 'Checked by the gateway' "$outbox" || fail "the stamp is not in $outbox"
# The installed resource bundles were found: the library logs a line when they are not.
if grep -q 'resource file failed' "$work/scan.json"; then fail "the resource bundles were not found"; fi

echo "== dpkg --purge"
dpkg -L filteraction | sort >"$work/files"
dpkg --purge filteraction || fail "dpkg --purge"
left=$(while read -r f; do if [ -f "$f" ] || { [ -L "$f" ] && [ ! -d "$f" ]; }; then echo "$f"; fi; done <"$work/files")
[ -z "$left" ] || fail "purge left: $left"
for gone in /etc/filteraction /var/lib/filteraction; do
    [ ! -e "$gone" ] || fail "purge left $gone"
done
[ -f "$outbox" ] || fail "purge removed the spool"
echo "PASS: built, lintian-clean, installed, scanned as filteraction, purged (spool kept)"
