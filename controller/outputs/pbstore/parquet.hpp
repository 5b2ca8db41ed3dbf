// A Parquet file writer for flat files of REQUIRED columns, PLAIN encoded,
// with the footer in the Thrift compact protocol.
//
// Our own code because no Debian package writes Parquet from C++. It covers
// what the packet store needs and no more: INT32, DOUBLE and BYTE_ARRAY
// columns (optionally annotated STRING or unsigned 32-bit), data pages of
// version 1, uncompressed or Snappy. Rows stream from a `RowSource` into
// pages of about `page_bytes` and row groups of about `row_group_bytes`, so
// memory stays flat however large the file, and no page, row group or i32
// count of the format comes near 2^31.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hostapi/error.hpp"

namespace torvane::outputs::parquet {

enum class PhysicalType : int32_t { kInt32 = 1, kDouble = 5, kByteArray = 6 };
enum class Annotation { kNone, kString, kUint32 };
enum class Codec : int32_t { kUncompressed = 0, kSnappy = 1 };

struct ColumnSpec {
  std::string name;
  PhysicalType type;
  Annotation annotation = Annotation::kNone;
};

struct WriterOptions {
  Codec codec = Codec::kSnappy;
  size_t page_bytes = size_t(1) << 20;         // PLAIN bytes per data page, about (plus one value at most)
  size_t row_group_bytes = size_t(128) << 20;  // PLAIN bytes per row group, about
};

// The largest PLAIN value a page can hold (its size is an i32 of the format,
// and a compressed page may be a little larger than its input).
inline constexpr size_t kMaxValueBytes = (size_t(1) << 30);

// The rows of a file, read column by column.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual size_t Rows() const = 0;
  // Bytes that AppendValue adds for column `c` of row `r`.
  virtual size_t ValueSize(size_t c, size_t r) const = 0;
  // Appends the PLAIN encoding of column `c` of row `r`.
  virtual void AppendValue(size_t c, size_t r, std::string* out) const = 0;
};

// Writes a whole file ("PAR1", the row groups, the footer) to `fd`, a new
// file at offset 0. A row with a value above kMaxValueBytes is refused before
// anything is written.
quor::Err WriteFile(int fd, const std::vector<ColumnSpec>& schema, const RowSource& rows,
                    const WriterOptions& options = {});

// PLAIN encodings, for row sources.
void AppendInt32(uint32_t v, std::string* out);
void AppendDouble(double v, std::string* out);
void AppendByteArray(const void* data, size_t size, std::string* out);

}  // namespace torvane::outputs::parquet
