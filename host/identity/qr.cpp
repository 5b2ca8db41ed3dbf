/*
 * Draws a text as a QR symbol and writes the PNG by hand: QrPng turns modules into raw grey rows,
 * deflates them and wraps them in chunks, and QrPngDataUri encodes the result. An empty string
 * stands for failure throughout.
 */
#include "host/identity/qr.hpp"

#include <qrencode.h>
#include <zlib.h>

#include <memory>

#include "host/identity/crypto.hpp"

namespace host::identity {

namespace {

constexpr int kScale = 6;   // pixels per module
constexpr int kMargin = 4;  // quiet zone, in modules

void Be32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// The length counts the data alone, while the CRC covers type and data; type must have four
// characters.
void Chunk(std::string& png, const char* type, const std::string& data) {
  Be32(png, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  Be32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

std::string QrPng(const std::string& text) {
  std::unique_ptr<QRcode, void (*)(QRcode*)> qr(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                QRcode_free);
  if (!qr) return {};
  // A symbol 21 modules wide gives 21 + 2 * 4 = 29 modules, or 29 * 6 = 174 pixels a side.
  const int modules = qr->width + 2 * kMargin;
  const int side = modules * kScale;
  // One filter byte (0: none) and one grey byte per pixel on each row.
  std::string raw;
  raw.reserve(static_cast<size_t>(side) * (side + 1));
  for (int y = 0; y < side; ++y) {
    raw += '\0';
    int my = y / kScale - kMargin;
    for (int x = 0; x < side; ++x) {
      int mx = x / kScale - kMargin;
      // Bit 0 of a module's byte is its colour. In the margin my or mx is out of range, so the
      // pixel stays white.
      bool dark = my >= 0 && my < qr->width && mx >= 0 && mx < qr->width && (qr->data[my * qr->width + mx] & 1);
      raw += dark ? '\0' : '\xff';
    }
  }
  uLongf len = compressBound(static_cast<uLong>(raw.size()));
  std::string z(len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK)
    return {};
  z.resize(len);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  Be32(ihdr, static_cast<uint32_t>(side));
  Be32(ihdr, static_cast<uint32_t>(side));
  // The explicit length keeps the zero bytes in the string.
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, deflate, no filter, no interlace
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", "");
  return png;
}

std::string QrPngDataUri(const std::string& text) {
  std::string png = QrPng(text);
  return png.empty() ? std::string() : "data:image/png;base64," + Base64Encode(png);
}

}  // namespace host::identity
