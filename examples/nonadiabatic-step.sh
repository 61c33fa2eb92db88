#!/usr/bin/env bash
# One nonadiabatic step of a trajectory workflow on the bundled example, in a scratch
# copy (build/example-step/):
#   zorvane on the two consecutive steps of examples/step, its listing saved as
#   asym_zorvane.dat beside the previous step's before_asym_zorvane.dat, then zorvane_sym.
#   examples/nonadiabatic-step.sh BINDIR
set -euo pipefail
bin=$(cd "${1:-build/bin}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
run=$root/build/example-step
rm -rf "$run"
mkdir -p "$run"
cp "$root"/examples/step/*.temp "$root"/examples/workflow/* "$run"/
cd "$run"

"$bin/zorvane" > asym_zorvane.dat
echo "== state overlap listing (zorvane), saved as asym_zorvane.dat"
cat asym_zorvane.dat
echo "== state energies (fomo_sten.dat)"
cat fomo_sten.dat
echo "== coupling matrix (zorvane_sym)"
"$bin/zorvane_sym"
echo "== sign memory for the next step (sym_data.tmp)"
cat sym_data.tmp
