// The RESTORE service on any record stream, writing into a real directory
// that is emptied after every input.  The rules of SETTRCOD move every name
// of the hosts "" and "h" into that directory; the process runs caged
// (fuzz/sandbox.h), so whatever leaves it fails instead of landing in the
// machine.
//
// Input: byte 0 is the restoration mode ("s_rstcr"), byte 1 picks the
// packet size the stream is cut in (1 to 256 bytes, or 60000 when 0); the
// rest is the record stream.

#include <ftw.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backup/report.h"
#include "fuzz/harness.h"
#include "fuzz/sandbox.h"
#include "lib/xlist.h"
#include "lib/xmalloc.h"
#include "restore/driver.h"
#include "restore/redirect.h"

namespace {

using namespace qvs;

std::string g_dest;  // the restore's destination in the scratch directory

char* dup(const std::string& s) {
  auto* p = static_cast<char*>(xmalloc(s.size() + 1));
  if (p == nullptr) std::abort();
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

void set_rules() {
  freeredirect();
  g_redir.redirlist = newlist();
  xelem* after = nullptr;
  for (const char* host : {"", "h"}) {
    xelem* e = after == nullptr ? xaddelem(g_redir.redirlist)
                                : xpielem(after, g_redir.redirlist);
    (void)xaddprop(e, "s_trcsrc", dup(std::string(host) + ":/"));
    (void)xaddprop(e, "s_trcdest", dup(std::string(host) + ":" + g_dest));
    after = e;
  }
}

void put16(std::vector<std::uint8_t>& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

void put_packet(std::vector<std::uint8_t>& b, int code, const std::uint8_t* p,
                std::size_t n) {
  put16(b, static_cast<unsigned>(code));
  put16(b, 0);
  put16(b, 0);
  put16(b, static_cast<unsigned>(n));
  b.insert(b.end(), p, p + n);
}

int remove_one(const char* path, const struct stat*, int, FTW*) {
  (void)::remove(path);
  return 0;
}

// Empties the destination, whatever the restore left in it.
void clean() {
  (void)::nftw(g_dest.c_str(), &remove_one, 16, FTW_DEPTH | FTW_PHYS);
  if (::mkdir(g_dest.c_str(), 0755) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  g_dest = fuzz::enter_sandbox(*argc, *argv) + "/dest";
  if (::mkdir(g_dest.c_str(), 0755) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) return 0;
  const std::size_t cut = data[1] == 0 ? 60000 : data[1];
  const std::string mode = std::to_string(data[0]);

  std::vector<std::uint8_t> wire;
  std::vector<std::uint8_t> elem;
  for (const std::string& s : {std::string("s_rstcr"), mode}) {
    elem.insert(elem.end(), s.begin(), s.end());
    elem.push_back(0);
  }
  elem.push_back(0);
  elem.push_back(0);
  put_packet(wire, NR_OK, elem.data(), elem.size());
  for (std::size_t i = 2; i < size; i += cut)
    put_packet(wire, NR_OK, data + i, std::min(cut, size - i));
  put_packet(wire, NR_EOFWR, nullptr, 0);

  set_rules();
  {
    fuzz::input_conn conn(wire.data(), wire.size());
    (void)rsrestore(conn.get());
  }
  freereport();
  clean();
  return 0;
}
