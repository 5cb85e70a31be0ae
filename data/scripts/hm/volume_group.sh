#!/bin/bash
# Hexmoor module script of hm/volume_group: the package's LVM volume
# groups (VG[i]), activated with VGCHANGE_CMD ("vgchange -a ey": exclusive
# to this node) and deactivated with "vgchange -a n".
#
#   volume_group.sh validate | start | stop | reconfigure <environment file>
#
# A node needs the LVM commands (vgs, vgchange and the program of
# VGCHANGE_CMD; Debian's lvm2) and the kernel's device-mapper
# (/dev/mapper/control).  Without them validate and start fail naming
# what is missing; stop then has nothing to deactivate (no volume group
# can be active) and says so.
# validate  each volume group is known to LVM on this node (vgs);
# start     activates each in turn; when one fails, those activated are
#           deactivated again and the start fails;
# stop      deactivates each, last first, all of them;
# reconfigure
#           a change of the volume groups of a running package is refused.
# The groups are activated one at a time (CONCURRENT_VGCHANGE_OPERATIONS
# is accepted and not used).  Exit status 0, or 1 on any failure.
set -u
. "${0%/*}/common.sh" || exit 1
op=${1:-}
hm_module_env "${2:-}" || exit 1
declare -p VG >/dev/null 2>&1 || declare -a VG=()
declare -a activate=()
read -r -a activate <<<"${VGCHANGE_CMD:-vgchange -a ey}"

# What this node lacks for volume groups, one item a line ("" nothing).
missing() {
    local p
    for p in vgs vgchange "${activate[0]:-vgchange}"; do
        case "$p" in
        */*) [ -x "$p" ] || echo "the LVM command $p" ;;
        *) type -P -- "$p" >/dev/null || echo "the LVM command $p" ;;
        esac
    done | sort -u
    [ -c /dev/mapper/control ] || echo "the kernel's device-mapper (/dev/mapper/control)"
}

refuse() {
    local what
    what=$(missing)
    [ -z "$what" ] && return 1
    hm_error "Volume groups ${VG[*]} of package ${HM_PACKAGE:-${PACKAGE_NAME:-}} cannot be $1 on node $(hm_node), which lacks:"
    while IFS= read -r line; do printf '    %s\n' "$line"; done <<<"$what"
    return 0
}

if [ "$op" = reconfigure ]; then
    hm_refuse_changes hm/volume_group VG
    exit $?
fi
[ ${#VG[@]} -gt 0 ] || exit 0

deactivate() {
    local rc=0 vg
    for vg in "$@"; do
        if ! vgchange -a n -- "$vg"; then
            hm_error "Volume group $vg not deactivated"
            rc=1
        fi
    done
    return $rc
}

case "$op" in
validate)
    refuse used && exit 1
    rc=0
    for vg in "${VG[@]}"; do
        if ! vgs -- "$vg" >/dev/null 2>&1; then
            hm_error "Volume group $vg is not known to LVM on node $(hm_node)"
            rc=1
        fi
    done
    exit $rc
    ;;
start)
    refuse activated && exit 1
    done_vgs=()
    for vg in "${VG[@]}"; do
        if ! "${activate[@]}" -- "$vg"; then
            hm_error "Volume group $vg not activated (${activate[*]})"
            hm_in_reverse deactivate "${done_vgs[@]}"
            exit 1
        fi
        done_vgs+=("$vg")
    done
    exit 0
    ;;
stop)
    if [ -n "$(missing)" ]; then
        hm_warning "Node $(hm_node) has no LVM: volume groups ${VG[*]} cannot be active here, nothing to deactivate"
        exit 0
    fi
    hm_in_reverse deactivate "${VG[@]}"
    exit $?
    ;;
*)
    hm_error "usage: ${0##*/} validate | start | stop | reconfigure <environment file>"
    exit 1
    ;;
esac
