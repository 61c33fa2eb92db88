// Water monomer surfaces of Partridge and Schwenke (1997): the potential energy and
// the dipole moment expressed as three geometry-dependent partial charges.
// Coordinates rr: O, H1, H2 (x, y, z each) in angstrom.
#pragma once

namespace h2o::ps {

// Energy in kcal/mol; when dr is not null it receives the nine gradient entries
// (kcal/mol/A) in the order of rr.
double pot_nasa(const double* rr, double* dr);

// Charges of O, H1, H2 (e) into q3. When dq3 is not null it receives 27 derivatives
// (e/A): dq3[9*A + 3*C + k] is d q(C) / d x_k(A), with A and C counting H1 = 0, H2 = 1,
// O = 2. With ttm3 the linear stretch/bend correction (dms_param1 per A of O-H stretch
// from dms_param2, dms_param3 per radian of bend) is added; the three parameters are
// not read otherwise.
void dms_nasa(const double& dms_param1, const double& dms_param2, const double& dms_param3,
              const double* rr, double* q3, double* dq3, bool ttm3);

} // namespace h2o::ps
