#!/bin/bash
# The master control script of harness nodes whose packages start and halt
# for real (the demonstration's nodes), installed by CmdNodes::
# start_packages with the build tree's path in $bin (the line after the
# first):
#
#   master_control_script.sh validate <environment file>
#       the shipped script's step (master_control_script.shipped beside
#       this one), as on every harness node;
#   master_control_script.sh start | stop
#       what the module scripts of hm/package_ip and hm/service would do,
#       which are not delivered: start adds each relocatable address of the
#       package (IP_ADDRESS[i] on IP_SUBNET[i], through hxnetset), then
#       starts each service (SERVICE_NAME[i] running SERVICE_CMD[i], with
#       SERVICE_RESTART[i] restarts, through hxsvcstart); a failed start
#       takes off again what it had started. Stop stops the services
#       (hxsvcstop) and then takes the addresses off.
#
# The package manager runs it with $HM_PACKAGE set and its output going to
# the package's log. The package's configuration comes from the node's
# configuration database as the environment text its scripts source
# (tests/pkg_env prints it).
set -u
op=${1:-}
case "$op" in
start | stop) ;;
*) exec /bin/sh "$(dirname "$0")/master_control_script.shipped" "$@" ;;
esac

pkg=${HM_PACKAGE:-}
if ! text=$("$bin/tests/pkg_env" "$pkg"); then
    echo "ERROR: No configuration of package \"$pkg\" in this node's database"
    exit 1
fi
declare -a IP_SUBNET=() IP_ADDRESS=() SERVICE_NAME=() SERVICE_CMD=() SERVICE_RESTART=()
# shellcheck disable=SC1090
. <(printf '%s\n' "$text")

addresses_off() {
    local i rc=0
    for i in "${!IP_ADDRESS[@]}"; do
        "$bin/hxnetset" -r -i "${IP_ADDRESS[$i]}" "${IP_SUBNET[$i]:-}" || rc=1
    done
    return $rc
}

services_stop() {
    local i rc=0
    for i in "${!SERVICE_NAME[@]}"; do
        "$bin/hxsvcstop" "${SERVICE_NAME[$i]}" || rc=1
    done
    return $rc
}

case "$op" in
start)
    for i in "${!IP_ADDRESS[@]}"; do
        if ! "$bin/hxnetset" -a -i "${IP_ADDRESS[$i]}" "${IP_SUBNET[$i]:-}"; then
            echo "ERROR: Package $pkg: address ${IP_ADDRESS[$i]} not added"
            addresses_off
            exit 1
        fi
    done
    for i in "${!SERVICE_NAME[@]}"; do
        case "${SERVICE_RESTART[$i]:-none}" in
        unlimited) restarts=(-R) ;;
        none) restarts=(-r 0) ;;
        *) restarts=(-r "${SERVICE_RESTART[$i]}") ;;
        esac
        if ! "$bin/hxsvcstart" "${restarts[@]}" "${SERVICE_NAME[$i]}" "${SERVICE_CMD[$i]:-}"; then
            echo "ERROR: Package $pkg: service ${SERVICE_NAME[$i]} not started"
            services_stop
            addresses_off
            exit 1
        fi
    done
    exit 0
    ;;
stop)
    rc=0
    services_stop || rc=1
    addresses_off || rc=1
    exit $rc
    ;;
esac
