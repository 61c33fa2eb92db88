/*
 * Turns the box, the `el` settings and the charge sums into the printed set-up report, and ends
 * the run when the system is charged or epsinf lies close to -0.5. It only reads `el` and
 * `charges`, so both must be filled before the call. The error estimates are computed first, but
 * reach the output and the caller's estimr and estimk only when printing is enabled and alpha is
 * positive.
 */
#include "ewald/kspace-estimates.h"

#include <cmath>
#include <cstdio>

#include "ewald/constants.h"
#include "ewald/ewald.h"

namespace ewald {

namespace {

// Charges are in the driver's internal units; the report converts back with this unit
// (and its square for squared charges).
constexpr double chargeunit = 408.779582;
// Written out as digits, so a change of chargeunit must be carried over here by hand.
constexpr double chargeunit2 = 167100.74666009474;

constexpr const char* msg_charged = "system is charged: SUM q=%g e, sum q^2=%g e";
constexpr const char* msg_negative_epsinf =
    "The dielectric constant of the surrounding continuum is negative:\n***   el.epsinf=%g";
constexpr const char* msg_epsinf_range = "el.epsinf=%g out of range (too large dipolar response)";
constexpr const char* msg_banner =
    "\n++++++ Ewald initialized ++++++  alpha = %.6f/A   kappa = %.5f/A\n";
constexpr const char* msg_counts =
    "Q->N = #{k,|k|<=K,k=-k} = %i   Nkk = #{k,|k|<=K,kx>=0,ky>=0,kz>=0} = %i\n";
constexpr const char* msg_charge_sums = "# of q = %d  SUM(q^2) = %g K*A = %g e^2\nSUM(q) = %g\n";
constexpr const char* msg_estimates_basis =
    "\nThe following estimates are based on the assumption of random distribution of\n"
    "charges. They work quite well for ionic systems. For dipolar systems without\n"
    "free charges (e.g., water), the k-space estimates are too pessimistic and\n"
    "actual errors are roughly 10x smaller; thus, epsk=10*epsr is recommended.";
constexpr const char* msg_energy_error =
    "* expected non-diagonal cutoff error of total energy:\n  r: %.2e K        k: %.2e K\n";
constexpr const char* msg_force_error =
    "* expected cutoff error of force on maximum charge %g = %g e:\n  r: %.2e K/A      k: %.2e "
    "K/A\n";
constexpr const char* msg_r_limit =
    "WARNING: estimated r-space error is %.3fx larger than limit epsr=%g K/A\n";
constexpr const char* msg_k_limit =
    "WARNING: estimated k-space error is %.3fx larger than limit epsk=%g K/A\n";
constexpr const char* msg_summarized =
    "* expected summarized standard cutoff error of forces:\n  r: %.2e K/A      k: %.2e K/A\n";
constexpr const char* msg_summarized_nb =
    "NB: summarized standard errors are defined as sqrt[SUM_i(f_i-f_iref)^2]\n"
    "    - there is no division by N because of problematic definition in mixtures";
constexpr const char* msg_cutoff_box = "WARNING cutoff/boxL[%d] = %.7f > 1/2\n";

double sqr(double x) { return x * x; }

}  // namespace

void report_setup(const double* L, long long N, long long triples, int Nq, double& estimr,
                  double& estimk) {
  double V = L[0] * L[1] * L[2];
  double a = el.alpha, rc = el.cutoff, K = el.kappa, S2 = charges.sumq2;
  // Both dF values are per unit charge: times maxq they give the error on the largest charge,
  // times sqrt(S2) the summarized one. With K = a the k-space exponential is exp(-9.87), about
  // 5e-5.
  double dFr = 2 * std::sqrt(S2 / (rc * V)) / std::exp(sqr(a * rc));
  double dFk = std::sqrt(8 * S2 / (K * V)) * a / PI * std::exp(-sqr(PI * K / a));
  double dEr = S2 * std::sqrt(rc / (2 * V)) / sqr(a * rc) / std::exp(sqr(a * rc));
  double dEk = S2 * a / (K * sqr(PI) * std::sqrt(V * K)) * std::exp(-sqr(PI * K / a));

  // The test is relative to sumq2: 1000 unit charges may leave a net charge of about 0.0045 e.
  // Without any charges 0/0 is not a number, the comparison is false and the run goes on.
  if (el.sfmode == 0 && el.alpha >= 0 && sqr(charges.sumq) / charges.sumq2 > 2e-8)
    fatalf(msg_charged, charges.sumq / chargeunit, charges.sumq2 / chargeunit2);
  if (el.epsinf < 0) {
    std::printf(msg_negative_epsinf, el.epsinf);
    // fatalf ends its message with a newline, printf does not. A negative epsinf alone lets the
    // run continue.
    std::printf("\n");
  }
  // The surface term's usual factor 1/(2·epsinf + 1) diverges at -0.5.
  if (std::fabs(el.epsinf + 0.5) < 1e-5) fatalf(msg_epsinf_range, el.epsinf);

  std::printf(msg_banner, el.alpha, el.kappa);
  if (el.estimprint && el.alpha > 0) {
    std::printf(msg_counts, int(N), int(triples));
    std::printf(msg_charge_sums, Nq, charges.sumq2, charges.sumq2 / chargeunit2, charges.sumq);
    std::printf("%s\n", msg_estimates_basis);
    std::printf(msg_energy_error, dEr, dEk);
    std::printf(msg_force_error, charges.maxq, charges.maxq / chargeunit, dFr * charges.maxq,
                dFk * charges.maxq);
    // An excess of up to 3% over the limit passes without a warning.
    if (dFr * charges.maxq / el.epsr > 1.03)
      std::printf(msg_r_limit, dFr * charges.maxq / el.epsr, el.epsr);
    if (dFk * charges.maxq / el.epsk > 1.03)
      std::printf(msg_k_limit, dFk * charges.maxq / el.epsk, el.epsk);
    estimr = std::sqrt(charges.sumq2) * dFr;
    estimk = std::sqrt(charges.sumq2) * dFk;
    std::printf(msg_summarized, estimr, estimk);
    std::printf("%s\n", msg_summarized_nb);
  }
  // The slight excess over 0.5 keeps a cutoff of exactly half a side quiet: for L = 20, 10 passes
  // and 10.1 warns with 0.505.
  for (int d = 0; d < 3; d++)
    if (el.cutoff > 0.50000001 * L[d]) std::printf(msg_cutoff_box, d, el.cutoff / L[d]);
}

}  // namespace ewald
