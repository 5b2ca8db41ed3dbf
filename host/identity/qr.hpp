// The QR image of a TOTP enrolment: libqrencode for the symbol, a small PNG
// writer over zlib for the picture (no image library is needed for one
// grey-scale image), handed out as a data URI that a browser shows as is.
#pragma once

#include <string>

namespace host::identity {

// "data:image/png;base64,..." of the QR symbol of `text`; empty when the
// text does not fit a symbol.
std::string QrPngDataUri(const std::string& text);

// The PNG bytes of the symbol (for tests).
std::string QrPng(const std::string& text);

}  // namespace host::identity
