#pragma once
// A test master for the backup services: starts the real agent on a
// socketpair with a temporary installation root, sends requests, and
// decodes the record stream on its own (property layout, block headers,
// checksums), independently of the agent's encoder.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/peer.h"

namespace qvs::bktest {

using testpeer::bytes;
using testpeer::cksum;
using testpeer::install_root;
using testpeer::packet;
using testpeer::props;
using testpeer::random_bytes;
using testpeer::read_file;
using testpeer::text_bytes;
using testpeer::write_bytes;

// The agent at the other end of a socketpair.
class agent : public testpeer::agent_peer {
 public:
  // Reads NR_OK packets into `data` until a packet of another code, which
  // is returned in `last`.
  bool read_stream(std::vector<packet>& data, packet& last);
};

// One data block as it travelled.
struct block {
  int code = 0;
  std::size_t truesize = 0;
  std::vector<std::uint8_t> stored;
};

// One record of the stream, decoded.
struct record {
  props p;  // every property but data blocks, in order; flags have ""
  std::vector<block> blocks;
  bool ck_ok = false;   // n_cksum equals our own sum of the record
  std::string ck_sent;  // n_cksum as sent
  std::string ck_ours;  // our own value
  std::vector<std::uint8_t> content;  // the blocks expanded and decrypted
  std::string content_error;          // why content could not be decoded

  bool has(const std::string& name) const;
  std::string get(const std::string& name) const;
  std::vector<std::string> names() const;
};

// Decodes record streams.  Keeps the checksum type announced by the first
// record of the process for the later streams of the same agent.
class decoder {
 public:
  // The key of encrypted blocks (the test knows it) and its algorithm: 4
  // Blowfish, 8 DES.
  void set_key(const std::string& key) { key_ = key; }
  // Decodes the NR_OK bodies of one stream.  False with *error on a layout
  // fault (a property cut by a packet end, a block not alone in its packet,
  // a record without n_cksum...).
  bool decode(const std::vector<packet>& data, std::vector<record>& out,
              std::string* error);
  int cktype() const { return cktype_; }
  // For streams whose first record was sent earlier in the process.
  void set_cktype(int type) { cktype_ = type; }

 private:
  int cktype_ = -1;
  std::string key_;
};

}  // namespace qvs::bktest
