// Ewald sums of point charges in a periodic orthorhombic box: the parameter and result
// record `el`, the shared records of the reciprocal-space sum, `Ewald_k_space`, and the
// ways a run of these routines ends.
//
// The routines carry no Coulomb constant: energies are in charge squared per length.
// With the driver's internal units (lengths in A, charges times 408.7795860852154)
// energies come out in kelvin.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace ewald {

// Position or force of one site.
struct vector {
  double x, y, z;
};

// Real part, then imaginary part.
struct complex {
  double re, im;
};

// One entry of the sphericalised structure-factor table, indexed by kx^2+ky^2+kz^2.
struct sfr_entry {
  int count;
  double ssum;
};

// One entry of the three-dimensional structure-factor table, in structure-factor order.
struct sf3d_entry {
  int kx, ky, kz;
  double ssum;
};

// Settings of every Ewald routine and the virial they accumulate; all 0 at start.
struct el_record {
  double virial[6];  // pressure tensor times volume: xx, yy, zz, yz, zx, xy
  double alpha;      // separation parameter, 1/A; < 0 selects structure-factor work
  double kappa;      // k-space cutoff |m| <= kappa, 1/A; <= 0 turns k-space off
  double cutoff;     // r-space cutoff, A
  double epsr;       // r-space force error limit on the largest charge, K/A
  double epsk;       // k-space force error limit on the largest charge, K/A
  double epsinf;     // dielectric constant of the surrounding continuum
  double boxtol;     // allowed log-scale change of a box side; doubled per message
  int measure;       // nonzero: energy and virial too; 0: forces only
  int ns;            // number of sites
  int estimprint;    // nonzero: the set-up prints its error estimates
  int grid;          // density of the erfc table, 0 = library erfc
  int sfmode;        // 0 energy/forces/virial, 1 table sfr, 3 table sf3d
  int slab;          // nonzero: surface term from the z dipole only
  int sfmax;         // largest valid index of sfr or sf3d
  sfr_entry* sfr;    // caller's sphericalised structure-factor table
  sf3d_entry* sf3d;  // caller's three-dimensional structure-factor table
};
extern el_record el;

// Statistics of the nonzero charges, rebuilt by every set-up.
struct charges_record {
  double sumq;   // sum of q
  double maxq;   // largest |q|
  double sumq2;  // sum of q^2
};
extern charges_record charges;

// Structure factors of the k vectors of the last set-up.
struct Q_record {
  long long size;          // byte count of the block: 16*(N+2)
  int N;                   // number of k vectors with |m| <= kappa, k and -k counted once
  vector M;                // dipole moment: sum of q r over the nonzero charges
  std::vector<complex> S;  // N structure factors in structure-factor order
};
extern Q_record* Q;  // created by a set-up, released by the next one

// Reciprocal-space sum, surface and self terms, by mode:
//   0   set-up with messages, rounding test and estimates  -> N/ns
//   <0  quiet set-up                                        -> N/ns
//   1   phase tables, dipole moment, structure factors     -> N/ns
//   2   forces (and energy, virial) or structure-factor tables
//       -> k-space energy + surface term - self term with measure, else 0
//   3+  box-change test only                               -> N/ns
// f (forces, added to), r (positions) and q (charges) hold el.ns sites; L is the box.
// Mode 0 uses neither f nor r.
double Ewald_k_space(int mode, vector* f, const double* L, const vector* r, const double* q);

// How a run of the Ewald routines ends. A fatal condition prints its message and a
// newline on standard output, an "ERROR" or a failed allocation goes to standard error;
// all three end with status 1.
[[noreturn]] void fatal(const char* message);  // stdout, newline, status 1
[[noreturn]] void error(const char* what);     // "ERROR %s\n" on stderr, status 1
[[noreturn]] void noheap(const char* text);    // text verbatim on stderr, status 1
// Flushes and closes standard output and ends with status; standard output that could
// not be written ends with "ERROR cannot write standard output" and status 1.
[[noreturn]] void stop(int status);

// At start: descriptors 0 to 2 that are closed are held by the null device, opened so
// that a write to a standard stream closed at start still fails.
void holdstandardstreams();

// This machine's physical memory in bytes. A table that cannot be held in it is
// refused before it is allocated: with overcommit the allocation would succeed and the
// filling end in the kernel's out-of-memory kill.
double memorybytes();
bool fitsinmemory(double bytes);  // bytes <= memorybytes()

// Runs allocation(); one that cannot get its memory ends the run as noheap(text) does.
template <class Allocation>
decltype(auto) allocate_or_noheap(const char* text, Allocation&& allocation) {
  try {
    return allocation();
  } catch (const std::bad_alloc&) {
    noheap(text);
  }
}

// An array of n elements, default-initialised (left untouched, so that memory a caller
// never fills is never used), or the end of the run as noheap(text) does. The array
// form asks without an exception: a sanitizer's throwing operator new cannot fail
// softly.
template <class T>
std::unique_ptr<T[]> allocate_array_or_noheap(std::size_t n, const char* text) {
  std::unique_ptr<T[]> p(new (std::nothrow) T[n]);
  if (!p) noheap(text);
  return p;
}

// Formats like printf into a buffer sized to fit and hands it to fatal().
[[noreturn]] void fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace testing {
// For tests: stop() throws `stopped` (after flushing standard output) instead of
// ending the process.
struct stopped {
  int status;
};
void throwonstop(bool on);
// Forgets the tables of Ewald_k_space, as at program start.
void resetkspace();
// File-scope counts of the last set-up, for checks.
int Nkk();
int kxmax();
// Modes 1 and 2 with the per-charge arrays kept charge by charge and all charges
// walked at once on the calling thread (the reference) instead of in blocks of planes
// spread over threads.
void plainkspace(bool on);
// Tolerance of the rounding test of the next set-up (0: the default 1e-9).
void setmachineprec(double tolerance);
// Memory that memorybytes() gives (0: the machine's physical memory).
void setmemoryceiling(double bytes);
}  // namespace testing

}  // namespace ewald
