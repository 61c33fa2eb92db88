// The set-up's report on a k-vector set just built: the charged-system test, the
// dielectric checks, the banner, the a-priori cutoff error estimates and the box
// warnings.
#pragma once

namespace ewald {

// N sign variants in `triples` octant triples for Nq nonzero charges in the box L. The
// summarised force error estimates, when printed, are stored in estimr and estimk.
void report_setup(const double* L, long long N, long long triples, int Nq, double& estimr,
                  double& estimk);

}  // namespace ewald
