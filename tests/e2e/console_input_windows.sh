#!/bin/bash
# The console reader's cases of agent_tests.exe at a console of their own:
# Wine gives a Windows program a console only on a terminal, so they run on
# a pseudo-terminal that script(1) opens. Nothing is typed at it; the cases
# put their keys into the console's input buffer themselves.
#   console_input_windows.sh WINE_RUN AGENT_TESTS
set -u
wine_run=$1 agent_tests=$2
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# script -e ends with the suite's own exit status.
script -qec "'$wine_run' '$agent_tests' --gtest_filter='ConsoleInput.*' --gtest_color=no" "$log" </dev/null >/dev/null
status=$?
# Wine's console draws blanks as cursor moves: shown as blanks again, the
# other escapes dropped, the log reads as the suite wrote it.
sed -e 's/\x1b\[\([0-9]*\)C/ /g' -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g' "$log"
exit $status
