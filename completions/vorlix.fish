# fish completion for vorlix's option letters. A run does one action, so an action letter is
# offered only while none has been given, in an earlier word or in the one being completed
# (fish offers -we for -w). The options end at the first word that is not one, or at --, and
# vorlix ignores every word after that; it takes no file names.

# True when one of the letters has been given, or when the options have ended.
function __vorlix_closed --argument-names letters
    set -l before (commandline -opc)
    for word in $before[2..-1]
        string match -qr -- '^-[^-]' $word; or return 0
    end
    for word in $before[2..-1] (commandline -ct)
        string match -qr -- "^-[^-]*[$letters]" $word; and return 0
    end
    return 1
end

complete -c vorlix -f
complete -c vorlix -n 'not __vorlix_closed wapcrxh' -s w -d 'Copy standard input into the clipboard'
complete -c vorlix -n 'not __vorlix_closed wapcrxh' -s a -d "Append standard input to the clipboard's text"
complete -c vorlix -n 'not __vorlix_closed wapcrxh' -s p -d "Put standard input in front of the clipboard's text"
complete -c vorlix -n 'not __vorlix_closed wapcrxh' -s r -d "Copy the clipboard's text to standard output"
complete -c vorlix -n 'not __vorlix_closed wapcrxh' -s c -d 'Empty the clipboard'
complete -c vorlix -n 'not __vorlix_closed wapcrxh' -s x -d "Run the clipboard's text through \$COMSPEC"
complete -c vorlix -n 'not __vorlix_closed eh' -s e -d 'Echo standard input, or the text before -x runs it'
complete -c vorlix -n 'not __vorlix_closed wapcrxeh' -s h -d 'Show the usage text'
