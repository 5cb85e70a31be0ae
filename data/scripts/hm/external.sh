#!/bin/bash
# Hexmoor module script of hm/external: the package's own scripts
# (EXTERNAL_SCRIPT[i], absolute paths) run after the package's storage and
# addresses are up, before its services.
#
#   external.sh validate | start | stop | reconfigure <environment file>
#
# Each script is run as "<script> validate | start | stop <environment
# file>" with the package's environment; it must be a regular executable
# file that only root may change, in a directory only root may change.
# Start runs them in order and stops those started when one fails; stop
# runs them last first, all of them.  Reconfigure runs none of them: it
# refuses a change of the list or of the package variables (pev_) they
# read.  Exit status 0, or 1 on any failure.
set -u
. "${0%/*}/common.sh" || exit 1
hm_module_env "${2:-}" || exit 1
declare -p EXTERNAL_SCRIPT >/dev/null 2>&1 || declare -a EXTERNAL_SCRIPT=()
hm_run_externals EXTERNAL_SCRIPT "${1:-}" "$2"
