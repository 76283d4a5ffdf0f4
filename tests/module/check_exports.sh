#!/bin/sh
# check_exports.sh LIBRARY NAME... : the library's defined dynamic symbols
# are exactly NAME... (sorted).
lib=$1; shift
want=$(printf '%s\n' "$@" | sort)
got=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^$' | sort)
if [ "$got" != "$want" ]; then
  echo "exports of $lib:"; echo "$got"; echo "expected:"; echo "$want"
  exit 1
fi
echo "$lib exports exactly: $*"
