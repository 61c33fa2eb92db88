// Test fixtures shared by the water-model tests and benchmarks: water clusters and
// central finite differences.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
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
        for (double& v : e1)
            v /= n1;
        const double p = e1[0] * e2[0] + e1[1] * e2[1] + e1[2] * e2[2];
        for (int k = 0; k < 3; ++k)
            e2[k] -= p * e1[k];
        double n2 = std::sqrt(e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2]);
        for (double& v : e2)
            v /= n2;
        for (int k = 0; k < 3; ++k)
            crd.push_back(O[k]);
        for (int k = 0; k < 3; ++k)
            crd.push_back(O[k] + r1 * e1[k]);
        for (int k = 0; k < 3; ++k)
            crd.push_back(O[k] + r2 * (std::cos(th) * e1[k] + std::sin(th) * e2[k]));
    }
    return crd;
}

// nw molecules on the points of a cubic lattice (spacing 2.9 A) nearest its centre,
// each turned by angles from a fixed-seed generator.
inline std::vector<double> lattice_cluster(std::size_t nw)
{
    const double spacing = 2.9, roh = 0.9572, theta = 104.52 * M_PI / 180.0;
    int side = 1;
    while (std::size_t(side) * side * side < nw)
        ++side;
    std::vector<std::array<double, 3>> points;
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j)
            for (int k = 0; k < side; ++k) {
                const double c = (side - 1) / 2.0;
                points.push_back({(i - c) * spacing, (j - c) * spacing, (k - c) * spacing});
            }
    std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) {
        return a[0] * a[0] + a[1] * a[1] + a[2] * a[2] < b[0] * b[0] + b[1] * b[1] + b[2] * b[2];
    });
    std::uint64_t state = 20261221;
    auto uniform = [&state]() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return double(state >> 11) / 9007199254740992.0;
    };
    std::vector<double> crd;
    for (std::size_t n = 0; n < nw; ++n) {
        const auto& o = points[n];
        const double a = 2 * M_PI * uniform(), b = M_PI * uniform();
        const double h[2][3] = {{roh * std::sin(theta / 2), 0.0, roh * std::cos(theta / 2)},
                                {-roh * std::sin(theta / 2), 0.0, roh * std::cos(theta / 2)}};
        crd.insert(crd.end(), o.begin(), o.end());
        for (const auto& p : h) {
            const double x1 = std::cos(a) * p[0] - std::sin(a) * p[1];
            const double y1 = std::sin(a) * p[0] + std::cos(a) * p[1];
            crd.push_back(o[0] + x1);
            crd.push_back(o[1] + std::cos(b) * y1 - std::sin(b) * p[2]);
            crd.push_back(o[2] + std::sin(b) * y1 + std::cos(b) * p[2]);
        }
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
