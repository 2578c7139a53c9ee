#!/usr/bin/env bash
# Checks what `cmake --install` puts in place: both programs, the manual pages (which must
# format without warnings) and the bash completion, which must offer the model names and the
# inspector's options.
# Usage: packaging_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
status=0
for file in bin/addonsmith bin/addonsmith-inspect share/man/man1/addonsmith.1.gz \
            share/man/man1/addonsmith-inspect.1.gz share/bash-completion/completions/addonsmith \
            share/bash-completion/completions/addonsmith-inspect; do
  [ -e "$prefix/$file" ] || { echo "not installed: $file"; status=1; }
done

for page in addonsmith addonsmith-inspect; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "$page.1: $warnings"; status=1; }
  # mandoc's stricter reading where it is installed (scripts/test.sh installs it).
  if command -v mandoc >/dev/null; then
    mandoc -Tlint -Wwarning "$prefix/share/man/man1/$page.1.gz" || status=1
  fi
done

# Completing "-m" with nothing typed offers every model that the installed tool lists.
offered=$(bash -c 'source "$1/share/bash-completion/completions/addonsmith"
                   COMP_WORDS=("$1/bin/addonsmith" -m ""); COMP_CWORD=2; _addonsmith
                   printf "%s\n" "${COMPREPLY[@]}"' _ "$prefix")
listed=$("$prefix/bin/addonsmith" -h | sed -n 's/^\t\t//p' || true)
[ -n "$listed" ] && [ "$offered" = "$listed" ] || { echo "completion offers [$offered], usage lists [$listed]"; status=1; }
offered=$(bash -c 'source "$1/share/bash-completion/completions/addonsmith"
                   COMP_WORDS=("$1/bin/addonsmith" -m KorvanaD); COMP_CWORD=2; _addonsmith
                   printf "%s\n" "${COMPREPLY[@]}"' _ "$prefix")
[ "$offered" = $'KorvanaDuo\nKorvanaDuoG2' ] || { echo "completion of KorvanaD offers [$offered]"; status=1; }
# The inspector's options come from its own --help: --extract-limit among them.
offered=$(bash -c 'source "$1/share/bash-completion/completions/addonsmith-inspect"; COMP_CWORD=1
  COMP_WORDS=("$1/bin/addonsmith-inspect" --extract); _addonsmith_inspect; echo "${COMPREPLY[*]}"' _ "$prefix")
[ "$offered" = "--extract --extract-limit" ] || { echo "completion of --extract offers [$offered]"; status=1; }

[ $status -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $status
