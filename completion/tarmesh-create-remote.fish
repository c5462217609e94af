# fish completion for tarmesh-create-remote

# Prints what the word being completed is: "option" while it can still be one,
# "value <option>" after an option that takes a value, "field" after the
# options. Options end at the first argument that is not one (or after "--"),
# and an option that takes a value swallows the next word.
function __tarmesh_create_remote_word
    set -l words (commandline -opc)
    set -l taker
    for word in $words[2..-1]
        if test -n "$taker"
            set taker
            continue
        end
        switch $word
            case -s --s -u --u -p --p -t --t -d --d -path --path
                set taker $word
            case --
                echo field
                return
            case '-?*'
            case '*'
                echo field
                return
        end
    end
    if test -n "$taker"
        echo value (string replace -r -- '^--?' '' $taker)
    else
        echo option
    end
end

function __tarmesh_create_remote_in_options
    test (__tarmesh_create_remote_word) = option
end

function __tarmesh_create_remote_wants_file
    test (__tarmesh_create_remote_word) = 'value path'
end

# The values of a switch, which it takes only after "=": -q=true, -q=false.
function __tarmesh_create_remote_switch_values
    set -l word (commandline -ct)
    string match -qr -- '^--?[qv]=' $word; or return
    set -l name (string replace -r -- '=.*' '' $word)
    printf '%s\n' $name=true $name=false
end

set -l in_options '__tarmesh_create_remote_in_options'
# No file names except after -path: event fields are name=value words.
complete -c tarmesh-create-remote -f
complete -c tarmesh-create-remote -n $in_options -o s -l s -x -d 'Base address of the service'
complete -c tarmesh-create-remote -n $in_options -o u -l u -x -d 'User name'
complete -c tarmesh-create-remote -n $in_options -o p -l p -x -d 'Password'
complete -c tarmesh-create-remote -n $in_options -o t -l t -x -d 'Shared token (token mode)'
complete -c tarmesh-create-remote -n $in_options -o path -l path -r -F -d 'Token generator'
complete -c tarmesh-create-remote -n $in_options -o d -l d -x -d 'Log level'
complete -c tarmesh-create-remote -n $in_options -o q -l q -d 'Quiet (-q=false prints the id)'
complete -c tarmesh-create-remote -n $in_options -o v -l v -d 'Verify TLS certificates'
complete -c tarmesh-create-remote -n $in_options -o version -l version -d 'Print the version'
complete -c tarmesh-create-remote -n $in_options -o h -l h -o help -l help -d 'List the options'
complete -c tarmesh-create-remote -n $in_options -a '(__tarmesh_create_remote_switch_values)'
complete -c tarmesh-create-remote -n __tarmesh_create_remote_wants_file -F
