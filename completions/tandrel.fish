# fish completion for tandrel, which vorlix starts with one argument of its own making and
# nobody runs by hand: nothing to offer, and no file names either.
complete -c tandrel -f
