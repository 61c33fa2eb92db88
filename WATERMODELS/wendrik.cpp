// wendrik: evaluates the water models on one water-cluster geometry and compares each
// model's analytical gradient with central finite differences of its energy.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "WATERMODELS/displaced.h"
#include "WATERMODELS/io-xyz.h"
#include "WATERMODELS/qtip4pf.h"
#include "WATERMODELS/ttm2f.h"
#include "WATERMODELS/ttm3f.h"
#include "WATERMODELS/ttm4f.h"
#include "WATERMODELS/xyz-water-utils.h"

namespace {

const char usage_text[] = "usage: wendrik water.xyz";
const char error_prefix[] = " ** Error ** : ";
const char open_failed[] = "could not open the XYZ file";
const char not_water[] = "not water?";
const char write_failed[] = "could not write the report";

// Longest O-H distance (A) that still counts as a bond.
const double rOH = 1.3;

// Finite-difference step (A).
const double EPS = 1e-5;

struct checker {
    std::vector<std::string> elements;
    std::vector<double> crd;
    size_t nw = 0;
};

[[noreturn]] void fail_usage()
{
    std::cerr << usage_text << std::endl;
    std::exit(EXIT_FAILURE);
}

[[noreturn]] void fail_with(const char* message)
{
    std::cerr << error_prefix << message << std::endl;
    std::exit(EXIT_FAILURE);
}

// Set when standard output was closed at start: the report cannot be written.
bool stdout_closed = false;

// A descriptor 0-2 closed at start would be handed to the next file opened; the null
// device holds it instead, and a closed standard output or error stays unwritable.
void hold_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int held = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (held == -1)
            std::exit(EXIT_FAILURE);
        if (held != fd) {
            dup2(held, fd);
            close(held);
        }
        if (fd == 1) {
            stdout_closed = true;
            std::cout.setstate(std::ios::badbit);
        } else if (fd == 2) {
            std::cerr.setstate(std::ios::badbit);
        }
    }
}

[[noreturn]] void fail_output(int err)
{
    std::cerr << error_prefix << write_failed;
    if (err != 0)
        std::cerr << ": " << std::strerror(err);
    std::cerr << std::endl;
    std::exit(EXIT_FAILURE);
}

// Buffered output fails only when flushed: flushing here reports the failure with its
// cause, before more of the report is computed.
void check_output()
{
    errno = 0;
    std::cout.flush();
    const bool flushed = std::fflush(stdout) == 0;
    if (!flushed || !std::cout)
        fail_output(stdout_closed ? EBADF : errno);
}

// The close can still report a failed write (on a network file system, say).
void finish_output()
{
    check_output();
    errno = 0;
    if (close(STDOUT_FILENO) != 0)
        fail_output(errno);
}

void hline(std::ostream& os) { os << '\n' << std::string(80, '=') << '\n'; }

// Only the first frame is read; the comment line is dropped.
void load_geometry(const char* path, checker& w)
{
    try {
        std::ifstream ifs(path);
        if (!ifs)
            throw std::runtime_error(open_failed);
        std::string comment;
        kit::io::load_xyz(ifs, comment, w.elements, w.crd);
    } catch (const std::exception& e) {
        fail_with(e.what());
    }
}

// Brings the atoms into water order (O, H, H per molecule) or fails.
void check_water(checker& w)
{
    if (!kit::is_water(w.elements, w.crd, true, rOH))
        fail_with(not_water);
    w.nw = w.elements.size() / 3;
}

// The path as typed is the comment of the echo; save_xyz leaves the stream at
// precision 9 in default notation, which the report lines use.
void echo_geometry(const char* path, const checker& w)
{
    hline(std::cout);
    kit::io::save_xyz(std::cout, path, w.elements, w.crd);
}

// The displaced energies come from a team of model objects; the differences and their
// sum are formed here in coordinate order, so the result is that of one object.
template <typename POT_TYPE>
double check_gradient(POT_TYPE& pot, size_t nw, double* crd)
{
    std::vector<double> grd(9 * nw), fp(9 * nw), fm(9 * nw);
    pot(nw, crd, grd.data());
    kit::displaced_energies<POT_TYPE>(nw, crd, EPS, fp.data(), fm.data());
    double diff = 0.0;
    for (size_t i = 0; i < 9 * nw; ++i) {
        const double grd_fd = ((fp[i] - fm[i]) * 0.5) / EPS;
        diff += (grd[i] - grd_fd) * (grd[i] - grd_fd);
    }
    return std::sqrt(diff);
}

template <typename POT_TYPE>
void invoke_potential(POT_TYPE& pot, size_t nw, double* crd)
{
    const double E = pot(nw, crd);
    const double grad_err = check_gradient(pot, nw, crd);
    hline(std::cout);
    std::cout << std::setw(9) << pot.name() << " : E = " << E
              << " kcal/mol\n|analytical_gradient - finite_differences| = " << grad_err
              << " kcal/mol/A\n";
}

// Each model lives for its own evaluation only.
template <typename POT_TYPE>
void run_model(checker& w)
{
    POT_TYPE pot;
    invoke_potential(pot, w.nw, w.crd.data());
}

// Storage for the models' work buffers can still run out here.
void run_models(checker& w)
{
    try {
        run_model<h2o::qtip4pf>(w);
        check_output();
        run_model<h2o::ttm2f>(w);
        check_output();
        run_model<h2o::ttm3f>(w);
        check_output();
        run_model<h2o::ttm4f>(w);
        check_output();
    } catch (const std::exception& e) {
        std::cout.flush();
        fail_with(e.what());
    }
}

} // namespace

int main(int argc, char** argv)
{
    hold_standard_descriptors();
    if (argc != 2)
        fail_usage();
    checker w;
    load_geometry(argv[1], w);
    check_water(w);
    echo_geometry(argv[1], w);
    check_output();
    run_models(w);
    hline(std::cout);
    finish_output();
    return EXIT_SUCCESS;
}
