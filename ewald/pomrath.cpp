// pomrath: Ewald sum of point charges in a periodic rectangular box, with the a-priori
// error estimates of its cutoffs, the forces on every site and the pressure tensor.
//
//   pomrath cutoff alpha kappa [epsinf [grid]] < DATA
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <type_traits>

#include "ewald/coincide.h"
#include "ewald/erfc-table.h"
#include "ewald/ewald.h"
#include "ewald/r-space.h"

namespace {

using ewald::el;
using ewald::vector;

// Charge unit for which q^2/r with r in A is an energy in K.
constexpr double chargeunit = 408.7795860852154;

constexpr const char* usage_text =
    "Ewald summation - test of function call. Call by:\n"
    "  pomrath cutoff alpha kappa epsinf [grid] < DATA\n"
    "PARMS:\n"
    "  cutoff: r-space cutoff\n"
    "  alpha:  separation parameter, in A^-1\n"
    "  kappa:  max k-vector divided by 2 PI (K/box), in A^-1\n"
    "  epsinf: dielectric constant of the surrounding continuum (dipoles only)\n"
    "  grid:   grid=0 (default): use library erfc\n"
    "          grid>0: use splines\n"
    "ENV:\n"
    "  UNITS: any value = marbek internal units (charges in e, r in A, energy in K)\n"
    "         not defined = as is (CGS); pressure in Pa is meaningless\n"
    "DATA = file of:\n"
    "  NS\n"
    "  Lx Ly Lz\n"
    "  x y z q [repeated NS times]\n"
    "lengths are in A, charges in e\n"
    "Examples:\n"
    "  pomrath 9 .7 1.2 1  < ewald.dat\n"
    "  pomrath 10 .6 1.1 1  < ewald.dat\n";
constexpr const char* err_no_data = "no data";
constexpr const char* err_charge_sum = "nonzero sum of charges";
constexpr const char* err_not_finite = "line %d: not a finite number";
constexpr const char* err_coinciding = "sites %d and %d coincide";
constexpr const char* heap_r = "no heap for r\n";
constexpr const char* heap_q = "no heap for q\n";
constexpr const char* heap_f = "no heap for f\n";

// The run's data model; the site count is el.ns.
struct pomrath {
  double L[3] = {0, 0, 0};
  std::unique_ptr<vector[]> r;  // positions, input order
  std::unique_ptr<double[]> q;  // charges
  std::unique_ptr<vector[]> f;  // forces
  double sumq = 0;              // charge sum as read
  double Ek = 0, Er = 0;        // reciprocal-space (with surface and self terms), real-space
  double t0 = 0, t1 = 0, t2 = 0;
  int lines = 0;  // lines of standard input read
};

// "ERROR %s\n" with a message that names lines or sites.
[[noreturn]] void refuse(const char* format, int a, int b = 0) {
  char what[80];
  std::snprintf(what, sizeof what, format, a, b);
  ewald::error(what);
}

[[noreturn]] void usage() {
  std::fputs(usage_text, stderr);
  ewald::stop(1);
}

// A command-line value: the whole text must be a finite number, else the usage text.
double number_argument(const char* text) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(v)) usage();
  return v;
}

// Table density: the argument truncated toward zero, held within int.
int grid_argument(const char* text) {
  double g = number_argument(text);
  if (g >= 2147483647.0) return 2147483647;
  if (g <= -2147483648.0) return -2147483647 - 1;
  return int(g);
}

void read_command_line(int argc, char** argv) {
  if (argc < 4) usage();
  el.cutoff = number_argument(argv[1]);
  el.alpha = number_argument(argv[2]);
  el.kappa = number_argument(argv[3]);
  el.epsinf = argc > 4 ? number_argument(argv[4]) : 3e33;
  el.grid = argc > 5 ? grid_argument(argv[5]) : 0;
}

// One whole line of standard input, whatever its length. False at end of input.
bool getwholeline(std::string& line) {
  line.clear();
  int c = std::getchar();
  if (c == EOF) return false;
  for (; c != EOF && c != '\n'; c = std::getchar()) line.push_back(char(c));
  return true;
}

// Reads one line by a scanf format; a missing line, or one that does not hold all the
// numbers asked for, is missing data. A real that is not finite is refused by its line.
template <class... T>
void readline(int& lines_read, const char* format, T*... values) {
  std::string line;
  if (!getwholeline(line) || std::sscanf(line.c_str(), format, values...) != int(sizeof...(values)))
    ewald::error(err_no_data);
  lines_read++;
  auto finite = [](auto* v) {
    if constexpr (std::is_floating_point_v<std::remove_pointer_t<decltype(v)>>)
      return bool(std::isfinite(*v));
    return true;
  };
  if (!(finite(values) && ...)) refuse(err_not_finite, lines_read);
}

// An array of one element per site; a negative site count is one that cannot be held.
template <class T>
std::unique_ptr<T[]> allocate_per_site(const char* heapmessage) {
  if (el.ns < 0) ewald::noheap(heapmessage);
  return ewald::allocate_array_or_noheap<T>(std::size_t(el.ns), heapmessage);
}

void read_sites(pomrath& p) {
  readline(p.lines, "%d", &el.ns);
  readline(p.lines, "%lf%lf%lf", &p.L[0], &p.L[1], &p.L[2]);
  p.r = allocate_per_site<vector>(heap_r);
  p.q = allocate_per_site<double>(heap_q);
  for (int i = 0; i < el.ns; i++) {
    readline(p.lines, "%lf%lf%lf%lf", &p.r[i].x, &p.r[i].y, &p.r[i].z, &p.q[i]);
    p.sumq += p.q[i];
  }
  std::printf("sum q=%g\n", p.sumq);
  if (std::fabs(p.sumq) > 1e-9) ewald::error(err_charge_sum);
}

// No pair sum has a finite energy for two sites at distance 0; the sites are named by
// their place in the input, from 1.
void refuse_coinciding_sites(const pomrath& p) {
  ewald::site_pair c = ewald::first_coinciding_pair(p.L, p.r.get(), el.ns);
  if (c.i < 0) return;
  refuse(err_coinciding, c.i + 1, c.j + 1);
}

// Removes what is left of the charge sum, then converts to internal units when UNITS
// is defined (any value, the empty one too).
void neutralise(pomrath& p) {
  for (int i = 0; i < el.ns; i++) p.q[i] -= p.sumq / el.ns;
  if (std::getenv("UNITS"))
    for (int i = 0; i < el.ns; i++) p.q[i] *= chargeunit;
}

void set_up_kspace(pomrath& p) {
  el.estimprint = 1;
  el.measure = 1;
  ewald::Ewald_k_space(0, nullptr, p.L, nullptr, p.q.get());
}

// Both shifts at the cutoff, accuracy range from 0.5 to the cutoff, table range the cutoff.
void build_erfc_table() {
  if (el.grid != 0) ewald::initerfc(el.grid, 3, 0.5, el.cutoff, el.cutoff, el.alpha, 1.0);
}

double processor_time() { return double(std::clock()) / 1e6; }

void sum_ewald(pomrath& p) {
  p.f = allocate_per_site<vector>(heap_f);
  for (int i = 0; i < el.ns; i++) p.f[i] = {0, 0, 0};
  p.t0 = processor_time();
  ewald::Ewald_k_space(1, p.f.get(), p.L, p.r.get(), p.q.get());
  p.Ek = ewald::Ewald_k_space(2, p.f.get(), p.L, p.r.get(), p.q.get());
  p.t1 = processor_time();
  p.Er = el.grid != 0 ? ewald::Ewald_r_space_spline(p.f.get(), p.L, p.r.get(), p.q.get())
                      : ewald::Ewald_r_space(p.f.get(), p.L, p.r.get(), p.q.get());
  p.t2 = processor_time();
}

void write_report(const pomrath& p) {
  // alpha and kappa as the UTF-8 letters
  std::printf("\nc=%g \xCE\xB1=%g \xCE\xBA=%g Ek=%g Er=%g E=%.12g\n", el.cutoff, el.alpha, el.kappa,
              p.Ek, p.Er, p.Ek + p.Er);
  std::printf("k-space time = %g s  r-space time = %g s  sum = %g s\n", p.t1 - p.t0, p.t2 - p.t1,
              p.t2 - p.t0);
  std::printf("FORCES:\n");
  for (int i = 0; i < el.ns; i++)
    std::printf("%17.10f %17.10f %17.10f\n", p.f[i].x, p.f[i].y, p.f[i].z);
  std::printf("PRESSURE TENSOR (xx yy zz yz zx xy):\n");
  double V = p.L[0] * p.L[1] * p.L[2];
  for (double w : el.virial) std::printf("%16.10f\n", w / V);
}

}  // namespace

int main(int argc, char** argv) {
  ewald::holdstandardstreams();
  read_command_line(argc, argv);
  pomrath p;
  read_sites(p);
  refuse_coinciding_sites(p);
  neutralise(p);
  set_up_kspace(p);
  build_erfc_table();
  sum_ewald(p);
  write_report(p);
  ewald::stop(0);
}
