# Sourced by the scripts that drive the editor on an X display with xdotool.
#
# xdotool gives up on an X error when a window it looks at goes away meanwhile (a
# closing menu, say), so windows are looked for by polling, never with --sync.
window_named() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1; }
wait_for_window() { # title pattern, seconds
    local found
    for _ in $(seq $(($2 * 10))); do
        found=$(window_named "$1")
        [[ -n $found ]] && echo "$found" && return 0
        sleep 0.1
    done
    return 1
}

# Файл in the editor's $window, then its item'th entry, then the file name typed into
# the dialog that comes up, which is left open. Calls the script's own fail.
type_into_file_dialog() { # item (1 open, 2 save), dialog title, file name
    local item=$1 title=$2 name=$3 attempt i
    # A click that lands before the window takes input opens no menu: try again.
    for attempt in 1 2 3; do
        xdotool key --clearmodifiers Escape
        xdotool mousemove --window "$window" 20 10 click 1
        sleep 0.5
        for ((i = 0; i < item; i++)); do xdotool key Down; done
        xdotool key Return
        wait_for_window "^$title\$" 10 >/dev/null && break
        ((attempt < 3)) || fail "no \"$title\" dialog"
    done
    sleep 0.3
    xdotool type --delay 30 "$name"
}
