#!/usr/bin/env bash
# Compiler launcher of builds configured with TW_COMPILE_TIMES=ON: runs the compile it is given and
# appends "<CPU seconds>\t<output file>" to compile_times.log in the working directory (ninja runs
# every compile in the build tree). The CPU time is user + system of the compile and of all it
# started (ccache, the compiler driver, the compiler), so unlike the wall-clock time in ninja's log it
# does not grow when other builds share the machine. contrib/build_times.py reads the file.
"$@"
status=$?

output=""
previous=""
for argument in "$@"; do
  [ "$previous" != -o ] || output=$argument
  previous=$argument
done

if [ -n "$output" ]; then
  # This shell's waited-for children's CPU time, in clock ticks: fields 16 and 17 of its stat line.
  # Read here, not in a subshell, which would see only its own children.
  read -r stat </proc/$$/stat
  read -r -a fields <<<"${stat##*) }"
  ticks=$((fields[13] + fields[14]))
  printf '%s\t%s\n' "$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }')" \
    "$output" >>compile_times.log
fi
exit "$status"
