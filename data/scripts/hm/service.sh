#!/bin/bash
# Hexmoor module script of hm/service: the package's services
# (SERVICE_NAME[i] running SERVICE_CMD[i], SERVICE_RESTART[i] restarts,
# SERVICE_FAIL_FAST_ENABLED[i], SERVICE_HALT_TIMEOUT[i]).
#
#   service.sh validate | start | stop | reconfigure <environment file>
#
# validate  each service has a command whose program (its first word,
#           found through PATH when it has no '/') exists and is
#           executable on this node, and restarts, fail-fast and halt
#           time-out values of their forms;
# start     starts each service through hxsvcstart with its restarts
#           (none: -r 0, unlimited: -R, n: -r n); the service daemon
#           hxprocd runs the command.  When one fails, the services
#           started are halted again and the start fails;
# stop      halts each service, last first, through hxsvcstop, all of
#           them even after a failure (a service that is not running is
#           no failure);
# reconfigure
#           against the services the package runs with (the previous
#           environment file), by name: one removed is halted, one added
#           is started, one whose command or restarts changed is halted
#           and started again with them, the others are left running.
#           The halts come first, last first; when a start fails, the
#           services this run started are halted again and it fails.
# The service is one of the package's configuration, so hxprocd takes its
# halt time-out (from SIGTERM to SIGKILL) and the package manager its
# fail-fast setting (the node is reset when the service fails) from the
# cluster's configuration; this script checks them and passes the rest.
# Exit status 0, or 1 on any failure.
set -u
. "${0%/*}/common.sh" || exit 1
op=${1:-}
hm_module_env "${2:-}" || exit 1
for v in SERVICE_NAME SERVICE_CMD SERVICE_RESTART SERVICE_FAIL_FAST_ENABLED SERVICE_HALT_TIMEOUT; do
    declare -p "$v" >/dev/null 2>&1 || declare -a "$v=()"
done

validate() {
    local rc=0 i name cmd prog restart t
    for i in "${!SERVICE_NAME[@]}"; do
        name=${SERVICE_NAME[$i]} cmd=${SERVICE_CMD[$i]:-}
        if [ -z "$cmd" ]; then
            hm_error "Service $name has no command (service_cmd)"
            rc=1
        else
            prog=$(hm_program_of "$cmd")
            if [ -z "$prog" ] || [ ! -f "$prog" ] || [ ! -x "$prog" ]; then
                hm_error "The program of service $name, $(hm_first_word "$cmd"), does not exist or is not executable on node $(hm_node)"
                rc=1
            fi
        fi
        restart=${SERVICE_RESTART[$i]:-none}
        if [ "$restart" != none ] && [ "$restart" != unlimited ] && ! hm_is_number "$restart"; then
            hm_error "Service $name: service_restart \"$restart\" is none, unlimited or a number"
            rc=1
        fi
        case "${SERVICE_FAIL_FAST_ENABLED[$i]:-no}" in
        yes | no) ;;
        *)
            hm_error "Service $name: service_fail_fast_enabled \"${SERVICE_FAIL_FAST_ENABLED[$i]}\" is yes or no"
            rc=1
            ;;
        esac
        t=${SERVICE_HALT_TIMEOUT[$i]:-300}
        if ! hm_is_number "$t" || [ ${#t} -gt 4 ] || [ $((10#$t)) -gt 4294 ]; then
            hm_error "Service $name: service_halt_timeout \"$t\" is a number of seconds up to 4294"
            rc=1
        fi
    done
    return $rc
}

# Halts the named services; 1 when any could not be halted.
halt_services() {
    local rc=0 name
    for name in "$@"; do
        if ! "$HMSBIN/hxsvcstop" "$name"; then
            hm_error "Service $name of package ${HM_PACKAGE:-} not halted"
            rc=1
        fi
    done
    return $rc
}

# Starts the services of the given rows in turn; when one fails, those
# started are halted again and 1 is returned.
start_services() {
    local i name
    local -a restarts started=()
    for i in "$@"; do
        name=${SERVICE_NAME[$i]}
        case "${SERVICE_RESTART[$i]:-none}" in
        none) restarts=(-r 0) ;;
        unlimited) restarts=(-R) ;;
        *) restarts=(-r "${SERVICE_RESTART[$i]}") ;;
        esac
        if ! "$HMSBIN/hxsvcstart" "${restarts[@]}" "$name" "${SERVICE_CMD[$i]:-}"; then
            hm_error "Service $name of package ${HM_PACKAGE:-} not started"
            hm_in_reverse halt_services "${started[@]}"
            return 1
        fi
        started+=("$name")
    done
    return 0
}

start() {
    start_services "${!SERVICE_NAME[@]}"
}

stop() {
    hm_in_reverse halt_services "${SERVICE_NAME[@]}"
}

reconfigure() {
    hm_load_previous SERVICE_NAME SERVICE_CMD SERVICE_RESTART || return 1
    local i j name
    local -A kept=()
    local -a halt=() rows=()
    for i in "${!hm_prev_SERVICE_NAME[@]}"; do
        name=${hm_prev_SERVICE_NAME[$i]}
        for j in "${!SERVICE_NAME[@]}"; do
            [ "${SERVICE_NAME[$j]}" = "$name" ] || continue
            [ "${SERVICE_CMD[$j]:-}" = "${hm_prev_SERVICE_CMD[$i]:-}" ] &&
                [ "${SERVICE_RESTART[$j]:-none}" = "${hm_prev_SERVICE_RESTART[$i]:-none}" ] && kept[$name]=1
            break
        done
        [ -n "${kept[$name]:-}" ] || halt+=("$name")
    done
    for j in "${!SERVICE_NAME[@]}"; do
        [ -n "${kept[${SERVICE_NAME[$j]}]:-}" ] || rows+=("$j")
    done
    for name in "${halt[@]}"; do hm_log "Package ${HM_PACKAGE:-}: halting service $name"; done
    if ! hm_in_reverse halt_services "${halt[@]}"; then
        return 1
    fi
    for j in "${rows[@]}"; do hm_log "Package ${HM_PACKAGE:-}: starting service ${SERVICE_NAME[$j]}"; done
    start_services "${rows[@]}"
}

case "$op" in
validate) validate ;;
start) start ;;
stop) stop ;;
reconfigure) reconfigure ;;
*)
    hm_error "usage: ${0##*/} validate | start | stop | reconfigure <environment file>"
    exit 1
    ;;
esac
