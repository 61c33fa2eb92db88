#include "WATERMODELS/xyz-water-utils.h"

#include <algorithm>
#include <utility>

#include "WATERMODELS/stop.h"

namespace kit {

namespace {

// The first non-blank character decides; only blanks (not tabs) are skipped.
char first_nonblank(const std::string& symbol, const char* function)
{
    const std::string::size_type a = symbol.find_first_not_of(' ');
    KIT_REQUIRE(a != std::string::npos, function);
    return symbol[a];
}

bool is_oxygen(const std::string& symbol)
{
    const char c = first_nonblank(symbol, "kit::is_oxygen");
    return c == 'O' || c == 'o' || c == '8';
}

bool is_hydrogen(const std::string& symbol)
{
    const char c = first_nonblank(symbol, "kit::is_hydrogen");
    return c == 'H' || c == 'h' || c == '1';
}

void swap_atoms(std::size_t i, std::size_t j, std::vector<std::string>& elements,
                std::vector<double>& xyz)
{
    if (i == j)
        return;
    std::swap(elements[i], elements[j]);
    for (std::size_t k = 0; k < 3; ++k)
        std::swap(xyz[3 * i + k], xyz[3 * j + k]);
}

bool is_water_in_order(const std::vector<std::string>& elements)
{
    const std::size_t natom = elements.size();
    if (natom == 0 || natom % 3 != 0)
        return false;
    for (std::size_t m = 0; m < natom; m += 3)
        if (!is_oxygen(elements[m]) || !is_hydrogen(elements[m + 1]) ||
            !is_hydrogen(elements[m + 2]))
            return false;
    return true;
}

} // namespace

bool is_water(std::vector<std::string>& elements, std::vector<double>& xyz, bool reorder,
              double rOH)
{
    if (!reorder)
        return is_water_in_order(elements);

    const std::size_t natom = elements.size();
    if (natom == 0 || natom % 3 != 0)
        return false;

    // Oxygens to the front, in their input order.
    std::size_t iO = 0;
    for (std::size_t n = 0; n < natom; ++n)
        if (is_oxygen(elements[n]))
            swap_atoms(n, iO++, elements, xyz);

    if (iO != natom / 3)
        return false;
    const std::size_t nw = iO;
    for (std::size_t n = nw; n < natom; ++n)
        if (!is_hydrogen(elements[n]))
            return false;

    // Each oxygen takes the hydrogens strictly within rOH into its two positions
    // nw + 2i, nw + 2i + 1. Every hydrogen position is scanned, so a hydrogen shared
    // with an earlier oxygen is moved forward, met again and counted once more.
    const double RcSQ = rOH * rOH;
    for (std::size_t i = 0; i < nw; ++i) {
        std::size_t i_conn = 0;
        for (std::size_t j = nw; j < natom; ++j) {
            double Rsq = 0.0;
            for (std::size_t k = 0; k < 3; ++k) {
                const double d = xyz[3 * i + k] - xyz[3 * j + k];
                Rsq += d * d;
            }
            if (Rsq < RcSQ) {
                if (i_conn + 1 > 2) {
                    ++i_conn;
                } else {
                    const std::size_t idx = nw + 2 * i + i_conn;
                    ++i_conn;
                    swap_atoms(j, idx, elements, xyz);
                }
            }
        }
        if (i_conn != 2)
            return false;
    }

    // Interleave: oxygen n goes to 3n, the atoms between move one place forward.
    for (std::size_t n = nw - 1; n >= 1; --n) {
        std::rotate(elements.begin() + n, elements.begin() + n + 1, elements.begin() + 3 * n + 1);
        std::rotate(xyz.begin() + 3 * n, xyz.begin() + 3 * n + 3, xyz.begin() + 9 * n + 3);
    }

    // Hydrogen pair exchange of every other molecule, starting from the last one.
    for (std::size_t n = 3 * (nw % 2) + 1; n < 3 * nw; n += 6)
        swap_atoms(n, n + 1, elements, xyz);

    return true;
}

void make_water_elements(std::size_t nw, std::vector<std::string>& elements)
{
    elements.clear();
    for (std::size_t n = 0; n < nw; ++n) {
        elements.push_back("O");
        elements.push_back("H");
        elements.push_back("H");
    }
}

} // namespace kit
