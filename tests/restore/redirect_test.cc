// Destination redirection rules, applied to names without a connection.

#include "restore/redirect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/xlist.h"
#include "lib/xmalloc.h"

namespace qvs {
namespace {

// Copies `s` and its terminating null into a fresh xmalloc buffer for xaddprop.
char* dup(const std::string& s) {
  auto* p = static_cast<char*>(xmalloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// The rules live in the global g_redir, so they are freed before and after every test.
class Redirect : public ::testing::Test {
 protected:
  void SetUp() override { freeredirect(); }
  void TearDown() override { freeredirect(); }
  // Builds the rule list in the order given. The first rule is added directly and each later one
  // is inserted after the previous, which keeps the order that first-match depends on.
  void rules(const std::vector<std::pair<std::string, std::string>>& r) {
    freeredirect();
    g_redir.redirlist = newlist();
    xelem* after = nullptr;
    for (const auto& [src, dst] : r) {
      xelem* e = after == nullptr ? xaddelem(g_redir.redirlist)
                                  : xpielem(after, g_redir.redirlist);
      // An empty string leaves the property out, which is how a rule without a destination is
      // built.
      if (!src.empty()) (void)xaddprop(e, "s_trcsrc", dup(src));
      if (!dst.empty()) (void)xaddprop(e, "s_trcdest", dup(dst));
      after = e;
    }
  }
};

TEST_F(Redirect, FirstMatchingRuleGivesTheName) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> rules;
    const char* host;
    const char* name;
    const char* want;  // null: not redirected
  };
  const Case cases[] = {
      {"directory rule",
       {{"alpha:/home", "beta:/restore"}},
       "alpha",
       "/home/u/f",
       "/restore/u/f"},
      {"boundary",
       {{"alpha:/home", "beta:/restore"}},
       "alpha",
       "/homeother/f",
       nullptr},
      {"the directory itself",
       {{"alpha:/home", "beta:/restore"}},
       "alpha",
       "/home",
       "/restore"},
      {"root source",
       {{"alpha:/", "beta:/r"}},
       "alpha",
       "/etc/passwd",
       "/r/etc/passwd"},
      {"source ending in a slash",
       {{"alpha:/home/", "beta:/new"}},
       "alpha",
       "/home/x",
       "/newx"},
      {"other host", {{"alph:/home", "beta:/r"}}, "alpha", "/home/x", nullptr},
      {"destination without colon",
       {{"alpha:/home", "/r"}},
       "alpha",
       "/home/x",
       nullptr},
      {"first of two wins",
       {{"alpha:/home", "b:/one"}, {"alpha:/home/u", "b:/two"}},
       "alpha",
       "/home/u/f",
       "/one/u/f"},
      {"rule without destination skipped",
       {{"alpha:/home", ""}, {"alpha:/home", "b:/two"}},
       "alpha",
       "/home/f",
       "/two/f"},
      {"empty source host", {{":/", "b:/r"}}, "", "/x", "/r/x"},
      {"case matters", {{"Alpha:/", "b:/r"}}, "alpha", "/x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rules(c.rules);
    // Starts true so the test sees doredirect clear the flag when a name fits.
    bool toolong = true;
    const char* got = doredirect(c.name, c.host, &toolong);
    EXPECT_FALSE(toolong);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.want);
    }
  }
}

TEST_F(Redirect, NameThatWouldPassTheBoundIsRefused) {
  // As in the root source case, the result is the destination path, 1001 characters here, followed
  // by the whole name.
  rules({{"h:/", "x:/" + std::string(1000, 'd')}});
  bool toolong = false;
  // 1000 + "/" + 22 characters fit; 1000 + "/" + 23 do not.
  EXPECT_NE(doredirect(("/" + std::string(21, 'f')).c_str(), "h", &toolong),
            nullptr);
  EXPECT_FALSE(toolong);
  // This name is 24 characters, so the result would be 1025 characters, and it is refused with the
  // flag set.
  EXPECT_EQ(
      doredirect(("/" + std::string(22, 'f') + "g").c_str(), "h", &toolong),
      nullptr);
  EXPECT_TRUE(toolong);
}

TEST_F(Redirect, NoRulesNoRedirection) {
  // With no rule list, nothing is redirected, even when the flag pointer is null.
  EXPECT_EQ(doredirect("/a/b", "h", nullptr), nullptr);
}

}  // namespace
}  // namespace qvs
