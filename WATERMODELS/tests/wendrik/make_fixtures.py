#!/usr/bin/env python3
"""Writes the generated inputs of the wendrik cases (run it in this folder)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "examples", "water"))
import make_clusters  # noqa: E402

# Large enough that the induced-dipole matrix (512 sites, 19 MB) does not fit under the
# address-space limit of the case, small enough for q-TIP4P/F to run first.
make_clusters.write("out_of_memory/cluster128.xyz", "128 water molecules",
                    make_clusters.cluster(128, 2.9, 128), [])
