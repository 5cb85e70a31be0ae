#!/bin/bash
# Hexmoor module script of hm/filesystem: the package's file systems
# (FS_NAME[i] the device, FS_DIRECTORY[i] the mount point, FS_TYPE[i],
# FS_MOUNT_OPT[i], FS_UMOUNT_OPT[i], FS_FSCK_OPT[i]; FS_MOUNT_RETRY_COUNT
# and FS_UMOUNT_RETRY_COUNT for all of them).  Nested mount points are
# given parent first: they mount in the order given and unmount in
# reverse.
#
#   filesystem.sh validate | start | stop | reconfigure <environment file>
#
# validate  each device is a block device on this node (a network file
#           system, nfs or cifs, names its export instead), each mount
#           point an absolute path to a directory here, each type one
#           this node's kernel or mount helpers know;
# start     for each file system: a check first for the types that need
#           one (ext2, ext3, ext4: e2fsck, -p unless FS_FSCK_OPT says
#           otherwise; an exit status above 1 fails the start), then
#           mount -t <type> <FS_MOUNT_OPT words> <device> <directory>.
#           A failing mount is retried FS_MOUNT_RETRY_COUNT times, each
#           after ending the processes that use the mount point (fuser
#           -k).  A file system already mounted there is a warning.  When
#           one fails, those mounted are unmounted again and the start
#           fails;
# stop      unmounts each, last first, with FS_UMOUNT_OPT; up to
#           FS_UMOUNT_RETRY_COUNT attempts, the processes that use the
#           file system ended (fuser -km) before each after the first.
#           All are tried even after a failure; one not mounted is done;
# reconfigure
#           the file systems of a running package are not changed: a
#           change of what is mounted where (device, mount point, type,
#           mount options) is refused; the other values are read by the
#           next start or halt.
#
# Each mount is listed, before it is made and until it is undone, in
# $HMRUN/.reset_mounts ("<major>:<minor> <directory>", "-" for a device
# without numbers), which the software safety timer reads: a reset that
# ends the node's processes unmounts these file systems too, as a reboot
# would, before the adoptive node may mount them.
# Exit status 0, or 1 on any failure.
set -u
. "${0%/*}/common.sh" || exit 1
op=${1:-}
hm_module_env "${2:-}" || exit 1
for v in FS_NAME FS_DIRECTORY FS_TYPE FS_MOUNT_OPT FS_UMOUNT_OPT FS_FSCK_OPT; do
    declare -p "$v" >/dev/null 2>&1 || declare -a "$v=()"
done
mount_retries=${FS_MOUNT_RETRY_COUNT:-0}
umount_attempts=${FS_UMOUNT_RETRY_COUNT:-1}
registry=${HMRUN:-}/.reset_mounts
# The counts as numbers (validate reports ones that are not).
retries() { hm_is_number "$1" && echo $((10#$1)) || echo "$2"; }

network_type() {
    case "$1" in
    nfs | nfs4 | cifs | smb3) return 0 ;;
    esac
    return 1
}

# Whether the kernel or a mount helper knows type t.
known_type() {
    local t=$1
    grep -qw -- "$t" /proc/filesystems 2>/dev/null && return 0
    [ -x "/sbin/mount.$t" ] || [ -x "/usr/sbin/mount.$t" ]
}

validate() {
    local rc=0 i dev dir type
    if ! hm_is_number "$mount_retries"; then
        hm_error "fs_mount_retry_count \"$mount_retries\" is not a number"
        rc=1
    fi
    if ! hm_is_number "$umount_attempts"; then
        hm_error "fs_umount_retry_count \"$umount_attempts\" is not a number"
        rc=1
    fi
    for i in "${!FS_NAME[@]}"; do
        dev=${FS_NAME[$i]} dir=${FS_DIRECTORY[$i]:-} type=${FS_TYPE[$i]:-ext4}
        if ! network_type "$type" && [ ! -b "$dev" ]; then
            hm_error "File system device $dev is not a block device on node $(hm_node)"
            rc=1
        fi
        case "$dir" in
        /*) ;;
        *)
            hm_error "Mount point \"$dir\" of $dev is not an absolute path"
            rc=1
            continue
            ;;
        esac
        case "$dir" in
        *$'\n'*)
            hm_error "Mount point of $dev holds a line break"
            rc=1
            continue
            ;;
        esac
        if [ ! -d "$dir" ]; then
            hm_error "Mount point $dir of $dev is not a directory on node $(hm_node)"
            rc=1
        fi
        if ! known_type "$type"; then
            hm_error "File system type $type of $dev is not known on node $(hm_node) (/proc/filesystems, mount.$type)"
            rc=1
        fi
    done
    return $rc
}

# The registry line of file system i.
entry_of() {
    local dev=${FS_NAME[$1]} mm=-
    if [ -b "$dev" ]; then
        local major minor
        read -r major minor < <(stat -L -c '%t %T' -- "$dev")
        mm=$((16#$major)):$((16#$minor))
    fi
    printf '%s %s\n' "$mm" "${FS_DIRECTORY[$1]}"
}

# Adds (add) or removes (remove) a line of the registry, under its lock;
# the file is replaced whole, so a reset never reads half of it.
registry_edit() {
    local how=$1 line=$2 fd lines rc
    exec {fd}>>"$registry.lock" || return 1
    flock "$fd"
    lines=$(grep -vxF -- "$line" "$registry" 2>/dev/null)
    {
        if [ -n "$lines" ]; then printf '%s\n' "$lines"; fi
        if [ "$how" = add ]; then printf '%s\n' "$line"; fi
    } >"$registry.new" && mv -f -- "$registry.new" "$registry"
    rc=$?
    exec {fd}>&-
    return $rc
}

# Whether something is mounted at directory dir in this mount namespace.
mounted_at() {
    findmnt -rn --mountpoint "$1" >/dev/null 2>&1
}

# Whether device dev is what is mounted at dir.
mounted_there() {
    local dev=$1 dir=$2 src
    src=$(findmnt -rn -o SOURCE --mountpoint "$dir" 2>/dev/null | tail -n 1)
    [ -n "$src" ] && [ "$(realpath -q -- "$src")" = "$(realpath -q -- "$dev")" ]
}

# The processes that keep dir (its file system when whole) busy, ended.
# (fuser takes no "--"; dir is an absolute path.)
free_users() {
    local dir=$1 whole=$2
    if [ "$whole" = yes ]; then
        fuser -k -m "$dir" >/dev/null 2>&1
    else
        fuser -k "$dir" >/dev/null 2>&1
    fi
    sleep 1
}

check_fs() {
    local i=$1 dev=${FS_NAME[$1]} type=${FS_TYPE[$1]:-ext4} status
    local -a opts=()
    case "$type" in
    ext2 | ext3 | ext4)
        read -r -a opts <<<"${FS_FSCK_OPT[$i]:--p}"
        e2fsck "${opts[@]}" "$dev"
        status=$?
        if [ $status -gt 1 ]; then
            hm_error "e2fsck of $dev exited with $status"
            return 1
        fi
        ;;
    esac
    return 0
}

mount_fs() {
    local i=$1 dev=${FS_NAME[$1]} dir=${FS_DIRECTORY[$1]} type=${FS_TYPE[$1]:-ext4} try
    local -a opts=()
    read -r -a opts <<<"${FS_MOUNT_OPT[$i]:-}"
    for ((try = 0; ; try++)); do
        mount -t "$type" "${opts[@]}" -- "$dev" "$dir" && return 0
        if [ $try -ge "$(retries "$mount_retries" 0)" ]; then
            hm_error "Mount of $dev on $dir failed"
            return 1
        fi
        hm_warning "Mount of $dev on $dir failed; ending the processes that use $dir and trying again"
        free_users "$dir" no
    done
}

umount_fs() {
    local i=$1 dev=${FS_NAME[$1]} dir=${FS_DIRECTORY[$1]} try attempts
    attempts=$(retries "$umount_attempts" 1)
    local -a opts=()
    read -r -a opts <<<"${FS_UMOUNT_OPT[$i]:-}"
    [ $attempts -ge 1 ] || attempts=1
    for ((try = 1; ; try++)); do
        if ! mounted_there "$dev" "$dir"; then
            registry_edit remove "$(entry_of "$i")"
            return 0
        fi
        umount "${opts[@]}" -- "$dir" && continue
        if [ $try -ge $attempts ]; then
            hm_error "Unmount of $dir ($dev) failed"
            return 1
        fi
        hm_warning "$dir ($dev) is busy; ending the processes that use it and trying again"
        free_users "$dir" yes
    done
}

start() {
    local i j
    local -a done_rows=()
    if [ -z "${HMRUN:-}" ] || [ ! -d "$HMRUN" ]; then
        hm_error "The platform file names no run directory (HMRUN) for the list of the package's mounts"
        return 1
    fi
    for i in "${!FS_NAME[@]}"; do
        if mounted_there "${FS_NAME[$i]}" "${FS_DIRECTORY[$i]}"; then
            hm_warning "${FS_NAME[$i]} is mounted on ${FS_DIRECTORY[$i]} already"
            registry_edit add "$(entry_of "$i")"
            done_rows+=("$i")
            continue
        fi
        if mounted_at "${FS_DIRECTORY[$i]}"; then
            hm_error "Another file system is mounted on ${FS_DIRECTORY[$i]}; ${FS_NAME[$i]} is not mounted there"
        elif check_fs "$i" && registry_edit add "$(entry_of "$i")" && mount_fs "$i"; then
            done_rows+=("$i")
            continue
        fi
        registry_edit remove "$(entry_of "$i")"
        for ((j = ${#done_rows[@]} - 1; j >= 0; j--)); do umount_fs "${done_rows[$j]}"; done
        return 1
    done
    return 0
}

stop() {
    local rc=0 j
    local -a rows=("${!FS_NAME[@]}")
    for ((j = ${#rows[@]} - 1; j >= 0; j--)); do
        umount_fs "${rows[$j]}" || rc=1
    done
    return $rc
}

case "$op" in
validate) validate ;;
start) start ;;
stop) stop ;;
reconfigure) hm_refuse_changes hm/filesystem FS_NAME FS_DIRECTORY FS_TYPE FS_MOUNT_OPT ;;
*)
    hm_error "usage: ${0##*/} validate | start | stop | reconfigure <environment file>"
    exit 1
    ;;
esac
