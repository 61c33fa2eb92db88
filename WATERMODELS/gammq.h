// ln Γ and the regularised upper incomplete gamma function Q(a, x) = Γ(a, x)/Γ(a),
// as the smeared 1/r needs them.
#pragma once

namespace ttm {

// ln Γ(xx), xx > 0 (14-term Lanczos approximation).
double gammln(const double& xx);

// Q(a, x) for x >= 0, a > 0, either of them possibly +inf: Q(a, +inf) = 0 and, for
// finite x, Q(+inf, x) = 1.
double gammq(const double& a, const double& x);

} // namespace ttm
