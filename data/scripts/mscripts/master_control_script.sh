#!/bin/sh
# Master control script of modular packages: the validate step.
#
#   master_control_script.sh validate <environment file>
#
# Run by the configuration commands on every node of a package, through the
# nodes' configuration daemons, before a package configuration is accepted.
# The environment file holds the package's configuration as shell
# assignments (NAME="value" and NAME[i]="value"); it is sourced here, and
# each module the package names (MODULE_NAME[i]) validates its own
# attributes by its module script, <scripts>/<module>.sh, run as
#
#   <module script> validate <environment file>
#
# with the caller's environment (HM_COMMAND, HM_P_LEAST_NODE, ...).  A
# module without a script has nothing to check on the node.
#
# What this prints is read line by line by the command:
#   ERROR: <text>        an error of the module being validated
#   WARNING: <text>      a warning
#   ERROR: Failed to validate <module script>
#                        closes the errors of that module
#   PR_mode:ENABLED / PR_mode:DISABLED, DATA_REP:<method>
#                        printed by the modules that know them
# The exit status is 0 when every module passed.  Starting and halting
# packages are the package manager's; this script refuses them.

# The environment file uses arrays.
if [ -z "${BASH_VERSION:-}" ]; then
    exec /bin/bash "$0" "$@"
fi
set -u
umask 077
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

op=${1:-}
env_file=${2:-}
scripts_dir=$(cd "$(dirname "$0")/.." && pwd -P)

case "$op" in
validate) ;;
*)
    echo "ERROR: Unsupported operation \"$op\"; expected: validate <environment file>"
    exit 1
    ;;
esac

if [ -z "$env_file" ] || [ -L "$env_file" ] || [ ! -f "$env_file" ]; then
    echo "ERROR: Package environment file \"$env_file\" not found"
    exit 1
fi

# shellcheck disable=SC1090
if ! . "$env_file"; then
    echo "ERROR: Unable to read the package environment file $env_file"
    exit 1
fi

declare -a modules=()
if declare -p MODULE_NAME >/dev/null 2>&1; then
    modules=("${MODULE_NAME[@]}")
fi

rc=0
for module in "${modules[@]}"; do
    # A module name is a path below the modules directory.
    case "$module" in
    "" | /* | *..* | *[!A-Za-z0-9_./-]*)
        echo "ERROR: Invalid module name \"$module\""
        rc=1
        continue
        ;;
    esac
    script="$scripts_dir/$module.sh"
    [ -f "$script" ] || continue
    if ! /bin/bash "$script" validate "$env_file"; then
        echo "ERROR: Failed to validate $script"
        rc=1
    fi
done
exit $rc
