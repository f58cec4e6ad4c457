# bash completion for the forecast viewers kestrel and osprey and the record manager's programs
# Btrieve and Butil. Installed under each program's name, as bash-completion loads it.

_forecastviewer_viewer()
{
    local cur prev words cword
    _init_completion || return
    # The viewer ignores every argument but its options.
    COMPREPLY=($(compgen -W '-h --help --version' -- "$cur"))
} &&
    complete -F _forecastviewer_viewer kestrel osprey

_forecastviewer_btrieve()
{
    local cur prev words cword
    _init_completion || return
    ((cword == 1)) || return
    COMPREPLY=($(compgen -W '-h --help --version --status' -- "$cur"))
} &&
    complete -F _forecastviewer_btrieve Btrieve

_forecastviewer_butil()
{
    local cur prev words cword
    _init_completion || return
    if ((cword == 1)); then
        COMPREPLY=($(compgen -W '-create -load -replace -save -stat -check -link -stop
            -h --help --version' -- "$cur"))
        return
    fi
    # What each command's operands are, in order: a data file, a text file (or - for standard
    # input or output), a connection string, a set's name.
    local -a operands
    case ${words[1]} in
        -create | -stat | -check) operands=(data) ;;
        -load | -replace) operands=(text data) ;;
        -save) operands=(data text) ;;
        -link) operands=(data conninfo set) ;;
        *) return ;;
    esac
    case ${operands[cword - 2]-} in
        data)
            _filedir
            ;;
        text)
            _filedir
            [[ $cur == "" || $cur == - ]] && COMPREPLY+=(-)
            ;;
    esac
} &&
    complete -F _forecastviewer_butil Butil

# ex: filetype=sh
