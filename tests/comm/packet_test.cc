// Packet headers on a socketpair: wire bytes, keep-alives, NR_CLOSE, the
// size limit, the one-shot numbering negotiation, names and messages, and
// the packet trace file.

#include "comm/packet.h"

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <sstream>

#include "tests/comm/comm_fixture.h"

namespace qvs::testing {
namespace {

TEST(PacketHeader, PacksFieldsMostSignificantByteFirst) {
  struct Case {
    const char* what;
    int code, param, pktnum, len;
    std::array<std::uint8_t, 8> wire;
  };
  const Case cases[] = {
      {"answer with body", NR_OK, 5, 0, 12, {0, 0x43, 0, 5, 0, 0, 0, 0x0c}},
      {"close", NR_CLOSE, 0, 0, 0, {0, 5, 0, 0, 0, 0, 0, 0}},
      {"error code", NR_NOTOK, 34, 0, 0, {0, 0x42, 0, 34, 0, 0, 0, 0}},
      {"numbered body", NR_OK, 0, 1, 300, {0, 0x43, 0, 0, 0, 1, 0x01, 0x2c}},
      {"no body below 64",
       NR_KEEPALIVE,
       0,
       0,
       300,
       {0, 0x3f, 0, 0, 0, 0, 0, 0}},
      {"largest fields",
       0xffff,
       0xffff,
       0xffff,
       65535,
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pack_hdr(c.code, c.param, c.pktnum, c.len), c.wire);
  }
}

TEST(PacketNames, CodesParametersAndMessages) {
  g_pkt = pkt_state{};
  EXPECT_STREQ(nr_code_str(NR_OK), "NR_OK");
  EXPECT_STREQ(nr_code_str(NR_NOT_AN_ARG), "NR_NOT_AN_ARG");
  EXPECT_STREQ(nr_code_str(14), "(0x0e)");
  EXPECT_STREQ(nr_param_str(5), "(0x05:)");
  EXPECT_STREQ(rerrmsg(34), "Connection closed by peer");
  EXPECT_STREQ(rerrmsg(16), "Socket communication error");
  EXPECT_STREQ(rerrmsg(200), "unknown error code `0xc8'");
  g_pkt.pfnapplimsg = [](int code) -> const char* {
    return code == 62 ? "agent reason" : nullptr;
  };
  EXPECT_STREQ(rerrmsg(62), "agent reason");
  EXPECT_STREQ(rerrmsg(63), "unknown error code `0x3f'");
  EXPECT_STREQ(rerrmsg(4), "Authorization failure");  // the table wins
  g_pkt = pkt_state{};
}

class HeaderTest : public CommTest {};

TEST_F(HeaderTest, ReceivedLengthOnlyForCodesWithBody) {
  struct Case {
    const char* what;
    int code, param, len_field, want_len;
  };
  const Case cases[] = {
      {"NR_NOTOK keeps its length", NR_NOTOK, 23, 12, 12},
      {"NR_ACK length ignored", NR_ACK, 0, 7, 0},
      {"NR_EXECUTE empty body", NR_EXECUTE, 0, 0, 0},
      {"largest parameter", NR_OK, 0xffff, 3, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    write_all(peer, raw_hdr(k.code, k.param, 0, k.len_field));
    int code = -1, param = -1, len = -1;
    ASSERT_EQ(rrdhdr(c, &code, &param, &len), RETOUI);
    EXPECT_EQ(code, k.code);
    EXPECT_EQ(param, k.param);
    EXPECT_EQ(len, k.want_len);
    EXPECT_EQ(c->in_len, static_cast<std::uint32_t>(k.want_len));
    EXPECT_EQ(c->need_rcv_more, k.want_len != 0);
    // Drop the announced body so the next case starts on a header.
    if (k.want_len > 0) {
      write_all(peer, bytes(static_cast<std::size_t>(k.want_len), 'x'));
      std::vector<char> sink(static_cast<std::size_t>(k.want_len));
      int n = k.want_len;
      ASSERT_EQ(rrdbuf(c, sink.data(), &n), 1);
    }
  }
}

TEST_F(HeaderTest, KeepAlivesBeforeAHeaderAreSkipped) {
  bytes in;
  for (int i = 0; i < 5; ++i) in = cat({in, raw_hdr(NR_KEEPALIVE, 0, 0, 0)});
  in = cat({in, raw_hdr(NR_EXECUTE, 7, 0, 0)});
  write_all(peer, in);
  int code = 0, param = 0, len = -1;
  ASSERT_EQ(rrdhdr(c, &code, &param, &len), RETOUI);
  EXPECT_EQ(code, NR_EXECUTE);
  EXPECT_EQ(param, 7);
  EXPECT_EQ(len, 0);
  EXPECT_TRUE(read_pending(c->sockfd).empty());
}

TEST_F(HeaderTest, CloseFromPeerBreaksAndSendsNothingBack) {
  write_all(peer, raw_hdr(NR_CLOSE, 0, 0, 0));
  int code = 0, param = 0;
  EXPECT_EQ(rrdhdr(c, &code, &param), RETBREAK);
  EXPECT_EQ(code, NR_CLOSE);
  EXPECT_EQ(param, rerr_closed);
  EXPECT_EQ(c->sockfd, -1);
  EXPECT_EQ(c->magic, PCONN_MAGIC);  // closed, not released
  // The agent's end is closed without a word: the peer reads end of stream.
  EXPECT_TRUE(read_n(peer, 8).empty());
  // A later close of the record sends nothing either.
  EXPECT_EQ(ll_closeconn(c), RETOUI);
}

TEST_F(HeaderTest, AnnouncedLengthAboveTheLimitFails) {
  g_pkt.maxtcpwrite = 1000;
  write_all(peer, raw_hdr(NR_OK, 0, 0, 1000));
  int code = 0, param = 0, len = 0;
  EXPECT_EQ(rrdhdr(c, &code, &param, &len), RETOUI);
  EXPECT_EQ(len, 1000);
  write_all(peer, raw_hdr(NR_OK, 0, 0, 1001));
  // The previous body was never sent: the reader sees the next header as the
  // next 8 bytes only because rrdhdr does not consume bodies.
  EXPECT_EQ(rrdhdr(c, &code, &param, &len), RETNON);
  EXPECT_EQ(len, 1001);
  g_pkt.maxtcpwrite = 0;  // no limit: the largest length passes
  write_all(peer, raw_hdr(NR_OK, 0, 0, 65535));
  EXPECT_EQ(rrdhdr(c, &code, &param, &len), RETOUI);
}

TEST_F(HeaderTest, ShortOrMissingHeaderFails) {
  write_all(peer, bytes{0, 0x43, 0});
  close_peer();
  int code = 0, param = 0;
  EXPECT_EQ(rrdhdr(c, &code, &param), RETNON);
}

TEST_F(HeaderTest, InvalidRecordIsRefusedWithoutIo) {
  pconn fake{};
  int code = 0, param = 0;
  EXPECT_EQ(rrdhdr(&fake, &code, &param), RETNON);
  EXPECT_EQ(rwrhdr(&fake, NR_OK, 0), RETNON);
  EXPECT_EQ(rrdhdr(nullptr, &code, &param), RETNON);
}

TEST_F(HeaderTest, HeaderOnlyPacketAndNonZeroLengthIgnored) {
  ASSERT_EQ(rwrhdr(c, NR_NOTOK, 23), RETOUI);
  ASSERT_EQ(rwrhdr(c, NR_OK, 0, 99), RETOUI);  // logged, sent with length 0
  EXPECT_EQ(read_n(peer, 16),
            cat({raw_hdr(NR_NOTOK, 23, 0, 0), raw_hdr(NR_OK, 0, 0, 0)}));
}

// The first header after can_test_new_options decides the numbering for the
// life of the connection.
TEST_F(HeaderTest, NumberingNegotiatedOnceOnTheFirstHeader) {
  struct Case {
    const char* what;
    int first_num;
    std::vector<int> sent_nums;
  };
  const Case cases[] = {
      {"peer numbers: agent numbers from 1", 4, {1, 2, 3}},
      {"peer does not number: agent never does", 0, {0, 0, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    c->options = 0;
    c->sndpktnum = 0;
    can_test_new_options();
    write_all(peer, raw_hdr(NR_EXECUTE, 0, k.first_num, 0));
    int code = 0, param = 0;
    ASSERT_EQ(rrdhdr(c, &code, &param), RETOUI);
    // Later numbered headers change nothing.
    write_all(peer, raw_hdr(NR_EXECUTE, 0, 9, 0));
    ASSERT_EQ(rrdhdr(c, &code, &param), RETOUI);
    EXPECT_EQ(c->rcvpktnum, 9);
    for (std::size_t i = 0; i < k.sent_nums.size(); ++i) {
      ASSERT_EQ(rwrhdr(c, NR_ACK, 0), RETOUI);
      EXPECT_EQ(read_n(peer, 8), raw_hdr(NR_ACK, 0, k.sent_nums[i], 0));
    }
    // Recovery is not part of this agent: the packets kept for it are
    // dropped with the record's buffers.
    free_pconn_buf(c);
  }
}

TEST_F(HeaderTest, PacketTraceFile) {
  temp_dir root;
  ASSERT_EQ(::mkdir((root.path() + "/log").c_str(), 0755), 0);
  {
    // Without the preference no file is made.
    scoped_env off("KDQ_PKT_DEBUG", nullptr);
    EXPECT_EQ(init_pkt_trace(root.path().c_str(), "qvs"), RETOUI);
    EXPECT_EQ(g_pkt.pkt_trace_fd, -1);
  }
  scoped_env on("KDQ_PKT_DEBUG", "");
  ASSERT_EQ(init_pkt_trace(root.path().c_str(), "qvs"), RETOUI);
  ASSERT_GE(g_pkt.pkt_trace_fd, 0);
  ASSERT_EQ(rwrargs(c, NR_OK, 0, "abc", ""), RETOUI);
  write_all(peer, raw_hdr(NR_NOTOK, 23, 0, 0));
  int code = 0, param = 0;
  ASSERT_EQ(rrdhdr(c, &code, &param), RETOUI);
  end_pkt_trace();
  std::ifstream f(root.path() + "/log/qvs.pkt");
  std::stringstream s;
  s << f.rdbuf();
  EXPECT_EQ(
      s.str(),
      "Got parameter 1: abc\n"
      "Got parameter 2: \n"
      "Sending pkt 0 with code NR_OK, parameter (0x00:), length 15\n"
      "Receiving pkt 0 with code NR_NOTOK, parameter (0x17:), length 0\n");

  // A directory and name too long for a path: a configuration failure.
  const std::string longdir(1010, 'd');
  EXPECT_EQ(init_pkt_trace(longdir.c_str(), "qvsx"), RETNON);
  // A directory that cannot hold the file: tracing stays off.
  EXPECT_EQ(init_pkt_trace("/nonexistent/dir", "qvs"), RETOUI);
  EXPECT_EQ(g_pkt.pkt_trace_fd, -1);
}

}  // namespace
}  // namespace qvs::testing
