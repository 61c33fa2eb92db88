#!/usr/bin/env bash
# Writes "force_en.temp" for a geometry in the XYZ text, as the workflow collects it:
# the coordinate count, the state count, then for every atom and axis the energies of
# all states at the geometry moved by -0.01 and by +0.01 angstrom, and a separator.
# The energies come from a known function of the coordinates q (in angstrom),
#   state 1: E1 = -76.4 + 0.25 * sum(q^2)
#   state 2: E2 = -76.1 + 0.40 * sum(q^2) + 0.05 * (x + y + z of the first atom)
# so the gradients that brinmoke prints are known: 0.5 q (state 1) and 0.8 q, plus 0.05
# on the first atom (state 2), per angstrom, divided by 1.889725989 to give per bohr.
#   make_energies.sh < water.xyz > force_en.temp
awk 'NR == 1 { n = $1 }
     NR > 2 && NR <= n + 2 { a = NR - 2; q[a, 1] = $2; q[a, 2] = $3; q[a, 3] = $4 }
     function energies(moved, axis, d,   s1, s2, b, c, v) {
       s1 = 0; s2 = 0
       for (b = 1; b <= n; b++) for (c = 1; c <= 3; c++) {
         v = q[b, c] + (b == moved && c == axis ? d : 0)
         s1 += v * v
         if (b == 1) s2 += v
       }
       printf "%.10f %.10f\n", -76.4 + 0.25 * s1, -76.1 + 0.40 * s1 + 0.05 * s2
     }
     END {
       printf "%d\n2\n", 3 * n
       for (a = 1; a <= n; a++) for (c = 1; c <= 3; c++) {
         energies(a, c, -0.01)
         energies(a, c, 0.01)
         print "---"
       }
     }'
