#!/usr/bin/env bash
# Writes the inputs of the zorvane examples and end-to-end cases with the fixture
# generator (their expected/ folders are left alone):
#   bash overlap/tests/make_zorvane_cases.sh build/bin
set -eu
bin=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
cases=$root/overlap/tests/zorvane
gen=$bin/zorvane_stepgen

# A small but realistic pair of steps: 3 states of 24 determinants over 14 MOs, state 2
# with the opposite phase at step 2.
example="nbf=14 nmo=14 nlo=3 nhi=10 nela=3 nelb=3 nstate=3 ndet=24 flipstate=2"
# The same, with part of the determinants of state 3 negated at step 2.
repair="$example repairstate=3"

fresh() {  # fresh DIR: an empty input folder, expected/ kept
  mkdir -p "$1"
  find "$1" -mindepth 1 -maxdepth 1 ! -name expected -exec rm -rf {} +
}
generate() {  # generate DIR SETTINGS...
  local dir=$1; shift
  fresh "$dir"
  "$gen" "$dir" "$@"
}
edit() {  # edit FILE SED-SCRIPT
  sed -i -e "$2" "$1"
}

generate "$root/examples/step" $example
generate "$root/examples/step-repair" $repair

generate "$cases/example-step" $example
generate "$cases/example-step-repair" $repair
generate "$cases/no-repair-old-reports-kept" $example
printf ' report of an earlier run\n' > "$cases/no-repair-old-reports-kept/d_csfdiff.tmp"
printf ' Below:   T\n  1 T     0.5000000     0.0000000\n' > "$cases/no-repair-old-reports-kept/d_report.dbg"
generate "$cases/identical-steps" nbf=10 nmo=10 nlo=2 nhi=8 nela=3 nelb=2 nstate=3 ndet=12 tiny=0 identical=1
generate "$cases/small-three-mos" nbf=4 nmo=3 nlo=2 nhi=3 nela=1 nelb=1 nstate=2 ndet=2 tiny=0
generate "$cases/orbitals-above-nmo" nbf=8 nmo=6 nlo=2 nhi=8 nela=2 nelb=2 nstate=2 ndet=10
generate "$cases/ao-labels-permuted" $example
# The first block of the AO overlap lists its columns as 2 1 3 4 5.
edit "$cases/ao-labels-permuted/over_kzp.temp" '3s/^\( *\)1\( *\)2 /\1 2\2 1/'
generate "$cases/determinant-line-split" $example
edit "$cases/determinant-line-split/ci_kzp1.temp" '4s/  | /  |\n /'

generate "$cases/statecount-above" $example
printf '5\n' > "$cases/statecount-above/str.state.tmp"
generate "$cases/statecount-below" $example
printf '  2  states of the run\n' > "$cases/statecount-below/str.state.tmp"
generate "$cases/statecount-empty" $example
: > "$cases/statecount-empty/str.state.tmp"

generate "$cases/csf-states-more-at-step2" $repair
# A fourth CSF state at step 2 whose CSFs all changed sign.
printf ' STATE 2\n  CSF    0.8000000000  10\n  CSF    0.6000000000  13\n' >> "$cases/csf-states-more-at-step2/csf_kzp2.temp"
printf ' STATE 2\n  CSF    0.8000000000  10\n  CSF   -0.6000000000  13\n' >> "$cases/csf-states-more-at-step2/csf_kzp1.temp"
edit "$cases/csf-states-more-at-step2/csf_kzp2.temp" '1s/3/4/'
edit "$cases/csf-states-more-at-step2/csf_kzp1.temp" '1s/3/4/'
generate "$cases/csf-states-fewer-at-step2" $repair
# Step 2 lists CSFs of two states only: state 3 is repaired without any CSF test.
edit "$cases/csf-states-fewer-at-step2/csf_kzp2.temp" '1s/3/2/'

generate "$cases/fail-missing-file" $example
rm "$cases/fail-missing-file/csf_kzp2.temp"
generate "$cases/fail-early-end-of-file" $example
edit "$cases/fail-early-end-of-file/ci_kzp2.temp" '30,$d'
generate "$cases/fail-unknown-token" $example
edit "$cases/fail-unknown-token/over_kzp.temp" '7s/ 1\.0000000000/ x.0000000000/'
generate "$cases/fail-data-conversion" $example
edit "$cases/fail-data-conversion/orb_kzp2.temp" '8s/ \([-0-9.]*\)$/ \1q/'
generate "$cases/fail-26-active-orbitals" nbf=30 nmo=30 nlo=3 nhi=28 nela=3 nelb=3 nstate=1 ndet=2 tiny=0
generate "$cases/fail-0-active-orbitals" nbf=4 nmo=4 nlo=3 nhi=2 nela=0 nelb=0 nstate=1 ndet=1 tiny=0
generate "$cases/fail-0-states" nbf=4 nmo=4 nlo=2 nhi=4 nela=1 nelb=1 nstate=0 ndet=2
generate "$cases/fail-electron-count" $example
# Determinant 2 of state 2 at step 2 gains an alpha electron.
edit "$cases/fail-electron-count/ci_kzp2.temp" '29s/^ 1 1 1 0/ 1 1 1 1/'
generate "$cases/fail-first-orbital-below-1" $example
edit "$cases/fail-first-orbital-below-1/ci_kzp1.temp" '1s/^  3  3 /  3  0 /'
generate "$cases/step2-first-records-ignored" $example
# The first records of the step-2 MO and CI listings hold other counts; both are skipped.
edit "$cases/step2-first-records-ignored/orb_kzp2.temp" '1s/.*/  7  9/'
edit "$cases/step2-first-records-ignored/ci_kzp2.temp" '1s/.*/  2  4  9  0.0/'
generate "$cases/no-mos-old-dump-kept" nbf=4 nmo=0 nlo=2 nhi=3 nela=1 nelb=1 nstate=1 ndet=2 tiny=0
printf '   1    0.50000000\n' > "$cases/no-mos-old-dump-kept/d_spqmat.dbg"
generate "$cases/one-basis-function" nbf=1 nmo=1 nlo=1 nhi=1 nela=1 nelb=0 nstate=1 ndet=1 tiny=0
# Distinct strings, enough work for several threads; its run script refuses them.
generate "$cases/threads-refused" nbf=20 nmo=20 nlo=3 nhi=14 nela=4 nelb=3 nstate=4 ndet=40 tiny=20 flipstate=2 repairstate=3 distinct=1
