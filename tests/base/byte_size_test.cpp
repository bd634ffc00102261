// The byte-size text of progress lines and reports.
#include "base/byte_size.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace korval {
namespace {

TEST(ByteSizeTextTest, Table) {
  const struct {
    uint64_t count;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {9, "9 B"},
      {10, "10 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1049, "1.0 kB"},
      {1050, "1.1 kB"},
      {9949, "9.9 kB"},
      {9950, "10 kB"},   // no decimal from 10 upwards
      {12500, "12 kB"},  // a tie goes to the even number
      {13500, "14 kB"},
      {999499, "1000 kB"},  // no carry into the next unit
      {999999, "1000 kB"},
      {1000000, "1.0 MB"},  // an exact power of 1000 has its exact exponent
      {1048576, "1.0 MB"},
      {1000000000, "1.0 GB"},
      {1000000000000000, "1.0 PB"},
      {999999999999999, "1.0 PB"},  // the logarithms, in double precision, decide
      {999999999999999999, "1.0 EB"},
      {1000000000000000000, "1.0 EB"},
      {UINT64_MAX, "18 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::ByteSizeText(c.count), c.text) << c.count;
}

}  // namespace
}  // namespace korval
