/*
 * Writes rows as a Parquet file in two passes. WriteFile first asks the row source for value
 * sizes, refuses values that are too large and decides where row groups begin; then ChunkWriter
 * encodes each column of each group into pages. Output counts the bytes written, and that count
 * gives the page offsets that the footer records. The footer therefore comes last, built from the
 * sizes and offsets gathered on the way, and Compact encodes both it and the page headers.
 */
#include "controller/outputs/pbstore/parquet.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <snappy.h>

#include "utils/format.hpp"
#include "utils/sys_error.hpp"

namespace torvane::outputs::parquet {
namespace {

constexpr char kMagic[] = "PAR1";
constexpr char kCreatedBy[] = "torvane version 27.3.104";

// Thrift compact protocol type codes.
enum TType : uint8_t {
  kTrue = 1,
  kFalse = 2,
  kI8 = 3,
  kI32 = 5,
  kI64 = 6,
  kBinary = 8,
  kList = 9,
  kStruct = 12,
};

// Enums of the format.
constexpr int32_t kRequired = 0;
constexpr int32_t kEncodingPlain = 0;
constexpr int32_t kEncodingRle = 3;
constexpr int32_t kDataPage = 0;
constexpr int32_t kConvertedUtf8 = 0;
constexpr int32_t kConvertedUint32 = 13;

// Writes Thrift compact structs into a string. Field ids are given in
// increasing order within each struct, as the format's definitions list them.
class Compact {
 public:
  explicit Compact(std::string* out) : out_(out) { last_.push_back(0); }

  void I8(int16_t id, int8_t v) {
    Field(id, kI8);
    out_->push_back(static_cast<char>(v));
  }
  void I32(int16_t id, int32_t v) {
    Field(id, kI32);
    ElemI32(v);
  }
  void I64(int16_t id, int64_t v) {
    Field(id, kI64);
    // Zigzag puts the sign in the lowest bit, so small negative numbers stay short: -1 becomes 1
    // and 1 becomes 2.
    Varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
  }
  // A boolean field has no value byte: the type code in the field header carries the value.
  void Bool(int16_t id, bool v) { Field(id, v ? kTrue : kFalse); }
  void String(int16_t id, std::string_view s) {
    Field(id, kBinary);
    ElemString(s);
  }
  void BeginStruct(int16_t id) {
    Field(id, kStruct);
    last_.push_back(0);
  }
  // The zero byte marks the end of the fields. Popping the id stack lets the parent's next field
  // compute its delta from the parent's own last id.
  void EndStruct() {
    out_->push_back(0);
    last_.pop_back();
  }
  void BeginList(int16_t id, uint8_t elem_type, size_t size) {
    Field(id, kList);
    // Sizes up to 14 share a byte with the element type: 3 structs give 0x3C. The nibble 15 says
    // that the size follows as a varint.
    if (size < 15) {
      out_->push_back(static_cast<char>((size << 4) | elem_type));
    } else {
      out_->push_back(static_cast<char>(0xF0 | elem_type));
      Varint(size);
    }
  }
  // List elements.
  void ElemI32(int32_t v) { Varint((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31)); }
  void ElemString(std::string_view s) {
    Varint(s.size());
    out_->append(s);
  }
  // A struct in a list has no field header, so this opens an id scope and writes nothing;
  // EndStruct closes it.
  void BeginElemStruct() { last_.push_back(0); }

 private:
  // A step of 1 to 15 from the previous id fits in the header byte: after id 1, a binary field
  // with id 4 gives 0x38. Other steps write the type byte and then the whole id.
  void Field(int16_t id, uint8_t type) {
    const int delta = id - last_.back();
    if (delta > 0 && delta <= 15) {
      out_->push_back(static_cast<char>((delta << 4) | type));
    } else {
      out_->push_back(static_cast<char>(type));
      ElemI32(id);  // an i16 is zigzagged like an i32
    }
    last_.back() = id;
  }
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out_->push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out_->push_back(static_cast<char>(v));
  }

  std::string* out_;
  std::vector<int16_t> last_;
};

// The descriptor side of one column chunk, for the footer.
struct ChunkMeta {
  int64_t first_page_offset = 0;
  int64_t num_values = 0;
  int64_t uncompressed_size = 0;  // page headers included
  int64_t compressed_size = 0;
};

struct RowGroupMeta {
  int64_t num_rows = 0;
  std::vector<ChunkMeta> columns;
};

// The file descriptor with the offset written so far.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  int64_t offset() const { return offset_; }

  // Two pieces go out in one call, so a page header and its body need no joining. A short write
  // resumes where it stopped: with pieces of 30 and 100 bytes and 50 written, the first is done
  // and the second goes on at its byte 20.
  quor::Err Write(std::string_view a, std::string_view b = {}) {
    iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
    int n = b.empty() ? 1 : 2;
    iovec* cur = iov;
    while (n > 0) {
      ssize_t w = ::writev(fd_, cur, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return util::Errorf("write: %s", util::ErrnoText(errno));
      }
      offset_ += w;
      auto left = static_cast<size_t>(w);
      while (n > 0 && left >= cur->iov_len) {
        left -= cur->iov_len;
        ++cur;
        --n;
      }
      if (n > 0) {
        cur->iov_base = static_cast<char*>(cur->iov_base) + left;
        cur->iov_len -= left;
      }
    }
    return nullptr;
  }

 private:
  int fd_;
  int64_t offset_ = 0;
};

// Streams the values of one column of one row group into data pages.
class ChunkWriter {
 public:
  ChunkWriter(Output& out, const WriterOptions& options)
      : out_(out), codec_(options.codec), page_bytes_(std::min(options.page_bytes, kMaxValueBytes)) {}

  // `meta` must come in with zero totals, because Flush adds to them. An empty range writes
  // nothing.
  quor::Err Write(const RowSource& rows, size_t column, size_t begin, size_t end, ChunkMeta* meta) {
    meta->first_page_offset = out_.offset();
    page_.clear();
    size_t in_page = 0;
    // A page ends once it reaches page_bytes_, so it holds at most that plus
    // one value: far below 2^31.
    for (size_t r = begin; r < end; ++r) {
      rows.AppendValue(column, r, &page_);
      // The count goes up before the size test, so a flush here includes the value just appended.
      // With page_bytes_ at 0 each value gets its own page.
      if (++in_page, page_.size() >= page_bytes_) {
        if (auto err = Flush(in_page, meta)) return err;
        in_page = 0;
      }
    }
    if (in_page > 0) return Flush(in_page, meta);
    return nullptr;
  }

 private:
  quor::Err Flush(size_t values, ChunkMeta* meta) {
    std::string_view data = page_;
    if (codec_ == Codec::kSnappy) {
      // RawCompress needs room for the worst case; `len` then tells how much of the buffer is real
      // output.
      packed_.resize(snappy::MaxCompressedLength(page_.size()));
      size_t len = 0;
      snappy::RawCompress(page_.data(), page_.size(), packed_.data(), &len);
      data = std::string_view(packed_.data(), len);
    }
    header_.clear();
    Compact h(&header_);
    h.I32(1, kDataPage);
    h.I32(2, static_cast<int32_t>(page_.size()));
    h.I32(3, static_cast<int32_t>(data.size()));
    // Field 5 is the data page header: value count, value encoding, then the encodings of
    // definition and repetition levels. REQUIRED columns at the top level store no levels, so the
    // page body starts with the values.
    h.BeginStruct(5);
    h.I32(1, static_cast<int32_t>(values));
    h.I32(2, kEncodingPlain);
    h.I32(3, kEncodingRle);
    h.I32(4, kEncodingRle);
    h.EndStruct();
    h.EndStruct();
    if (auto err = out_.Write(header_, data)) return err;
    meta->num_values += static_cast<int64_t>(values);
    meta->uncompressed_size += static_cast<int64_t>(header_.size() + page_.size());
    meta->compressed_size += static_cast<int64_t>(header_.size() + data.size());
    page_.clear();
    return nullptr;
  }

  Output& out_;
  const Codec codec_;
  const size_t page_bytes_;
  std::string page_, packed_, header_;
};

std::string Footer(const std::vector<ColumnSpec>& schema, const std::vector<RowGroupMeta>& groups, int64_t rows,
                   Codec codec) {
  std::string out;
  Compact t(&out);
  t.I32(1, 1);
  // The schema is a flattened tree: a root element that gives its number of children, then the
  // columns, hence the one extra entry.
  t.BeginList(2, kStruct, schema.size() + 1);
  t.BeginElemStruct();
  t.String(4, "schema");
  t.I32(5, static_cast<int32_t>(schema.size()));
  t.EndStruct();
  for (const auto& col : schema) {
    t.BeginElemStruct();
    t.I32(1, static_cast<int32_t>(col.type));
    t.I32(3, kRequired);
    t.String(4, col.name);
    switch (col.annotation) {
      case Annotation::kNone:
        break;
      case Annotation::kString:
        // The older converted type and the newer logical type are both written, so a reader that
        // knows just one of them still sees the annotation.
        t.I32(6, kConvertedUtf8);
        t.BeginStruct(10);
        t.BeginStruct(1);  // STRING
        t.EndStruct();
        t.EndStruct();
        break;
      case Annotation::kUint32:
        t.I32(6, kConvertedUint32);
        t.BeginStruct(10);
        t.BeginStruct(10);  // INTEGER
        t.I8(1, 32);
        t.Bool(2, false);
        t.EndStruct();
        t.EndStruct();
        break;
    }
    t.EndStruct();
  }
  t.I64(3, rows);
  t.BeginList(4, kStruct, groups.size());
  for (const auto& g : groups) {
    t.BeginElemStruct();
    t.BeginList(1, kStruct, g.columns.size());
    int64_t total = 0;
    for (size_t c = 0; c < g.columns.size(); ++c) {
      const auto& m = g.columns[c];
      total += m.uncompressed_size;
      t.BeginElemStruct();
      t.I64(2, m.first_page_offset);
      t.BeginStruct(3);
      t.I32(1, static_cast<int32_t>(schema[c].type));
      t.BeginList(2, kI32, 1);
      t.ElemI32(kEncodingPlain);
      t.BeginList(3, kBinary, 1);
      t.ElemString(schema[c].name);
      t.I32(4, static_cast<int32_t>(codec));
      t.I64(5, m.num_values);
      t.I64(6, m.uncompressed_size);
      t.I64(7, m.compressed_size);
      t.I64(9, m.first_page_offset);
      t.EndStruct();
      t.EndStruct();
    }
    t.I64(2, total);
    t.I64(3, g.num_rows);
    t.EndStruct();
  }
  t.String(6, kCreatedBy);
  t.EndStruct();
  return out;
}

}  // namespace

// PLAIN values are little-endian, as this host is: a value is its bytes.
static_assert(std::endian::native == std::endian::little, "PLAIN encoding assumes a little-endian host");

void AppendInt32(uint32_t v, std::string* out) { out->append(reinterpret_cast<const char*>(&v), sizeof v); }

void AppendDouble(double v, std::string* out) { out->append(reinterpret_cast<const char*>(&v), sizeof v); }

// A length of four bytes precedes the data: "hi" becomes 02 00 00 00 68 69, and an empty value
// takes 4 bytes. `size` must fit in 32 bits.
void AppendByteArray(const void* data, size_t size, std::string* out) {
  AppendInt32(static_cast<uint32_t>(size), out);
  out->append(static_cast<const char*>(data), size);
}

quor::Err WriteFile(int fd, const std::vector<ColumnSpec>& schema, const RowSource& rows,
                    const WriterOptions& options) {
  // Row groups are cut before a row that would take the group past its size:
  // every group holds at least one row and passes its size by one row at most.
  std::vector<size_t> cuts{0};
  size_t group_bytes = 0;
  const size_t n = rows.Rows();
  for (size_t r = 0; r < n; ++r) {
    size_t row_bytes = 0;
    for (size_t c = 0; c < schema.size(); ++c) {
      const size_t v = rows.ValueSize(c, r);
      if (v > kMaxValueBytes) {
        return util::Errorf("parquet: column %s of row %d holds %d bytes, above the limit of %d", schema[c].name, r, v,
                            kMaxValueBytes);
      }
      row_bytes += v;
    }
    // With a limit of 256 and rows of 100 bytes, rows 0 and 1 fill a group and row 2 starts the
    // next, as 300 would exceed the limit. The first test keeps an oversized row from leaving an
    // empty group before it.
    if (r > cuts.back() && group_bytes + row_bytes > options.row_group_bytes) {
      cuts.push_back(r);
      group_bytes = 0;
    }
    group_bytes += row_bytes;
  }
  // Closes the last group. Without rows the list stays at its single 0, so the loop below writes
  // no group and the file is the magic and a footer.
  if (n > cuts.back()) cuts.push_back(n);

  Output out(fd);
  if (auto err = out.Write(std::string_view(kMagic, 4))) return err;
  std::vector<RowGroupMeta> groups;
  ChunkWriter chunk(out, options);
  for (size_t g = 0; g + 1 < cuts.size(); ++g) {
    RowGroupMeta meta;
    meta.num_rows = static_cast<int64_t>(cuts[g + 1] - cuts[g]);
    meta.columns.resize(schema.size());
    for (size_t c = 0; c < schema.size(); ++c) {
      // A failure leaves a partial file behind `fd`; PBStore::WriteParquet unlinks its file on
      // such an error.
      if (auto err = chunk.Write(rows, c, cuts[g], cuts[g + 1], &meta.columns[c])) return err;
    }
    groups.push_back(std::move(meta));
  }
  std::string footer = Footer(schema, groups, static_cast<int64_t>(n), options.codec);
  std::string tail;
  // A reader starts at the end of the file: the magic, before it the footer's length, and from
  // that the footer's start.
  AppendInt32(static_cast<uint32_t>(footer.size()), &tail);
  tail.append(kMagic, 4);
  return out.Write(footer, tail);
}

}  // namespace torvane::outputs::parquet
