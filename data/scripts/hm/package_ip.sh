#!/bin/bash
# Hexmoor module script of hm/package_ip: the package's relocatable
# addresses (IP_ADDRESS[i] on IP_SUBNET[i]; IP_SUBNET_NODE[i] rows name the
# nodes that reach a subnet, none meaning all).
#
#   package_ip.sh validate | start | stop | reconfigure <environment file>
#
# validate  each address is an IPv4 or IPv6 address of its subnet's family
#           and lies in it, and the subnet is configured on one of this
#           node's interfaces (an address of the interface has it as its
#           network), unless the subnet's nodes leave this node out;
# start     adds each address through hxnetset -a (the network monitor
#           hxlinkd puts it on the interface of its subnet); when one
#           fails, those added are taken off again and the start fails;
# stop      takes each address off through hxnetset -r, all of them even
#           after a failure; an address that is not there is a warning;
# reconfigure
#           against the addresses the package runs with (the previous
#           environment file): each address no longer configured on its
#           subnet is taken off, then each new one added; when an addition
#           fails, those this run added are taken off again and it fails.
# Exit status 0, or 1 on any failure.
set -u
. "${0%/*}/common.sh" || exit 1
op=${1:-}
hm_module_env "${2:-}" || exit 1
for v in IP_ADDRESS IP_SUBNET IP_SUBNET_NODE; do
    declare -p "$v" >/dev/null 2>&1 || declare -a "$v=()"
done

# Sets groups to the 16-bit groups of an IPv6 address (8 of them, in
# decimal); 1 when the text is not one.
declare -a groups=()
ipv6_groups() {
    local a=$1 head tail g n
    local -a h=() t=()
    groups=()
    case "$a" in
    *[!0-9A-Fa-f:.]* | "" | *:::* | *::*::*) return 1 ;;
    esac
    # A trailing dotted IPv4 part is two groups.
    if [[ "$a" == *.* ]]; then
        local v4=${a##*:} w
        ipv4_value "$v4" || return 1
        w=$value
        a=${a%:*}:$(printf '%x:%x' $((w >> 16)) $((w & 0xffff)))
    fi
    if [[ "$a" == *::* ]]; then
        head=${a%%::*} tail=${a#*::}
    else
        head=$a tail=
    fi
    [ -n "$head" ] && IFS=: read -r -a h <<<"$head"
    [ -n "$tail" ] && IFS=: read -r -a t <<<"$tail"
    if [[ "$a" == *::* ]]; then
        n=$((8 - ${#h[@]} - ${#t[@]}))
        [ $n -ge 1 ] || return 1
    else
        n=0
        [ $((${#h[@]})) -eq 8 ] || return 1
    fi
    for g in "${h[@]}"; do groups+=("$g"); done
    for ((; n > 0; n--)); do groups+=(0); done
    for g in "${t[@]}"; do groups+=("$g"); done
    [ ${#groups[@]} -eq 8 ] || return 1
    for n in "${!groups[@]}"; do
        g=${groups[$n]}
        [[ "$g" =~ ^[0-9A-Fa-f]{1,4}$ ]] || return 1
        groups[$n]=$((16#$g))
    done
    return 0
}

# Sets value to an IPv4 address as a number; 1 when the text is not one.
value=0
ipv4_value() {
    local -a o=()
    [[ "$1" =~ ^[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]] || return 1
    IFS=. read -r -a o <<<"$1"
    local x
    for x in "${o[@]}"; do [ $((10#$x)) -le 255 ] || return 1; done
    value=$(((10#${o[0]} << 24) | (10#${o[1]} << 16) | (10#${o[2]} << 8) | 10#${o[3]}))
    return 0
}

# Whether address a and network n (same family) agree in their first bits
# prefix bits.
same_network() {
    local a=$1 n=$2 bits=$3 i m
    local -a ga gn
    if [[ "$a" == *:* ]]; then
        ipv6_groups "$a" || return 1
        ga=("${groups[@]}")
        ipv6_groups "$n" || return 1
        gn=("${groups[@]}")
        for i in 0 1 2 3 4 5 6 7; do
            if [ "$bits" -ge 16 ]; then
                m=65535
            elif [ "$bits" -le 0 ]; then
                m=0
            else
                m=$(((65535 << (16 - bits)) & 65535))
            fi
            bits=$((bits - 16))
            [ $((ga[i] & m)) -eq $((gn[i] & m)) ] || return 1
        done
        return 0
    fi
    local va vn
    ipv4_value "$a" || return 1
    va=$value
    ipv4_value "$n" || return 1
    vn=$value
    m=$(((0xffffffff << (32 - bits)) & 0xffffffff))
    [ "$bits" -eq 0 ] && m=0
    [ $((va & m)) -eq $((vn & m)) ]
}

# The prefix length with which subnet s is on one of this node's
# interfaces (an interface address whose network is s); 1 when none is.
declare -a local_addresses=()
subnet_prefix() {
    local s=$1 entry addr bits
    if [ ${#local_addresses[@]} -eq 0 ]; then
        mapfile -t local_addresses < <(ip -o addr show 2>/dev/null | awk '$3 == "inet" || $3 == "inet6" {print $4}')
    fi
    for entry in "${local_addresses[@]}"; do
        addr=${entry%/*} bits=${entry#*/}
        same_family "$addr" "$s" || continue
        # The network itself, not only an address inside it.
        if is_network "$s" "$bits" && same_network "$addr" "$s" "$bits"; then
            echo "$bits"
            return 0
        fi
    done
    return 1
}

# Whether s has no bits set beyond its prefix.
is_network() {
    local s=$1 bits=$2
    if [[ "$s" == *:* ]]; then
        ipv6_groups "$s" || return 1
        local -a g=("${groups[@]}")
        local i m rest=$bits
        for i in 0 1 2 3 4 5 6 7; do
            if [ $rest -ge 16 ]; then m=0; elif [ $rest -le 0 ]; then m=65535; else m=$((65535 >> rest)); fi
            rest=$((rest - 16))
            [ $((g[i] & m)) -eq 0 ] || return 1
        done
        return 0
    fi
    ipv4_value "$s" || return 1
    [ "$bits" -ge 32 ] && return 0
    [ $((value & ((1 << (32 - bits)) - 1))) -eq 0 ]
}

# Whether this node reaches subnet s by the package's IP_SUBNET_NODE rows.
node_reaches() {
    local s=$1 me i listed=0
    me=$(hm_node)
    for i in "${!IP_SUBNET_NODE[@]}"; do
        [ "${IP_SUBNET[$i]:-}" = "$s" ] || continue
        listed=1
        [ "${IP_SUBNET_NODE[$i]}" = "$me" ] && return 0
    done
    [ $listed -eq 0 ]
}

same_family() {
    if [[ "$1" == *:* ]]; then [[ "$2" == *:* ]]; else [[ "$2" != *:* ]]; fi
}

is_address() {
    if [[ "$1" == *:* ]]; then ipv6_groups "$1"; else ipv4_value "$1"; fi
}

validate() {
    local rc=0 i a s bits
    for i in "${!IP_SUBNET[@]}"; do
        s=${IP_SUBNET[$i]}
        if ! is_address "$s"; then
            hm_error "Subnet \"$s\" of the package is not an IPv4 or IPv6 address"
            rc=1
        fi
    done
    for i in "${!IP_ADDRESS[@]}"; do
        a=${IP_ADDRESS[$i]} s=${IP_SUBNET[$i]:-}
        if ! is_address "$a"; then
            hm_error "Relocatable address \"$a\" is not an IPv4 or IPv6 address"
            rc=1
            continue
        fi
        is_address "$s" || continue
        if ! same_family "$a" "$s"; then
            hm_error "Relocatable address $a and its subnet $s are of different families"
            rc=1
            continue
        fi
        node_reaches "$s" || continue
        if ! bits=$(subnet_prefix "$s"); then
            hm_error "Subnet $s of address $a is not configured on node $(hm_node)"
            rc=1
            continue
        fi
        if ! same_network "$a" "$s" "$bits"; then
            hm_error "Relocatable address $a is not in its subnet $s/$bits"
            rc=1
        fi
    done
    return $rc
}

# Takes address $1 of subnet $2 off; 1 when that failed for another
# reason than the address not being there.
address_off() {
    local out
    out=$("$HMSBIN/hxnetset" -r -i "$1" "$2" 2>&1) && return 0
    printf '%s\n' "$out"
    case "$out" in
    *"is not configured on the subnet"*)
        hm_warning "Address $1 of package ${HM_PACKAGE:-} was not on this node"
        return 0
        ;;
    esac
    hm_error "Address $1 of package ${HM_PACKAGE:-} not removed"
    return 1
}

# Takes the addresses of the given rows off, all of them; 1 when any
# removal failed.
addresses_off() {
    local rc=0 i
    for i in "$@"; do
        address_off "${IP_ADDRESS[$i]}" "${IP_SUBNET[$i]:-}" || rc=1
    done
    return $rc
}

# Adds the addresses of the given rows in turn; when one fails, those
# added are taken off again and 1 is returned.
addresses_on() {
    local i
    local -a added=()
    for i in "$@"; do
        if ! "$HMSBIN/hxnetset" -a -i "${IP_ADDRESS[$i]}" "${IP_SUBNET[$i]:-}"; then
            hm_error "Address ${IP_ADDRESS[$i]} of package ${HM_PACKAGE:-} not added"
            hm_in_reverse addresses_off "${added[@]}"
            return 1
        fi
        added+=("$i")
    done
    return 0
}

start() {
    addresses_on "${!IP_ADDRESS[@]}"
}

stop() {
    hm_in_reverse addresses_off "${!IP_ADDRESS[@]}"
}

reconfigure() {
    hm_load_previous IP_ADDRESS IP_SUBNET || return 1
    local i j rc=0 here
    local -A before=() now=()
    local -a rows=()
    for j in "${!IP_ADDRESS[@]}"; do now["${IP_ADDRESS[$j]} ${IP_SUBNET[$j]:-}"]=1; done
    for i in "${!hm_prev_IP_ADDRESS[@]}"; do
        here="${hm_prev_IP_ADDRESS[$i]} ${hm_prev_IP_SUBNET[$i]:-}"
        before[$here]=1
        [ -n "${now[$here]:-}" ] && continue
        hm_log "Package ${HM_PACKAGE:-}: taking address ${hm_prev_IP_ADDRESS[$i]} off"
        address_off "${hm_prev_IP_ADDRESS[$i]}" "${hm_prev_IP_SUBNET[$i]:-}" || rc=1
    done
    [ $rc -eq 0 ] || return 1
    for j in "${!IP_ADDRESS[@]}"; do
        [ -n "${before["${IP_ADDRESS[$j]} ${IP_SUBNET[$j]:-}"]:-}" ] && continue
        hm_log "Package ${HM_PACKAGE:-}: adding address ${IP_ADDRESS[$j]}"
        rows+=("$j")
    done
    addresses_on "${rows[@]}"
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
