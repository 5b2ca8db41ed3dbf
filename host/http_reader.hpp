// Reading one HTTP/1 request from the bytes of a connection, apart from the
// socket, so that the server and its fuzz target run the same code.
//
// Boost.Beast's parser has limits of its own below ours and throws where it
// meets them (a header field name or value of 64 KiB or more); it also keeps
// no bound on a chunk header or a trailer beyond what is buffered. So every
// parse step here is contained (an exception is this request's refusal, never
// the process's), the buffer of unparsed bytes has a fixed ceiling, and the
// header limit is kept below what a single field may hold.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "host/http_limits.hpp"
#include "hostapi/http.hpp"

namespace host {

// Percent-decodes a URL path ("+" stays "+"); false on a malformed escape.
bool DecodePath(std::string_view raw, std::string* out);

// Splits a request target into its raw path and query ("*" and absolute
// forms included); false when it is neither origin, absolute nor "*" form.
bool SplitTarget(std::string_view target, std::string* raw_path, std::string* query);

class RequestReader {
 public:
  enum class Step {
    kNeedMore,    // feed more bytes
    kHeaderDone,  // the header is in; call Continue() to read the body
    kDone,        // the request is complete: Take() it
    kRefused,     // answer RefusalStatus() with RefusalText() and close
  };

  // `header_limit` is capped at kMaxHeaderBytes.
  RequestReader(size_t header_limit, size_t body_limit);

  // Unparsed bytes are read into this buffer; its ceiling bounds them, and
  // ReadRoom() is what one read may add (0: Parse() refuses).
  boost::beast::flat_buffer& Buffer() { return buffer_; }
  size_t ReadRoom() const;
  // Whether any byte of this request has come.
  bool Started() const { return started_; }

  // Parses what the buffer holds. After kHeaderDone nothing more is parsed
  // until Continue(); kDone and kRefused are final.
  Step Parse();
  // Goes on to the body after kHeaderDone.
  void Continue();

  bool HeaderDone() const { return header_done_; }
  // After the header: whether the client waits for "100 Continue", and
  // whether a body is still to come.
  bool ExpectsContinue() const;
  bool BodyPending() const;

  int RefusalStatus() const { return refusal_status_; }
  const std::string& RefusalText() const { return refusal_text_; }

  // The request for the handler; false (then answer 400) for a target that
  // is no request target or a path with a malformed escape.
  bool Take(std::string peer, quor::HttpRequest* out);
  // What the request asked of its connection (valid after kDone).
  bool KeepAlive() const;
  bool IsHead() const;
  unsigned Version() const;
  quor::BodyState BodyState() const { return body_state_; }

 private:
  Step Refuse(int status, std::string text);
  Step Finish(quor::BodyState state);
  Step HeaderStep();
  size_t FieldBytes() const;  // names and values of the fields read so far

  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  const size_t header_limit_, body_limit_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  bool started_ = false;
  size_t header_fields_ = 0;
  bool header_done_ = false;
  bool continued_ = false;
  bool done_ = false;
  quor::BodyState body_state_ = quor::BodyState::kOk;
  int refusal_status_ = 0;
  std::string refusal_text_;
};

}  // namespace host
