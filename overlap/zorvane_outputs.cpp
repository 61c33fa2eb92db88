/*
 * Writes a model's results as fixed-column text: comparison weights, a repair report, the spq
 * matrix and the energies to files, and the overlap matrix to standard output. Each writer leaves
 * the model unchanged and closes its file before returning, which lets three of them share unit
 * 21. headerformat builds the listing's header format from the two state counts; write_listing
 * parses it to write the header, and the step reader parses it early to refuse counts that it
 * cannot hold.
 */
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "overlap/listingformat.h"
#include "overlap/zorvane_io.h"
#include "overlap/zorvane_section.h"
#include "textio/textio.h"

namespace zorvane {

namespace {

constexpr int reportunit = 21;
constexpr int energyunit = 20;

// True is -1, whose lowest bit is set: the bit repairdeterminants tests in a flag.
textio::logical logicalof(bool b) { return {b ? -1 : 0}; }

}  // namespace

void write_csfdiff(const model& m) {
  textio::openunit(reportunit, "d_csfdiff.tmp", textio::openmode::openorcreate);
  const textio::format fmt = textio::parseformat("(I3, 2F14.7)");
  for (std::int32_t i = 1; i <= m.ncsfst; ++i)
    textio::writefixed(reportunit, fmt, {i, m.wlost(i), m.wnew(i)});
  textio::closeunit(reportunit);
}

void write_repairreport(const model& m) {
  textio::openunit(reportunit, "d_report.dbg", textio::openmode::openorcreate);
  textio::writefree(reportunit, {"Below: ", logicalof(m.below)});
  const textio::format fmt = textio::parseformat("(I3, L, 2F14.7)");
  for (std::int32_t i = 1; i <= m.ncsfst; ++i)
    textio::writefixed(reportunit, fmt,
                       {i, textio::logical{m.repflag(i)}, m.wflip(i), m.wchange(i)});
  textio::closeunit(reportunit);
}

void write_spqdump(const model& m) {
  textio::openunit(reportunit, "d_spqmat.dbg", textio::openmode::openorcreate);
  const textio::format fmt =
      textio::parseformat(overlap::listingformat("I4", std::size_t(std::max(m.nmo, 0)), "F14.8"));
  // A negative nmo becomes 0 first, since the cast would turn it into a huge size.
  std::vector<double> row(static_cast<std::size_t>(std::max<std::int32_t>(m.nmo, 0)));
  for (std::int32_t p = 1; p <= m.nmo; ++p) {
    for (std::int32_t q = 1; q <= m.nmo; ++q) row[static_cast<std::size_t>(q - 1)] = m.spq(p, q);
    textio::writefixed(reportunit, fmt, {p, row});
  }
  textio::closeunit(reportunit);
}

std::string headerformat(std::int32_t nst1, std::int32_t nst2) {
  textio::memrecord hdrfmt(64);
  // Counts 3 and 4 give (2I4, A5,   3F6.2,  A3,   4F6.2), 32 characters; the parser skips the
  // padding blanks and stops at the closing parenthesis.
  textio::writefixed(hdrfmt, "('(2I4, A5,', I4, 'F6.2,  A3,', I4, 'F6.2)')", {nst1, nst2});
  return std::string(hdrfmt.text());
}

void write_listing(const model& m) {
  // The order must follow headerformat: two counts, A5, nst1 values, A3, nst2 values.
  const std::vector<textio::value> header = {m.nst1, m.nst2,
                                             "---",  section(m.stval1.data(1), m.nst1),
                                             "|",    section(m.stval2.data(1), m.nst2)};
  textio::writefixed(textio::stdoutunit, textio::parseformat(headerformat(m.nst1, m.nst2)),
                     std::span<const textio::value>(header));

  std::vector<std::int32_t> labels;
  for (std::int32_t k = 1; k <= m.nst1; ++k) labels.push_back(k);
  const std::size_t nst1 = std::size_t(std::max(m.nst1, 0));
  textio::writefixed(textio::stdoutunit, overlap::listingformat("I13", nst1, "I14"), {labels});

  const textio::format rowfmt = textio::parseformat(overlap::listingformat("I4", nst1, "F14.8"));
  for (std::int32_t i = 1; i <= m.nst2; ++i)
    textio::writefixed(textio::stdoutunit, rowfmt, {i, section(m.sovl.column(i), m.nst1)});
  textio::writeblankrecord(textio::stdoutunit);
}

void write_energies(const model& m) {
  textio::openunit(energyunit, "fomo_sten.dat", textio::openmode::openorcreate);
  textio::writefixed(energyunit, "(2I4, F14.8)", {m.nst2});
  // Each write passes one energy, so despite the repeat count each stands on its own record.
  const textio::format fmt = textio::parseformat("(5001F14.8)");
  for (std::int32_t i = 1; i <= m.nst2; ++i) textio::writefixed(energyunit, fmt, {m.energy2(i)});
  textio::closeunit(energyunit);
}

}  // namespace zorvane
