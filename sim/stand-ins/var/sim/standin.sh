# Shared part of the simulated recorder's tool stand-ins (sourced).
#
# standin_call TOOLPATH ARG...  records the call in var/log/devsim.journal
# (one line: the tool's recorder path and its arguments, tab-separated, with
# the device root stripped) and sets STANDIN_STATUS from the queue in
# var/sim/status/<tool name>.

standin_root() {
    if [ -n "${UPDATE_DEVICE_ROOT:-}" ]; then
        printf '%s' "${UPDATE_DEVICE_ROOT%/}"
    else
        # Stand-ins live in DIR/bin, DIR/sbin, DIR/usr/bin or DIR/usr/sbin.
        d=$(cd "$(dirname "$1")" && pwd)
        case "$d" in
            */usr/bin|*/usr/sbin) dirname "$(dirname "$d")" ;;
            *) dirname "$d" ;;
        esac
    fi
}

standin_call() {
    STANDIN_ROOT=$(standin_root "$1")
    tool=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
    tool=${tool#"$STANDIN_ROOT"}
    shift
    line=$tool
    for a in "$@"; do
        case "$a" in
            *"$STANDIN_ROOT"/*) a=$(printf '%s' "$a" | sed "s#$STANDIN_ROOT/#/#g") ;;
        esac
        line="$line	$a"
    done
    printf '%s\n' "$line" >> "$STANDIN_ROOT/var/log/devsim.journal"
    STANDIN_STATUS=0
    q="$STANDIN_ROOT/var/sim/status/$(basename "$tool")"
    if [ -s "$q" ]; then
        first=$(head -n 1 "$q")
        case "$first" in
            \**) STANDIN_STATUS=${first#\*} ;;
            *) STANDIN_STATUS=$first; sed -i '1d' "$q" ;;
        esac
    fi
}
