#!/bin/bash
# Hexmoor module script of hm/vmfs: VMware virtual disks of the package
# (VMDK_FILE_NAME[i] in DATASTORE_NAME[i], at SCSI_CONTROLLER[i], of
# DISK_TYPE[i]), attached to the node that runs the package.
#
#   vmfs.sh validate | start | stop | reconfigure <environment file>
#
# Attaching a disk needs the VMware vSphere layer that reconfigures the
# virtual machine's disks through its ESXi host or vCenter server; this
# Hexmoor release does not include it.  With disks configured, validate
# and start refuse, naming what is missing; stop has nothing to detach
# (no disk can have been attached); reconfigure refuses disks added to a
# running package.  Without disks there is nothing to do.
# Exit status 0, or 1 for a refusal.
set -u
. "${0%/*}/common.sh" || exit 1
op=${1:-}
hm_module_env "${2:-}" || exit 1
declare -p VMDK_FILE_NAME >/dev/null 2>&1 || declare -a VMDK_FILE_NAME=()
if [ "$op" = reconfigure ]; then
    hm_refuse_changes hm/vmfs VMDK_FILE_NAME
    exit $?
fi
[ ${#VMDK_FILE_NAME[@]} -gt 0 ] || exit 0
case "$op" in
validate | start)
    hm_error "VMware disks ${VMDK_FILE_NAME[*]} of package ${HM_PACKAGE:-${PACKAGE_NAME:-}} cannot be attached on node $(hm_node): it needs the VMware vSphere layer that attaches virtual disks through the ESXi host or vCenter server, which this Hexmoor release does not include"
    exit 1
    ;;
stop)
    hm_warning "No VMware disk of package ${HM_PACKAGE:-} can be attached on node $(hm_node): nothing to detach"
    exit 0
    ;;
*)
    hm_error "usage: ${0##*/} validate | start | stop | reconfigure <environment file>"
    exit 1
    ;;
esac
