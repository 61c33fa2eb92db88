// Test fixtures shared by the water-model tests: small water clusters and central
// finite differences.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <random>
#include <vector>

namespace fixtures {

// nw molecules on a line 3 Å apart, each slightly distorted and rotated, in water
// order (O, H1, H2), reproducible from seed.
inline std::vector<double> water_cluster(std::size_t nw, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> crd;
    for (std::size_t m = 0; m < nw; ++m) {
        const double r1 = 0.96 + 0.05 * u(gen), r2 = 0.96 + 0.05 * u(gen);
        const double th = 1.82 + 0.1 * u(gen);
        const double O[3] = {3.0 * m + 0.2 * u(gen), 0.3 * u(gen), 0.3 * u(gen)};
        // random orthonormal frame from two random vectors
        double e1[3] = {u(gen), u(gen), u(gen)}, e2[3] = {u(gen), u(gen), u(gen)};
        double n1 = std::sqrt(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]);
        for (double& v : e1) v /= n1;
        const double p = e1[0] * e2[0] + e1[1] * e2[1] + e1[2] * e2[2];
        for (int k = 0; k < 3; ++k) e2[k] -= p * e1[k];
        double n2 = std::sqrt(e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2]);
        for (double& v : e2) v /= n2;
        for (int k = 0; k < 3; ++k) crd.push_back(O[k]);
        for (int k = 0; k < 3; ++k) crd.push_back(O[k] + r1 * e1[k]);
        for (int k = 0; k < 3; ++k)
            crd.push_back(O[k] + r2 * (std::cos(th) * e1[k] + std::sin(th) * e2[k]));
    }
    return crd;
}

// Central difference of f along every entry of x (x is restored).
inline std::vector<double> central_gradient(const std::function<double()>& f,
                                            std::vector<double>& x, double h)
{
    std::vector<double> g(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double orig = x[i];
        x[i] = orig + h;
        const double fp = f();
        x[i] = orig - h;
        const double fm = f();
        x[i] = orig;
        g[i] = (fp - fm) / (2 * h);
    }
    return g;
}

} // namespace fixtures
