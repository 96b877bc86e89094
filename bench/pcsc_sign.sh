#!/usr/bin/env bash
# pkcs11-tool --login --sign through PC/SC: a pcscd of this script's own (private mount and
# network namespaces, so a system pcscd is left alone) with vpcd as its one reader and
# `qvcard serve` as the card in it. Prints the median wall seconds of ROUNDS signing
# processes, and the reader opens (card resets) and card commands of one of them from the
# driver's trace. Needs root (or user namespaces), pcscd, vsmartcard-vpcd and opensc; says why
# and exits 0 when one is missing.
set -euo pipefail
if [ "${1:-}" = "--help" ]; then
  echo "usage: bench/pcsc_sign.sh BUILD_DIR [ROUNDS]   (ROUNDS default 15)"
  exit 0
fi
[ $# -ge 1 ] || { echo "usage: bench/pcsc_sign.sh BUILD_DIR [ROUNDS]" >&2; exit 2; }
build=$(cd "$1" && pwd)
rounds=${2:-15}
vpcd=""
for candidate in /usr/lib/pcsc/drivers/serial/libifdvpcd.so \
  /usr/local/lib/pcsc/drivers/serial/libifdvpcd.so; do
  [ -r "$candidate" ] && { vpcd=$candidate; break; }
done
for need in pcscd pkcs11-tool unshare; do
  command -v "$need" >/dev/null 2>&1 || PATH=$PATH:/usr/sbin:/sbin
  command -v "$need" >/dev/null 2>&1 || { echo "pcsc_sign: $need is not installed: skipped"; exit 0; }
done
[ -n "$vpcd" ] || { echo "pcsc_sign: vpcd is not installed (vsmartcard-vpcd): skipped"; exit 0; }

if [ "${QV_PCSC_INSIDE:-}" != 1 ]; then
  flags=(--mount --net)
  [ "$(id -u)" = 0 ] || flags+=(--map-root-user)
  QV_PCSC_INSIDE=1 exec unshare "${flags[@]}" "$0" "$@" ||
    { echo "pcsc_sign: no private namespaces here: skipped"; exit 0; }
fi

work=$(mktemp -d /tmp/qv-pcsc-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# This namespace's own loopback, /run/pcscd and reader drivers (vpcd alone).
ip link set lo up 2>/dev/null || true
mount --make-rprivate /
if [ -d /run/pcscd ]; then mount -t tmpfs tmpfs /run/pcscd; else
  mount -t tmpfs tmpfs /run && mkdir -p /run/pcscd
fi
cp "$vpcd" "$work/libifdvpcd.so"
drivers=$(dirname "$(dirname "$vpcd")")
mount -t tmpfs tmpfs "$drivers"
mkdir -p "$(dirname "$vpcd")" && cp "$work/libifdvpcd.so" "$vpcd"
port=45963
mkdir -p "$work/reader.conf.d"
printf 'FRIENDLYNAME "Virtual PCD"\nDEVICENAME   /dev/null:0x%04X\nLIBPATH      %s\nCHANNELID    0x%04X\n' \
  $port "$vpcd" $port >"$work/reader.conf.d/vpcd"
export PCSCLITE_CSOCK_NAME=/run/pcscd/pcscd.comm

image=$work/card.img
"$build/qvcard" create --formatted "$image" >/dev/null
pcscd --foreground --config "$work/reader.conf.d" >"$work/pcscd.log" 2>&1 &
pids+=($!)
"$build/qvcard" serve --vpcd 127.0.0.1:$port "$image" >"$work/serve.log" 2>&1 &
pids+=($!)

export ZRPCSCDRV_READER=pcsc ZRPCSCDRV_PCSC_TIMEOUT=4
unset ZRPCSCDRV_FAULTS ZRPCSCDRV_PORT ZRPCSCDRV_CARD ZRPCSCDRV_TRACE ZRPCSCDRV_LATENCY
module=$build/libquorvane-pkcs11.so
pin=$(printf '%s' 123456)
ready=0
for _ in $(seq 100); do  # until pcscd sees the served card
  if pkcs11-tool --module "$module" --list-slots 2>/dev/null | grep -q 'token label'; then
    ready=1
    break
  fi
  sleep 0.1
done
[ $ready = 1 ] || { echo "pcsc_sign: the served card did not come up" >&2; cat "$work"/*.log >&2; exit 1; }
pkcs11-tool --module "$module" --login --pin $pin --keypairgen --key-type rsa:1024 --id 02 \
  >/dev/null 2>&1 || { echo "pcsc_sign: no key pair could be made" >&2; exit 1; }
echo "one card, one signature" >"$work/message.txt"
sign=(pkcs11-tool --module "$module" --login --pin $pin --sign -m SHA256-RSA-PKCS --id 02
  -i "$work/message.txt" -o "$work/sig")

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
"${sign[@]}" >/dev/null 2>&1
seconds=$(for _ in $(seq "$rounds"); do
  start=$(date +%s%N)
  "${sign[@]}" >/dev/null 2>&1
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN {printf "%.4f\n", ns / 1e9}'
done | median)
ZRPCSCDRV_TRACE=$work/trace "${sign[@]}" >/dev/null 2>"$work/sign.err" ||
  { echo "pcsc_sign: the signature failed" >&2; cat "$work/sign.err" >&2; exit 1; }
opens=$(grep -c '^# open' "$work/trace" || true)
commands=$(grep -c '^> ' "$work/trace" || true)
verifies=$(grep -c '^> 00 20 00 00 08' "$work/trace" || true)
printf 'pkcs11-tool --sign through pcscd: %.3f s per process (median of %d), %d opens, %d commands, %d PIN checks\n' \
  "$seconds" "$rounds" "$opens" "$commands" "$verifies"
