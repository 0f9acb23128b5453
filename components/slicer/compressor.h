// Compressor: turns the documents of one slice into its payload.
//
// A Compressor is used by one thread at a time (a slicer's batching
// thread). Each slice is one unit of compression: NewCompressor begins it,
// Write appends bytes to it, Bytes returns the compressed form of
// everything written since the last NewCompressor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "scrivel/error.h"

namespace slicer {

class Compressor {
 public:
  virtual ~Compressor() = default;
  // The compressed form of everything written since the last
  // NewCompressor. Does not end the unit: more may be written and Bytes
  // called again. An error here is a programming error of the compressor.
  virtual std::expected<std::string, scrivel::Error> Bytes() const = 0;
  // The format's name, recorded in every slice's CompressionFormat.
  virtual std::string Name() const = 0;
  // Begins a new, empty unit of compression.
  virtual scrivel::Error NewCompressor() = 0;
  // Appends `bytes` to the current unit; returns their number. Does not
  // keep a reference to `bytes`.
  virtual std::expected<size_t, scrivel::Error> Write(std::span<const uint8_t> bytes) = 0;
};

// One raw Snappy block per unit: the uncompressed length as a varint, then
// literal and copy elements; no framing, no checksum. An empty unit is the
// single byte 0x00.
//
// Written bytes are copied once, into a buffer of one 64 KiB fragment (the
// unit the Snappy encoder works in), and each full fragment is compressed
// at once, so the work is spread over the writes instead of falling on the
// cut, and the uncompressed slice is never held whole. The block is the
// same one the library's one-shot encoder makes from the concatenation.
class SnappyCompressor final : public Compressor {
 public:
  SnappyCompressor();
  std::expected<std::string, scrivel::Error> Bytes() const override;
  std::string Name() const override { return "snappy"; }
  scrivel::Error NewCompressor() override;
  std::expected<size_t, scrivel::Error> Write(std::span<const uint8_t> bytes) override;

 private:
  std::string elems_;  // kHeaderRoom spare bytes, then the elements of the full fragments
  std::string frag_;   // the current fragment, shorter than 64 KiB
  uint64_t total_ = 0; // bytes written since NewCompressor
};

std::unique_ptr<Compressor> NewSnappyCompressor();

}  // namespace slicer
