// An independent UTF-8 check for the fuzz targets' assertions.
#ifndef FUZZ_UTF8_H_
#define FUZZ_UTF8_H_

#include <cstdint>
#include <string>

// Decodes each sequence by hand: the lead byte sets the length, each following byte adds six bits,
// and the code point is then range-checked. Empty text is valid.
inline bool ValidUTF8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t r;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 2; r = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; r = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; r = c & 0x07; }
    else return false;
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      r = (r << 6) | (b & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by length: C0 80 decodes to 0, below 0x80, and fails as overlong.
    if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

#endif  // FUZZ_UTF8_H_
