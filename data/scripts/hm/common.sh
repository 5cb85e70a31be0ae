# Hexmoor: what the master control script and the module scripts of the
# hm/ family share.  Sourced (by bash) from $HMCONF/scripts/hm/common.sh;
# defines functions, runs nothing else.
#
# A module script is run by the master control script as
#
#   <module script> validate | start | stop | reconfigure <environment file>
#
# "reconfigure" applies a change of the configuration of a package that
# runs on this node: the file holds the new configuration and
# HM_PREVIOUS_ENV_FILE the one the package runs with (of its start or
# its last reconfiguration here).  A script whose module's values did not
# change does nothing; one that cannot change them while the package runs
# refuses with an ERROR line (hm_refuse_changes) and exit status 1.
#
# with the package's environment (HM_PACKAGE, HM_NODE, HM_HALT_REASON,
# HM_SCRIPT_LOG_FILE, HM_COMMAND when validating) and the platform
# variables exported.  The environment file holds the package's
# configuration as the shell assignments the cluster writes (NAME="value",
# NAME[i]="value"), built so that sourcing it runs nothing a value holds;
# hm_env_load refuses a file that someone other than root could have
# written.  What a script prints goes to the package's log; while
# validating, "ERROR: <text>" and "WARNING: <text>" lines are read by the
# configuration commands, so a validating script prints nothing else.
#
# Nothing here evaluates a value of the package: values are compared,
# split on blanks into argument vectors, or passed as single arguments.

# The platform variables of /etc/hxcluster.conf (the first entry of a
# name counts, values as written), exported for the programs and scripts
# run from here; one the file does not name is unset, whatever the
# caller's environment held.  Returns 1, with a message, when the file
# cannot be read or names no HMCONF.
hm_platform_load() {
    local file=/etc/hxcluster.conf line name value
    local -A seen=()
    unset HMCONF HMRUN HMSBIN HMLBIN HMLIB HMLOG
    if [ ! -r "$file" ]; then
        echo "ERROR: Cannot read the platform file $file"
        return 1
    fi
    while IFS= read -r line || [ -n "$line" ]; do
        case "$line" in
        HMCONF=* | HMRUN=* | HMSBIN=* | HMLBIN=* | HMLIB=* | HMLOG=*) ;;
        *) continue ;;
        esac
        name=${line%%=*}
        value=${line#*=}
        [ -n "${seen[$name]:-}" ] && continue
        seen[$name]=1
        printf -v "$name" '%s' "$value"
        export "${name?}"
    done <"$file"
    if [ -z "${seen[HMCONF]:-}" ]; then
        echo "ERROR: The platform file $file names no HMCONF"
        return 1
    fi
    return 0
}

# This node's name as the cluster knows it: HM_NODE, else the host name
# up to its first dot.
hm_node_name=${HM_NODE:-}
hm_node() {
    if [ -z "$hm_node_name" ]; then
        hm_node_name=$(uname -n)
        hm_node_name=${hm_node_name%%.*}
    fi
    printf '%s\n' "$hm_node_name"
}

# One line of the package's log: the time (local, to the microsecond,
# with its offset from UTC), the node, the script and its pid, the text.
hm_log() {
    local now=$EPOCHREALTIME
    [ -n "$hm_node_name" ] || hm_node >/dev/null
    printf '%(%Y-%m-%d %H:%M:%S)T.%s %(%z)T %s %s[%d]: %s\n' "${now%.*}" "${now#*.}" "${now%.*}" \
        "$hm_node_name" "${0##*/}" "$$" "$*"
}

hm_error() { printf 'ERROR: %s\n' "$*"; }
hm_warning() { printf 'WARNING: %s\n' "$*"; }

# Sources the package's environment file: it must be a regular file (no
# link), owned by root and writable by nobody else. The master control
# script, which checks the file (or writes it) before it runs the module
# scripts, names it in hm_env_checked for them, so that each does not
# examine it again.
hm_env_load() {
    local file=$1 owner mode
    if [ -z "$file" ] || [ -L "$file" ] || [ ! -f "$file" ]; then
        hm_error "Package environment file \"$file\" not found"
        return 1
    fi
    if [ "${hm_env_checked:-}" != "$file" ]; then
        if ! read -r owner mode < <(stat -c '%u %a' -- "$file"); then
            hm_error "Cannot examine the package environment file $file"
            return 1
        fi
        if [ "$owner" != 0 ] || (((8#$mode & 8#022) != 0)); then
            hm_error "The package environment file $file must be owned by root and writable by root only (owner $owner, mode $mode)"
            return 1
        fi
    fi
    local restore=
    case $- in *u*) restore=1 ;; esac
    set +u
    # shellcheck disable=SC1090
    if ! . "$file"; then
        [ -n "$restore" ] && set -u
        hm_error "Unable to read the package environment file $file"
        return 1
    fi
    [ -n "$restore" ] && set -u
    return 0
}

# What a module script does first: the platform variables, unless the
# master control script that runs it exported them, then the package's
# environment file.
hm_module_env() {
    if [ -z "${HMCONF:-}" ]; then
        hm_platform_load || return 1
    fi
    hm_env_load "$1"
}

# Whether text is a decimal number without sign (a leading zero allowed).
hm_is_number() {
    case "$1" in
    "" | *[!0-9]*) return 1 ;;
    esac
    return 0
}

# Runs command with the given words after its own arguments, last first:
# the unwinding of steps taken in order.  command is one word (a function
# or a program); its exit status.
hm_in_reverse() {
    local hm_rev_cmd=$1 hm_rev_i
    shift
    local -a hm_rev_words=()
    for ((hm_rev_i = $#; hm_rev_i >= 1; hm_rev_i--)); do hm_rev_words+=("${!hm_rev_i}"); done
    "$hm_rev_cmd" "${hm_rev_words[@]}"
}

# The first word of a command line, as a shell would read it: up to the
# first blank, or the text between quotes when it begins with one.
hm_first_word() {
    local cmd=$1 q
    cmd=${cmd#"${cmd%%[![:space:]]*}"}
    case "$cmd" in
    \"* | \'*)
        q=${cmd:0:1}
        cmd=${cmd:1}
        printf '%s\n' "${cmd%%"$q"*}"
        ;;
    *) printf '%s\n' "${cmd%%[[:space:]]*}" ;;
    esac
}

# The program a command's first word names: the word itself when it holds
# a '/', else where PATH finds it ("" when nowhere).
hm_program_of() {
    local word
    word=$(hm_first_word "$1")
    case "$word" in
    */*) printf '%s\n' "$word" ;;
    "") ;;
    *) type -P -- "$word" || true ;;
    esac
}

# An executable the package names (an external script): an absolute path
# to a regular executable file that only root may change, in a directory
# only root may change.  Prints the errors; returns 1 with any.
hm_check_trusted_program() {
    local path=$1 what=$2 owner mode f
    case "$path" in
    /*) ;;
    *)
        hm_error "$what \"$path\" is not an absolute path"
        return 1
        ;;
    esac
    if [ ! -f "$path" ] || [ ! -x "$path" ]; then
        hm_error "$what $path does not exist or is not executable on node $(hm_node)"
        return 1
    fi
    for f in "$path" "${path%/*}"; do
        [ -n "$f" ] || f=/
        if ! read -r owner mode < <(stat -L -c '%u %a' -- "$f"); then
            hm_error "$what $path: $f cannot be examined"
            return 1
        fi
        if [ "$owner" != 0 ] || (((8#$mode & 8#022) != 0)); then
            hm_error "$what $path: $f must be owned by root and writable by root only (owner $owner, mode $mode)"
            return 1
        fi
    done
    return 0
}

# The package's own external scripts of the array named list (the
# absolute paths of external_pre_script or external_script), for the
# module scripts of hm/external_pre and hm/external.  Each is run as
#   <script> validate | start | stop <environment file>
# validate: each must be a trusted program (above) and its own validate
# pass; start: in order, and when one fails those started are stopped
# again, last first; stop: last first, all of them even after a failure;
# reconfigure: none is run (they read the package's values when they
# start), so a change of the list or of a package variable (pev_, in any
# case) is refused.  Returns 1 on any failure.
hm_run_externals() {
    local -n list=$1
    local op=$2 env_file=$3 rc=0 script j
    local -a started=()
    case "$op" in
    validate)
        for script in "${list[@]}"; do
            if ! hm_check_trusted_program "$script" "External script"; then
                rc=1
            elif ! "$script" validate "$env_file"; then
                hm_error "External script $script failed to validate"
                rc=1
            fi
        done
        ;;
    start)
        for script in "${list[@]}"; do
            if ! hm_check_trusted_program "$script" "External script" || ! "$script" start "$env_file"; then
                hm_error "External script $script of package ${HM_PACKAGE:-} failed to start"
                for ((j = ${#started[@]} - 1; j >= 0; j--)); do
                    "${started[$j]}" stop "$env_file" ||
                        hm_error "External script ${started[$j]} of package ${HM_PACKAGE:-} failed to stop"
                done
                return 1
            fi
            started+=("$script")
        done
        ;;
    stop)
        for ((j = ${#list[@]} - 1; j >= 0; j--)); do
            script=${list[$j]}
            if ! hm_check_trusted_program "$script" "External script" || ! "$script" stop "$env_file"; then
                hm_error "External script $script of package ${HM_PACKAGE:-} failed to stop"
                rc=1
            fi
        done
        ;;
    reconfigure)
        local module=hm/external
        [ "$1" = EXTERNAL_PRE_SCRIPT ] && module=hm/external_pre
        local -a vars=("$1")
        mapfile -t -O 1 vars < <({
            compgen -v | grep -i '^pev_'
            grep -o -i '^pev_[A-Za-z0-9_]*' -- "${HM_PREVIOUS_ENV_FILE:-/dev/null}"
        } | sort -u)
        hm_refuse_changes "$module" "${vars[@]}" || rc=1
        ;;
    *)
        hm_error "usage: ${0##*/} validate | start | stop | reconfigure <environment file>"
        return 1
        ;;
    esac
    return $rc
}

# The values of the named variables, one line each: name, index, value
# (quoted for the shell), arrays and single values alike; nothing for one
# that is unset or empty.  prefix names the variables to read (prefix +
# name), the lines name them without it.
hm_values_of() {
    local prefix=$1 v i
    shift
    for v; do
        local -n hm_ref=$prefix$v
        for i in "${!hm_ref[@]}"; do printf '%s %s %q\n' "$v" "$i" "${hm_ref[$i]}"; done
        unset -n hm_ref
    done
}

# Reads the named variables of the previous environment file
# (HM_PREVIOUS_ENV_FILE) into arrays hm_prev_<name> (empty for a variable
# that file does not set), without touching the variables of the file
# loaded now.  Returns 1, with a message, when it cannot be read.
hm_load_previous() {
    local file=${HM_PREVIOUS_ENV_FILE:-} v i
    if [ -z "$file" ]; then
        hm_error "No previous environment file (HM_PREVIOUS_ENV_FILE) to compare the package's configuration with"
        return 1
    fi
    for v; do
        unset "hm_prev_$v"
        declare -ga "hm_prev_$v=()"
    done
    local -a words=()
    # name, index, value, each ended by a NUL; "." closes a complete read.
    mapfile -d '' -t words < <(
        for v; do unset "$v"; done
        hm_env_load "$file" >&2 || exit 1
        for v; do
            local -n hm_ref=$v
            for i in "${!hm_ref[@]}"; do printf '%s\0%s\0%s\0' "$v" "$i" "${hm_ref[$i]}"; done
            unset -n hm_ref
        done
        printf '.\0'
    )
    if [ ${#words[@]} -eq 0 ] || [ "${words[-1]}" != . ] || [ $(((${#words[@]} - 1) % 3)) -ne 0 ]; then
        hm_error "Unable to read the previous environment file $file"
        return 1
    fi
    for ((i = 0; i + 2 < ${#words[@]}; i += 3)); do
        if ! hm_is_number "${words[i + 1]}"; then
            hm_error "Unable to read the previous environment file $file: ${words[i]} has the index \"${words[i + 1]}\""
            return 1
        fi
        printf -v "hm_prev_${words[i]}[${words[i + 1]}]" '%s' "${words[i + 2]}"
    done
    return 0
}

# Whether any of the named variables holds other values now than in the
# previous environment file (hm_load_previous first).
hm_changed() {
    [ "$(hm_values_of "" "$@")" != "$(hm_values_of hm_prev_ "$@")" ]
}

# What the "reconfigure" of a module that cannot change while its package
# runs does: nothing when none of the named variables changed (0), else
# an ERROR line naming the module and the changed ones (1).
hm_refuse_changes() {
    local module=$1 v
    shift
    hm_load_previous "$@" || return 1
    local -a changed=()
    for v; do hm_changed "$v" && changed+=("${v,,}"); done
    [ ${#changed[@]} -eq 0 ] && return 0
    hm_error "Package ${HM_PACKAGE:-}: ${changed[*]} of module $module cannot change while the package runs on node $(hm_node); halt and start the package to apply the change"
    return 1
}
