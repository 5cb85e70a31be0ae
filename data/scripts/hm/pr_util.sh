#!/bin/bash
# Persistent reservations on a package's disks, through sg_persist
# (Debian's sg3-utils). Two callers:
#
#   pr_util.sh failed -p PACKAGE -k 0xKEY [-k 0xKEY]...
#       run by hxreservd when nodes of a multi-node package go down while
#       the package still runs here. Each KEY is the reservation key of a
#       node that went down ((cluster id << 16) | node id). On every disk
#       this node registered when it started the package, each KEY still
#       registered is preempted, and its outstanding commands aborted, with
#       this node's key: the node that went down can no longer write. A KEY
#       not registered on a disk is skipped there.
#
#   . pr_util.sh
#       pr_cntl.sh, the module script of hm/pr_cntl, sources the functions
#       below (nothing runs then).
#
# The disks a node registered, its key and the reservation type are kept in
# the package's registration record $HMRUN/pr_cntl/PACKAGE (written by
# pr_cntl.sh start, removed by its stop), lines of a word and a value:
#   key 0xKEY       this node's key
#   type 5|7        the reservation type: 5 (write exclusive, registrants
#                   only) for a failover package, 7 (write exclusive, all
#                   registrants) for a package of several nodes
#   disk PATH       one line per disk registered
#
# Exit status of "failed": 0 when no KEY is left registered on any disk; 1
# when a disk could not be read or refused the preemption (the other disks
# are still done); 2 for a wrong call, or when the package has no
# registration record on this node.

PR_PLATFORM_FILE=/etc/hxcluster.conf
PR_KEY_RE='^0x[0-9a-f]{1,8}$'
PR_NAME_RE='^[A-Za-z0-9][A-Za-z0-9_.-]{0,38}$'
# A disk is a path of plain characters: it reaches sg_persist's argument
# vector and the registration record, never a shell.
PR_DISK_RE='^/[A-Za-z0-9_./:+-]{1,1022}$'

# The last value of a platform variable (the file is read, never run).
pr_platform_var() {
    [ -r "$PR_PLATFORM_FILE" ] || return 0
    sed -n "s/^$1=//p" "$PR_PLATFORM_FILE" | tail -n 1
}

# The directories and the search path every function below relies on:
# $HMSBIN first (the system's commands), then the system's own.
pr_setup() {
    HMSBIN=$(pr_platform_var HMSBIN)
    HMRUN=$(pr_platform_var HMRUN)
    PATH=/usr/sbin:/usr/bin:/sbin:/bin
    case "$HMSBIN" in /*) PATH="$HMSBIN:$PATH" ;; esac
    export PATH
}

pr_record_path() { printf '%s/pr_cntl/%s\n' "$HMRUN" "$1"; }

pr_have_sg_persist() { command -v sg_persist >/dev/null 2>&1; }

# Normalises a key to lower case with its "0x"; fails for anything but
# one to eight hexadecimal digits.
pr_key() {
    local k
    k=$(printf '%s' "$1" | tr 'A-F' 'a-f')
    case "$k" in 0x*) ;; *) k="0x$k" ;; esac
    [[ "$k" =~ $PR_KEY_RE ]] || return 1
    printf '0x%x\n' "$k"
}

# The keys registered on a disk, one a line, normalised as pr_key does, in
# sg_persist's order; the status of sg_persist (its first line of error
# text on stderr).
pr_read_keys() {
    local out rc
    out=$(sg_persist --no-inquiry --in --read-keys "$1" 2>&1)
    rc=$?
    if [ $rc -ne 0 ]; then
        printf '%s\n' "$out" | head -n 1 >&2
        return $rc
    fi
    local k
    for k in $(printf '%s\n' "$out" | sed -n 's/^[[:space:]]*\(0x[0-9a-fA-F]*\)[[:space:]]*$/\1/p'); do
        # A key wider than this system's (another cluster's) is kept as read.
        pr_key "$k" || printf '%s\n' "$k"
    done
}

# Whether a reservation is held on a disk (by any key): 0 held, 1 none, 2
# unreadable.
pr_reserved() {
    local out
    out=$(sg_persist --no-inquiry --in --read-reservation "$1" 2>&1) || return 2
    case "$out" in *Key=*) return 0 ;; esac
    return 1
}

# Whether key (normalised) is among the keys of the disk.
pr_registered() {
    pr_read_keys "$2" 2>/dev/null | grep -qx -- "$1"
}

# The registration record of a package: fills PR_OWN_KEY, PR_TYPE and
# PR_DISKS; fails (with a message on stdout) when it is missing or holds
# anything it should not.
pr_read_record() {
    local file word value
    file=$(pr_record_path "$1")
    PR_OWN_KEY="" PR_TYPE="" PR_DISKS=()
    if [ -L "$file" ] || [ ! -f "$file" ]; then
        echo "pr_util.sh: package $1 has no registration record ($file) on this node"
        return 1
    fi
    while read -r word value; do
        case "$word" in
        key) PR_OWN_KEY=$(pr_key "$value") || PR_OWN_KEY="" ;;
        type) [[ "$value" =~ ^[57]$ ]] && PR_TYPE=$value ;;
        disk) [[ "$value" =~ $PR_DISK_RE ]] && PR_DISKS+=("$value") ;;
        esac
    done <"$file"
    if [ -z "$PR_OWN_KEY" ] || [ -z "$PR_TYPE" ]; then
        echo "pr_util.sh: the registration record $file of package $1 names no key or no type"
        return 1
    fi
}

# "failed": the keys of nodes that went down, preempted on every disk.
pr_failed() {
    local pkg="" keys=() k opt
    while [ $# -gt 0 ]; do
        opt=$1
        if [ $# -lt 2 ]; then
            echo "pr_util.sh: $opt needs a value"
            return 2
        fi
        case "$opt" in
        -p) pkg=$2 ;;
        -k)
            if ! k=$(pr_key "$2"); then
                echo "pr_util.sh: \"$2\" is not a reservation key"
                return 2
            fi
            keys+=("$k")
            ;;
        *)
            echo "pr_util.sh: unknown option \"$opt\""
            return 2
            ;;
        esac
        shift 2
    done
    if ! [[ "$pkg" =~ $PR_NAME_RE ]]; then
        echo "pr_util.sh: \"$pkg\" is not a package name"
        return 2
    fi
    if [ ${#keys[@]} -eq 0 ]; then
        echo "pr_util.sh: no key to revoke for package $pkg"
        return 2
    fi
    pr_read_record "$pkg" || return 2
    if ! pr_have_sg_persist; then
        echo "pr_util.sh: sg_persist (Debian's sg3-utils) is not installed; no key of package $pkg is revoked"
        return 1
    fi
    local rc=0 disk registered
    for disk in "${PR_DISKS[@]}"; do
        if ! registered=$(pr_read_keys "$disk" 2>&1); then
            echo "pr_util.sh: the keys of disk $disk cannot be read: $registered"
            rc=1
            continue
        fi
        for k in "${keys[@]}"; do
            if [ "$k" = "$PR_OWN_KEY" ]; then
                echo "pr_util.sh: $k is this node's own key; not revoked"
                rc=1
                continue
            fi
            if ! printf '%s\n' "$registered" | grep -qx -- "$k"; then
                echo "pr_util.sh: $k is not registered on $disk"
                continue
            fi
            if sg_persist --no-inquiry --out --preempt-abort "--param-rk=$PR_OWN_KEY" "--param-sark=$k" \
                "--prout-type=$PR_TYPE" "$disk" >/dev/null 2>&1; then
                echo "pr_util.sh: revoked $k on $disk for package $pkg"
            else
                echo "pr_util.sh: failed to revoke $k on $disk for package $pkg"
                rc=1
            fi
        done
    done
    return $rc
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    umask 077
    pr_setup
    case "${1:-}" in
    failed)
        shift
        pr_failed "$@"
        exit $?
        ;;
    *)
        echo "usage: pr_util.sh failed -p PACKAGE -k 0xKEY [-k 0xKEY]..."
        exit 2
        ;;
    esac
fi
