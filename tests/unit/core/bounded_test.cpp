// The bounded reader: reads inside the view give the bytes, reads that reach
// past it give 0 and mark the view failed, sub-views never grow.
#include <gtest/gtest.h>

#include "core/bounded.h"

using kiwa::bounded_reader;

// Each row gets a fresh reader, because one failed read marks the whole view and would spoil ok()
// for later rows.
TEST(BoundedReader, FieldsInsideAndPastTheEnd) {
  const uint8_t b[6] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
  struct row { size_t off; int width; uint32_t want; bool ok; };
  // The last two rows would slip past a check that adds offset and width: SIZE_MAX + 2 wraps to 1,
  // and SIZE_MAX - 1 + 4 wraps to 2.
  const row rows[] = {
      {0, 1, 0x12, true},       {5, 1, 0xBC, true},       {6, 1, 0, false},
      {4, 2, 0x9ABC, true},     {5, 2, 0, false},         {2, 4, 0x56789ABC, true},
      {3, 4, 0, false},         {SIZE_MAX, 2, 0, false},  {SIZE_MAX - 1, 4, 0, false},
  };
  for (const auto& r : rows) {
    bounded_reader rd(b, sizeof b);
    uint32_t got = r.width == 1 ? rd.u8(r.off) : r.width == 2 ? rd.be16(r.off) : rd.be32(r.off);
    EXPECT_EQ(got, r.want) << "off " << r.off << " width " << r.width;
    EXPECT_EQ(rd.ok(), r.ok) << "off " << r.off << " width " << r.width;
  }
}

TEST(BoundedReader, SubViewsStayInside) {
  const uint8_t b[8] = {};
  bounded_reader rd(b, sizeof b);
  EXPECT_EQ(rd.sub(3).size(), 5u);
  EXPECT_EQ(rd.sub(3, 2).size(), 2u);
  EXPECT_EQ(rd.sub(3, 100).size(), 5u);
  // Offset 8 of 8 gives an empty view that is still good, while offset 9 gives an empty view
  // marked failed, so ok() tells them apart and size() does not.
  EXPECT_EQ(rd.sub(8).size(), 0u);
  EXPECT_TRUE(rd.sub(8).ok());
  EXPECT_FALSE(rd.sub(9).ok());
  EXPECT_EQ(rd.sub(9).size(), 0u);
  EXPECT_FALSE(rd.has(7, 2));
  EXPECT_TRUE(rd.has(6, 2));
  EXPECT_FALSE(rd.has(SIZE_MAX, 1));
}
