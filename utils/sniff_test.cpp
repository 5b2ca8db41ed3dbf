#include "utils/sniff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace torvane::util {
namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";

// HTML needs a known opening tag ended by a space or ">"; the prefix alone is
// text. This is where a server's sniffing and a looser "starts with <html"
// check part ways.
TEST(Sniff, HtmlByTagWithItsTerminator) {
  const std::pair<std::string, std::string> cases[] = {
      {"<!doctype html>", kHtml},        {"\n\t <HTML><body>", kHtml}, {"<div>x</div>", kHtml},
      {"<p class=a>", kHtml},           {"<!-- c -->", kHtml},        {"<htmlx>", kText},
      {"<!doctype htmlx", kText},       {"<html", kText},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},  {"GIF89a..", "image/gif"},    {"PK\x03\x04", "application/zip"},
      {"", kText},                      {"plain words", kText},
      {std::string("a\0b", 3), "application/octet-stream"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(SniffContentType(body), want) << body;
}

// Only the first 512 bytes count.
TEST(Sniff, LooksAtTheHeadOnly) {
  EXPECT_EQ(SniffContentType(std::string(512, 'a') + std::string(1, '\0')), kText);
  EXPECT_EQ(SniffContentType(std::string(511, 'a') + std::string(1, '\0')), "application/octet-stream");
}

}  // namespace
}  // namespace torvane::util
