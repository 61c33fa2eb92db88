#!/usr/bin/env bash
# Runs one end-to-end case and compares what the program did with the case's expected/.
#
#   run_case.sh BINDIR PROGRAM CASEDIR
#
# A case folder holds the program's input files, and optionally:
#   cmdline   the arguments (shell words, one line)
#   stdin     standard input (else /dev/null)
#   env       lines NAME=VALUE exported for the run
#   run       a bash script run in place of the plain call ($BIN holds the programs)
#   ignore    an extended regex: matching lines of stdout and stderr are not compared
#   expected/stdout, expected/stderr   (absent: must be empty)
#   expected/status                    (absent: 0)
#   expected/files/NAME                every file the run must leave with these bytes
# Any other file the run creates or changes is a failure. Source locations
# "file.cpp:123" in standard error are compared without their line number.
# With UPDATE=1 the case's expected/ is rewritten from the run instead.
set -u
bin=$(cd "$1" && pwd) prog=$2 case=$(cd "$3" && pwd)
scratch=$(mktemp -d)
out=$(mktemp -d)
trap 'rm -rf "$scratch" "$out"' EXIT

for f in "$case"/* "$case"/.[!.]*; do
  [ -e "$f" ] || continue
  case $(basename "$f") in expected|cmdline|stdin|env|run|ignore) continue ;; esac
  cp -a "$f" "$scratch"/
done

args=()
[ -f "$case/cmdline" ] && eval "args=($(cat "$case/cmdline"))"
input=/dev/null
[ -f "$case/stdin" ] && input="$case/stdin"

(
  cd "$scratch" || exit 99
  if [ -f "$case/env" ]; then
    while IFS= read -r line; do [ -n "$line" ] && export "$line"; done < "$case/env"
  fi
  export BIN="$bin"
  if [ -f "$case/run" ]; then
    bash "$case/run" < "$input" > "$out/stdout" 2> "$out/stderr"
  else
    "$bin/$prog" "${args[@]}" < "$input" > "$out/stdout" 2> "$out/stderr"
  fi
  echo $? > "$out/status"
)

mask() { sed -E 's/(\.(cpp|h|hpp|cc)):[0-9]+/\1:L/g'; }
filter() {
  if [ -f "$case/ignore" ]; then grep -Ev -f "$case/ignore" || true; else cat; fi
}

if [ "${UPDATE:-0}" = 1 ]; then
  rm -rf "$case/expected"
  mkdir -p "$case/expected"
  [ -s "$out/stdout" ] && cp "$out/stdout" "$case/expected/stdout"
  [ -s "$out/stderr" ] && cp "$out/stderr" "$case/expected/stderr"
  [ "$(cat "$out/status")" != 0 ] && cp "$out/status" "$case/expected/status"
  for f in "$scratch"/*; do
    [ -f "$f" ] || continue
    n=$(basename "$f")
    if [ ! -f "$case/$n" ] || ! cmp -s "$f" "$case/$n"; then
      mkdir -p "$case/expected/files"
      cp "$f" "$case/expected/files/$n"
    fi
  done
  echo "updated $case"
  exit 0
fi

fail=0
compare() {  # compare LABEL EXPECTED-FILE-OR-EMPTY ACTUAL
  local label=$1 exp=$2 act=$3
  if ! diff -u --label "expected $label" --label "actual $label" "$exp" "$act"; then
    fail=1
  fi
}

filter < "$out/stdout" > "$out/stdout.cmp"
if [ -f "$case/expected/stdout" ]; then filter < "$case/expected/stdout"; fi > "$out/stdout.exp"
compare stdout "$out/stdout.exp" "$out/stdout.cmp"

filter < "$out/stderr" | mask > "$out/stderr.cmp"
if [ -f "$case/expected/stderr" ]; then filter < "$case/expected/stderr" | mask; fi > "$out/stderr.exp"
compare stderr "$out/stderr.exp" "$out/stderr.cmp"

want_status=0
[ -f "$case/expected/status" ] && want_status=$(tr -d '[:space:]' < "$case/expected/status")
got_status=$(cat "$out/status")
if [ "$got_status" != "$want_status" ]; then
  echo "exit status: expected $want_status, got $got_status"
  fail=1
fi

if [ -d "$case/expected/files" ]; then
  for f in "$case/expected/files"/*; do
    n=$(basename "$f")
    if [ ! -f "$scratch/$n" ]; then
      echo "file $n: expected, not written"
      fail=1
    elif ! cmp -s "$f" "$scratch/$n"; then
      echo "file $n differs:"
      diff -u --label "expected $n" --label "actual $n" "$f" "$scratch/$n" | head -40
      fail=1
    fi
  done
fi
for f in "$scratch"/*; do
  [ -e "$f" ] || continue
  n=$(basename "$f")
  [ -f "$case/expected/files/$n" ] && continue
  if [ ! -e "$case/$n" ]; then
    echo "file $n: written, not expected"
    fail=1
  elif ! cmp -s "$f" "$case/$n"; then
    echo "file $n: input changed, not expected"
    fail=1
  fi
done

exit $fail
