# bash completion for vorlix: its option letters. A run does one action, so once an action letter
# has been given only -e is left to offer; the options end at the first word that is not one, and
# vorlix ignores every word after that, so nothing is offered there, not even a file name.

_vorlix()
{
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        # Redirections (vorlix > notes.txt) are completed by bash-completion itself.
        _init_completion || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    local i word action='' echo=''
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        # A redirection and its file, when they are apart, are no arguments of vorlix.
        if [[ $word == *[\<\>]* ]]; then
            [[ $word == *[\<\>] ]] && ((i++))
            continue
        fi
        [[ $word == -- || $word != -?* ]] && return
        # After -h or -? the usage text is all a run gives.
        [[ $word == -*[h?]* ]] && return
        [[ $word == -*[acprwx]* ]] && action=1
        [[ $word == -*e* ]] && echo=1
    done
    [[ -z $cur || $cur == -* ]] || return

    local offer=()
    [[ -n $action ]] || offer+=(-w -a -p -r -c -x)
    [[ -n $echo ]] || offer+=(-e)
    [[ -n $action || -n $echo ]] || offer+=(-h)
    COMPREPLY=($(compgen -W "${offer[*]}" -- "$cur"))
}
complete -F _vorlix vorlix
