// The k-vector counts and sign variants that the set-up, the weight update and both
// per-charge layouts share, and the allocate-or-fail helpers.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ewald/kspace-vectors.h"
#include "ewald/tests/ewald_testing.h"

using namespace ewaldtest;

namespace {

class KVectors : public EwaldTest {};

// Sign variants by brute force: (kx, sy ky, sz kz) for every sign on a nonzero
// component, of which one of each pair k, -k is kept (first nonzero component > 0).
int brute_variants(int kx, int ky, int kz) {
  int n = 0;
  for (int sy : {1, -1})
    for (int sz : {1, -1}) {
      if ((sy < 0 && ky == 0) || (sz < 0 && kz == 0)) continue;
      int a = kx, b = sy * ky, c = sz * kz;
      if (a > 0 || (a == 0 && (b > 0 || (b == 0 && c > 0)))) n++;
    }
  return n;
}

TEST_F(KVectors, SignVariantsBySlot) {
  struct tcase {
    int kx, ky, kz;
    int count;
    int slot[4];
  } cases[] = {
      {1, 0, 0, 1, {3}},          {0, 2, 0, 1, {3}},          {0, 0, 3, 1, {3}},
      {0, 1, 1, 2, {3, 4}},       {2, 0, 5, 2, {3, 4}},       {4, 3, 0, 2, {3, 5}},
      {1, 1, 1, 4, {3, 4, 5, 6}}, {7, 2, 9, 4, {3, 4, 5, 6}},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "(" << c.kx << "," << c.ky << "," << c.kz << ")");
    ewald::variants v = ewald::variants_of(c.kx, c.ky, c.kz);
    ASSERT_EQ(v.count, c.count);
    EXPECT_EQ(ewald::variant_count(c.kx, c.ky, c.kz), c.count);
    EXPECT_EQ(brute_variants(c.kx, c.ky, c.kz), c.count);
    for (int k = 0; k < c.count; k++) EXPECT_EQ(v.slot[k], c.slot[k]) << "variant " << k;
  }
}

TEST_F(KVectors, TheNullTripleIsNoVector) {
  outcome o = capture([] { ewald::variants_of(0, 0, 0); });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "Ewald switch (k=0 0 0)\n");
}

// A row counted at once gives what its triples give one by one.
TEST_F(KVectors, RowCountsAreTheSumsOfTheirTriples) {
  struct tcase {
    int kx, ky, kzmax;
  } cases[] = {{0, 0, -1}, {0, 0, 0}, {0, 0, 1}, {0, 0, 7}, {3, 0, -1}, {3, 0, 0},
               {3, 0, 4},  {0, 2, 0}, {0, 2, 6}, {2, 5, 0}, {2, 5, 8},  {1, 1, 1}};
  for (const tcase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row (" << c.kx << "," << c.ky << ") to kz " << c.kzmax);
    long long triples = 0, variants = 0;
    for (int kz = ewald::first_kz(c.kx, c.ky); kz <= c.kzmax; kz++) {
      triples++;
      variants += brute_variants(c.kx, c.ky, kz);
    }
    ewald::row_count r = ewald::count_row(c.kx, c.ky, c.kzmax);
    EXPECT_EQ(r.triples, triples);
    EXPECT_EQ(r.variants, variants);
  }
}

// The count of a row of kz past 2^31 is not held in an int.
TEST_F(KVectors, LongRowCountsDoNotWrap) {
  ewald::row_count r = ewald::count_row(1, 1, 2000000000);
  EXPECT_EQ(r.triples, 2000000001LL);
  EXPECT_EQ(r.variants, 2 + 4 * 2000000000LL);
}

TEST_F(KVectors, AnAllocationThatFailsEndsWithItsHeapMessage) {
  outcome o = capture([] {
    ewald::allocate_or_noheap("no heap for test\n", []() -> int { throw std::bad_alloc(); });
  });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "no heap for test\n");
  EXPECT_EQ(o.out, "");
}

TEST_F(KVectors, AllocationsThatSucceedHandBackWhatTheyMade) {
  int made = 0;
  outcome o = capture([&] { made = ewald::allocate_or_noheap("unused\n", [] { return 42; }); });
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(made, 42);
  std::vector<double> v;
  ewald::allocate(v, 5, "unused\n");
  EXPECT_EQ(v, std::vector<double>(5, 0.0));
  ewald::release(v);
  EXPECT_EQ(v.capacity(), 0u);
  std::unique_ptr<double[]> a = ewald::allocate_array_or_noheap<double>(3, "unused\n");
  ASSERT_NE(a, nullptr);
  a[2] = 1;
  EXPECT_EQ(a[2], 1);
}

}  // namespace
