// A strict CSV reader for the link list: comma separated, RFC 4180 quoting,
// no comment lines, no trimming, and every record as wide as the first one.
// Error texts follow the platform's CSV reader ("parse error on line 3,
// column 7: bare \" in non-quoted-field", "record on line 4: wrong number of
// fields"), and the end of input is the error "EOF".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "hostapi/error.hpp"

namespace torvane::mirrorgen {

// The end-of-input error; compare with `Err::Is`.
const quor::Err& ErrEOF();

class CsvReader {
 public:
  // `data` must outlive the reader.
  explicit CsvReader(std::string_view data) : data_(data) {}

  // Reads the next record into `fields` and its first line (1-based) into
  // `*line`; `ErrEOF()` once the input is used up. The fields stay valid
  // until the next call.
  quor::Err Read(std::vector<std::string_view>& fields, int* line);

 private:
  struct Line {
    std::string_view text;  // without the line end; a "\r" before "\n" (or the input's end) is dropped
    bool nl = false;        // the line ended in "\n"
    bool Empty() const { return text.empty() && !nl; }
  };
  // The next physical line; false when no byte is left.
  bool ReadLine(Line* line);

  std::string_view data_;
  size_t pos_ = 0;
  int num_line_ = 0;
  int fields_per_record_ = 0;  // 0 until the first record fixes it
  // A field is a view of the input when unquoted, else a range of `buffer_`
  // (offsets, since the buffer may move while the record is read).
  struct Span {
    bool quoted;
    size_t begin, end;
    std::string_view direct;
  };
  std::string buffer_;
  std::vector<Span> spans_;
};

}  // namespace torvane::mirrorgen
