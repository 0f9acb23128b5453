#include "components/slice/slice.h"

#include <gtest/gtest.h>

#include "vexno/bson.h"

namespace slice {
namespace {

vexno::Document DocWith(int32_t n) {
  vexno::DocumentBuilder b;
  b.AppendInt32("n", n);
  return b.Build();
}

TEST(SliceTest, AddDocCountsAndKeepsTheLastDocument) {
  Slice s;
  s.FirstDoc = DocWith(0);
  s.LastDoc = s.FirstDoc;
  s.SliceNum = 3;
  s.CompressionFormat = "snappy";

  const vexno::Document a = DocWith(1), b = DocWith(2);
  s.addDoc(a.bytes(), a);
  s.addDoc(b.bytes(), b);

  EXPECT_EQ(s.NumDocs, 2);
  EXPECT_EQ(s.UnzippedSize, int64_t(a.size() + b.size()));
  ASSERT_TRUE(s.LastDoc.has_value());
  EXPECT_EQ(*s.LastDoc, b);
  // The bounding document of the previous slice, the number and the format
  // are the slicer's; the payload is written only at the cut.
  EXPECT_EQ(*s.FirstDoc, DocWith(0));
  EXPECT_EQ(s.SliceNum, 3);
  EXPECT_EQ(s.CompressionFormat, "snappy");
  EXPECT_TRUE(s.Bytes.empty());
  // Shared, not copied: the slice's LastDoc is the caller's buffer.
  EXPECT_EQ(s.LastDoc->data(), b.data());
}

}  // namespace
}  // namespace slice
