# bash completion for tandrel, which vorlix starts with one argument of its own making and
# nobody runs by hand: nothing to offer, and no file names either.

_tandrel()
{
    COMPREPLY=()
}
complete -F _tandrel tandrel
