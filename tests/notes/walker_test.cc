// Notes names: which are the root, directories, databases, or no Notes name
// at all; and the parse that decides it.

#include "notes/walker.h"

#include <gtest/gtest.h>

#include "lib/common.h"

namespace qvs {
namespace {

TEST(NotesNames, Classes) {
  struct Case {
    const char* name;
    int cls;
  };
  const Case cases[] = {
      {"Lotus_Notes:", NOTES_ROOT},
      {"lotus_notes:", NOTES_ROOT},
      {"LOTUS_NOTES:", NOTES_ROOT},
      {"Lotus_Notes:/", NOTES_ROOT},
      {"Lotus_Notes://\\", NOTES_ROOT},
      {"Lotus_Notes:/mail", NOTES_DIR},
      {"Lotus_Notes:/mail/", NOTES_DIR},
      {"Lotus_Notes:\\mail\\archive", NOTES_DIR},
      {"Lotus_Notes:/mail/user.nsfx", NOTES_DIR},
      {"Lotus_Notes:/mail/user.nsf.old", NOTES_DIR},
      {"Lotus_Notes:/mail/user.nsf", NOTES_DB},
      {"Lotus_Notes:/mail/USER.NSF", NOTES_DB},
      {"Lotus_Notes:/mail/user.nsf/", NOTES_DB},
      {"Lotus_Notes:\\names.nsf", NOTES_DB},
      // The extension is the last one of the last component: names with
      // more dots, or under a directory with a dot, are databases too.
      {"Lotus_Notes:/old.mail/user.nsf", NOTES_DB},
      {"Lotus_Notes:/mail/user.2024.nsf", NOTES_DB},
      {"Lotus_Notes:/a.b/c", NOTES_DIR},
      // A database has nothing below it.
      {"Lotus_Notes:/mail/user.nsf/more", NOTES_NO_MATCH},
      {"Lotus_Notes:/mail/user.nsf/x.nsf", NOTES_NO_MATCH},
      {"Lotus_Notesx", NOTES_NO_MATCH},
      {"Lotus_Notes:mail", NOTES_NO_MATCH},
      {"/home/user.nsf", NOTES_NO_MATCH},
      {"", NOTES_NO_MATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wnt_notes(c.name), c.cls);
    EXPECT_EQ(notes_is_dir(c.name),
              c.cls == NOTES_ROOT || c.cls == NOTES_DIR ? RETOUI : RETNON);
  }
}

TEST(NotesNames, Match) {
  struct Case {
    const char* text;
    const char* pattern;
    int rc;
    const char* rest;  // the parse pointer afterwards
  };
  const Case cases[] = {
      {"nsf", "nsf", MATCH_FOUND, ""},
      {"NSF//", "nsf", MATCH_FOUND, ""},
      {"nsf/\\more", "nsf", CONTINUE_PARSE, "more"},
      {"nsfx", "nsf", MATCH_FAILS, "x"},
      {"ns", "nsf", MATCH_FAILS, ""},
      {"abc", "nsf", MATCH_FAILS, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    g_notes_walk.parse = c.text;
    EXPECT_EQ(match(c.pattern), c.rc);
    EXPECT_STREQ(g_notes_walk.parse, c.rest);
  }
}

}  // namespace
}  // namespace qvs
