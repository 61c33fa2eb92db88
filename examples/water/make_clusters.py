#!/usr/bin/env python3
"""Writes the example water clusters of this folder (run it here to regenerate).

Monomer, hydrogen-bonded dimer, cyclic hexamer and clusters of 20 and 64 molecules, with
O-H 0.9572 A and H-O-H 104.52 degrees. Some molecules have their hydrogen lines
first, so that the checker has to reorder them. Deterministic: fixed seed.
"""
import math
import random

ROH = 0.9572
THETA = math.radians(104.52)
# Point charges (e) of O, H, H used only to orient the molecules of a cluster.
CHARGE = (-0.8, 0.4, 0.4)


def norm(v):
    n = math.sqrt(sum(c * c for c in v))
    return [c / n for c in v]


def cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def add(a, b, s=1.0):
    return [x + s * y for x, y in zip(a, b)]


def molecule(o, h1_dir, plane_normal):
    """O at o, H1 along h1_dir, H2 in the plane orthogonal to plane_normal."""
    u = norm(h1_dir)
    w = norm(cross(plane_normal, u))
    h2_dir = add([math.cos(THETA) * c for c in u], w, math.sin(THETA))
    return [o, add(o, u, ROH), add(o, h2_dir, ROH)]


def random_unit(rng):
    while True:
        v = [rng.uniform(-1, 1) for _ in range(3)]
        n = math.sqrt(sum(c * c for c in v))
        if 0.1 < n <= 1.0:
            return [c / n for c in v]


def dist(a, b):
    return math.sqrt(sum((x - y) ** 2 for x, y in zip(a, b)))


def monomer():
    return [molecule([0.0, 0.0, 0.0], [math.sin(THETA / 2), 0.0, math.cos(THETA / 2)],
                     [0.0, 1.0, 0.0])]


def dimer():
    roo = 2.91
    donor = molecule([0.0, 0.0, 0.0], [1.0, 0.0, 0.03], [0.0, 0.0, 1.0])
    # The acceptor's hydrogens point away from the donor, its plane across the bond.
    t = math.radians(57.0)
    acceptor = molecule([roo, 0.0, 0.0], [math.cos(t), 0.0, math.sin(t)], [0.0, 1.0, 0.0])
    return [donor, acceptor]


def hexamer():
    roo = 2.76
    rad = roo  # a regular hexagon has its side equal to its radius
    ox = []
    for n in range(6):
        a = 2 * math.pi * n / 6
        ox.append([rad * math.cos(a), rad * math.sin(a), 0.25 * (-1) ** n])
    mols = []
    for n in range(6):
        o, nxt = ox[n], ox[(n + 1) % 6]
        donate = add(nxt, o, -1.0)
        up = [0.0, 0.0, (-1) ** n]
        mols.append(molecule(o, donate, norm(cross(donate, up))))
    return mols


def cluster(count, spacing, seed):
    rng = random.Random(seed)
    side = 1
    while side ** 3 < count:
        side += 2
    half = side // 2
    grid = [[i * spacing, j * spacing, k * spacing] for i in range(-half, half + 1)
            for j in range(-half, half + 1) for k in range(-half, half + 1)]
    grid.sort(key=lambda p: (sum(c * c for c in p), p))
    sites = [add(p, [rng.uniform(-0.15, 0.15) for _ in range(3)]) for p in grid[:count]]
    mols = []
    for o in sites:
        # Of many random orientations keep the one with the lowest point-charge energy
        # against the molecules already placed, so that hydrogen bonds form.
        best, best_energy = None, None
        for _ in range(400):
            m = molecule(o, random_unit(rng), random_unit(rng))
            if any(dist(a, b) < 1.6 for other in mols for a in m for b in other):
                continue
            e = sum(CHARGE[i] * CHARGE[j] / dist(a, b)
                    for other in mols for i, a in enumerate(m) for j, b in enumerate(other))
            if best_energy is None or e < best_energy:
                best, best_energy = m, e
        if best is None:
            raise SystemExit("no room for a molecule at %s" % o)
        mols.append(best)
    return mols


def write(path, comment, mols, hydrogens_first):
    """hydrogens_first: molecules whose two H lines go to the top of the file."""
    lines = []
    for n in hydrogens_first:
        lines += [("H", mols[n][1]), ("H", mols[n][2])]
    for n, m in enumerate(mols):
        if n in hydrogens_first:
            lines.append(("O", m[0]))
        else:
            lines += [("O", m[0]), ("H", m[1]), ("H", m[2])]
    with open(path, "w") as f:
        f.write("%d\n%s\n" % (len(lines), comment))
        for sym, p in lines:
            f.write("%-2s %12.6f %12.6f %12.6f\n" % (sym, p[0], p[1], p[2]))


if __name__ == "__main__":
    write("monomer.xyz", "water monomer", monomer(), [0])
    write("dimer.xyz", "water dimer, hydrogen-bonded", dimer(), [1])
    write("hexamer.xyz", "cyclic water hexamer", hexamer(), [0, 3])
    write("cluster20.xyz", "20 water molecules", cluster(20, 2.85, 20), [0, 5, 11])
    write("cluster64.xyz", "64 water molecules", cluster(64, 2.85, 64), [0, 5, 11])
