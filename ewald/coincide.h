// Sites that the real-space sum would see at distance 0: a pair whose difference,
// moved by at most one box side per axis as that sum moves it, has a squared length
// of exactly 0. Such a pair has no finite energy, so a run refuses it before any sum.
#pragma once

#include "ewald/ewald.h"

namespace ewald {

struct site_pair {
  int i, j;  // i < j; -1, -1: none
};

// The first such pair in the order of the pair sum (i ascending, then j), among the ns
// sites at r with finite coordinates in the box L. Costs about ns·log(ns), not ns².
site_pair first_coinciding_pair(const double* L, const vector* r, int ns);

namespace testing {
// Whether sites a and b coincide by the arithmetic of the pair sum.
bool coincide(const double* L, const vector& a, const vector& b);
}  // namespace testing

}  // namespace ewald
