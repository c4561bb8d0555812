#!/usr/bin/env bash
# Compiler launcher of builds configured with TW_COMPILE_TIMES=ON: runs the compile it is given and
# appends "<CPU seconds>\t<output file>" to compile_times.log in the working directory (ninja runs
# every compile in the build tree). The CPU time is user + system of the compile and of all it
# started (ccache, the compiler driver, the compiler), so unlike the wall-clock time in ninja's log it
# does not grow when other builds share the machine. contrib/build_times.py reads the file.
# Bash alone, no other program: this runs once per compile.
output=""
previous=""
for argument in "$@"; do
  [ "$previous" != -o ] || output=$argument
  previous=$argument
done

# The compile's output goes to the launcher's own; only the report of `time` is captured.
exec 3>&1 4>&2
TIMEFORMAT='%3U %3S'
cpu=$( { time "$@" 1>&3 2>&4 3>&- 4>&-; } 2>&1 )
status=$?
exec 3>&- 4>&-

read -r user system <<<"$cpu"
if [ -n "$output" ] && [[ "$user" =~ ^[0-9]+\.[0-9]{3}$ && "$system" =~ ^[0-9]+\.[0-9]{3}$ ]]; then
  milliseconds=$((10#${user/./} + 10#${system/./}))
  printf '%d.%03d\t%s\n' $((milliseconds / 1000)) $((milliseconds % 1000)) "$output" >>compile_times.log
fi
exit "$status"
