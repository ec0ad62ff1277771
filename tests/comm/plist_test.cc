// Elements and lists on the wire: exact bodies, the 4096-byte block rule,
// bodies split over packets, refusals, and malformed or cut transfers.

#include "comm/plist.h"

#include <chrono>
#include <string>
#include <thread>

#include "lib/xlist.h"
#include "lib/xmalloc.h"
#include "tests/comm/comm_fixture.h"

namespace qvs::testing {
namespace {

// Test fixture on top of CommTest that records every list it creates so that TearDown can free
// them. Elements from make_elem hang off such lists, so no test frees anything by hand.
class PlistTest : public CommTest {
 protected:
  // Frees the recorded lists before the base teardown runs. The result of freelist is ignored.
  void TearDown() override {
    for (xlist* l : lists_) (void)freelist(l);
    lists_.clear();
    CommTest::TearDown();
  }
  // Every new list is recorded in lists_, which ties its lifetime to the test.
  xlist* make_list() {
    xlist* l = newlist();
    lists_.push_back(l);
    return l;
  }
  // An element (first of a fresh list) with the given pairs.
  xelem* make_elem(
      std::initializer_list<std::pair<std::string, std::string>> props) {
    // The element is the first of a fresh recorded list, so it is freed along with that list.
    xelem* e = xaddelem(make_list());
    for (const auto& [n, v] : props) add(e, n, v);
    return e;
  }
  // Gives xaddprop a heap copy of the value, including its terminating zero. A fatal ASSERT inside
  // this void helper only returns from the helper; the test itself keeps running.
  static void add(xelem* e, const std::string& n, const std::string& v) {
    auto* val = static_cast<char*>(xmalloc(v.size() + 1));
    std::memcpy(val, v.c_str(), v.size() + 1);
    ASSERT_NE(xaddprop(e, n.c_str(), val), nullptr);
  }
  // Walks the property chain in link order, so comparisons also check the order in which pairs
  // were stored.
  static std::vector<std::pair<std::string, std::string>> pairs(xpnode* p) {
    std::vector<std::pair<std::string, std::string>> out;
    for (; p != nullptr; p = p->next) out.emplace_back(p->name, p->value);
    return out;
  }
  // Reads one packet the agent sent: header fields and body.
  bytes next_packet(int* code = nullptr) {
    const bytes h = read_n(peer, 8);
    if (h.size() != 8) return {};
    if (code != nullptr) *code = (h[0] << 8) | h[1];
    return read_n(peer, static_cast<std::size_t>((h[6] << 8) | h[7]));
  }

  // Lists created by the test, freed in TearDown.
  std::vector<xlist*> lists_;
};

using pair_list = std::vector<std::pair<std::string, std::string>>;

// Element bodies are a sequence of name NUL value NUL pairs followed by two zero bytes. The first
// case adds up to 7+6+7+4+2 = 26 bytes.
TEST_F(PlistTest, ElementAndListBodies) {
  {
    SCOPED_TRACE("element of two properties");
    xelem* e = make_elem({{"s_host", "alpha"}, {"n_mode", "644"}});
    int err = -1;
    ASSERT_EQ(rwriteelem(c, e, &err), RETOUI);
    EXPECT_EQ(err, 0);
    int code = 0;
    const bytes body = next_packet(&code);
    EXPECT_EQ(code, NR_OK);
    EXPECT_EQ(body, cat({str_bytes("s_host"),
                         {0},
                         str_bytes("alpha"),
                         {0},
                         str_bytes("n_mode"),
                         {0},
                         str_bytes("644"),
                         {0},
                         {0, 0}}));
    EXPECT_EQ(body.size(), 26u);
  }
  {
    SCOPED_TRACE("empty element");
    int err = 0;
    ASSERT_EQ(rwriteelem(c, make_elem({}), &err), RETOUI);
    // An element with no properties is only its end pair.
    EXPECT_EQ(next_packet(), (bytes{0, 0}));
  }
  {
    // List properties come first. Each element, including the empty one added by xpielem, is
    // opened by a u_nwelm marker. The list ends with a single zero byte.
    SCOPED_TRACE("list with a property and two elements");
    xlist* l = make_list();
    ASSERT_NE(xlmodprop(l, "a", "1"), nullptr);
    xelem* e1 = xaddelem(l);
    add(e1, "b", "2");
    ASSERT_NE(xpielem(e1, l), nullptr);
    int err = 0;
    ASSERT_EQ(rwritelist(c, l, &err), RETOUI);
    EXPECT_EQ(next_packet(), cat({str_bytes("a"),
                                  {0},
                                  str_bytes("1"),
                                  {0},
                                  str_bytes("u_nwelm"),
                                  {0},
                                  str_bytes("b"),
                                  {0},
                                  str_bytes("2"),
                                  {0},
                                  str_bytes("u_nwelm"),
                                  {0},
                                  {0}}));
  }
  // All bodies must have been consumed exactly, with no stray packet left on the socket.
  EXPECT_TRUE(read_pending(peer).empty());
}

// name + value + 2 counts against 4096; a pair is never split.
TEST_F(PlistTest, BlockRuleAtTheBoundary) {
  // v1 and v2 are the lengths of the two values. bodies lists the expected body size of each
  // packet, in order.
  struct Case {
    const char* what;
    std::size_t v1, v2;
    std::vector<std::size_t> bodies;
  };
  // A pair named "n" counts 1 + value + 2 bytes; the end pair 2.
  const Case cases[] = {
      {"pairs and end pair fill exactly 4096", 2044, 2044, {4096}},
      {"one byte more moves the end pair", 2044, 2045, {4095, 2}},
      {"a pair that does not fit moves whole", 2044, 2047, {2047, 2052}},
  };
  // With v = 2044, each pair is 1+1+2044+1 = 2047 bytes, and two pairs plus the end pair make
  // exactly 4096. With v2 = 2045, 4095+2 would exceed the block, so the end pair goes alone. With
  // v2 = 2047, the second pair (2050) no longer fits after 2047 and moves whole, together with the
  // end pair: 2052.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    xelem* e = make_elem(
        {{"n", std::string(k.v1, 'v')}, {"n", std::string(k.v2, 'w')}});
    int err = 0;
    ASSERT_EQ(rwriteelem(c, e, &err), RETOUI);
    for (std::size_t want : k.bodies) EXPECT_EQ(next_packet().size(), want);
    EXPECT_TRUE(read_pending(peer).empty());
  }
}

// A pair larger than a block gets a packet of its own. s_big takes 6 bytes of name plus 5001 of
// value, and the pairs on either side travel separately.
TEST_F(PlistTest, PropertyLargerThanABlock) {
  const std::string big(5000, 'B');
  xelem* e = make_elem({{"s_a", "1"}, {"s_big", big}, {"s_z", "2"}});
  int err = 0;
  ASSERT_EQ(rwriteelem(c, e, &err), RETOUI);
  EXPECT_EQ(next_packet().size(), 6u);          // s_a 1
  EXPECT_EQ(next_packet().size(), 6u + 5001u);  // s_big alone
  EXPECT_EQ(next_packet().size(), 6u + 2u);     // s_z 2 and the end
  // Beyond what one packet may carry it is refused.
  g_pkt.maxtcpwrite = 4500;
  // A maxtcpwrite of 4500 is smaller than the 5007-byte s_big packet. The write fails with
  // rerr_max_tcp only after the 6-byte s_a packet has already been sent.
  err = 0;
  EXPECT_EQ(rwriteelem(c, e, &err), RETNON);
  EXPECT_EQ(err, rerr_max_tcp);
  EXPECT_EQ(next_packet().size(), 6u);  // what came before had left
  EXPECT_TRUE(read_pending(peer).empty());
}

// The reader joins bodies across packets. It passes over an empty NR_OK packet and a keep-alive,
// accepts "s_b\0\0" as an empty value, and stops at the end pair. The last body announces 10
// bytes, of which 8 form the pairs and the end; the trailing "xx" is not taken as properties.
TEST_F(PlistTest, ReadsAnElementSplitOverPackets) {
  write_all(peer, cat({raw_hdr(NR_OK, 0, 0, 8),
                       str_bytes("s_a"),
                       {0},
                       str_bytes("one"),
                       {0},                      //
                       raw_hdr(NR_OK, 0, 0, 0),  //
                       raw_hdr(NR_KEEPALIVE, 0, 0, 0),
                       raw_hdr(NR_OK, 0, 0, 5),
                       str_bytes("s_b"),
                       {0},
                       {0},
                       raw_hdr(NR_OK, 0, 0, 10),
                       str_bytes("s_c"),
                       {0},
                       str_bytes("3"),
                       {0},
                       {0, 0},
                       str_bytes("xx")}));
  xelem* e = make_elem({});
  int code = 0, param = 0, err = 0;
  ASSERT_EQ(rreadelem(c, &code, &param, e, &err), RETOUI);
  EXPECT_EQ(pairs(e->props),
            (pair_list{{"s_a", "one"}, {"s_b", ""}, {"s_c", "3"}}));
}

// The 25-byte body breaks down as 2+2+8+2+2+8+1. The list property "a" already holds "old" and is
// replaced rather than duplicated. The second element arrives with no properties.
TEST_F(PlistTest, ReadsAList) {
  write_all(peer, cat({raw_hdr(NR_OK, 0, 0, 25),
                       str_bytes("a"),
                       {0},
                       str_bytes("1"),
                       {0},
                       str_bytes("u_nwelm"),
                       {0},
                       str_bytes("b"),
                       {0},
                       str_bytes("2"),
                       {0},
                       str_bytes("u_nwelm"),
                       {0},
                       {0}}));
  xlist* l = make_list();
  ASSERT_NE(xlmodprop(l, "a", "old"), nullptr);
  int code = 0, param = 0, err = 0;
  ASSERT_EQ(rreadlist(c, &code, &param, l, &err), RETOUI);
  EXPECT_EQ(pairs(l->props), (pair_list{{"a", "1"}}));
  xelem* e1 = l->elems;
  ASSERT_NE(e1, nullptr);
  EXPECT_EQ(pairs(e1->props), (pair_list{{"b", "2"}}));
  xelem* e2 = e1->next;
  ASSERT_NE(e2, nullptr);
  EXPECT_EQ(e2->props, nullptr);
  EXPECT_EQ(e2->next, nullptr);
}

// Sending and receiving with this layer on both ends.
TEST_F(PlistTest, ListRoundTripBetweenTwoRecords) {
  // The second record reads through a duplicate of the peer socket, so it receives what c writes.
  // Because the fixture does not own it, it is freed at the end.
  pconn* other = alloc_pconn();
  ASSERT_NE(other, nullptr);
  other->sockfd = ::dup(peer);
  xlist* l = make_list();
  ASSERT_NE(xlmodprop(l, "s_rule", "/a=/b"), nullptr);
  xelem* last = nullptr;
  // 300 elements whose s_to values run from 0 to 39 bytes, empty values included, need several
  // 4096-byte blocks.
  for (int i = 0; i < 300; ++i) {  // several blocks
    xelem* e = last = xpielem(last, l);
    add(e, "s_from", "/data/" + std::to_string(i));
    add(e, "s_to", std::string(static_cast<std::size_t>(i % 40), 't'));
  }
  int err = 0;
  ASSERT_EQ(rwritelist(c, l, &err), RETOUI);
  xlist* got = make_list();
  int code = 0, param = 0;
  ASSERT_EQ(rreadlist(other, &code, &param, got, &err), RETOUI);
  EXPECT_EQ(pairs(got->props), pairs(l->props));
  xelem* a = l->elems;
  xelem* b = got->elems;
  int n = 0;
  for (; a != nullptr && b != nullptr; a = a->next, b = b->next, ++n) {
    EXPECT_EQ(pairs(a->props), pairs(b->props));
  }
  EXPECT_EQ(n, 300);
  // Both walks must end together, so the lists hold the same number of elements.
  EXPECT_EQ(a, b);
  free_pconn(other);
}

// kept is the set of pairs expected to remain on the element after the failed read. log_line, when
// set, is a line the log must contain.
TEST_F(PlistTest, RefusalsAndBrokenTransfers) {
  struct Case {
    const char* what;
    bytes in;
    bool close_after;
    int want_err;
    pair_list kept;
    const char* log_line;
  };
  const Case cases[] = {
      {"refusal with a code",
       raw_hdr(NR_NOTOK, 23, 0, 0),
       false,
       23,
       {},
       "Element read failed (Access denied)"},
      {"refusal with a message",
       cat({raw_hdr(NR_NOTOK, 5, 0, 6), str_bytes("no way")}),
       false,
       5,
       {},
       "Element read failed (no way)"},
      {"pair without its end",
       cat({raw_hdr(NR_OK, 0, 0, 9),
            str_bytes("s_a"),
            {0},
            str_bytes("1"),
            {0},
            str_bytes("s_b")}),
       false,
       rerr_protocol,
       {{"s_a", "1"}},
       nullptr},
      {"peer closes before the end pair",
       cat({raw_hdr(NR_OK, 0, 0, 6),
            str_bytes("s_a"),
            {0},
            str_bytes("1"),
            {0}}),
       true,
       rerr_socket,
       {{"s_a", "1"}},
       nullptr},
      {"peer closes mid-body",
       cat({raw_hdr(NR_OK, 0, 0, 60), str_bytes("s_a")}),
       true,
       rerr_socket,
       {},
       nullptr},
      {"peer closes the conversation",
       raw_hdr(NR_CLOSE, 0, 0, 0),
       false,
       rerr_closed,
       {},
       nullptr},
      {"peer closes the conversation mid-element",
       cat({raw_hdr(NR_OK, 0, 0, 6),
            str_bytes("s_a"),
            {0},
            str_bytes("1"),
            {0},
            raw_hdr(NR_CLOSE, 0, 0, 0)}),
       false,
       rerr_closed,
       {{"s_a", "1"}},
       nullptr},
  };
  // Each case gets a new socketpair, so bytes or a closed end left over from one case never reach
  // the next. c's previous socket is closed first.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    if (c->sockfd >= 0) ::close(c->sockfd);
    c->sockfd = sv[0];
    write_all(sv[1], k.in);
    // Closing the writing end before the read makes the reader hit end of stream partway through.
    if (k.close_after) ::close(sv[1]);
    log_capture log;
    xelem* e = make_elem({});
    int code = 0, param = 0, err = 0;
    // In the refusal cases, NR_NOTOK's parameter becomes err and any body is read as the message.
    // In the first cut case, the 9 bytes stop at "s_b" with no terminating zero, which is a
    // protocol error.
    EXPECT_EQ(rreadelem(c, &code, &param, e, &err), RETNON);
    EXPECT_EQ(err, k.want_err);
    EXPECT_EQ(pairs(e->props), k.kept);
    if (k.log_line != nullptr) {
      EXPECT_TRUE(log.has(k.log_line));
    }
    // Cases that kept the peer end open close it only after the read.
    if (!k.close_after) ::close(sv[1]);
  }
}

// A peer that never ends an element or a list: it is refused after the
// limit, quickly (each property used to walk the whole chain: 205,000 of
// them cost 35 s), and what was read keeps the wire order.
TEST_F(PlistTest, EndlessElementsAndListsAreRefusedAtTheLimit) {
  // Bodies of `lead` then `n` copies of `item`, packed into blocks.
  auto bodies = [](const bytes& lead, const bytes& item, int n) {
    // Packs `lead` and then the items into NR_OK packets whose bodies never exceed PLIST_BLOCK.
    // The last body is always flushed.
    bytes out, body = lead;
    auto flush = [&] {
      const bytes h = raw_hdr(NR_OK, 0, 0, static_cast<int>(body.size()));
      out.insert(out.end(), h.begin(), h.end());
      out.insert(out.end(), body.begin(), body.end());
      body.clear();
    };
    for (int i = 0; i < n; ++i) {
      if (body.size() + item.size() > PLIST_BLOCK) flush();
      body.insert(body.end(), item.begin(), item.end());
    }
    flush();
    return out;
  };
  // A property is 6 bytes on the wire and the element marker 8.
  const bytes prop = cat({str_bytes("s_p"), {0}, str_bytes("v"), {0}});
  const bytes marker = cat({str_bytes("u_nwelm"), {0}});
  struct Case {
    const char* what;
    bool list;
    bytes in;
    const char* log_line;
  };
  // Each input of 300000 items is far beyond the limits being tested, so the reader must give up
  // partway through.
  const Case cases[] = {
      {"element", false, bodies({}, prop, 300000),
       "Element read failed (more than 4096 properties)"},
      {"element of a list", true, bodies(marker, prop, 300000),
       "more than 4096 properties in an element"},
      {"list properties", true, bodies({}, prop, 300000),
       "more than 4096 list properties"},
      {"elements", true, bodies({}, marker, 300000),
       "more than 65536 elements"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    if (c->sockfd >= 0) ::close(c->sockfd);
    c->sockfd = sv[0];
    // The input is written from a separate thread, because the reader stops early and a
    // single-threaded write would block once the socket buffer fills. MSG_NOSIGNAL turns a closed
    // reader into a send error instead of SIGPIPE.
    std::thread writer([fd = sv[1], &k] {
      std::size_t off = 0;
      while (off < k.in.size()) {
        const ssize_t w =
            ::send(fd, k.in.data() + off, k.in.size() - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
      }
    });
    log_capture log;
    int code = 0, param = 0, err = 0;
    const auto t0 = std::chrono::steady_clock::now();
    if (k.list) {
      xlist* l = make_list();
      EXPECT_EQ(rreadlist(c, &code, &param, l, &err), RETNON);
    } else {
      // The element is seeded with s_first. After the refusal it holds that pair plus
      // PLIST_MAX_PROPS pairs that were read, appended in wire order.
      xelem* e = make_elem({{"s_first", "1"}});
      EXPECT_EQ(rreadelem(c, &code, &param, e, &err), RETNON);
      const pair_list got = pairs(e->props);
      ASSERT_EQ(got.size(), static_cast<std::size_t>(PLIST_MAX_PROPS) + 1);
      EXPECT_EQ(got.front().first, "s_first");
      EXPECT_EQ(got.back().first, "s_p");
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
            .count();
    // The time bound catches readers whose cost grows with every property already stored.
    EXPECT_LT(secs, 2.0);
    EXPECT_EQ(err, rerr_protocol);
    EXPECT_TRUE(log.has(k.log_line));
    ::shutdown(sv[0], SHUT_RDWR);
    writer.join();
    ::close(sv[1]);
  }
}

// The 11 bytes end in a value "2" with no terminating zero. The element opened by the marker stays
// on the list after the failure.
TEST_F(PlistTest, ListWithoutItsEndFails) {
  write_all(peer, cat({raw_hdr(NR_OK, 0, 0, 11),
                       str_bytes("u_nwelm"),
                       {0},
                       str_bytes("b"),
                       {0},
                       str_bytes("2")}));
  xlist* l = make_list();
  int code = 0, param = 0, err = 0;
  EXPECT_EQ(rreadlist(c, &code, &param, l, &err), RETNON);
  EXPECT_EQ(err, rerr_protocol);
  ASSERT_NE(l->elems, nullptr);
}

// With NR_CLOSE queued and the peer's end closed, the write is expected to fail with rerr_closed
// rather than a plain socket error.
TEST_F(PlistTest, SendingToAVanishedPeer) {
  write_all(peer, raw_hdr(NR_CLOSE, 0, 0, 0));
  close_peer();
  int err = 0;
  EXPECT_EQ(rwriteelem(c, make_elem({{"s_a", "1"}}), &err), RETNON);
  EXPECT_EQ(err, rerr_closed);
}

}  // namespace
}  // namespace qvs::testing
