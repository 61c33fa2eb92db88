// Thole-type smearing of the electrostatic interactions of two sites: smeared 1/r,
// 1/r^3, 1/r^5 and 1/r^7 (ts0..ts3) from the squared distance drsq, the product pol12
// of the two smearing polarizabilities and a smearing parameter a. Stateless.
#pragma once

namespace ttm {

class smear {
public:
    virtual ~smear();

    virtual double aCC() const = 0;       // charge-charge
    virtual double aCD() const = 0;       // charge-dipole
    virtual double aDD_inter() const = 0; // dipole-dipole, sites of different molecules
    virtual double aDD_intra() const = 0; // dipole-dipole, sites of one molecule

    virtual void smear01(const double& drsq, const double& pol12, const double& a, double& ts0,
                         double& ts1) const = 0;
    virtual void smear2(const double& drsq, const double& pol12, const double& a, double& ts1,
                        double& ts2) const = 0;
    virtual void smear3(const double& drsq, const double& pol12, const double& a, double& ts1,
                        double& ts2, double& ts3) const = 0;
};

// The smearing functions of the form exp(-a (r/AA)^p), p = 3 or 4; the model classes
// below add their parameters.
template <int p>
class smear_form : public smear {
public:
    void smear01(const double& drsq, const double& pol12, const double& a, double& ts0,
                 double& ts1) const override;
    void smear2(const double& drsq, const double& pol12, const double& a, double& ts1,
                double& ts2) const override;
    void smear3(const double& drsq, const double& pol12, const double& a, double& ts1, double& ts2,
                double& ts3) const override;
};

extern template class smear_form<3>;
extern template class smear_form<4>;

// exp(-a (r/AA)^3) form of TTM3-F.
class smear_ttm3 : public smear_form<3> {
public:
    double aCC() const override;
    double aCD() const override;
    double aDD_inter() const override;
    double aDD_intra() const override;
};

// TTM2.1-F: the functions of TTM3-F with its own parameters.
class smear_ttm2 : public smear_ttm3 {
public:
    double aCC() const override;
    double aCD() const override;
    double aDD_inter() const override;
    double aDD_intra() const override;
};

// exp(-a (r/AA)^4) form of TTM4-F.
class smear_ttm4 : public smear_form<4> {
public:
    double aCC() const override;
    double aCD() const override;
    double aDD_inter() const override;
    double aDD_intra() const override;
};

} // namespace ttm
