#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the consumer program against it with
# pkg-config and with find_package, and runs both against an emulated card.
set -euo pipefail
if [ "${1:-}" = "--help" ]; then
  echo "usage: check_install.sh BUILD_DIR SOURCE_DIR"; exit 0
fi
[ $# -eq 2 ] || { echo "usage: check_install.sh BUILD_DIR SOURCE_DIR" >&2; exit 2; }
build=$1
src=$2
work=$(mktemp -d /tmp/qvinstall-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(ls -d "$prefix"/lib* | head -n 1)
for f in include/quorvane.h bin/qvtool bin/qvcard; do
  [ -e "$prefix/$f" ] || { echo "missing after install: $f" >&2; exit 1; }
done
soname=$(ls "$libdir"/libquorvane.so.* | head -n 1)
[ -L "$libdir/libquorvane.so" ] || { echo "missing link libquorvane.so" >&2; exit 1; }
[ -e "$libdir/libzrpcscdrv.so" ] || { echo "missing libzrpcscdrv.so" >&2; exit 1; }
objdump -p "$soname" | grep -q 'SONAME *libquorvane.so.1' || { echo "no SONAME" >&2; exit 1; }

# The PKCS #11 module where Debian's p11-kit looks (lib/<multiarch>/pkcs11 under the prefix),
# its .module file naming that path, both listed in the install manifest.
multiarch=$(cc -print-multiarch 2>/dev/null || true)
module="$prefix/lib${multiarch:+/$multiarch}/pkcs11/libquorvane-pkcs11.so"
module_file="$prefix/share/p11-kit/modules/quorvane.module"
[ -e "$module" ] || { echo "missing after install: ${module#"$prefix"/}" >&2; exit 1; }
grep -qx "module: $module" "$module_file" || { echo "quorvane.module does not name $module" >&2; exit 1; }
for f in "$module" "$module_file"; do
  grep -qxF "$f" "$build/install_manifest.txt" || { echo "not in install_manifest.txt: $f" >&2; exit 1; }
done

export ZRPCSCDRV_READER=emulator ZRPCSCDRV_PORT=USB1 ZRPCSCDRV_CARD="$work/card.img"
unset ZRPCSCDRV_FAULTS ZRPCSCDRV_TRACE
"$prefix/bin/qvcard" create --formatted "$ZRPCSCDRV_CARD" >/dev/null

# pkg-config
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -o "$work/consumer-pc" "$src/tests/install/consumer/consumer.c" \
   $(pkg-config --cflags --libs quorvane) -Wl,-rpath,"$libdir"
[ "$("$work/consumer-pc")" = "quorvane" ] || { echo "pkg-config consumer failed" >&2; exit 1; }

# find_package
cmake -S "$src/tests/install/consumer" -B "$work/consumer-build" \
      -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_RPATH="$libdir" >/dev/null
cmake --build "$work/consumer-build" >/dev/null
[ "$("$work/consumer-build/consumer")" = "quorvane" ] || { echo "CMake consumer failed" >&2; exit 1; }
# The installed module loads from its own folder (it finds the library and the driver through
# its run path) and shows the emulated card's token.
if command -v pkcs11-tool >/dev/null 2>&1; then
  pkcs11-tool --module "$module" --list-slots 2>&1 | grep -q "token label *: *quorvane" ||
    { echo "the installed module shows no token" >&2; exit 1; }
fi
echo "installed tree works with pkg-config and find_package"
