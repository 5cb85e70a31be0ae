#!/bin/bash
# Module script of hm/pr_cntl: persistent reservations on the package's
# disks, through sg_persist (Debian's sg3-utils).
#
#   pr_cntl.sh validate | start | stop | reconfigure <environment file>
#
# The environment file is the package's control-script environment (shell
# assignments, arrays included); of it this script reads PACKAGE_NAME,
# PACKAGE_TYPE, PKG_PR_MODE, PV[i] (disks named by the package), VG[i]
# (volume groups, whose physical volumes the LVM command vgs lists) and
# PR_UNSUPPORTED_DISK ("refuse", the default, or "skip"). HM_NODE (set by
# the package manager) names this node, else its host name.
#
# validate  checks every disk answers persistent-reservation requests and
#           prints "PR_mode:ENABLED" when the package's disks all do,
#           "PR_mode:DISABLED" otherwise. A disk that does not (and a node
#           without sg_persist) is an ERROR with "refuse" and a WARNING with
#           "skip".
# start     with PKG_PR_MODE "pr_enabled": registers this node's key (the
#           node_pr_key of its line-format status, hxshow -f line) on every
#           disk and reserves it: type 5 (write exclusive, registrants only)
#           for a failover package, whose earlier registrations are cleared
#           first, so that the node that ran it before can no longer write;
#           type 7 (write exclusive, all registrants) for a package of
#           several nodes, which every node running it joins. A disk that
#           does not answer fails the start with "refuse" (the disks done so
#           far are released again) and is used unreserved with "skip". The
#           disks registered go into the registration record that
#           pr_util.sh reads when hxreservd revokes a failed node's key.
# stop      releases what start took, by the registration record: a
#           failover package's disks are cleared, a node of a multi-node
#           package unregisters its key. Goes on past a failing disk.
# reconfigure
#           the reservations of a running package are not changed: a
#           change of its disks, volume groups or reservation mode is
#           refused.
#
# Lines are written to standard output (the package's log); the exit
# status is 0 for success, 1 for a failure.

if [ -z "${BASH_VERSION:-}" ]; then
    exec /bin/bash "$0" "$@"
fi
set -u
umask 077

# shellcheck source=pr_util.sh
. "$(dirname "$0")/pr_util.sh"
pr_setup

op=${1:-}
env_file=${2:-}
case "$op" in
validate | start | stop | reconfigure) ;;
*)
    echo "ERROR: Unsupported operation \"$op\"; expected: validate | start | stop | reconfigure <environment file>"
    exit 1
    ;;
esac
if [ -z "$env_file" ] || [ -L "$env_file" ] || [ ! -f "$env_file" ]; then
    echo "ERROR: Package environment file \"$env_file\" not found"
    exit 1
fi
if [ "$op" = reconfigure ]; then
    # shellcheck source=common.sh
    . "$(dirname "$0")/common.sh" || exit 1
    hm_module_env "$env_file" || exit 1
    hm_refuse_changes hm/pr_cntl PV VG PKG_PR_MODE
    exit $?
fi

declare -a PV=() VG=()
PACKAGE_NAME="" PACKAGE_TYPE="" PKG_PR_MODE="" PR_UNSUPPORTED_DISK=""
# shellcheck disable=SC1090
if ! . "$env_file"; then
    echo "ERROR: Unable to read the package environment file $env_file"
    exit 1
fi

pkg=$PACKAGE_NAME
node=${HM_NODE:-$(hostname -s)}
if ! [[ "$pkg" =~ $PR_NAME_RE ]]; then
    echo "ERROR: \"$pkg\" is not a package name"
    exit 1
fi
unsupported=${PR_UNSUPPORTED_DISK:-refuse}
case "$unsupported" in
refuse | skip) ;;
*)
    echo "ERROR: pr_unsupported_disk \"$unsupported\" of package $pkg is neither refuse nor skip"
    exit 1
    ;;
esac
case "$PACKAGE_TYPE" in
failover) pr_type=5 ;;
*) pr_type=7 ;;
esac
complete=1

# A disk without reservations (or a node without the tool): an ERROR with
# "refuse", a WARNING with "skip" (and complete=0). Fails for "refuse".
without_reservation() {
    if [ "$unsupported" = refuse ]; then
        echo "ERROR: Package $pkg: $1 on node $node; the package is not run without its reservation" \
            "(pr_unsupported_disk refuse)"
        return 1
    fi
    echo "WARNING: Package $pkg: $1 on node $node; used without a reservation (pr_unsupported_disk skip)"
    complete=0
    return 0
}

# The package's disks into disks[]: PV[i], then the physical volumes of
# each VG[i], each once. Fails (messages printed) for a name that is not a
# plain path, and for volume groups that cannot be listed with "refuse".
list_disks() {
    local d vg pvs rc=0
    disks=()
    for d in "${PV[@]}"; do
        if ! [[ "$d" =~ $PR_DISK_RE ]]; then
            echo "ERROR: Package $pkg: \"$d\" is not a disk path"
            rc=1
            continue
        fi
        add_disk "$d"
    done
    for vg in "${VG[@]}"; do
        if ! command -v vgs >/dev/null 2>&1; then
            without_reservation "the disks of volume group $vg cannot be listed: the LVM command vgs is not installed" ||
                rc=1
            continue
        fi
        if ! pvs=$(vgs --noheadings -o pv_name -- "$vg" 2>&1); then
            without_reservation "the disks of volume group $vg cannot be listed: $(printf '%s' "$pvs" | head -n 1)" ||
                rc=1
            continue
        fi
        for d in $pvs; do
            [[ "$d" =~ $PR_DISK_RE ]] && add_disk "$d"
        done
    done
    return $rc
}

add_disk() {
    local d
    for d in "${disks[@]}"; do
        [ "$d" = "$1" ] && return 0
    done
    disks+=("$1")
}

# Whether the disk answers persistent-reservation requests; the reason on
# stdout when it does not.
answers() {
    local err
    if ! err=$(pr_read_keys "$1" 2>&1 >/dev/null); then
        echo "disk $1 does not answer persistent-reservation requests (sg_persist: ${err:-no reply})"
        return 1
    fi
}

do_validate() {
    local rc=0 d reason
    complete=1
    list_disks || rc=1
    if [ ${#disks[@]} -gt 0 ] && ! pr_have_sg_persist; then
        without_reservation "sg_persist (Debian's sg3-utils) is not installed" || rc=1
    elif [ ${#disks[@]} -gt 0 ]; then
        for d in "${disks[@]}"; do
            if ! reason=$(answers "$d"); then
                without_reservation "$reason" || rc=1
            fi
        done
    fi
    if [ $rc -eq 0 ] && [ $complete -eq 1 ] && [ ${#disks[@]} -gt 0 ]; then
        echo "PR_mode:ENABLED"
    else
        echo "PR_mode:DISABLED"
    fi
    return $rc
}

# This node's key: the node_pr_key of its line-format status.
own_key() {
    local k
    k=$(hxshow -f line -n "$node" 2>/dev/null | sed -n 's/^.*node_pr_key=//p' | head -n 1)
    pr_key "$k"
}

write_record() {
    local dir file tmp d
    dir="$HMRUN/pr_cntl"
    file=$(pr_record_path "$pkg")
    if [ -z "$HMRUN" ] || ! mkdir -p -m 0700 "$dir"; then
        echo "ERROR: Package $pkg: no directory for its registration record (HMRUN \"$HMRUN\")"
        return 1
    fi
    tmp="$file.$$"
    {
        echo "key $key"
        echo "type $pr_type"
        for d in "${done_disks[@]}"; do
            echo "disk $d"
        done
    } >"$tmp" && mv -f "$tmp" "$file"
}

# Takes this node's registration and the reservation on one disk.
reserve() {
    local d=$1
    if [ "$pr_type" = 5 ]; then
        # Registrations left by the node that ran the package before go:
        # this node registers, clears the disk, and registers again.
        sg_persist --no-inquiry --out --register-ignore "--param-sark=$key" "$d" >/dev/null 2>&1 &&
            sg_persist --no-inquiry --out --clear "--param-rk=$key" "$d" >/dev/null 2>&1 || return 1
    fi
    sg_persist --no-inquiry --out --register-ignore "--param-sark=$key" "$d" >/dev/null 2>&1 || return 1
    # A package of several nodes keeps the reservation a node running it
    # took before.
    if [ "$pr_type" = 7 ] && pr_reserved "$d"; then
        return 0
    fi
    sg_persist --no-inquiry --out --reserve "--param-rk=$key" "--prout-type=$pr_type" "$d" >/dev/null 2>&1
}

# Gives up this node's part of one disk: clears a failover package's disk,
# unregisters a node of a package of several nodes. Nothing when the key
# is no longer registered there.
release() {
    local d=$1
    pr_registered "$key" "$d" || return 0
    if [ "$pr_type" = 5 ]; then
        sg_persist --no-inquiry --out --clear "--param-rk=$key" "$d" >/dev/null 2>&1
    else
        sg_persist --no-inquiry --out --register "--param-rk=$key" "$d" >/dev/null 2>&1
    fi
}

do_start() {
    local d reason
    if [ "$PKG_PR_MODE" != pr_enabled ]; then
        echo "Package $pkg: persistent reservations are not enabled (pkg_pr_mode \"$PKG_PR_MODE\"); none taken."
        return 0
    fi
    list_disks || return 1
    done_disks=()
    if [ ${#disks[@]} -eq 0 ]; then
        echo "Package $pkg: no disk to reserve."
        return 0
    fi
    if ! pr_have_sg_persist; then
        without_reservation "sg_persist (Debian's sg3-utils) is not installed"
        return $?
    fi
    if ! key=$(own_key); then
        echo "ERROR: Package $pkg: no persistent-reservation key (node_pr_key) is known for node $node"
        return 1
    fi
    for d in "${disks[@]}"; do
        if ! reason=$(answers "$d"); then
            without_reservation "$reason" && continue
            undo
            return 1
        fi
        if ! reserve "$d"; then
            echo "ERROR: Package $pkg: failed to reserve disk $d with key $key on node $node"
            undo
            release "$d"
            return 1
        fi
        done_disks+=("$d")
        echo "Package $pkg: reserved disk $d with key $key (type $pr_type)."
    done
    if ! write_record; then
        undo
        return 1
    fi
}

# A failed start: the disks reserved so far are released again.
undo() {
    local d
    for d in "${done_disks[@]}"; do
        release "$d" || echo "ERROR: Package $pkg: failed to release disk $d on node $node"
    done
}

do_stop() {
    local rc=0 d file
    file=$(pr_record_path "$pkg")
    if [ ! -e "$file" ]; then
        echo "Package $pkg: no reservation of this node to release."
        return 0
    fi
    pr_read_record "$pkg" || return 1
    if ! pr_have_sg_persist; then
        echo "ERROR: Package $pkg: sg_persist (Debian's sg3-utils) is not installed; the reservations stay"
        return 1
    fi
    key=$PR_OWN_KEY
    pr_type=$PR_TYPE
    for d in "${PR_DISKS[@]}"; do
        if release "$d"; then
            echo "Package $pkg: released disk $d (key $key)."
        else
            echo "ERROR: Package $pkg: failed to release disk $d with key $key on node $node"
            rc=1
        fi
    done
    rm -f "$file"
    return $rc
}

case "$op" in
validate) do_validate ;;
start) do_start ;;
stop) do_stop ;;
esac
exit $?
