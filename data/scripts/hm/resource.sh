#!/bin/bash
# Hexmoor module script of hm/generic_resource: the generic resources the
# package depends on (GENERIC_RESOURCE_NAME[i], with
# GENERIC_RESOURCE_EVALUATION_TYPE[i] and GENERIC_RESOURCE_UP_CRITERIA[i]).
#
#   resource.sh validate | start | stop | reconfigure <environment file>
#
# A resource is up when its status is "up" (a simple resource) or its
# value meets its up criterion, an operator (==, !=, <, >, <=, >=) and a
# number (an extended resource).  The status comes from the
# generic-resource daemon through hxgresget.
# validate  the evaluation type and the up criterion are of their forms;
#           a resource judged before the start (before_package_start)
#           that this node's daemon knows and reports down is a warning:
#           the package would not start here now;
# start     every resource judged before the start must be up, or the
#           start fails naming it; those judged during the start
#           (during_package_start, the default) are the package manager's
#           to judge once the start has ended;
# stop      nothing to do;
# reconfigure
#           nothing to do: the package manager judges the resources of a
#           running package, and the configuration commands check them on
#           the nodes where it runs before the change.
# Exit status 0, or 1 on any failure.
set -u
. "${0%/*}/common.sh" || exit 1
op=${1:-}
hm_module_env "${2:-}" || exit 1
for v in GENERIC_RESOURCE_NAME GENERIC_RESOURCE_EVALUATION_TYPE GENERIC_RESOURCE_UP_CRITERIA; do
    declare -p "$v" >/dev/null 2>&1 || declare -a "$v=()"
done

# Splits an up criterion into crit_op and crit_value; 1 when it is not one.
crit_op= crit_value=
split_criterion() {
    local c=${1//[[:space:]]/}
    case "$c" in
    "=="* | "!="* | "<="* | ">="*) crit_op=${c:0:2} crit_value=${c:2} ;;
    "<"* | ">"*) crit_op=${c:0:1} crit_value=${c:1} ;;
    *) return 1 ;;
    esac
    hm_is_number "$crit_value" && [ ${#crit_value} -le 10 ] && [ $((10#$crit_value)) -ge 1 ] &&
        [ $((10#$crit_value)) -le 2147483647 ]
}

# The resource's status or value as hxgresget reports it (its last line,
# after the 40 columns of the name); 1 when it cannot be read.
reading() {
    local out line
    out=$("$HMSBIN/hxgresget" -r "$1" 2>&1) || {
        printf '%s\n' "$out" >&2
        return 1
    }
    line=$(printf '%s\n' "$out" | sed '/^[[:space:]]*$/d' | tail -n 1)
    line=${line:40}
    printf '%s\n' "${line//[[:space:]]/}"
}

# Whether resource i is up by its reading r.
is_up() {
    local i=$1 r=$2 crit=${GENERIC_RESOURCE_UP_CRITERIA[$1]:-}
    if [ -z "$crit" ] || [ "$crit" = N/A ]; then
        [ "$r" = up ]
        return
    fi
    split_criterion "$crit" || return 1
    hm_is_number "$r" || return 1
    local v=$((10#$r)) c=$((10#$crit_value))
    case "$crit_op" in
    "==") [ $v -eq $c ] ;;
    "!=") [ $v -ne $c ] ;;
    "<") [ $v -lt $c ] ;;
    ">") [ $v -gt $c ] ;;
    "<=") [ $v -le $c ] ;;
    ">=") [ $v -ge $c ] ;;
    esac
}

rc=0
case "$op" in
validate)
    for i in "${!GENERIC_RESOURCE_NAME[@]}"; do
        name=${GENERIC_RESOURCE_NAME[$i]}
        eval_type=${GENERIC_RESOURCE_EVALUATION_TYPE[$i]:-during_package_start}
        crit=${GENERIC_RESOURCE_UP_CRITERIA[$i]:-}
        case "$eval_type" in
        during_package_start | before_package_start) ;;
        *)
            hm_error "Generic resource $name: evaluation type \"$eval_type\" is during_package_start or before_package_start"
            rc=1
            ;;
        esac
        if [ -n "$crit" ] && [ "$crit" != N/A ] && ! split_criterion "$crit"; then
            hm_error "Generic resource $name: up criterion \"$crit\" is an operator (==, !=, <, >, <=, >=) and a number from 1 to 2147483647"
            rc=1
            continue
        fi
        if [ "$eval_type" = before_package_start ] && r=$(reading "$name" 2>/dev/null) && ! is_up "$i" "$r"; then
            hm_warning "Generic resource $name is down on node $(hm_node) ($r): package ${PACKAGE_NAME:-} would not start here now"
        fi
    done
    ;;
start)
    for i in "${!GENERIC_RESOURCE_NAME[@]}"; do
        name=${GENERIC_RESOURCE_NAME[$i]}
        [ "${GENERIC_RESOURCE_EVALUATION_TYPE[$i]:-during_package_start}" = before_package_start ] || continue
        if ! r=$(reading "$name"); then
            hm_error "Generic resource $name of package ${HM_PACKAGE:-} cannot be read on this node"
            rc=1
        elif ! is_up "$i" "$r"; then
            hm_error "Generic resource $name of package ${HM_PACKAGE:-} is down on this node ($r)"
            rc=1
        fi
    done
    ;;
stop | reconfigure) ;;
*)
    hm_error "usage: ${0##*/} validate | start | stop | reconfigure <environment file>"
    rc=1
    ;;
esac
exit $rc
