/*
 * Reads the agent's packet stream and decodes its data packets into records, independently of the
 * agent's encoder. `read_stream` collects the data packets until the first packet with another
 * code. `decode` walks their bodies property by property, sums each record's bytes and checks the
 * sum against the record's n_cksum. When n_cksum closes a record, `expand` turns its blocks into
 * content: first decryption, then decompression. The decoder keeps `key_` and `cktype_` between
 * calls, so later streams of the same agent are summed with the type announced earlier.
 */
#include "tests/backup/testmaster.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "codec/cipher.h"
#include "codec/lz.h"

namespace qvs::bktest {

namespace {

// Packets with this code carry stream data; any other code ends the stream.
constexpr int kNR_OK = 67;

// True only for "b_" followed by two lowercase hex digits, e.g. "b_9f"; "b_9F" is not a block name
// and is read as a binary property instead.
bool is_block_name(const std::string& n) {
  return n.size() == 4 && n[0] == 'b' && n[1] == '_' &&
         std::isxdigit(static_cast<unsigned char>(n[2])) &&
         std::isxdigit(static_cast<unsigned char>(n[3])) &&
         !std::isupper(static_cast<unsigned char>(n[2])) &&
         !std::isupper(static_cast<unsigned char>(n[3]));
}

// An empty run gives false, so a length field of zero digits is refused.
bool all_digits(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return n > 0;
}

}  // namespace

bool agent::read_stream(std::vector<packet>& data, packet& last) {
  data.clear();
  for (;;) {
    packet p;
    if (!read(p)) return false;
    // With QVSBK_DUMP set, each packet is echoed to stderr with at most 40 body bytes, and bytes
    // below 32 are shown as '.'.
    if (std::getenv("QVSBK_DUMP") != nullptr) {
      std::fprintf(stderr, "pkt code %d param %d len %zu:", p.code, p.param,
                   p.body.size());
      for (std::size_t i = 0; i < p.body.size() && i < 40; ++i)
        std::fprintf(stderr, "%c", p.body[i] >= 32 ? p.body[i] : '.');
      std::fprintf(stderr, "\n");
    }
    // The ending packet goes to `last` and not into `data`; a failed read returns false and leaves
    // `data` holding the packets read so far.
    if (p.code != kNR_OK) {
      last = std::move(p);
      return true;
    }
    data.push_back(std::move(p));
  }
}

bool record::has(const std::string& name) const {
  for (const auto& [n, v] : p)
    if (n == name) return true;
  return false;
}

std::string record::get(const std::string& name) const {
  for (const auto& [n, v] : p)
    if (n == name) return v;
  // Missing names give "<absent>", which `expand` tests for n_crysm; with duplicates the first one
  // wins.
  return "<absent>";
}

std::vector<std::string> record::names() const {
  std::vector<std::string> out;
  for (const auto& [n, v] : p) out.push_back(n);
  return out;
}

namespace {

// Expands and decrypts the blocks of a record into its content.
void expand(record& r, const std::string& key) {
  const std::string crysm = r.get("n_crysm");
  const bool encrypted = crysm != "<absent>";
  // 1 MiB work area handed to the decompressor for every block.
  std::vector<std::uint8_t> wrk(1 << 20);
  bool keyset = false;
  for (const block& b : r.blocks) {
    // A null block stores nothing and stands for `truesize` zero bytes.
    if (b.code == 0x9F) {
      if (!b.stored.empty()) {
        r.content_error = "null block with data";
        return;
      }
      r.content.insert(r.content.end(), b.truesize, 0);
      continue;
    }
    std::vector<std::uint8_t> data = b.stored;
    // Bits 0x0C pick the cipher (4 Blowfish, any other nonzero value DES) and bits 0x03 the
    // compressor (1 lz1, other values lz3_3). For example, code 0x05 is decrypted with Blowfish,
    // then expanded with lz1.
    const int crypt = b.code & 0x0C;
    if (crypt != 0) {
      if (!encrypted || key.empty()) {
        r.content_error = "encrypted block without n_crysm or key";
        return;
      }
      // The key is set up once per record, for the cipher of its first encrypted block.
      if (!keyset) {
        const int rc = crypt == 4 ? rfish_inidecrypt(key.c_str())
                                  : rdes_inidecrypt(key.c_str());
        if (rc != -1) {
          r.content_error = "cannot set the decryption key";
          return;
        }
        keyset = true;
      }
      const long n = crypt == 4 ? rfish_decrypt(data.data(), data.size())
                                : rdes_decrypt(data.data(), data.size());
      if (n < 0) {
        r.content_error = "decryption refused";
        return;
      }
      data.resize(static_cast<std::size_t>(n));
    }
    const int comp = b.code & 0x03;
    if (comp != 0) {
      // The output buffer holds `truesize` plus 4096 spare bytes; `dst_len` then trims it.
      std::vector<std::uint8_t> out(b.truesize + 4096);
      compress_out co;
      const int rc = (comp == 1 ? lz1_compress : lz3_3_compress)(
          COMPRESS_ACTION_DECOMPRESS, wrk.data(), data.data(),
          static_cast<std::uint32_t>(data.size()), out.data(),
          static_cast<std::uint32_t>(out.size()), &co);
      if (rc == COMPRESS_ERROR) {
        r.content_error = "bad compressed stream";
        return;
      }
      out.resize(co.dst_len);
      data = std::move(out);
    }
    // Every expanded block must be exactly `truesize` bytes. The first error stops the record, and
    // `content` keeps the blocks already appended.
    if (data.size() != b.truesize) {
      r.content_error = "block of " + std::to_string(data.size()) +
                        " bytes announced as " + std::to_string(b.truesize);
      return;
    }
    r.content.insert(r.content.end(), data.begin(), data.end());
  }
}

}  // namespace

bool decoder::decode(const std::vector<packet>& data, std::vector<record>& out,
                     std::string* error) {
  out.clear();
  // `error` may be null; the reason is then dropped.
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  record* cur = nullptr;
  std::unique_ptr<cksum> ck;
  for (std::size_t pi = 0; pi < data.size(); ++pi) {
    const std::vector<std::uint8_t>& body = data[pi].body;
    const std::uint8_t* b = body.data();
    const std::size_t n = body.size();
    std::size_t pos = 0;
    while (pos < n) {
      const std::size_t start = pos;
      std::size_t e = pos;
      while (e < n && b[e] != 0) ++e;
      if (e == n) return fail("property name cut by the end of a packet");
      const std::string name(reinterpret_cast<const char*>(b) + pos, e - pos);
      pos = e + 1;
      // This property opens a record, so the previous record must already be closed by n_cksum.
      // Until n_ckstype is known, the sum starts as type 0.
      if (name == "s_abxvz_ftype") {
        if (cur != nullptr) return fail("record without n_cksum");
        out.emplace_back();
        cur = &out.back();
        ck = std::make_unique<cksum>(cktype_ < 0 ? 0 : cktype_);
      }
      if (cur == nullptr) return fail("property outside a record: " + name);
      // n_cksum closes the record. The `continue` skips the `add` below, so its own bytes are not
      // part of the sum.
      if (name == "n_cksum") {
        std::size_t ve = pos;
        while (ve < n && b[ve] != 0) ++ve;
        if (ve == n) return fail("n_cksum cut by the end of a packet");
        cur->ck_sent.assign(reinterpret_cast<const char*>(b) + pos, ve - pos);
        pos = ve + 1;
        cur->ck_ours = ck->text();
        cur->ck_ok = cur->ck_sent == cur->ck_ours;
        expand(*cur, key_);
        cur = nullptr;
        continue;
      }
      // Layout: name, NUL, five-digit length, NUL, then `vlen` bytes made of a five-digit true
      // size and the stored bytes. For example, "00012" gives 5 size digits plus 7 stored bytes,
      // and these must end the packet exactly.
      if (is_block_name(name)) {
        if (start != 0) return fail("data block not at the start of a packet");
        if (pos + 6 > n || b[pos + 5] != 0 || !all_digits(b + pos, 5))
          return fail("bad block length");
        const std::size_t vlen =
            std::stoul(std::string(reinterpret_cast<const char*>(b) + pos, 5));
        pos += 6;
        if (vlen < 5 || pos + vlen != n)
          return fail("data block does not fill its packet");
        if (!all_digits(b + pos, 5)) return fail("bad block true size");
        block blk;
        // The two hex digits give the code; "b_9f" gives 0x9F.
        blk.code = std::stoi(name.substr(2), nullptr, 16);
        blk.truesize =
            std::stoul(std::string(reinterpret_cast<const char*>(b) + pos, 5));
        blk.stored.assign(b + pos + 5, b + pos + vlen);
        pos += vlen;
        cur->blocks.push_back(std::move(blk));
      } else if (name.rfind("b_", 0) == 0) {
        std::size_t le = pos;
        while (le < n && b[le] != 0) ++le;
        if (le == n) return fail("binary length cut by a packet end");
        const std::size_t blen = std::stoul(
            std::string(reinterpret_cast<const char*>(b) + pos, le - pos));
        pos = le + 1;
        if (pos + blen > n) return fail("binary property crosses packets");
        cur->p.emplace_back(
            name, std::string(reinterpret_cast<const char*>(b) + pos, blen));
        pos += blen;
      } else if (name.rfind("u_", 0) == 0) {
        // u_ properties are flags with no value bytes.
        cur->p.emplace_back(name, "");
      } else {
        std::size_t ve = pos;
        while (ve < n && b[ve] != 0) ++ve;
        if (ve == n) return fail("value of " + name + " cut by a packet end");
        cur->p.emplace_back(
            name,
            std::string(reinterpret_cast<const char*>(b) + pos, ve - pos));
        pos = ve + 1;
        if (name == "n_ckstype") {
          cktype_ = std::atoi(cur->p.back().second.c_str());
          // Announced inside the first record: every type is summed from
          // the start, so the right one is at hand.
          ck->type = cktype_;
        }
      }
      // The sum covers the name, NUL and value bytes of each property, data blocks included.
      ck->add(b + start, pos - start);
    }
  }
  // A stream must end on a closed record.
  if (cur != nullptr) return fail("stream ends inside a record");
  return true;
}

}  // namespace qvs::bktest
