// The mixed file's title: exact while the file name fits in 255 bytes, shortened past that.
#include "mix/output_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Repeat(const std::string& piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

const std::string kE = "\xC3\xA9";  // é, two bytes

std::vector<std::string> Cameras(int count) {
  std::vector<std::string> titles;
  for (int i = 0; i < count; ++i) titles.push_back("IMG_20240518_1234" + std::to_string(10 + i));
  return titles;
}

std::string Joined(const std::vector<std::string>& titles, size_t count) {
  std::string s;
  for (size_t i = 0; i < count; ++i) s += (i ? "-" : "") + titles[i];
  return s;
}

TEST(MixOutputTitle, ExactWhileItFitsShortenedPastThat) {
  struct Case {
    const char* what;
    std::vector<std::string> titles;
    std::string expected;
  };
  const std::vector<std::string> twelve = Cameras(12);
  const std::vector<std::string> fourteen = Cameras(14);
  std::vector<std::string> many(40, "abcdefgh");
  const Case cases[] = {
      {"short", {"a", "b", "c"}, "a-b-c-Mix"},
      {"empty titles", {"", ""}, "--Mix"},
      {"twelve camera files (247 bytes)", twelve, Joined(twelve, 12) + "-Mix"},
      // 120 + 1 + 126 + "-Mix" + ".bmp" = 255 bytes.
      {"exactly 255 bytes",
       {Repeat(kE, 60), std::string(126, 'b')},
       Repeat(kE, 60) + "-" + std::string(126, 'b') + "-Mix"},
      {"256 bytes", {Repeat(kE, 60), std::string(127, 'b')}, Repeat(kE, 60) + "-and-1-more-Mix"},
      {"fourteen camera files", fourteen, Joined(fourteen, 11) + "-and-3-more-Mix"},
      {"a two-digit count", many, Joined(many, 26) + "-and-14-more-Mix"},
      // The first title alone does not fit: cut after the 117th é (byte 235), not inside the
      // 118th, so that the name has 254 bytes.
      {"cut between characters",
       {"x" + Repeat(kE, 125), "b"},
       "x" + Repeat(kE, 117) + "-and-1-more-Mix"},
      {"one long title", {std::string(300, 'q')}, std::string(247, 'q') + "-Mix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string title = MixOutputTitle(c.titles, "bmp");
    EXPECT_EQ(title, c.expected);
    EXPECT_LE(title.size() + 4, kMaxFileNameBytes);
  }
}

TEST(MixOutputTitle, NeverEndsInsideACharacter) {
  // Every length of the first title around the limit, in three-byte characters.
  for (int count = 80; count < 90; ++count) {
    for (const std::string& lead : {std::string(), std::string("a"), std::string("ab")}) {
      const std::string title = MixOutputTitle({lead + Repeat("\xE2\x82\xAC", count), "z"}, "bmp");
      ASSERT_LE(title.size() + 4, kMaxFileNameBytes);
      // Whole characters after the lead, then the "-" that starts what follows.
      size_t at = lead.size();
      while (title.compare(at, 3, "\xE2\x82\xAC") == 0) at += 3;
      EXPECT_EQ(title[at], '-') << count;
    }
  }
}

}  // namespace
