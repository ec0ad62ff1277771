// The archive frame reader of qvsmaster and the record-stream reader that
// its list, verify and restore commands feed with the data frames.  The
// chain of digests holds a random archive back at its first frame, so half
// of the inputs are re-chained first: anyone can write an archive whose
// digests are right, and what lies behind them is read like any other.
//
// Input: byte 0 bit 0 asks for the re-chaining; the rest is the archive.

#include "tools/qvsmaster/archive.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "lib/byteorder.h"
#include "tools/qvsmaster/stream.h"

namespace {

using namespace qvs;
using namespace qvs::master;

// Puts the right digest behind every frame that the bytes lay out.
void rechain(std::vector<std::uint8_t>& a) {
  if (a.size() < sizeof archive_magic) return;
  const int format =
      std::memcmp(a.data(), archive_magic_v1, sizeof archive_magic_v1) == 0 ? 1
                                                                            : 2;
  digest_chain chain(format);
  std::size_t pos = sizeof archive_magic;
  while (pos + 5 <= a.size()) {
    const std::uint32_t len = get_be32(a.data() + pos + 1);
    if (len > a.size() - pos - 5 || a.size() - pos - 5 - len < chain.size())
      break;
    chain.next(static_cast<char>(a[pos]), a.data() + pos + 5, len,
               a.data() + pos + 5 + len);
    pos += 5 + len + chain.size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 1) return 0;
  std::vector<std::uint8_t> a(data + 1, data + size);
  if ((data[0] & 1) != 0) rechain(a);
  const std::string path = fuzz::scratch_file("archive", a.data(), a.size());

  std::map<std::string, std::string> header;
  std::string err;
  (void)read_archive_header(path, &header, &err);

  archive_reader reader;
  if (!reader.open(path, &err)) return 0;
  stream_reader stream(true);
  std::size_t records = 0;
  stream.on_record = [&](const stream_record& r) {
    ++records;
    (void)r.path();
    (void)r.num("n_size");
    (void)r.cksum_ok();
  };
  bool feeding = true;
  archive_frame f;
  while (reader.next(f) == 1) {
    if (f.type == frame_data) {
      if (feeding && !stream.feed(f.payload.data(), f.payload.size()))
        feeding = false;
    } else {
      (void)parse_fields(f.text());
      if (f.type == frame_note) stream.discard_record();
    }
  }
  (void)stream.at_boundary();
  return 0;
}
