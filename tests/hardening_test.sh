#!/usr/bin/env bash
# Checks that both programs carry the hardening every build gives them, read from their ELF
# headers: PIE, full RELRO (read-only relocations, bound at start), the stack protector and,
# where the build fortifies, glibc's checked functions.
# Usage: hardening_test.sh BUILD_DIR [no-fortify]
set -euo pipefail
build=$1
expect_fortify=1
[ "${2:-}" = no-fortify ] && expect_fortify=0

status=0
for program in addonsmith addonsmith-inspect; do
  binary="$build/$program"
  missing=()
  readelf -hW "$binary" | grep -Eq '^ *Type: +DYN' || missing+=(PIE)
  dynamic=$(readelf -dW "$binary")
  grep -Eq '\(FLAGS_1\).*PIE' <<<"$dynamic" || missing+=(PIE-flag)
  readelf -lW "$binary" | grep -q GNU_RELRO || missing+=(RELRO)
  grep -Eq '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || missing+=(BIND_NOW)
  symbols=$(readelf --dyn-syms -W "$binary")
  grep -q ' __stack_chk_fail' <<<"$symbols" || missing+=(stack-protector)
  if [ "$expect_fortify" -eq 1 ]; then
    grep -Eq ' __[a-z0-9_]+_chk(@|$)' <<<"$symbols" || missing+=(fortify)
  fi
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "$program lacks: ${missing[*]}"
    status=1
  fi
done
[ $status -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $status
