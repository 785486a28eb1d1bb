#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The pkg-config files as the install step writes them (cmake/tavci64-pkgconfig.cmake):
# for a fixed prefix, as packages have it, plain paths that pkg-config drops
# where they are its system directories; by default, files that follow the
# tree when it is moved.
#   pkgconfig_test.sh SOURCE_DIR
set -uo pipefail
script=$(realpath "$1")/cmake/tavci64-pkgconfig.cmake
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0 passed=0
check() { # WHAT OK
    if [ "$2" = 0 ]; then passed=$((passed + 1)); else echo "FAIL: $1"; failed=$((failed + 1)); fi
}
write() { # DIR PREFIX LIBDIR RELOCATABLE
    cmake -DDIR="$1" -DPREFIX="$2" -DLIBDIR="$3" -DINCLUDEDIR=include -DVERSION=3.1.0 \
        -DRELOCATABLE="$4" -P "$script"
}
flags() { # PCDIR NAME: the flags pkg-config gives, on one line
    PKG_CONFIG_PATH=$1 PKG_CONFIG_LIBDIR= pkg-config --cflags --libs "$2" | sed 's/ *$//'
}

multiarch=lib/$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)
# PREFIX LIBDIR NAME FLAGS: a fixed prefix's flags; system directories dropped.
while IFS='|' read -r prefix libdir name want; do
    dir=$work/fixed
    rm -rf "$dir"
    write "$dir" "$prefix" "$libdir" OFF
    check "cmake -P for $prefix" $?
    pc=$dir/$libdir/pkgconfig
    got=$(flags "$pc" "$name")
    [ "$got" = "$want" ]
    check "$name for prefix $prefix gives '$got', not '$want'" $?
    ! grep -qE 'pcfiledir|\.\.' "$pc/$name.pc"
    check "$name.pc for prefix $prefix holds a relative path: $(grep -E '^prefix=' "$pc/$name.pc")" $?
done <<END
/usr|$multiarch|tavci64|-ltavci64
/usr/|$multiarch|tavci64|-ltavci64
/usr|$multiarch|tavci64-sim|-l:libtavci64-sim.a -lstdc++ -lpthread
/usr|$multiarch|tavci64-diag|-ltavci64-diag -ltavci64
/opt/tavci|lib|tavci64|-I/opt/tavci/include -L/opt/tavci/lib -ltavci64
/usr/local|lib|tavci64|-I/usr/local/include -L/usr/local/lib -ltavci64
END

# A relative prefix is the working directory's, as cmake --install takes it.
(cd "$work" && write "$work/relative" stage lib OFF)
check "cmake -P for a relative prefix" $?
got=$(grep '^prefix=' "$work/relative/lib/pkgconfig/tavci64.pc")
[ "$got" = "prefix=$work/stage" ]
check "prefix stage from $work gives '$got'" $?

# The shared simulated adapter, for a test to preload.
got=$(PKG_CONFIG_PATH=$work/fixed/lib/pkgconfig pkg-config --variable=preload tavci64-sim)
[ "$got" = /usr/local/lib/tavci64/libtavci64-sim.so ]
check "tavci64-sim.pc: preload is $got" $?

# The default: a tree installed in one place and moved keeps working.
write "$work/first" "$work/first" lib OFF >/dev/null
write "$work/first" "$work/first" lib ON
check "cmake -P, relocatable" $?
mv "$work/first" "$work/moved"
for variable in includedir libdir; do
    got=$(PKG_CONFIG_PATH=$work/moved/lib/pkgconfig pkg-config --variable=$variable tavci64)
    [ "$(readlink -m "$got")" = "$work/moved/${variable%dir}" ]
    check "moved tree: $variable is $got" $?
done
# An absolute library directory (GNUInstallDirs takes one): in the prefix it
# is named from it, and the tree still moves; out of it, named as it is.
write "$work/abs" "$work/abs" "$work/abs/lib64" ON
check "cmake -P, an absolute library directory in the prefix" $?
mv "$work/abs" "$work/abs-moved"
for variable in includedir libdir; do
    got=$(PKG_CONFIG_PATH=$work/abs-moved/lib64/pkgconfig pkg-config --variable=$variable tavci64)
    want=$work/abs-moved/include
    [ "$variable" = libdir ] && want=$work/abs-moved/lib64
    [ "$(readlink -m "$got")" = "$want" ]
    check "absolute library directory in the prefix, moved: $variable is $got, not $want" $?
done
write "$work/out" /opt/tavci /opt/elsewhere/lib ON
check "cmake -P, an absolute library directory out of the prefix" $?
got=$(flags "$work/out/opt/elsewhere/lib/pkgconfig" tavci64)
[ "$got" = "-I/opt/tavci/include -L/opt/elsewhere/lib -ltavci64" ]
check "absolute library directory out of the prefix gives '$got'" $?
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
