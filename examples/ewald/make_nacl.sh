#!/usr/bin/env bash
# Writes a rock-salt box of n^3 ions (n even, lattice spacing a in A) with every ion
# moved off its lattice site by up to +-d A, in the input format of pomrath:
#   make_nacl.sh [n [a [d [seed]]]] > nacl.dat
# The shifts come from a fixed linear congruential sequence, so a seed gives one box.
n=${1:-4} a=${2:-2.82} d=${3:-0.15} seed=${4:-1}
awk -v n="$n" -v a="$a" -v d="$d" -v seed="$seed" 'BEGIN {
  s = seed
  L = n * a
  printf "%d\n%.4f %.4f %.4f\n", n * n * n, L, L, L
  for (i = 0; i < n; i++) for (j = 0; j < n; j++) for (k = 0; k < n; k++) {
    for (c = 0; c < 3; c++) { s = (s * 1103515245 + 12345) % 2147483648; u[c] = (2 * s / 2147483648 - 1) * d }
    q = (i + j + k) % 2 ? -1 : 1
    printf "%9.5f %9.5f %9.5f %3d\n", (i + 0.5) * a + u[0], (j + 0.5) * a + u[1], (k + 0.5) * a + u[2], q
  }
}'
