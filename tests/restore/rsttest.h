#pragma once
// Test master of the restore tests: starts the real agent on a socketpair,
// backs a tree up with FILEINFO and LISTDIR (walking it one level per
// request, as a master does), keeps the record stream as it travelled, and
// sends a stream back with SETTRCOD and RESTORE.  Records are split into
// their items here, independently of the agent's parser.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/peer.h"

namespace qvs::rsttest {

using testpeer::bytes;
using testpeer::cksum_text;
using testpeer::install_root;
using testpeer::packet;
using testpeer::props;
using testpeer::random_bytes;
using testpeer::read_file;
using testpeer::temp_dir;
using testpeer::text_bytes;
using testpeer::write_bytes;

// One item of a record stream.
struct item {
  std::string name;
  std::string value;  // a count for binary properties
  bytes raw;          // the bytes of a binary property
};
struct record {
  std::vector<item> items;
  std::string get(const std::string& name) const;
  bool has(const std::string& name) const;
};
// Splits a stream into records.  False when the stream is malformed.
bool split_records(const bytes& stream, std::vector<record>& out);

class agent : public testpeer::agent_peer {
 public:
  // One listing request; its stream bodies appended to `stream`.  False
  // when it did not end with NR_EOFWR.
  bool list(const std::string& service, const props& req, bytes& stream);
  // Backs up `dir` and everything below it at detail level 3, the
  // directory's own record first.  `extra` goes into every request.
  bool backup_tree(const std::string& dir, const props& extra, bytes& stream);

  // SETTRCOD with the given (source chain, destination chain) rules.
  bool setredirect(const std::vector<std::pair<std::string, std::string>>& r);
  // RESTORE with the element `crits` and `stream` cut in packets of at most
  // `cut` bytes, ended by NR_EOFWR (or by `end` when not 0).
  bool restore(const props& crits, const bytes& stream, std::size_t cut = 60000,
               int end = 0);
  // RESTORE with the stream already cut into packets; `crits2` (when not
  // empty) is sent with NR_NEWCRITS before packet `newcrits_at`.
  bool restore_packets(const props& crits, const std::vector<bytes>& packets,
                       int end = 0, std::size_t newcrits_at = 0,
                       const props& crits2 = {});
  // REPORT: the entries as (code, name, message).
  struct report_entry {
    int code;
    std::string name, message;
  };
  bool report(std::vector<report_entry>& out);
};

// Builds a record stream by hand.
class stream_builder {
 public:
  // Checksum type of n_cksum (0 Fletcher, 1 CRC, 2 byte sum).
  explicit stream_builder(int cktype = 0) : cktype_(cktype) {}
  stream_builder& begin(const std::string& type);  // s_abxvz_ftype
  stream_builder& prop(const std::string& name, const std::string& value);
  stream_builder& flag(const std::string& name);
  stream_builder& binary(const std::string& name, const bytes& raw);
  // A data block: "b_xx", count, five digits of true size, payload.
  stream_builder& block(int code, std::size_t truesize, const bytes& payload);
  stream_builder& raw(const bytes& b);  // bytes as they are
  // n_cksum of the record (optionally a wrong one).
  stream_builder& end(bool wrong = false);
  const bytes& data() const { return data_; }

 private:
  void put(const std::string& s);
  int cktype_;
  bytes data_;
  std::size_t start_ = 0;
};

}  // namespace qvs::rsttest
