// The image of a difference that the real-space sum takes, shared by the check for
// sites at distance 0 so that both see the same pairs at the same distances.
#pragma once

namespace ewald {

// Difference moved by at most one side: positions are not wrapped into the box.
inline double minimum_image(double d, double L, double h) {
  if (d < -h)
    d = d + L;
  else if (d > h)
    d = d - L;
  return d;
}

}  // namespace ewald
