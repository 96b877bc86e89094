#!/usr/bin/env bash
# What a user with a real card waits: each operation run on the emulated card with the reader
# driver's model of a contact card in a USB CCID reader (ZRPCSCDRV_LATENCY=ccid), and without
# it, with the reader opens (card resets) and card commands it sends, counted from the driver's
# trace. Prints one row per operation: median seconds over ROUNDS runs with the model, the same
# without, and the opens and commands of one run.
set -euo pipefail
if [ "${1:-}" = "--help" ]; then
  echo "usage: bench/card_latency.sh BUILD_DIR [ROUNDS]   (ROUNDS default 5)"
  exit 0
fi
[ $# -ge 1 ] || { echo "usage: bench/card_latency.sh BUILD_DIR [ROUNDS]" >&2; exit 2; }
build=$(cd "$1" && pwd)
rounds=${2:-5}
work=$(mktemp -d /tmp/qv-latency-XXXXXX)
trap 'rm -rf "$work"' EXIT

export ZRPCSCDRV_READER=emulator ZRPCSCDRV_PORT=USB1 ZRPCSCDRV_CARD="$work/card.img"
unset ZRPCSCDRV_FAULTS ZRPCSCDRV_TRACE ZRPCSCDRV_TRACE_SECRETS ZRPCSCDRV_LATENCY
qvtool=$build/qvtool
module=$build/libquorvane-pkcs11.so
pin=$(printf '%s' 123456)
"$build/qvcard" create --formatted "$ZRPCSCDRV_CARD" >/dev/null
"$qvtool" keypair >/dev/null
head -c 2000 /dev/urandom >"$work/file.bin"
echo "one card, one signature" >"$work/message.txt"
openssl req -x509 -newkey rsa:1024 -nodes -keyout "$work/ca.key" -subj /CN=latency \
  -days 1 -out "$work/cert.pem" 2>/dev/null

declare -A run
run[qvtool sign]="printf '%s\n' $pin | \"$qvtool\" sign \"$work/message.txt\" --pin-stdin -o \"$work/sig\""
if command -v pkcs11-tool >/dev/null 2>&1; then
  run[pkcs11-tool --sign]="pkcs11-tool --module \"$module\" --login --pin $pin --sign -m SHA256-RSA-PKCS --id 02 -i \"$work/message.txt\" -o \"$work/sig2\""
fi
run[file put (2000 bytes)]="\"$qvtool\" file put bench --kind 0 \"$work/file.bin\""
run[file get (2000 bytes)]="\"$qvtool\" file get bench --kind 0 -o \"$work/back.bin\""
run[cert import]="\"$qvtool\" cert import other \"$work/cert.pem\""

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
timed() {  # seconds one run of the command takes, with the model (ccid) or without (off)
  local start end
  start=$(date +%s%N)
  ZRPCSCDRV_LATENCY=$1 bash -c "$2" >/dev/null 2>&1
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN {printf "%.4f\n", ns / 1e9}'
}

printf '%-24s %12s %12s %6s %9s\n' operation "real card s" "emulated s" opens commands
for name in "qvtool sign" "pkcs11-tool --sign" "file put (2000 bytes)" "file get (2000 bytes)" "cert import"; do
  [ -n "${run[$name]:-}" ] || continue
  cmd=${run[$name]}
  bash -c "$cmd" >/dev/null 2>&1  # the card as the operation leaves it (a file stored once)
  slow=$(for _ in $(seq "$rounds"); do timed ccid "$cmd"; done | median)
  fast=$(for _ in $(seq "$rounds"); do timed off "$cmd"; done | median)
  rm -f "$work/trace"
  ZRPCSCDRV_TRACE=$work/trace bash -c "$cmd" >/dev/null 2>&1
  opens=$(grep -c '^# open' "$work/trace" || true)
  commands=$(grep -c '^> ' "$work/trace" || true)
  printf '%-24s %12.3f %12.3f %6d %9d\n' "$name" "$slow" "$fast" "$opens" "$commands"
done
