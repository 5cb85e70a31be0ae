#!/bin/sh
# Stand-in for the persistent-reservation script that hxreservd runs
# (installed as $HMCONF/scripts/hm/pr_util.sh), for the test of the
# daemon's script runner alone: a script that hangs or exits with a chosen
# status, which the shipped one does only on a failing disk (the harness
# nodes run the shipped one). It revokes nothing: it
# appends its arguments as one line to pr_util.calls beside itself, each
# word in brackets ("[failed] [-p] [pkg] [-k] [0xb0002]"), and its process
# id to pr_util.pid, then sleeps the seconds named in pr_util.sleep (in a
# child process) and exits with the status named in pr_util.exit (0 when a
# file is missing). The files are read at every run, so a test can change
# them between runs.
here=$(dirname "$0")
line=""
for word in "$@"; do
    line="$line${line:+ }[$word]"
done
printf '%s\n' "$line" >> "$here/pr_util.calls"
echo $$ > "$here/pr_util.pid"
if [ -s "$here/pr_util.sleep" ]; then
    sleep "$(cat "$here/pr_util.sleep")"
fi
if [ -s "$here/pr_util.exit" ]; then
    exit "$(cat "$here/pr_util.exit")"
fi
exit 0
