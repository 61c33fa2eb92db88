// Tabulated screened Coulomb functions of the real-space Ewald sum:
//   eru(r) = beta·erfc(alpha·r)/r          (pair energy)
//   erd(r) = -(1/r)·d eru/dr               (pair force factor)
// as piecewise hyperbolas in r², looked up by r² alone.
#pragma once

#include <memory>

namespace ewald {

// One table interval: eru ≈ Au + Bu/(Cu + r²), erd ≈ Ad + Bd/(Cd + r²).
struct ertab {
  double Au, Bu, Cu, Ad, Bd, Cd;
};

struct erfc_record {
  int subgrid = 4;               // integration sub-steps per table interval
  int grid = 0;                  // |density| of the last build: entries per unit of (alpha·r)²
  int shift = 0;                 // 1: eru shifted at the cutoff, 2: erd shifted
  std::unique_ptr<ertab[]> tab;  // owned; replaced by each rebuild
  ertab* tabend = nullptr;       // one past the last entry in use
  double idxfac = 0;             // r² falls in entry (int)(idxfac·r²)
  double alpha2 = 0;
  double seru = 0;  // r -> 0 value of -beta·erf(alpha·r)/r
  double serd = 0;
  double minr = 0;   // lower end of the accuracy range
  double range = 0;  // upper end of the table range
  double alpha = 0;
  double beta = 0;
};

extern erfc_record Erfc;

// Builds the table (or keeps the one built with equal parameters) and reports its
// accuracy; grid < 0 reports quietly. shift is a flag word as in erfc_record::shift,
// taken at r = cutoff.
void initerfc(int grid, int shift, double minr, double range, double cutoff, double alpha,
              double beta);

// -beta·erf(alpha·r)/r for r² = rr by its power series; its force factor goes to *erd.
double exacterud_sqrt(double* erd, double rr);
// The same minus its r -> 0 value seru.
double exacterud_sqrt_1(double* erd, double rr);

// Table entry of a squared distance rr below range². idxfac·rr is rounded apart from
// the table size (range·alpha)²·grid, so just below range² it can come out one past the
// last entry; the last hyperbola is accurate a hair beyond its interval, so it serves.
inline const ertab& erfc_entry(double rr) {
  long k = (long)(Erfc.idxfac * rr);
  long last = (Erfc.tabend - Erfc.tab.get()) - 1;
  return Erfc.tab[k < last ? k : last];
}

}  // namespace ewald
