// Slice: one compressed batch of documents, the unit of upload.
//
// Made and filled by a slicer's batching thread, then handed (as a
// SlicePtr) to its upload thread; one thread uses a slice at a time.
// FirstDoc/LastDoc share immutable documents with neighbouring slices.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "vexno/bson.h"

namespace slice {

struct Slice {
  std::string Bytes;  // the compressed payload, written once at the cut
  int64_t NumDocs = 0;
  int64_t UnzippedSize = 0;  // sum of the documents' BSON lengths
  // The last document of the most recent earlier slice of the same slicer
  // that held documents; none while there was none.
  std::optional<vexno::Document> FirstDoc;
  // The last document of this slice, or FirstDoc when it holds none.
  std::optional<vexno::Document> LastDoc;
  int64_t SliceNum = 0;
  std::string CompressionFormat;

  // Counts `doc` (whose BSON encoding is `bytes`) into the slice. Does not
  // touch the payload: the slicer hands the bytes to its compressor.
  void addDoc(std::span<const uint8_t> bytes, const vexno::Document& doc) {
    NumDocs += 1;
    UnzippedSize += static_cast<int64_t>(bytes.size());
    LastDoc = doc;
  }
};
using SlicePtr = std::shared_ptr<Slice>;

}  // namespace slice
