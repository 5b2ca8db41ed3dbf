// A compressed stream of zeros that inflates to far more than it weighs, for
// refusing compressed requests (the gzip or the zlib form of deflate). Made
// piecewise, so that the maker holds only the compressed bytes.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace torvane::testkit {

inline std::string ZipBomb(size_t inflated, bool gzip) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, gzip ? 31 : 15, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0'), out;
  char buf[1 << 16];
  for (size_t done = 0; done < inflated;) {
    size_t n = std::min(zeros.size(), inflated - done);
    done += n;
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(n);
    int flush = done == inflated ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

}  // namespace torvane::testkit
