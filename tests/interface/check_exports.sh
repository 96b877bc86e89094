#!/bin/sh
# Checks the dynamic symbol table of the shared library against the public header:
# every defined dynamic symbol must belong to the QV_, QVCA_ or QVCERT_ family and be
# declared in the header. Exports still missing from the library are not an error.
#
# usage: check_exports.sh <libquorvane.so> <quorvane.h> [nm]
set -u

if [ "${1:-}" = "--help" ]; then
  echo "usage: check_exports.sh <shared library> <public header> [nm program]"
  exit 0
fi
if [ "$#" -lt 2 ] || [ "$#" -gt 3 ]; then
  echo "usage: check_exports.sh <shared library> <public header> [nm program]" >&2
  exit 2
fi
lib=$1
header=$2
nm_tool=${3:-nm}

if [ ! -f "$lib" ]; then
  echo "check_exports: library not found: $lib" >&2
  exit 1
fi
if [ ! -f "$header" ]; then
  echo "check_exports: header not found: $header" >&2
  exit 1
fi

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

# Defined dynamic symbols, without version suffixes; version definitions (type A) are
# not functions and are skipped.
if ! "$nm_tool" -D --defined-only "$lib" >"$tmp/nm.out" 2>"$tmp/nm.err"; then
  echo "check_exports: $nm_tool failed on $lib:" >&2
  cat "$tmp/nm.err" >&2
  exit 1
fi
awk 'NF >= 2 && $(NF-1) != "A" { sub(/@.*/, "", $NF); print $NF }' "$tmp/nm.out" |
  sort -u >"$tmp/exported"

# Names declared as exports in the header: the identifier after QV_CALL on each
# declaration line.
sed -n 's/.*QV_CALL[[:space:]]\{1,\}\(QV[A-Z]*_[A-Za-z0-9_]*\)[[:space:]]*(.*/\1/p' "$header" |
  sort -u >"$tmp/declared"

if [ ! -s "$tmp/declared" ]; then
  echo "check_exports: no export declarations found in $header" >&2
  exit 1
fi

status=0
foreign=$(grep -v -E '^(QV|QVCA|QVCERT)_' "$tmp/exported")
if [ -n "$foreign" ]; then
  echo "check_exports: symbols outside the QV_/QVCA_/QVCERT_ families are exported:" >&2
  echo "$foreign" | sed 's/^/  /' >&2
  status=1
fi
undeclared=$(grep -E '^(QV|QVCA|QVCERT)_' "$tmp/exported" | comm -23 - "$tmp/declared")
if [ -n "$undeclared" ]; then
  echo "check_exports: exported but not declared in $header:" >&2
  echo "$undeclared" | sed 's/^/  /' >&2
  status=1
fi

exported_count=$(wc -l <"$tmp/exported" | tr -d ' ')
declared_count=$(wc -l <"$tmp/declared" | tr -d ' ')
echo "check_exports: $exported_count of $declared_count declared functions exported"
exit $status
