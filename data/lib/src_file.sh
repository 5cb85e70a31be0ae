#!/bin/bash
# Hexmoor: prints the variables that a flat file of shell assignments sets.
#   src_file.sh <flat file>
#
# The package template reads a module's attribute values from such a file
# through this script.  The file is sourced in a shell of its own, started
# with an empty environment, its input from /dev/null and its own output
# thrown away; then every variable it set is printed, one assignment a line:
# NAME=value for a plain variable, NAME[index]=value for each element of an
# array.  A newline inside a value is printed as a blank, so that a line is
# always one assignment.
#
# Order: the variables come in the order of their first assignment in the
# file's text.  All arrays are printed together, at the place of the first
# of them, index by index across the arrays (SERVICE_NAME[0] and
# SERVICE_CMD[0] before SERVICE_NAME[1]), so that each value follows the
# value it belongs to.  Variables set in a way the text does not show come
# last.
#
# Exit status: 0; 1 when the file cannot be read or sourcing it fails; 2
# for a wrong call.

if [ "${1-}" != "--in-clean-shell" ]; then
  [ $# -eq 1 ] || { echo "usage: src_file.sh <flat file>" >&2; exit 2; }
  [ -f "$1" ] && [ -r "$1" ] || exit 1
  exec /usr/bin/env -i PATH=/usr/bin:/bin /bin/bash --norc --noprofile "$0" --in-clean-shell "$1"
fi

# The clean shell: the file's name is $2.
__hx_file=$2
__hx_nl=$'\n'
__hx_before="$__hx_nl$(compgen -v)$__hx_nl"
. "$__hx_file" </dev/null >/dev/null 2>&1 || exit 1

__hx_is_new() {
  case "$1" in __hx_*|BASH*|_) return 1 ;; esac
  case "$__hx_before" in *"$__hx_nl$1$__hx_nl"*) return 1 ;; esac
  declare -p "$1" >/dev/null 2>&1
}

# Names in the order of their first assignment in the text, then the rest.
__hx_names=()
while IFS= read -r __hx_n; do
  __hx_is_new "$__hx_n" && __hx_names+=("$__hx_n")
done < <(sed -n -E 's/^[[:space:]]*(export[[:space:]]+|readonly[[:space:]]+)?([A-Za-z_][A-Za-z0-9_]*)(\[[^]]*\])?\+?=.*/\2/p' \
           "$__hx_file" | awk '!seen[$0]++')
while IFS= read -r __hx_n; do
  __hx_is_new "$__hx_n" || continue
  case " ${__hx_names[*]} " in *" $__hx_n "*) continue ;; esac
  __hx_names+=("$__hx_n")
done < <(compgen -v)

__hx_kind() {
  local d
  d=$(declare -p "$1" 2>/dev/null) || return 1
  d=${d#declare -}
  d=${d%% *}
  case "$d" in *A*) echo assoc ;; *a*) echo array ;; *) echo plain ;; esac
}

__hx_print() {
  local v=${3//$__hx_nl/ }
  if [ -n "$2" ]; then
    printf '%s[%s]=%s\n' "$1" "$2" "$v"
  else
    printf '%s=%s\n' "$1" "$v"
  fi
}

__hx_arrays() {
  local n i idx=()
  for n in "${__hx_names[@]}"; do
    [ "$(__hx_kind "$n")" = array ] || continue
    eval "idx+=(\"\${!$n[@]}\")"
  done
  for i in $(printf '%s\n' "${idx[@]}" | sort -n -u); do
    for n in "${__hx_names[@]}"; do
      [ "$(__hx_kind "$n")" = array ] || continue
      eval "[ -n \"\${$n[$i]+set}\" ] && __hx_print \"\$n\" \"\$i\" \"\${$n[$i]}\""
    done
  done
  for n in "${__hx_names[@]}"; do
    [ "$(__hx_kind "$n")" = assoc ] || continue
    eval "for i in \"\${!$n[@]}\"; do __hx_print \"\$n\" \"\$i\" \"\${$n[\$i]}\"; done"
  done
}

__hx_arrays_done=0
for __hx_n in "${__hx_names[@]}"; do
  case "$(__hx_kind "$__hx_n")" in
    plain) __hx_print "$__hx_n" "" "${!__hx_n}" ;;
    *)
      if [ "$__hx_arrays_done" -eq 0 ]; then
        __hx_arrays
        __hx_arrays_done=1
      fi
      ;;
  esac
done
exit 0
