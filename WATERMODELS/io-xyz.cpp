/*
 * Reads and writes single frames of XYZ text through standard streams. The reader takes the atom
 * count and the comment line, then fills the symbol and coordinate vectors in step until the count
 * is reached. Both failure helpers throw, which leaves the outputs partly filled.
 */
#include "WATERMODELS/io-xyz.h"

#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "WATERMODELS/stop.h"

namespace kit::io {

namespace {

[[noreturn]] void fail_unexpected_text(std::size_t lineno)
{
    std::ostringstream msg;
    msg << "unexpected text at line " << lineno << " of the XYZ stream";
    throw std::runtime_error(msg.str());
}

[[noreturn]] void fail_wrong_atom_count(std::size_t n, std::size_t natoms)
{
    std::ostringstream msg;
    msg << "wrong number of atoms (" << n << " instead of " << natoms << ") in the XYZ stream";
    throw std::runtime_error(msg.str());
}

} // namespace

void load_xyz(std::istream& is, std::string& comment, std::vector<std::string>& elements,
              std::vector<double>& xyz)
{
    comment.clear();
    elements.clear();
    xyz.clear();

    std::string line;
    std::getline(is, line);
    // A count line without a newline ends the input: no frame at all.
    if (is.eof() || is.fail())
        return;

    std::size_t natoms = 0;
    {
        std::istringstream count(line);
        count >> natoms;
        // A count too large for size_t fails but leaves the largest value, kept so that the
        // reservation throws instead of the frame passing as empty. Text that is no number counts
        // as 0.
        if (count.fail() && natoms != static_cast<std::size_t>(-1))
            natoms = 0;
    }

    // Symbols first: their reservation fails before 3*natoms could wrap around.
    elements.reserve(natoms);
    xyz.reserve(3 * natoms);

    std::getline(is, comment);

    std::size_t lineno = 2;
    std::size_t n = 0;
    std::istringstream atom;
    std::string symbol;
    while (!is.eof() && !is.fail()) {
        std::getline(is, line);
        ++lineno;
        if (line.empty())
            continue;
        // Reading the last number of a line can leave the end-of-file flag set, and str() does not
        // reset it.
        atom.clear();
        atom.str(line);
        double x, y, z;
        if (!(atom >> symbol >> x >> y >> z))
            fail_unexpected_text(lineno);
        elements.push_back(symbol);
        xyz.push_back(x);
        xyz.push_back(y);
        xyz.push_back(z);
        // Stopping here leaves a following frame unread. A count of 0 never matches: the loop then
        // runs to the end of the input and accepts empty lines alone.
        if (++n == natoms)
            break;
    }

    if (n != natoms)
        fail_wrong_atom_count(n, natoms);
}

void save_xyz(std::ostream& os, const std::string& comment,
              const std::vector<std::string>& elements, const std::vector<double>& xyz)
{
    // The condition's text is the message of a failed check: it keeps its form.
    // clang-format off
    KIT_REQUIRE(3*elements.size() == xyz.size(), "kit::io::save_xyz");
    // clang-format on

    const std::ios::fmtflags flags = os.flags();

    os << std::setw(5) << elements.size() << '\n';
    os << comment << '\n';

    os.precision(9);
    os.setf(std::ios::scientific, std::ios::floatfield);
    for (std::size_t a = 0; a < elements.size(); ++a) {
        os.setf(std::ios::left, std::ios::adjustfield);
        os << std::setw(5) << elements[a];
        os.setf(std::ios::right, std::ios::adjustfield);
        // A width holds for one insertion, hence the repeats. A value such as -1.234567890e+00
        // takes 16 of the 18 columns, so neighbours stay apart.
        os << std::setw(18) << xyz[3 * a] << std::setw(18) << xyz[3 * a + 1] << std::setw(18)
           << xyz[3 * a + 2] << '\n';
    }

    os.flags(flags);
}

} // namespace kit::io
