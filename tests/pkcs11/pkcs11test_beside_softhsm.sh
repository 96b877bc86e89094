#!/usr/bin/env bash
# Runs google/pkcs11test against the module (on a throw-away emulated card) and against
# SoftHSM2 (on a throw-away token) with the same flags, and compares: every test SoftHSM2
# passes must pass for the module too, but for those a list of known differences names (each
# with its reason). Prints both counts and the tests only the module fails.
# usage: pkcs11test_beside_softhsm.sh PKCS11TEST MODULE QVCARD SOPIN USERPIN [KNOWN_GAPS]
set -u
if [ $# -lt 5 ] || [ $# -gt 6 ] || [ "$1" = "--help" ]; then
  echo "usage: $0 PKCS11TEST MODULE QVCARD SOPIN USERPIN [KNOWN_GAPS]" >&2
  exit 2
fi
suite=$1 module=$2 qvcard=$3 so=$4 user=$5 known=${6:-/dev/null}
softhsm=$(for d in /usr/lib/softhsm /usr/lib/*/softhsm; do [ -e "$d/libsofthsm2.so" ] && echo "$d"; done | head -n 1)
if [ -z "$softhsm" ]; then
  echo "libsofthsm2.so not found" >&2
  exit 2
fi
work=$(mktemp -d /tmp/qvp11test-XXXXXX)
trap 'rm -rf "$work"' EXIT

export ZRPCSCDRV_READER=emulator ZRPCSCDRV_CARD="$work/card.img" ZRPCSCDRV_PORT=USB1
unset ZRPCSCDRV_FAULTS ZRPCSCDRV_TRACE ZRPCSCDRV_TRACE_SECRETS
"$qvcard" create --formatted "$work/card.img" >/dev/null || exit 2

mkdir "$work/tokens"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\n' "$work" >"$work/softhsm2.conf"
export SOFTHSM2_CONF="$work/softhsm2.conf"
softhsm2-util --init-token --free --label pkcs11test --so-pin "$so" --pin "$user" >/dev/null || exit 2
slot=$(softhsm2-util --show-slots | awk '/^Slot [0-9]+/{s=$2} /Initialized: *yes/{print s; exit}')

flags=(-u "$user" -o "$so")
"$suite" -m libsofthsm2.so -l "$softhsm" -s "$slot" "${flags[@]}" >"$work/softhsm.out" 2>&1
"$suite" -m "$(basename "$module")" -l "$(dirname "$module")" -s 0 "${flags[@]}" >"$work/module.out" 2>&1

# The suite's wrong PINs spend the card's tries: the run must leave the user PIN unblocked.
pin=$("$qvcard" dump "$work/card.img" | grep 'user PIN' | grep -o '[0-9]* of [0-9]* tries left\|BLOCKED')
printf "card's user PIN after the run: %s\n" "${pin:-not read}"
case "$pin" in
  *tries*) ;;
  *) echo "the module's run left the card's user PIN blocked (or it could not be read)" >&2; exit 1 ;;
esac

# Each test's verdict, "name OK" or "name FAILED", from GoogleTest's result lines.
verdicts() { sed -n 's/^\[ *\(OK\|FAILED\) *\] \([^ ,]*\).*(.*ms)$/\2 \1/p' "$1" | sort -u; }
verdicts "$work/softhsm.out" >"$work/softhsm.v"
verdicts "$work/module.out" >"$work/module.v"
count() { grep -c " $2\$" "$1"; }
printf 'SoftHSM2: %d passed, %d failed\n' "$(count "$work/softhsm.v" OK)" "$(count "$work/softhsm.v" FAILED)"
printf 'module:   %d passed, %d failed\n' "$(count "$work/module.v" OK)" "$(count "$work/module.v" FAILED)"
join <(sed -n 's/ OK$//p' "$work/softhsm.v") <(sed -n 's/ FAILED$//p' "$work/module.v") >"$work/worse"
grep -v '^#' "$known" | sed '/^$/d' | sort -u >"$work/known"
unexpected=$(comm -23 "$work/worse" "$work/known")
mended=$(join "$work/known" <(sed -n 's/ OK$//p' "$work/module.v"))
printf 'known differences: %d\n' "$(comm -12 "$work/worse" "$work/known" | wc -l)"
if [ -n "$mended" ]; then
  echo "listed as known differences, and passed by the module now (take them off the list):"
  printf '  %s\n' $mended
fi
if [ -n "$unexpected" ]; then
  echo "passed by SoftHSM2, failed by the module:" >&2
  printf '  %s\n' $unexpected >&2
  exit 1
fi
