#!/usr/bin/env bash
# cmake --install of a build tree gives an installation that works without the build tree:
# every program and the core library are there with the files the programs read beside
# themselves, each run path is relative ($ORIGIN/../lib), libkuvzcore.so resolves inside the
# prefix with no library path and every other library needed is found, and the installed
# tree, moved after the install, runs the demo: databases built by the installed tools,
# kuvserver and "kuvz3950 -m" started from a working directory of their own, yaz-client and
# zprobe searching and presenting through it.
#   install_check.sh BUILD_DIR SOURCE_DIR
set -u
build=$1 top=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "install_check: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/staged" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }
[ -d "$work/staged" ] || fail "cmake --install installed nothing"
# Moved: a run path naming the prefix as installed would break here.
mkdir "$work/opt" && mv "$work/staged" "$work/opt/kuvz" || fail "cannot move the installed tree"
prefix=$work/opt/kuvz

for f in kuvz3950 zprobe kuvzsift kuvztravo kuvzyub kuvserver kuvzmff v3.tbl kuvzbib1.cfg qbcore.err \
         recmap/default.mff; do
  [ -f "$prefix/bin/$f" ] || fail "bin/$f is not installed"
done
[ -f "$prefix/lib/libkuvzcore.so" ] || fail "lib/libkuvzcore.so is not installed"
for f in "$prefix"/bin/* "$prefix"/lib/*; do
  [ -f "$f" ] && readelf -h "$f" >/dev/null 2>&1 || continue  # programs and libraries only
  runpath=$(readelf -d "$f" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
  case "$runpath" in
    '' | '$ORIGIN/../lib') ;;
    *) fail "$f has the run path '$runpath', not \$ORIGIN/../lib" ;;
  esac
  # The system libraries it needs (ICU for the gateway) resolve without a library path.
  missing=$(env -u LD_LIBRARY_PATH ldd "$f" | awk '/not found/ { print $1 }' | tr '\n' ' ')
  [ -z "$missing" ] || fail "$f needs libraries that are not found: $missing"
  if readelf -d "$f" | grep -q 'NEEDED.*\[libkuvzcore\.so\]'; then
    lib=$(env -u LD_LIBRARY_PATH ldd "$f" | awk '$1 == "libkuvzcore.so" { print $3 }')
    lib=$(realpath -e "$lib" 2>/dev/null)
    [ "$lib" = "$prefix/lib/libkuvzcore.so" ] || fail "$f loads libkuvzcore.so from '$lib', not from the installed tree"
  fi
done

env -u LD_LIBRARY_PATH "$top/scripts/demo" --once --no-install --build-dir "$prefix" --run-dir "$work/srv" \
  >"$work/demo.log" 2>&1 || { cat "$work/demo.log" >&2; fail "the demo failed on the installed tree"; }
echo "the installed tree works without the build tree"
