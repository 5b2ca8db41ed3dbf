#include "host/http_reader.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>
#include <stdexcept>

#include "utils/text.hpp"

namespace host {

namespace beast = boost::beast;
namespace http = beast::http;

namespace util = torvane::util;

bool DecodePath(std::string_view raw, std::string* out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out->clear();
  out->reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out->push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    int hi = hex(raw[i + 1]), lo = hex(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool SplitTarget(std::string_view target, std::string* raw_path, std::string* query) {
  if (target == "*") {
    *raw_path = "*";
    query->clear();
    return true;
  }
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && util::EqualFold(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      size_t slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      if (target.front() == '?') {
        *raw_path = "/";
        *query = std::string(target.substr(1));
        return true;
      }
      break;
    }
  }
  if (target.empty() || target.front() != '/') return false;
  size_t q = target.find('?');
  *raw_path = std::string(target.substr(0, q));
  *query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return true;
}

namespace {
std::string_view SV(beast::string_view v) { return std::string_view(v.data(), v.size()); }
// Room for one read beyond a full header; body bytes are taken by the parser
// as they come, so only a partial chunk line or trailer waits here.
constexpr size_t kReadRoom = 64 * 1024;
}  // namespace

RequestReader::RequestReader(size_t header_limit, size_t body_limit)
    : header_limit_(std::min(header_limit, kMaxHeaderBytes)),
      body_limit_(body_limit),
      buffer_(header_limit_ + kReadRoom) {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(header_limit_));
  // The body's limit is set once the header is in (a none limit compares
  // wrong in this Beast).
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
}

RequestReader::Step RequestReader::Refuse(int status, std::string text) {
  done_ = true;
  refusal_status_ = status;
  refusal_text_ = std::move(text);
  return Step::kRefused;
}

RequestReader::Step RequestReader::Finish(quor::BodyState state) {
  done_ = true;
  body_state_ = state;
  return Step::kDone;
}

RequestReader::Step RequestReader::HeaderStep() {
  // Beast holds the request line and the fields each to the limit; the
  // limit is for both together.
  if (parser_->get().target().size() + FieldBytes() > header_limit_)
    return Refuse(431, "431 Request Header Fields Too Large");
  header_done_ = true;
  for ([[maybe_unused]] const auto& f : parser_->get()) ++header_fields_;
  if (auto cl = parser_->content_length(); cl && *cl > body_limit_) return Finish(quor::BodyState::kTooLarge);
  if (parser_->is_done()) return Finish(quor::BodyState::kOk);
  return Step::kHeaderDone;
}

void RequestReader::Continue() {
  if (continued_ || !header_done_) return;
  continued_ = true;
  parser_->body_limit(static_cast<std::uint64_t>(body_limit_));
}

RequestReader::Step RequestReader::Parse() {
  if (done_) return refusal_status_ ? Step::kRefused : Step::kDone;
  if (header_done_ && !continued_) return Step::kHeaderDone;
  if (buffer_.size() > 0) started_ = true;
  while (buffer_.size() > 0) {
    beast::error_code ec;
    size_t used = 0;
    try {
      used = parser_->put(buffer_.data(), ec);
    } catch (const std::length_error&) {
      // A field or trailer beyond what Beast can hold.
      if (!header_done_) return Refuse(431, "431 Request Header Fields Too Large");
      return Finish(quor::BodyState::kTooLarge);
    } catch (const std::exception&) {
      if (!header_done_) return Refuse(400, "400 Bad Request");
      return Finish(quor::BodyState::kReadFailed);
    }
    buffer_.consume(used);
    if (ec == http::error::need_more || (!ec && used == 0)) break;
    if (ec) {
      if (!header_done_) {
        if (ec == http::error::header_limit) return Refuse(431, "431 Request Header Fields Too Large");
        return Refuse(400, "400 Bad Request");
      }
      if (ec == http::error::body_limit) return Finish(quor::BodyState::kTooLarge);
      return Finish(quor::BodyState::kReadFailed);
    }
    if (!header_done_ && parser_->is_header_done()) return HeaderStep();
    if (parser_->is_done()) {
      // Beast adds a chunked body's trailer to the header fields: together
      // they keep the header's limit.
      if (parser_->chunked() && FieldBytes() > header_limit_) return Finish(quor::BodyState::kTooLarge);
      return Finish(quor::BodyState::kOk);
    }
  }
  // Nothing more fits: a line or trailer longer than any request may send.
  if (buffer_.size() >= buffer_.max_size()) {
    if (!header_done_) return Refuse(431, "431 Request Header Fields Too Large");
    return Finish(quor::BodyState::kTooLarge);
  }
  return Step::kNeedMore;
}

size_t RequestReader::FieldBytes() const {
  size_t n = 0;
  for (const auto& f : parser_->get()) n += f.name_string().size() + f.value().size();
  return n;
}

size_t RequestReader::ReadRoom() const { return std::min(kReadRoom, buffer_.max_size() - buffer_.size()); }

bool RequestReader::ExpectsContinue() const {
  const auto& req = parser_->get();
  return req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue");
}

bool RequestReader::BodyPending() const { return header_done_ && !parser_->is_done(); }

bool RequestReader::Take(std::string peer, quor::HttpRequest* out) {
  auto& msg = parser_->get();
  quor::HttpRequest req;
  req.method = std::string(msg.method_string());
  if (!SplitTarget(SV(msg.target()), &req.raw_path, &req.query) || !DecodePath(req.raw_path, &req.path)) return false;
  // The header's fields; a chunked body's trailer, which Beast appends to
  // them, is no header of the request.
  size_t left = header_fields_;
  for (const auto& f : msg) {
    if (left-- == 0) break;
    std::string name(f.name_string());
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c += 32;
    req.headers.emplace_back(std::move(name), std::string(f.value()));
  }
  req.body_state = body_state_;
  if (body_state_ == quor::BodyState::kOk) req.body = std::move(msg.body());
  req.peer = std::move(peer);
  *out = std::move(req);
  return true;
}

// A body left unread or broken off leaves the stream unusable.
bool RequestReader::KeepAlive() const { return parser_->get().keep_alive() && body_state_ == quor::BodyState::kOk; }
bool RequestReader::IsHead() const { return parser_->get().method() == http::verb::head; }
unsigned RequestReader::Version() const { return parser_->get().version(); }

}  // namespace host
