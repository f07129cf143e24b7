// The main of every GoogleTest program: as gtest_main, but a run in which nothing failed and some
// test was skipped ends with status 77, which CTest (SKIP_RETURN_CODE) shows as skipped. Output
// matching would hide a failure beside the skip; the status cannot.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (rc != 0) return rc;
  return testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? 77 : 0;
}
