#!/bin/sh
# Checks that the export list (one name a line, source of the Windows module definition)
# names exactly the functions the public header declares, and that the header's stated
# count matches.
#
# usage: check_export_list.sh <exports.txt> <quorvane.h>
set -u

if [ "${1:-}" = "--help" ]; then
  echo "usage: check_export_list.sh <export list> <public header>"
  exit 0
fi
if [ "$#" -ne 2 ]; then
  echo "usage: check_export_list.sh <export list> <public header>" >&2
  exit 2
fi
list=$1
header=$2
for f in "$list" "$header"; do
  if [ ! -f "$f" ]; then
    echo "check_export_list: not found: $f" >&2
    exit 1
  fi
done

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

sed -n 's/.*QV_CALL[[:space:]]\{1,\}\(QV[A-Z]*_[A-Za-z0-9_]*\)[[:space:]]*(.*/\1/p' "$header" |
  sort >"$tmp/declared"
sed -e 's/[[:space:]]//g' -e '/^$/d' "$list" | sort >"$tmp/listed"

status=0
dups=$(uniq -d "$tmp/listed")
if [ -n "$dups" ]; then
  echo "check_export_list: names listed twice:" >&2
  echo "$dups" | sed 's/^/  /' >&2
  status=1
fi
dups=$(uniq -d "$tmp/declared")
if [ -n "$dups" ]; then
  echo "check_export_list: names declared twice in the header:" >&2
  echo "$dups" | sed 's/^/  /' >&2
  status=1
fi
missing=$(sort -u "$tmp/declared" | comm -23 - "$tmp/listed")
if [ -n "$missing" ]; then
  echo "check_export_list: declared in the header but not listed:" >&2
  echo "$missing" | sed 's/^/  /' >&2
  status=1
fi
extra=$(sort -u "$tmp/listed" | comm -23 - "$tmp/declared")
if [ -n "$extra" ]; then
  echo "check_export_list: listed but not declared in the header:" >&2
  echo "$extra" | sed 's/^/  /' >&2
  status=1
fi

count=$(wc -l <"$tmp/declared" | tr -d ' ')
stated=$(sed -n 's/.*library exports \([0-9][0-9]*\) functions.*/\1/p' "$header" | head -n 1)
if [ "$stated" != "$count" ]; then
  echo "check_export_list: header states ${stated:-no} export count, declares $count" >&2
  status=1
fi
echo "check_export_list: $count exports declared"
exit $status
