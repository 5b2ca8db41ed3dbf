// Any bytes as a meta record: the parser reads only what is there, and the
// row it gives is written as a Parquet file (to /dev/null) without a fault.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "controller/outputs/pbstore/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto row = torvane::outputs::pbstore::parseMeta(std::span<const uint8_t>(data, size));
  if (!row) return 0;
  torvane::outputs::parquet::WriterOptions small;
  small.page_bytes = 64;  // several pages and row groups even for short inputs
  small.row_group_bytes = 256;
  const torvane::outputs::pbstore::PktRecord rows[] = {*row, *row, *row};
  (void)torvane::outputs::pbstore::WritePktFile(null_fd, rows, small);
  return 0;
}
