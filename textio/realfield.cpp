// Fw.d: the exact decimal value of the double, rounded to d decimals with ties away
// from zero. A double is m * 2^e exactly, so |x| * 10^d = m * 10^d * 2^e; with e < 0
// the rounded result is (m * 10^d) >> -e, plus one when the first bit shifted out is 1.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "textio/detail.h"

namespace textio::detail {
namespace {

using u128 = unsigned __int128;

// Unsigned big integer, 32-bit limbs, least significant first.
struct bignum {
  // Zero is the empty vector, and the top limb stays nonzero between operations; shiftright trims
  // to keep it so.
  std::vector<std::uint32_t> limb;

  explicit bignum(std::uint64_t v) {
    while (v) limb.push_back(std::uint32_t(v)), v >>= 32;
  }
  void mulsmall(std::uint32_t f) {
    std::uint64_t carry = 0;
    for (auto& l : limb) {
      // Cannot overflow: the largest product plus the largest carry is (2^32 - 1) * 2^32, below
      // 2^64.
      std::uint64_t p = std::uint64_t(l) * f + carry;
      l = std::uint32_t(p), carry = p >> 32;
    }
    if (carry) limb.push_back(std::uint32_t(carry));
  }
  // Bits above the top limb read as 0, so k may lie beyond the number's length.
  bool bit(std::size_t k) const {
    std::size_t i = k / 32;
    return i < limb.size() && ((limb[i] >> (k % 32)) & 1u);
  }
  void shiftleft(std::size_t s) {
    if (limb.empty()) return;
    std::size_t whole = s / 32, part = s % 32;
    // A whole-limb shift skips this block, since shifting a 32-bit limb by 32 - 0 would be
    // undefined.
    if (part) {
      std::uint32_t carry = 0;
      for (auto& l : limb) {
        std::uint32_t next = l >> (32 - part);
        l = (l << part) | carry, carry = next;
      }
      if (carry) limb.push_back(carry);
    }
    limb.insert(limb.begin(), whole, 0u);
  }
  void shiftright(std::size_t s) {
    std::size_t whole = s / 32, part = s % 32;
    if (whole >= limb.size()) {
      limb.clear();
      return;
    }
    limb.erase(limb.begin(), limb.begin() + std::ptrdiff_t(whole));
    if (part) {
      for (std::size_t i = 0; i < limb.size(); ++i) {
        std::uint32_t hi = i + 1 < limb.size() ? limb[i + 1] : 0;
        // Going upward, limb i + 1 still holds its old bits when its low part is taken into limb
        // i.
        limb[i] = (limb[i] >> part) | (hi << (32 - part));
      }
    }
    trim();
  }
  // The carry moves on only while a limb wraps to 0. An empty number has no limb to raise and
  // becomes 1, which is how a value that was shifted out entirely still rounds up.
  void addone() {
    for (auto& l : limb)
      if (++l != 0) return;
    limb.push_back(1);
  }
  void trim() {
    while (!limb.empty() && limb.back() == 0) limb.pop_back();
  }
  // Decimal digits without leading zeros; empty for zero.
  std::string decimal() const {
    // The division below destroys its operand, so it works on a copy.
    std::vector<std::uint32_t> v = limb;
    std::string out;
    while (!v.empty()) {
      // One long division by 10^9 from the top limb down; the remainder is the next nine digits.
      // As rem stays below 10^9, each quotient fits a limb.
      std::uint64_t rem = 0;
      for (std::size_t i = v.size(); i-- > 0;) {
        std::uint64_t cur = (rem << 32) | v[i];
        v[i] = std::uint32_t(cur / 1000000000u), rem = cur % 1000000000u;
      }
      while (!v.empty() && v.back() == 0) v.pop_back();
      // All nine digits are written, least significant first, so zeros inside the number survive;
      // those of the top group are stripped after the loop.
      for (int k = 0; k < 9; ++k) out.push_back(char('0' + rem % 10)), rem /= 10;
    }
    while (!out.empty() && out.back() == '0') out.pop_back();
    return std::string(out.rbegin(), out.rend());
  }
};

constexpr std::uint64_t pow10[20] = {1ull,
                                     10ull,
                                     100ull,
                                     1000ull,
                                     10000ull,
                                     100000ull,
                                     1000000ull,
                                     10000000ull,
                                     100000000ull,
                                     1000000000ull,
                                     10000000000ull,
                                     100000000000ull,
                                     1000000000000ull,
                                     10000000000000ull,
                                     100000000000000ull,
                                     1000000000000000ull,
                                     10000000000000000ull,
                                     100000000000000000ull,
                                     1000000000000000000ull,
                                     10000000000000000000ull};

int bitlength(u128 v) {
  std::uint64_t hi = std::uint64_t(v >> 64);
  // The count of leading zeros is undefined for 0, hence the test of each half before its use.
  if (hi) return 128 - __builtin_clzll(hi);
  std::uint64_t lo = std::uint64_t(v);
  return lo ? 64 - __builtin_clzll(lo) : 0;
}

// Decimal digits of a 128-bit value into buf (at least 40 characters); their count.
std::size_t digits128(u128 q, char* buf) {
  if (q >> 64 == 0) {
    std::uint64_t v = std::uint64_t(q);
    // Zero gives no digits rather than "0"; realfield relies on this to recognise a value that
    // rounded to zero.
    if (v == 0) return 0;
    return std::size_t(std::to_chars(buf, buf + 40, v).ptr - buf);
  }
  char tmp[40];
  std::size_t n = 0;
  while (q) {
    std::uint64_t chunk = std::uint64_t(q % pow10[19]);
    q /= pow10[19];
    // While q is nonzero, higher digits follow and the group is padded to 19 digits; the topmost
    // group stops at its own last digit.
    for (int k = 0; k < 19 && (q || chunk); ++k) tmp[n++] = char('0' + chunk % 10), chunk /= 10;
  }
  for (std::size_t i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  return n;
}

// Digits of round(|x| * 10^d), ties away from zero: into buf when they fit, else into big.
std::string_view roundeddigits(double x, int d, char* buf, std::string& big) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  // Only the fraction and exponent fields are taken, so the sign is dropped here and realfield
  // adds it back.
  std::uint64_t m = bits & ((std::uint64_t(1) << 52) - 1);
  int ex = int((bits >> 52) & 0x7ff);
  int e;
  if (ex == 0) {
    // Subnormals have no implicit leading bit and share the smallest exponent.
    e = -1074;
  } else {
    m |= std::uint64_t(1) << 52;
    e = ex - 1075;
  }
  if (m == 0) return {};
  if (d <= 19) {
    u128 n = u128(m) * pow10[d];  // below 2^117
    if (e < 0) {
      int s = -e;
      if (s > 117) return {};  // below one half
      // For x = 2.5 and d = 0, m is 5 * 2^50 and s is 51: the shift gives 2, bit 50 is 1, and the
      // result is 3.
      u128 q = (n >> s) + ((n >> (s - 1)) & 1u);
      return {buf, digits128(q, buf)};
    }
    // The shift stays in 128 bits only if no set bit is pushed out; larger values go on to the
    // bignum.
    if (bitlength(n) + e <= 127) return {buf, digits128(n << e, buf)};
  }
  bignum n(m);
  // 10^9 is the largest power of ten that fits a limb, so d = 20 multiplies by 10^9, 10^9 and
  // 10^2.
  for (int k = d; k > 0; k -= 9) n.mulsmall(std::uint32_t(pow10[k >= 9 ? 9 : k]));
  if (e >= 0) {
    n.shiftleft(std::size_t(e));
  } else {
    // The rounding bit must be read before the shift discards it.
    bool up = n.bit(std::size_t(-e - 1));
    n.shiftright(std::size_t(-e));
    if (up) n.addone();
  }
  // The returned view points into big or buf, so both must outlive its use.
  big = n.decimal();
  return big;
}

void justify(const char* text, std::size_t n, int w, char* out) {
  if (n > std::size_t(w)) {
    std::memset(out, '*', std::size_t(w));
    return;
  }
  std::memset(out, ' ', std::size_t(w) - n);
  std::memcpy(out + (std::size_t(w) - n), text, n);
}

}  // namespace

// Fills exactly w characters of out, right-aligned and without a terminator; a value that does not
// fit turns the whole field into asterisks.
void realfield(double x, int w, int d, bool keepnegzero, char* out) {
  if (w <= 0) return;
  if (std::isnan(x)) return justify("NaN", 3, w, out);
  if (std::isinf(x)) return x < 0 ? justify("-Inf", 4, w, out) : justify("Inf", 3, w, out);
  // Computed in 64 bits so that extreme w and d cannot overflow. It also bounds d by w before any
  // digits are produced.
  if (std::int64_t(w) - d - 1 < 0) {  // no room for the point and d decimals, whatever the value
    std::memset(out, '*', std::size_t(w));
    return;
  }
  char buf[48];
  static thread_local std::string big;
  std::string_view q = roundeddigits(x, d, buf, big);
  std::size_t nd = std::size_t(d);
  // The last d digits of q are decimals: 12.5 with d = 2 gives "1250", hence two integer digits.
  std::size_t nint = q.size() > nd ? q.size() - nd : 0;
  if (std::int64_t(nint) > std::int64_t(w) - d - 1) {
    std::memset(out, '*', std::size_t(w));
    return;
  }
  // With d = 2, -0.004 rounds to no digits and prints as "0.00", or as "-0.00" if keepnegzero is
  // set.
  bool minus = std::signbit(x) && (!q.empty() || keepnegzero);
  bool leadingzero = nint == 0;
  std::size_t len = (minus ? 1 : 0) + (leadingzero ? 1 : 0) + nint + 1 + nd;
  if (len > std::size_t(w) && leadingzero) leadingzero = false, --len;  // "0.50" becomes ".50"
  if (len > std::size_t(w)) {
    std::memset(out, '*', std::size_t(w));
    return;
  }
  char* p = out + (std::size_t(w) - len);
  std::memset(out, ' ', std::size_t(w) - len);
  if (minus) *p++ = '-';
  if (leadingzero) *p++ = '0';
  if (nint) std::memcpy(p, q.data(), nint), p += nint;
  *p++ = '.';
  std::size_t fracshown = q.size() - nint;  // decimals present in q; the rest are leading zeros
  // For 0.05 with d = 3, q is "50", so one zero goes in front to make ".050".
  std::memset(p, '0', nd - fracshown), p += nd - fracshown;
  if (fracshown) std::memcpy(p, q.data() + nint, fracshown);
}

}  // namespace textio::detail
