/*
 * Guesses a body's content type by trying signatures in order, the first match winning. Exact file
 * signatures must start at byte 0; the HTML and XML checks run on a view with leading white space
 * removed.
 */
#include "utils/sniff.hpp"

#include "utils/text.hpp"

namespace torvane::util {

std::string SniffContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  if (head.rfind("%PDF-", 0) == 0) return "application/pdf";
  if (head.rfind("\x89PNG\r\n\x1a\n", 0) == 0) return "image/png";
  if (head.rfind("GIF87a", 0) == 0 || head.rfind("GIF89a", 0) == 0) return "image/gif";
  if (head.rfind("\xff\xd8\xff", 0) == 0) return "image/jpeg";
  if (head.rfind("\x1f\x8b\x08", 0) == 0) return "application/x-gzip";
  if (head.rfind("PK\x03\x04", 0) == 0) return "application/zip";
  std::string_view s = head;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == '\f'))
    s.remove_prefix(1);
  static const char* kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                                "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (const char* sig : kHtml) {
    std::string_view p(sig);
    // The required space or ">" keeps "<B" from matching "<BODY>" or "<A" from matching "<ABBR>";
    // the size test guards the index.
    if (HasPrefixFold(s, p) && s.size() > p.size() && (s[p.size()] == ' ' || s[p.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (s.rfind("<?xml", 0) == 0) return "text/xml; charset=utf-8";
  // Scans the untrimmed head. Tab, line breaks, form feed and escape (0x1B) count as text, and an
  // empty body ends up as plain text.
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace torvane::util
