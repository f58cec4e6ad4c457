#!/usr/bin/env bash
# Drives the bash completion of the four programs as bash does on Tab: bash-completion loaded,
# then the completion file, then for each command line COMP_WORDS and COMP_CWORD set and the
# function that `complete -p` names for the program called; what it offers is compared with
# what it should, in a directory holding a data file, a text file and a directory.
# Usage: completion_test.sh COMPLETION_FILE
set -euo pipefail
completion=$(realpath "$1")
source /usr/share/bash-completion/bash_completion
source "$completion"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
touch '#DSK_BTR.ROT' week.txt
mkdir old

# offered LINE: the words completion offers at the end of LINE, sorted, on one line.
offered() {
    local line=$1 registered function
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *' ' ]] && COMP_WORDS+=('')
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    registered=$(complete -p "${COMP_WORDS[0]}") || { echo "no completion for ${COMP_WORDS[0]}"; return; }
    function=$(sed -nE 's/.* -F ([^ ]+) .*/\1/p' <<<"$registered")
    COMPREPLY=()
    "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" \
        2>/dev/null
    printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd ' '
}

failures=0
# Each case: the command line | what is offered.
while IFS='|' read -r line expected; do
    actual=$(offered "$line")
    if [[ $actual != "$expected" ]]; then
        echo "completion of \"$line\": offered \"$actual\", expected \"$expected\"" >&2
        failures=$((failures + 1))
    fi
done <<'CASES'
kestrel -|--help --version -h
osprey --|--help --version
kestrel --help |--help --version -h
Btrieve --s|--status
Btrieve --status |
Butil -|--help --version -check -create -h -link -load -replace -save -stat -stop
Butil -l|-link -load
Butil -s|-save -stat -stop
Butil -create |#DSK_BTR.ROT old week.txt
Butil -stat '#|#DSK_BTR.ROT
Butil -load |#DSK_BTR.ROT - old week.txt
Butil -load w|week.txt
Butil -load - |#DSK_BTR.ROT old week.txt
Butil -replace week.txt '#|#DSK_BTR.ROT
Butil -save #DSK_BTR.ROT |#DSK_BTR.ROT - old week.txt
Butil -save |#DSK_BTR.ROT old week.txt
Butil -load week.txt #DSK_BTR.ROT |
Butil -link #DSK_BTR.ROT |
Butil -stop |
Butil -unknown |
CASES
[[ $failures -eq 0 ]] || exit 1
