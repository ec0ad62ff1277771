// The regular-expression compiler and matcher: any pattern, matched against
// subjects taken from the same input, with and without capture buffers.
//
// Input: the pattern up to the first zero byte, then subjects separated by
// zero bytes.

#include "lib/xreg.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/xmalloc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace qvs;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t end = text.find('\0');
  const std::string pattern = text.substr(0, end);
  xregexp* prog = xregcmp(pattern.c_str());
  if (prog == nullptr) return 0;
  std::size_t p = end == std::string::npos ? size : end + 1;
  int subjects = 0;
  do {
    const std::size_t q = std::min(text.find('\0', p), size);
    const std::string subject = p <= size ? text.substr(p, q - p) : "";
    const int hit = xregxec(prog, subject.c_str());
    if (hit == 1) {
      // The match lies inside the subject.
      const char* s = prog->starts[0];
      const char* e = prog->ends[0];
      if (s == nullptr || e == nullptr || s < subject.c_str() || e < s ||
          e > subject.c_str() + subject.size())
        std::abort();
    }
    // Capture buffers of every size, small ones refusing long captures.
    char b0[4], b1[64], b2[1], b3[300];
    const char* m = xregex(prog, subject.c_str(), b0, b1, b2, b3, nullptr, b1);
    if (m != nullptr &&
        (m < subject.c_str() || m > subject.c_str() + subject.size()))
      std::abort();
    p = q + 1;
  } while (p <= size && ++subjects < 8);
  xregfree(prog);
  return 0;
}
