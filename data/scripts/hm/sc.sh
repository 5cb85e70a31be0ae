#!/bin/bash
# Hexmoor module script of hm/sc, the site controller: it would move a
# workload of packages (MANAGED_PACKAGE, CRITICAL_PACKAGE,
# REMOTE_MANAGED_PACKAGE of each SC_SITE) between the sites of a cluster.
#
#   sc.sh validate | start | stop | reconfigure <environment file>
#
# This release has no site controller manager, the program that watches
# the sites and starts and halts the managed packages, so validate, start
# and reconfigure refuse the package, naming it; stop has nothing to halt.
# Exit status 1 for validate and start, 0 for stop.
set -u
. "${0%/*}/common.sh" || exit 1
op=${1:-}
hm_module_env "${2:-}" || exit 1
case "$op" in
validate | start | reconfigure)
    hm_error "Package ${HM_PACKAGE:-${PACKAGE_NAME:-}} is a site controller package (hm/sc): node $(hm_node) has no site controller manager, which moves a workload of packages between sites; this Hexmoor release does not include it"
    exit 1
    ;;
stop)
    hm_warning "No site controller manager runs on node $(hm_node): nothing to halt for hm/sc"
    exit 0
    ;;
*)
    hm_error "usage: ${0##*/} validate | start | stop | reconfigure <environment file>"
    exit 1
    ;;
esac
