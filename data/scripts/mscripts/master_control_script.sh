#!/bin/bash
# Master control script of modular packages: validates, starts and halts a
# package by running the scripts of its modules.
#
#   master_control_script.sh validate <environment file>
#   master_control_script.sh start [<environment file>]
#   master_control_script.sh stop [<environment file>]
#   master_control_script.sh reconfigure [<environment file>]
#
# The environment file holds the package's configuration as the shell
# assignments the cluster writes (NAME="value", NAME[i]="value"); it must
# be a regular file owned by root and writable by root only.  The
# configuration commands give one to "validate" on every node of the
# package (with HM_COMMAND and HM_P_LEAST_NODE or
# HM_PRIV_CLUSTER_VERIFICATION); the halt of a detached package gives one
# to "stop".  The package manager runs "start", "stop" and "reconfigure"
# without one, with HM_PACKAGE, HM_NODE, HM_HALT_REASON and HM_SCRIPT_LOG_FILE set and
# the output going to the package's log: the configuration then comes
# from this node's configuration database ($HMLBIN/hxpkgenv), written to
# $HMRUN/.mcs_env.<package> (root's, 0600), where the environment of the
# package's last start, reconfiguration or halt stays.
#
# The scripts run are the package's operation sequence
# (OPERATION_SEQUENCE[i], which the package template writes); a package
# file written without one runs the scripts of its modules
# (MODULE_NAME[i], with the modules they include) in the order the
# template would have written ($HMLBIN/hxpkgenv -s).  Each runs as
#
#   <module script> validate | start | stop | reconfigure <environment file>
#
# in a clean environment: the package manager's and the commands'
# variables (HM_*, PACKAGE, NODE), PATH, the locale and the platform
# variables of /etc/hxcluster.conf (HMCONF, HMSBIN, HMRUN ...).
#
#   validate  every script validates the attributes of its module; what
#             they print is read line by line by the configuration
#             commands:
#               ERROR: <text>        an error of the module being validated
#               WARNING: <text>      a warning
#               ERROR: Failed to validate <module script>
#                                    closes the errors of that module
#               PR_mode:..., DATA_REP:<method>
#                                    printed by the modules that know them
#             Exit status 0 when every module passed, else 1.
#   start     the scripts in order with "start"; the first that fails
#             has the ones already started run "stop", in reverse, and
#             the start exits 1 (a failed start).  HM_MODULE_SCRIPT (a
#             package in maintenance started from one module's script on)
#             and HM_EXCLUDE_MODULE_SCRIPT (up to, not including, a
#             module's script), from hxpkgstart -m and -e, bound the run.
#   stop      the scripts in reverse with "stop", carrying on past a
#             failing one; exit status 1 when any failed.  With
#             HM_ABORT_HALT_ON_FAILURE=yes (hxpkgstop of a failover
#             package) the halt stops at the first failure and exits 16,
#             leaving the package halt_aborted; with HM_SYMMETRIC_HALT=yes
#             (hxpkgstop -s) only the scripts the last start ran (listed
#             in $HMRUN/.mcs_started.<package>) are stopped.
#   reconfigure
#             a change of the configuration of the package running here:
#             every script in order with "reconfigure", HM_PREVIOUS_ENV_FILE
#             naming the environment the package runs with (that of its
#             start, $HMRUN/.mcs_env.<package>), the new one in the file
#             given (written to $HMRUN/.mcs_env.<package>.new).  The
#             scripts of addresses and services add and take off what was
#             added and removed; the others refuse a change of their own
#             values.  Exit status 0 when every script applied its part
#             (the new environment is then the package's), else 18: the
#             package keeps running with what was applied, and the
#             cluster marks its reconfiguration failed until it is halted
#             and started again.  A change of the package's modules (the
#             scripts run) is refused the same way.
#
# Every step of a start or a halt writes one line naming the script to
# the package's log, between a line that opens the run ("Package <p>:
# start begins (halt reason <r>)") and one that closes it ("Package <p>:
# start ends with status <n>").

if [ -z "${BASH_VERSION:-}" ]; then
    exec /bin/bash "$0" "$@"
fi
umask 077
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

# Only the variables the cluster and the commands give reach the modules
# (every name, one expansion per first character: no subshell).
for v in ${!A@} ${!B@} ${!C@} ${!D@} ${!E@} ${!F@} ${!G@} ${!H@} ${!I@} ${!J@} ${!K@} ${!L@} ${!M@} \
    ${!N@} ${!O@} ${!P@} ${!Q@} ${!R@} ${!S@} ${!T@} ${!U@} ${!V@} ${!W@} ${!X@} ${!Y@} ${!Z@} ${!a@} \
    ${!b@} ${!c@} ${!d@} ${!e@} ${!f@} ${!g@} ${!h@} ${!i@} ${!j@} ${!k@} ${!l@} ${!m@} ${!n@} ${!o@} \
    ${!p@} ${!q@} ${!r@} ${!s@} ${!t@} ${!u@} ${!v@} ${!w@} ${!x@} ${!y@} ${!z@} ${!_@}; do
    [[ ${!v@a} == *x* ]] || continue
    case "$v" in
    PATH | HOME | LANG | LC_* | TZ | TERM | LOGNAME | SHELL | PACKAGE | NODE | HM_*) ;;
    *) unset "$v" ;;
    esac
done
set -u

op=${1:-}
env_arg=${2:-}
case "$0" in
/*/*/*) scripts_dir=${0%/*/*} ;;
*) scripts_dir=$(cd "${0%/*}/.." && pwd -P) ;;
esac
if ! . "$scripts_dir/hm/common.sh"; then
    echo "ERROR: Cannot read $scripts_dir/hm/common.sh"
    exit 1
fi

case "$op" in
validate | start | stop | reconfigure) ;;
*)
    echo "ERROR: Unsupported operation \"$op\"; expected: validate <environment file> | start | stop | reconfigure"
    exit 1
    ;;
esac

hm_platform_load || exit 1

# The scripts of the package in the order they start: seq.
declare -a seq=()
load_sequence() {
    local out s
    if declare -p OPERATION_SEQUENCE >/dev/null 2>&1; then
        seq=("${OPERATION_SEQUENCE[@]}")
    elif declare -p MODULE_NAME >/dev/null 2>&1 && [ ${#MODULE_NAME[@]} -gt 0 ]; then
        # It prints its errors as ERROR lines.
        if ! out=$("${HMLBIN:-}/hxpkgenv" -s "${MODULE_NAME[@]}"); then
            printf '%s\n' "$out"
            hm_error "The scripts of the package's modules cannot be found"
            return 1
        fi
        [ -n "$out" ] && mapfile -t seq <<<"$out"
    fi
    for s in "${seq[@]}"; do
        case "$s" in
        /*) ;;
        *)
            hm_error "Module script \"$s\" of the operation sequence is not an absolute path"
            return 1
            ;;
        esac
    done
    return 0
}

# Runs one module script; its exit status.
run_module() {
    local script=$1 action=$2
    if [ ! -f "$script" ] || [ ! -x "$script" ]; then
        hm_error "Module script $script does not exist or is not executable on node $(hm_node)"
        return 19
    fi
    "$script" "$action" "$env_file"
}

if [ "$op" = validate ]; then
    env_file=$env_arg
    hm_env_load "$env_file" || exit 1
    export hm_env_checked=$env_file
    load_sequence || exit 1
    rc=0
    for script in "${seq[@]}"; do
        if ! run_module "$script" validate; then
            echo "ERROR: Failed to validate $script"
            rc=1
        fi
    done
    exit $rc
fi

pkg=${HM_PACKAGE:-}
case "$pkg" in
"" | .* | *[!A-Za-z0-9._-]*)
    hm_error "Invalid package name \"$pkg\" in HM_PACKAGE"
    exit 1
    ;;
esac
# The scripts the last start ran, for a symmetric halt ("" without a run
# directory).
started_file=
[ -n "${HMRUN:-}" ] && [ -d "$HMRUN" ] && started_file=$HMRUN/.mcs_started.$pkg
remember_started() {
    [ -n "$started_file" ] || return 0
    if [ $# -gt 0 ]; then printf '%s\n' "$@"; fi >"$started_file" 2>/dev/null
}
# Sets targets to the scripts of the sequence that the last start ran, in
# sequence order; 1 (targets untouched) when no start left its list.
started_targets() {
    [ -n "$started_file" ] && [ -f "$started_file" ] && [ ! -L "$started_file" ] || return 1
    local -a ran=()
    local script r
    mapfile -t ran <"$started_file"
    targets=()
    for script in "${seq[@]}"; do
        for r in "${ran[@]}"; do [ "$r" = "$script" ] && targets+=("$script"); done
    done
    return 0
}
# The environment the package runs with, for a reconfiguration.
previous_file=
if [ "$op" = reconfigure ]; then
    previous_file=${HMRUN:-}/.mcs_env.$pkg
    if [ -z "${HMRUN:-}" ] || [ -L "$previous_file" ] || [ ! -f "$previous_file" ]; then
        hm_log "ERROR: Package $pkg: no environment of its start on this node ($previous_file);" \
            "halt and start the package to apply the change"
        exit 18
    fi
fi
if [ -n "$env_arg" ]; then
    env_file=$env_arg
else
    if [ -z "${HMRUN:-}" ] || [ ! -d "$HMRUN" ]; then
        hm_error "The platform file names no run directory (HMRUN)"
        exit 1
    fi
    if ! text=$("${HMLBIN:-}/hxpkgenv" "$pkg"); then
        hm_error "No configuration of package $pkg in this node's database"
        exit 1
    fi
    # Root's file in root's directory, made 0600 (the umask) and written
    # anew by each run.
    env_file=$HMRUN/.mcs_env.$pkg
    [ "$op" = reconfigure ] && env_file=$env_file.new
    if ! printf '%s\n' "$text" >"$env_file"; then
        hm_error "Cannot write $env_file"
        [ "$op" = reconfigure ] && exit 18
        exit 1
    fi
    unset text
    hm_env_checked=$env_file
fi
# A reconfiguration that cannot begin leaves the package running as it
# is: 18.
fail=1
[ "$op" = reconfigure ] && fail=18
hm_env_load "$env_file" || exit $fail
export hm_env_checked=$env_file
load_sequence || exit $fail

hm_log "Package $pkg: $op begins (halt reason ${HM_HALT_REASON:-none})"
finish() {
    hm_log "Package $pkg: $op ends with status $1"
    exit "$1"
}

# Runs "stop" for scripts, given last first; 1 when any failed, 16 when
# an abort on failure stopped the halt.
stop_scripts() {
    local rc=0 script status
    for script in "$@"; do
        hm_log "Package $pkg: stop $script"
        run_module "$script" stop
        status=$?
        if [ $status -ne 0 ]; then
            hm_log "ERROR: Package $pkg: stop $script failed (exit $status)"
            rc=1
            if [ "${HM_ABORT_HALT_ON_FAILURE:-no}" = yes ]; then
                hm_log "ERROR: Package $pkg: halt aborted at $script; the modules started before it stay up"
                return 16
            fi
        fi
    done
    return $rc
}

if [ "$op" = start ]; then
    first=0 last=${#seq[@]}
    for var in HM_MODULE_SCRIPT HM_EXCLUDE_MODULE_SCRIPT; do
        [ -n "${!var:-}" ] || continue
        at=-1
        for i in "${!seq[@]}"; do
            [ "${seq[$i]}" = "${!var}" ] && { at=$i; break; }
        done
        if [ $at -lt 0 ]; then
            hm_log "ERROR: Package $pkg: $var ${!var} is not in the package's operation sequence"
            finish 1
        fi
        if [ $var = HM_MODULE_SCRIPT ]; then first=$at; else last=$at; fi
    done
    done_list=()
    for ((i = first; i < last; i++)); do
        script=${seq[$i]}
        hm_log "Package $pkg: start $script"
        run_module "$script" start
        status=$?
        if [ $status -ne 0 ]; then
            hm_log "ERROR: Package $pkg: start $script failed (exit $status)"
            HM_ABORT_HALT_ON_FAILURE=no hm_in_reverse stop_scripts "${done_list[@]}"
            remember_started
            finish 1
        fi
        done_list+=("$script")
    done
    remember_started "${done_list[@]}"
    finish 0
fi

if [ "$op" = reconfigure ]; then
    # The scripts the package started with, from its environment then.
    if ! before=$(
        unset OPERATION_SEQUENCE MODULE_NAME
        hm_env_load "$previous_file" && load_sequence && printf '%s\n' "${seq[@]}"
    ); then
        printf '%s\n' "$before"
        hm_log "ERROR: Package $pkg: the environment of its start ($previous_file) cannot be read"
        finish 18
    fi
    if [ "$before" != "$(printf '%s\n' "${seq[@]}")" ]; then
        hm_log "ERROR: Package $pkg: its modules changed; the scripts of a running package are not" \
            "added or removed: halt and start the package to apply the change"
        finish 18
    fi
    export HM_PREVIOUS_ENV_FILE=$previous_file
    # Of a package started in part (hxpkgstart -m, -e), the scripts that
    # ran.
    targets=("${seq[@]}")
    started_targets
    for script in "${targets[@]}"; do
        hm_log "Package $pkg: reconfigure $script"
        run_module "$script" reconfigure
        status=$?
        if [ $status -ne 0 ]; then
            hm_log "ERROR: Package $pkg: reconfigure $script failed (exit $status); the scripts after it" \
                "were not run, the package runs with the changes applied before it"
            finish 18
        fi
    done
    # The package now runs with the new environment: a later change is
    # compared with it.
    if [ "$env_file" != "$previous_file" ] && ! cat -- "$env_file" >"$previous_file"; then
        hm_log "ERROR: Package $pkg: cannot keep its new environment in $previous_file"
        finish 18
    fi
    [ "$env_file" = "$HMRUN/.mcs_env.$pkg.new" ] && rm -f -- "$env_file"
    finish 0
fi

# stop
targets=("${seq[@]}")
[ "${HM_SYMMETRIC_HALT:-no}" = yes ] && started_targets
hm_in_reverse stop_scripts "${targets[@]}"
rc=$?
[ $rc -eq 0 ] && remember_started
finish $rc
