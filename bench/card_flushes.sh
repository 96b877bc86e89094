#!/usr/bin/env bash
# The emulated card's durable writes per card signature, counted by strace: fsync and
# fdatasync calls and renames of `qvtool sign` (its login and the signature: two PIN
# verifications) less those of `qvtool login` (one), and those of one whole
# `pkcs11-tool --login --sign` process. Prints one line per measure; without strace it says so
# and exits 0.
set -euo pipefail
if [ "${1:-}" = "--help" ]; then
  echo "usage: bench/card_flushes.sh BUILD_DIR"
  exit 0
fi
[ $# -ge 1 ] || { echo "usage: bench/card_flushes.sh BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
command -v strace >/dev/null 2>&1 || { echo "card_flushes: strace is not installed: skipped"; exit 0; }
work=$(mktemp -d "${QV_BENCH_DIR:-/tmp}/qv-flushes-XXXXXX")
trap 'rm -rf "$work"' EXIT

export ZRPCSCDRV_READER=emulator ZRPCSCDRV_PORT=USB1 ZRPCSCDRV_CARD="$work/card.img"
unset ZRPCSCDRV_FAULTS ZRPCSCDRV_TRACE ZRPCSCDRV_TRACE_SECRETS ZRPCSCDRV_LATENCY
pin=$(printf '%s' 123456)
"$build/qvcard" create --formatted "$ZRPCSCDRV_CARD" >/dev/null
"$build/qvtool" keypair >/dev/null
echo "one card, one signature" >"$work/message.txt"

# The calls of one run: "flushes renames".
count() {
  strace -f -qq -c -o "$work/strace" -e trace=fsync,fdatasync,rename,renameat,renameat2 \
    bash -c "$1" >/dev/null 2>&1
  awk '$NF ~ /^(fsync|fdatasync)$/ {f += $(NF-1)} $NF ~ /^rename/ {r += $(NF-1)}
       END {printf "%d %d\n", f, r}' "$work/strace"
}
qvtool=$build/qvtool
read -r sign_f sign_r < <(count "printf '%s\n' $pin | '$qvtool' sign '$work/message.txt' --pin-stdin -o '$work/sig'")
read -r login_f login_r < <(count "printf '%s\n' $pin | '$qvtool' login --pin-stdin")
printf 'flushes per card signature (qvtool sign less qvtool login): %d (renames %d)\n' \
  $((sign_f - login_f)) $((sign_r - login_r))
printf 'flushes per qvtool sign process (login and signature): %d (renames %d)\n' "$sign_f" "$sign_r"
if command -v pkcs11-tool >/dev/null 2>&1; then
  read -r p11_f p11_r < <(count "pkcs11-tool --module '$build/libquorvane-pkcs11.so' --login --pin $pin --sign -m SHA256-RSA-PKCS --id 02 -i '$work/message.txt' -o '$work/sig2'")
  printf 'flushes per pkcs11-tool --login --sign process: %d (renames %d)\n' "$p11_f" "$p11_r"
fi
