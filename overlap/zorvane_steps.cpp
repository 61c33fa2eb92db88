#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "overlap/zorvane_io.h"
#include "overlap/zorvane_section.h"
#include "textio/textio.h"

namespace zorvane {

namespace {

constexpr int stepunit = 11;

// Determinants must all hold the electron counts of the first one of step 1.
constexpr std::string_view electroncountreason =
    "determinant electron count differs from the first determinant";
constexpr std::string_view firstorbitalreason = "first active orbital below 1";

[[noreturn]] void fail_electroncount(std::string_view file, std::int64_t state, std::int64_t det,
                                     std::int64_t na, std::int64_t nb, std::int64_t nalpha,
                                     std::int64_t nbeta,
                                     const textio::where& at = textio::where::current()) {
  const std::string reason = std::string(electroncountreason) + " (file " + std::string(file) +
                             ", state " + std::to_string(state) + ", determinant " +
                             std::to_string(det) + ": " + std::to_string(na) + " alpha and " +
                             std::to_string(nb) + " beta, expected " + std::to_string(nalpha) +
                             " and " + std::to_string(nbeta) + ")";
  textio::textfail(textio::failno::baddeterminant, reason, textio::operation::freeread, stepunit,
                   at);
}

[[noreturn]] void fail_firstorbital(std::string_view file, std::int32_t nlo,
                                    const textio::where& at = textio::where::current()) {
  const std::string reason = std::string(firstorbitalreason) + " (file " + std::string(file) +
                             ": " + std::to_string(nlo) + ")";
  textio::textfail(textio::failno::baddeterminant, reason, textio::operation::freeread, stepunit,
                   at);
}

// Items whose values nothing keeps.
struct unkept {
  // The reader fills a text item only to its existing length, so one character is enough to
  // consume a column of any width.
  std::string text = std::string(1, ' ');
  std::int32_t integer = 0;
  double real = 0.0;
};

// A state count that the listing's header cannot hold (the format built from it fails,
// or holds a repeat count below 1) can never give a listing: it fails before any storage
// is taken for it and before anything is computed or written.
void check_state_counts(std::int32_t nst1, std::int32_t nst2) {
  const textio::format header = textio::parseformat(headerformat(nst1, nst2));
  if (header.failure() != 0)
    textio::textfail(header.failure(), textio::operation::fixedwrite, textio::stdoutunit);
  if (nst1 < 1 || nst2 < 1)
    textio::textfail(textio::failno::badrepeat, textio::operation::fixedwrite, textio::stdoutunit);
}

// Blocks of five columns over n, the last one shorter: f(first column, width) for each,
// worked out as they come (a count is not a list to be held). A negative count gives
// one block without columns, whose records are still read.
template <class F>
void forblocksoffive(std::int64_t n, F&& f) {
  for (std::int64_t b = 1; b <= n / 5; ++b) f(5 * b - 4, std::int64_t{5});
  if (n % 5 != 0) f(n - n % 5 + 1, std::max<std::int64_t>(n % 5, 0));
}

// The values are kept in the order they are read and the matrix is built once all are
// in: memory follows the listing, not the counts of its first record.
void read_mo_listing(std::string_view file, bool step1, model& m, matrix& cmo) {
  unkept u;
  textio::openunit(stepunit, file, textio::openmode::mustexist);
  if (step1) {
    textio::readfree(stepunit, {m.nmo, m.nbf});
  } else {
    textio::droprecord(stepunit);
  }
  std::vector<double> values;
  std::vector<std::int32_t> monumbers;
  double coefs[5];
  forblocksoffive(m.nmo, [&](std::int64_t, std::int64_t width) {
    textio::droprecord(stepunit);
    monumbers.assign(static_cast<std::size_t>(width), 0);
    if (step1) {
      textio::readfree(stepunit, {monumbers});
    } else {
      textio::droprecord(stepunit);
    }
    textio::droprecord(stepunit);
    textio::droprecord(stepunit);
    for (std::int64_t a = 1; a <= m.nbf; ++a) {
      std::fill(coefs, coefs + width, 0.0);
      textio::readfree(stepunit, {u.text, u.text, u.integer, u.text, section(coefs, width)});
      values.insert(values.end(), coefs, coefs + width);
    }
  });
  textio::closeunit(stepunit);
  cmo = matrix(m.nmo, m.nbf);
  const double* v = values.data();
  forblocksoffive(m.nmo, [&](std::int64_t first, std::int64_t width) {
    for (std::int64_t a = 1; a <= m.nbf; ++a)
      for (std::int64_t p = first; p < first + width; ++p) cmo(p, a) = *v++;
  });
}

// One instance serves both CI reads, which holds the determinants of step 2 to the counts found in
// step 1.
struct electroncounts {
  bool known = false;
  std::int64_t nalpha = 0, nbeta = 0;
};

std::int64_t sum(const std::int32_t* occ, std::int64_t norb) {
  std::int64_t s = 0;
  for (std::int64_t k = 0; k < norb; ++k) s += occ[k];
  return s;
}
std::int64_t ones(const std::int32_t* occ, std::int64_t norb) {
  std::int64_t s = 0;
  for (std::int64_t k = 0; k < norb; ++k) s += occ[k] == 1;
  return s;
}

// Holds references into the model, so a reader fills the tables of whichever step it is given
// without choosing between them itself.
struct cilisting {
  std::string_view file;
  bool step1;
  statevec<std::int32_t>& ndet;
  occtable& alpha;
  occtable& beta;
  citable& ci;
  perstate<std::string>& detkey;
  statevec<double>& stval;
};

constexpr std::size_t keylength = 50;

// A determinant's key as the key format writes it, without the general writer where that
// is plain: active occupations of 0 to 9, one digit each, the rest of the record blank.
// Anything else (a wider value, a key longer than the record) goes to the writer, which
// also reports what does not fit. The first plain key is compared with the writer's, and
// a difference leaves every key of the listing to the writer.
class keywriter {
public:
  // Sets key; viawriter() gives the writer's key where the shortcut does not serve.
  template <class Writer>
  void write(std::span<const std::int32_t> a, std::span<const std::int32_t> b, std::string& key,
             const Writer& viawriter) {
    const bool isplain = trust_ != trust::no && plain(a, b, key);
    if (isplain && trust_ == trust::yes) return;
    const std::string_view written = viawriter();
    if (isplain) trust_ = key == written ? trust::yes : trust::no;
    key.assign(written);
  }

private:
  enum class trust { unchecked, yes, no };
  trust trust_ = trust::unchecked;

  static bool plain(std::span<const std::int32_t> a, std::span<const std::int32_t> b,
                    std::string& key) {
    if (a.empty() || a.size() + b.size() > keylength) return false;
    key.assign(keylength, ' ');
    std::size_t c = 0;
    for (const auto part : {a, b})
      for (const std::int32_t v : part) {
        if (v < 0 || v > 9) return false;
        key[c++] = static_cast<char>('0' + v);
      }
    return true;
  }
};

void read_ci_listing(const cilisting& l, model& m, textio::format& keyfmt, electroncounts& counts) {
  unkept u;
  textio::openunit(stepunit, l.file, textio::openmode::mustexist);
  if (l.step1) {
    textio::readfree(stepunit, {m.nstate, m.nlo, m.nhi, u.real});
    const std::int64_t active = std::int64_t{m.nhi} - m.nlo + 1;
    textio::memrecord keyrecord(20);
    textio::writefree(keyrecord, {"(", static_cast<std::int32_t>(2 * active), "I1)"});
    keyfmt = textio::parseformat(keyrecord.text());
    if (m.nlo < 1) fail_firstorbital(l.file, m.nlo);
  } else {
    textio::droprecord(stepunit);
  }
  const std::int64_t norb = std::max<std::int32_t>(m.nhi, 0);
  const std::int64_t active = std::int64_t{m.nhi} - m.nlo + 1;
  const std::int64_t ncore = std::min<std::int64_t>(m.nlo - 1, norb);
  l.alpha = occtable(norb);
  l.beta = occtable(norb);
  std::vector<std::int32_t> alpharead, betaread;
  textio::memrecord key(keylength);  // one determinant's key, reused
  keywriter keys;
  for (std::int64_t i = 1; i <= m.nstate; ++i) {
    m.setstates(static_cast<std::size_t>(i));
    double& energy = l.step1 ? u.real : m.energy2(i);
    textio::readfree(stepunit, {u.text, energy, l.ndet(i), l.stval(i)});
    l.alpha.setstates(static_cast<std::size_t>(i));
    l.beta.setstates(static_cast<std::size_t>(i));
    l.alpha.cleardets(i);
    l.beta.cleardets(i);
    l.ci.clear(i);
    l.detkey.clear(i);
    if (l.step1 && i == 1 && l.ndet(1) < 1) counts.known = true;  // no electrons at all
    for (std::int64_t J = 1; J <= l.ndet(i); ++J) {
      // The active occupations are read before the determinant's row is made, and grow
      // as they are read: an active space far beyond the line costs no memory.
      const std::size_t nactive = static_cast<std::size_t>(std::max<std::int64_t>(active, 0));
      alpharead.clear();
      betaread.clear();
      double ci = 0.0;
      textio::readfree(stepunit, {textio::item(alpharead, nactive), u.text,
                                  textio::item(betaread, nactive), u.text, ci});
      l.ci.add(i) = ci;
      std::int32_t* alpha = l.alpha.adddet(i);
      std::int32_t* beta = l.beta.adddet(i);
      // No active orbitals (nhi below nlo): nothing to point into, and the key's
      // format fails at the first key.
      std::span<std::int32_t> alphaactive =
          active > 0 ? section(alpha + (m.nlo - 1), active) : std::span<std::int32_t>();
      std::span<std::int32_t> betaactive =
          active > 0 ? section(beta + (m.nlo - 1), active) : std::span<std::int32_t>();
      std::copy_n(alpharead.begin(), alphaactive.size(), alphaactive.begin());
      std::copy_n(betaread.begin(), betaactive.size(), betaactive.begin());
      for (std::int64_t k = 0; k < ncore; ++k) alpha[k] = beta[k] = 1;

      keys.write(alphaactive, betaactive, l.detkey.add(i), [&] {
        key.buffer().assign(keylength, ' ');  // as a new record: blank
        textio::writefixed(key, keyfmt,
                           {std::span<const std::int32_t>(alphaactive),
                            std::span<const std::int32_t>(betaactive)});
        return key.text();
      });

      if (!counts.known) {
        counts = {true, sum(alpha, norb), sum(beta, norb)};
      }
      const std::int64_t na = ones(alpha, norb), nb = ones(beta, norb);
      if (na != counts.nalpha || nb != counts.nbeta)
        fail_electroncount(l.file, i, J, na, nb, counts.nalpha, counts.nbeta);
    }
  }
  textio::closeunit(stepunit);
}

void read_csf_listing(std::string_view file, std::int32_t& nstates, statevec<std::int32_t>& ncsf,
                      citable& csfc, perstate<std::int32_t>& csfn, model& m) {
  unkept u;
  textio::openunit(stepunit, file, textio::openmode::mustexist);
  textio::readfree(stepunit, {nstates});
  for (std::int64_t i = 1; i <= nstates; ++i) {
    m.setstates(static_cast<std::size_t>(i));
    textio::readfree(stepunit, {u.text, ncsf(i)});
    csfc.clear(i);
    csfn.clear(i);
    for (std::int64_t j = 1; j <= ncsf(i); ++j) {
      textio::readfree(stepunit, {u.text, csfc.add(i), csfn.add(i)});
    }
  }
  textio::closeunit(stepunit);
}

// As the MO listings: the values in reading order, with each block's labels, and the
// matrix built from them once the listing is read.
void read_ao_listing(std::string_view file, model& m) {
  unkept u;
  const std::int64_t n = 2 * std::int64_t{m.nbf};
  std::vector<std::int32_t> collab(5, 0);
  std::vector<std::int32_t> labels;  // the five labels of every block in turn
  std::vector<double> values;
  double row[5];
  textio::openunit(stepunit, file, textio::openmode::mustexist);
  textio::droprecord(stepunit);
  forblocksoffive(n, [&](std::int64_t first, std::int64_t width) {
    textio::droprecord(stepunit);
    textio::readfree(stepunit, {section(collab.data(), width)});
    labels.insert(labels.end(), collab.begin(), collab.end());
    textio::droprecord(stepunit);
    for (std::int64_t r = first; r <= n; ++r) {
      const std::int64_t c = std::min(r - first + 1, width);
      std::fill(row, row + c, 0.0);
      textio::readfree(stepunit, {u.text, u.text, u.text, u.text, section(row, c)});
      values.insert(values.end(), row, row + c);
    }
  });
  textio::closeunit(stepunit);
  m.aoovl = matrix(n, n);
  const double* v = values.data();
  const std::int32_t* blocklabels = labels.data();
  forblocksoffive(n, [&](std::int64_t first, std::int64_t width) {
    for (std::int64_t r = first; r <= n; ++r) {
      const std::int64_t c = std::min(r - first + 1, width);
      for (std::int64_t x = 0; x < c; ++x, ++v) {
        const std::int64_t label = blocklabels[x];
        if (label >= 1 && label <= n) m.aoovl(r, label) = *v;  // else outside the combined basis
      }
    }
    blocklabels += 5;
  });
}

}  // namespace

void read_step_files(model& m) {
  textio::format keyfmt;
  electroncounts counts;
  read_mo_listing("orb_kzp1.temp", true, m, m.cmo1);
  read_ci_listing({"ci_kzp1.temp", true, m.ndet1, m.alpha1, m.beta1, m.ci1, m.detkey1, m.stval1}, m,
                  keyfmt, counts);
  m.nst1 = m.nstate;
  read_csf_listing("csf_kzp1.temp", m.ncsfstates1, m.ncsf1, m.csfc1, m.csfn1, m);
  read_mo_listing("orb_kzp2.temp", false, m, m.cmo2);
  read_ci_listing({"ci_kzp2.temp", false, m.ndet2, m.alpha2, m.beta2, m.ci2, m.detkey2, m.stval2},
                  m, keyfmt, counts);
  m.nst2 = m.nstate;
  read_csf_listing("csf_kzp2.temp", m.ncsfst, m.ncsf2, m.csfc2, m.csfn2, m);
  read_ao_listing("over_kzp.temp", m);
}

void read_state_count(model& m) {
  constexpr std::string_view statecountfile = "str.state.tmp";
  if (textio::fileexists(statecountfile)) {
    std::int32_t n = 0;
    textio::openunit(stepunit, statecountfile, textio::openmode::openorcreate);
    textio::readfree(stepunit, {n});
    textio::closeunit(stepunit);
    m.nst1 = m.nst2 = n;
  }
  check_state_counts(m.nst1, m.nst2);
  const std::int32_t most = std::max({m.nstate, m.nst1, m.nst2, m.ncsfst, m.ncsfstates1, 0});
  m.setstates(static_cast<std::size_t>(most));
}

}  // namespace zorvane
