// The Notes helper's answers as the agent reads them: the line reader, the
// code, argument and list readers, and the name classes of the walker.
//
// Input: a Notes name, a zero, then what the helper writes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/xlist.h"
#include "notes/agent.h"
#include "notes/walker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace qvs;
  const auto* zero =
      static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  if (zero == nullptr) return 0;
  const std::string name(reinterpret_cast<const char*>(data), zero - data);
  (void)wnt_notes(name.c_str());
  const std::size_t rest = size - (zero + 1 - data);
  // fmemopen wants a buffer of at least one byte.
  std::string answer(reinterpret_cast<const char*>(zero + 1), rest);
  answer.push_back('\n');
  std::FILE* f = ::fmemopen(answer.data(), answer.size(), "r");
  if (f == nullptr) std::abort();
  g_notes.input = f;
  for (int i = 0; i < 1000 && !std::feof(f); ++i) {
    int code = 0;
    notes_msg msg;
    notes_line text;
    xlist* l = nullptr;
    switch (i % 3) {
      case 0:
        (void)tofreadcode(&code, &msg, 0);
        break;
      case 1:
        (void)tofreadarg(&text, 0);
        break;
      default:
        l = newlist();
        if (l == nullptr) std::abort();
        (void)tofreadlist(l, 0);
        for (xelem* e = xfirstelm(l); e != nullptr; e = xnextelm(e))
          (void)xgetprop(e, "NOM");
        (void)freelist(l);
        break;
    }
  }
  g_notes.input = nullptr;
  std::fclose(f);
  return 0;
}
