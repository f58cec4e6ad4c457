#!/usr/bin/env bash
# Each manual page renders with groff without a single warning, and names every option that its
# program's --help shows (kestrel's page is osprey's too).
# Usage: manual_pages_test.sh PAGES_DIR BIN_DIR (PAGES_DIR holds man1/, the configured pages)
set -euo pipefail
pages=$1
bin=$(realpath "$2")
cd "$pages"

failures=0
fail() {
  echo "$*" >&2
  failures=$((failures + 1))
}

# Each page | the programs it covers.
while IFS='|' read -r page programs; do
  warnings=$(groff -ww -z -man "man1/$page.1" 2>&1) || fail "man1/$page.1: groff failed"
  [ -z "$warnings" ] || fail "man1/$page.1: groff warns: $warnings"
  # The text as read, on lines too long to wrap or hyphenate an option.
  text=$(groff -man -rLL=2000n -rHY=0 -Tutf8 -P-cbou "man1/$page.1" 2>/dev/null)
  for program in $programs; do
    options=$("$bin/$program" --help | grep -oE '(^|[^[:alnum:]_-])--?[[:alpha:]][[:alnum:]-]*' |
      sed -E 's/^[^-]*//' | sort -u)
    [ -n "$options" ] || fail "$program --help shows no option"
    for option in $options; do
      grep -qE -- "(^|[^[:alnum:]_-])$option([^[:alnum:]_-]|$)" <<<"$text" ||
        fail "man1/$page.1 does not name $program's option $option"
    done
  done
done <<'PAGES'
kestrel|kestrel osprey
osprey|kestrel osprey
Btrieve|Btrieve
Butil|Butil
PAGES
[ "$failures" -eq 0 ]
