/*
 * Splits CSV text into records, one for each successful Read. Read takes fields off the line that
 * ReadLine cuts, and fetches further lines while a quoted field is open. Unquoted fields are views
 * of the input and quoted ones are views of buffer_, so a record must be used or copied before the
 * next Read.
 */
#include "controller/mirrorgen/csv_reader.hpp"

#include "utils/format.hpp"

namespace torvane::mirrorgen {
namespace {

constexpr const char* kErrBareQuote = "bare \" in non-quoted-field";
constexpr const char* kErrQuote = "extraneous or missing \" in quoted-field";
constexpr const char* kErrFieldCount = "wrong number of fields";

quor::Err ParseError(int start_line, int line, int column, const char* what) {
  // Compares pointers, not text, so callers must pass the constant itself.
  if (what == kErrFieldCount) return quor::MakeError(util::Sprintf("record on line %d: %s", line, what));
  if (start_line != line)
    return quor::MakeError(
        util::Sprintf("record on line %d; parse error on line %d, column %d: %s", start_line, line, column, what));
  return quor::MakeError(util::Sprintf("parse error on line %d, column %d: %s", line, column, what));
}

}  // namespace

const quor::Err& ErrEOF() {
  static const quor::Err eof = quor::MakeError("EOF");
  return eof;
}

bool CsvReader::ReadLine(Line* out) {
  // Counted before the end check, so a call that finds no more input raises it too. Read therefore
  // keeps pos_line for errors at the end of the input.
  ++num_line_;
  if (pos_ >= data_.size()) return false;
  size_t end = data_.find('\n', pos_);
  out->nl = end != std::string_view::npos;
  if (!out->nl) end = data_.size();
  out->text = data_.substr(pos_, end - pos_);
  pos_ = out->nl ? end + 1 : end;
  // Takes off one carriage return, so a line holding only "\r\n" is empty and gets skipped between
  // records.
  if (!out->text.empty() && out->text.back() == '\r') out->text.remove_suffix(1);
  return true;
}

quor::Err CsvReader::Read(std::vector<std::string_view>& fields, int* line_out) {
  Line line;
  // Skip empty lines.
  for (;;) {
    if (!ReadLine(&line)) return ErrEOF();
    if (!line.text.empty()) break;
  }

  const int rec_line = num_line_;
  int pos_line = num_line_;
  int pos_col = 1;
  buffer_.clear();
  spans_.clear();
  std::string_view rest = line.text;
  bool nl = line.nl;
  quor::Err err;

  for (bool more = true; more && !err;) {
    more = false;
    if (rest.empty() || rest[0] != '"') {
      size_t i = rest.find(',');
      std::string_view field = i == std::string_view::npos ? rest : rest.substr(0, i);
      if (size_t j = field.find('"'); j != std::string_view::npos) {
        // Columns count bytes from 1. In x,a"b the second field starts at column 3 and the quote
        // is found at offset 1, giving column 4.
        err = ParseError(rec_line, num_line_, pos_col + static_cast<int>(j), kErrBareQuote);
        break;
      }
      spans_.push_back(Span{false, 0, 0, field});
      if (i != std::string_view::npos) {
        rest.remove_prefix(i + 1);
        pos_col += static_cast<int>(i) + 1;
        // Set even when nothing follows the comma, so "a," gives two fields, the second one empty.
        more = true;
      }
      continue;
    }
    // Quoted field.
    const size_t begin = buffer_.size();
    rest.remove_prefix(1);
    pos_col += 1;
    for (;;) {
      size_t i = rest.find('"');
      if (i != std::string_view::npos) {
        buffer_.append(rest.substr(0, i));
        rest.remove_prefix(i + 1);
        pos_col += static_cast<int>(i) + 1;
        if (!rest.empty() && rest[0] == '"') {  // "" is one quote
          buffer_.push_back('"');
          rest.remove_prefix(1);
          pos_col += 1;
        } else if (!rest.empty() && rest[0] == ',') {  // end of field
          rest.remove_prefix(1);
          pos_col += 1;
          spans_.push_back(Span{true, begin, buffer_.size(), {}});
          more = true;
          break;
        } else if (rest.empty()) {  // end of line
          spans_.push_back(Span{true, begin, buffer_.size(), {}});
          break;
        } else {
          // pos_col is already past the quote, so one is taken off to name the quote itself.
          err = ParseError(rec_line, num_line_, pos_col - 1, kErrQuote);
          break;
        }
      } else if (!rest.empty() || nl) {
        // The field goes on over the line end.
        buffer_.append(rest);
        // The line end was cut off by ReadLine and is put back as a single newline, also where the
        // input had "\r\n".
        if (nl) buffer_.push_back('\n');
        pos_col += static_cast<int>(rest.size()) + (nl ? 1 : 0);
        if (ReadLine(&line)) {
          rest = line.text;
          nl = line.nl;
          if (!line.Empty()) {
            ++pos_line;
            pos_col = 1;
          }
        } else {
          rest = {};
          nl = false;
        }
      } else {
        // The input ended inside the quotes.
        err = ParseError(rec_line, pos_line, pos_col, kErrQuote);
        break;
      }
    }
  }
  if (err) return err;

  fields.resize(spans_.size());
  // Views are made only now, because appending can move the buffer; until then the spans hold
  // offsets.
  std::string_view all = buffer_;
  for (size_t k = 0; k < spans_.size(); ++k)
    fields[k] = spans_[k].quoted ? all.substr(spans_[k].begin, spans_[k].end - spans_[k].begin) : spans_[k].direct;
  *line_out = rec_line;

  // Zero means not yet known. A record has at least one field, so the first one fixes the count
  // for the rest.
  if (fields_per_record_ == 0) {
    fields_per_record_ = static_cast<int>(fields.size());
  } else if (static_cast<int>(fields.size()) != fields_per_record_) {
    // The fields and the line number are already filled in when this error is returned.
    return ParseError(rec_line, rec_line, 1, kErrFieldCount);
  }
  return nullptr;
}

}  // namespace torvane::mirrorgen
