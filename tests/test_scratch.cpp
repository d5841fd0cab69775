// White-box tests of the scratch blocks a thread keeps across a batch's
// files: what is kept and handed out again, and that nothing outlives the
// scope or crosses to another thread.
#include "fail_alloc.h"  // must come before the library
#include "internals.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

class Scratch : public ::testing::Test {
 protected:
  void SetUp() override { fail_alloc::reset(); }
  void TearDown() override { fail_alloc::reset(); }
};

TEST_F(Scratch, OutsideAScopeEveryBlockIsFreed) {
  size_t size = 0;
  unsigned char *p = scratch_take(1000, &size);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(size, 1000u);
  scratch_give(p, size);
  EXPECT_EQ(fail_alloc::live(), 0);
  // The next take allocates again.
  const long before = fail_alloc::calls();
  scratch_block b(1000);
  ASSERT_NE(b.p, nullptr);
  EXPECT_EQ(fail_alloc::calls(), before + 1);
}

TEST_F(Scratch, AScopeKeepsTheLargestBlockUntilItEnds) {
  {
    scratch_scope scope;
    size_t size = 0;
    unsigned char *small = scratch_take(1000, &size);
    ASSERT_NE(small, nullptr);
    scratch_give(small, size);
    EXPECT_EQ(fail_alloc::live(), 1);

    // A request it covers gets the kept block, with its whole size, and no
    // allocation.
    const long calls = fail_alloc::calls();
    unsigned char *again = scratch_take(600, &size);
    EXPECT_EQ(again, small);
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(fail_alloc::calls(), calls);
    again[999] = 1;  // all of it is usable
    scratch_give(again, size);

    // A larger request allocates; given back, the larger one is kept.
    unsigned char *large = scratch_take(5000, &size);
    ASSERT_NE(large, nullptr);
    EXPECT_NE(large, small);
    EXPECT_EQ(size, 5000u);
    scratch_give(large, size);
    EXPECT_EQ(fail_alloc::live(), 1);
    unsigned char *reused = scratch_take(2000, &size);
    EXPECT_EQ(reused, large);
    EXPECT_EQ(size, 5000u);

    // While it is out, a second take allocates; the smaller of the two
    // given back is freed.
    unsigned char *other = scratch_take(100, &size);
    ASSERT_NE(other, nullptr);
    scratch_give(reused, 5000);
    scratch_give(other, size);
    EXPECT_EQ(fail_alloc::live(), 1);
  }
  EXPECT_EQ(fail_alloc::live(), 0);
}

TEST_F(Scratch, NestedScopesFreeAtTheOutermostEnd) {
  scratch_scope outer;
  {
    scratch_scope inner;
    scratch_block b(300);
    ASSERT_NE(b.p, nullptr);
  }
  EXPECT_EQ(fail_alloc::live(), 1);
  size_t size = 0;
  unsigned char *p = scratch_take(300, &size);
  EXPECT_NE(p, nullptr);
  scratch_give(p, size);
}

TEST_F(Scratch, OversizedBlocksAndFailuresAreNotKept) {
  scratch_scope scope;
  scratch_give(nullptr, 0);  // a failed take given back
  {
    scratch_block huge(kMaxKeptScratch + 1);
    ASSERT_NE(huge.p, nullptr);
  }
  EXPECT_EQ(fail_alloc::live(), 0);
  fail_alloc::fail_at(1);
  size_t size = 7;
  EXPECT_EQ(scratch_take(64, &size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(fail_alloc::live(), 0);
}

TEST_F(Scratch, AnotherThreadNeverGetsThisThreadsBlock) {
  scratch_scope scope;
  size_t size = 0;
  unsigned char *mine = scratch_take(4096, &size);
  ASSERT_NE(mine, nullptr);
  scratch_give(mine, size);
  unsigned char *theirs = nullptr;
  std::thread([&] {
    scratch_scope their_scope;
    size_t n = 0;
    theirs = scratch_take(4096, &n);
    scratch_give(theirs, n);
  }).join();
  EXPECT_NE(theirs, mine);
  // Theirs was freed as their scope ended; mine is still kept here.
  EXPECT_EQ(fail_alloc::live(), 1);
  unsigned char *back = scratch_take(4096, &size);
  EXPECT_EQ(back, mine);
  scratch_give(back, size);
}

}  // namespace
