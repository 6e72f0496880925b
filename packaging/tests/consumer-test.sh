#!/bin/sh
# `cmake --install` of the build into a DESTDIR gives a tree another project builds against,
# once by the CMake package and once by pkg-config, and whose library carries its SONAME.
# Every installed header is included on its own, so a header that needs one left out fails.
# usage: consumer-test.sh BUILD_DIR SOURCE_DIR(packaging/tests) VERSION
set -eu
build=$1 here=$2 version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root

DESTDIR=$root cmake --install "$build" >"$work/install.log"
prefix=$(sed -n 's/^prefix=//p' "$build/packaging/filteraction.pc")
libdir=$(sed -n 's/^libdir=//p' "$build/packaging/filteraction.pc")
include=$root$prefix/include/filteraction

major=${version%%.*}
soname=$(objdump -p "$root$libdir/libFilterAction.so.$version" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "libFilterAction.so.$major" ] || { echo "SONAME is '$soname', not libFilterAction.so.$major"; exit 1; }
[ -x "$root$prefix/bin/filteraction" ] || { echo "no $prefix/bin/filteraction"; exit 1; }
if objdump -p "$root$prefix/bin/filteraction" | grep -Eq 'R(UN)?PATH'; then
    echo "the installed command keeps a build RPATH"; exit 1
fi

cp "$here/consumer/CMakeLists.txt" "$here/consumer/main.cpp" "$work/"
for header in "$include"/*.h; do
    name=$(basename "$header")
    printf '#include "%s"\n' "$name" >"$work/one_${name%.h}.cpp"
    printf '#include "%s"\n' "$name"
done >"$work/all_headers.cpp"
for one in "$work"/one_*.cpp; do
    c++ -std=c++17 -fsyntax-only -I"$include" "$one" || { echo "installed header does not stand alone: $one"; exit 1; }
done

echo "== by the CMake package"
cmake -S "$work" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$root$prefix" >"$work/configure.log" ||
    { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
LD_LIBRARY_PATH=$root$libdir "$work/build/consumer"

echo "== by pkg-config"
flags=$(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root$libdir/pkgconfig pkg-config --cflags --libs filteraction)
[ "$(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root$libdir/pkgconfig pkg-config --modversion filteraction)" = "$version" ] ||
    { echo "pkg-config version is not $version"; exit 1; }
# shellcheck disable=SC2086
c++ -std=c++17 -o "$work/consumer-pc" "$work/main.cpp" $flags
LD_LIBRARY_PATH=$root$libdir "$work/consumer-pc"
