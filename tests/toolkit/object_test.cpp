/*
 * Checks the bytes CKVR_Object writes to an archive, how they are read back, and what CreateInto
 * makes for a base and a derived class. A record is a 12-byte header followed by the name and then
 * the description, each stored as a length prefix and scrambled characters. Store and Load wrap
 * the two directions, and the tests edit or shorten the bytes in between to see what loading
 * tolerates.
 */
#include "toolkit/core/object.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "toolkit/images/bmp_alpha32.h"
#include "toolkit/sprites/game_map.h"

namespace {

// The archive writes into the local vector, so it is closed before the vector is returned.
std::vector<uint8_t> Store(CKVR_Object& object) {
  std::vector<uint8_t> bytes;
  platform::Archive ar = platform::Archive::ForStoring(bytes);
  EXPECT_EQ(object.Serialize(ar), 1);
  ar.Close();
  return bytes;
}

// Passes the result on and lets exceptions through, which the test with shortened data depends on.
int Load(CKVR_Object& object, const std::vector<uint8_t>& bytes) {
  platform::Archive ar = platform::Archive::ForLoading(bytes.data(), bytes.size());
  return object.Serialize(ar);
}

TEST(ObjectArchive, EmptyObjectIsTheBaseRecord) {
  CKVR_Object object;
  // Twelve header bytes, of which the fifth is 1, then a zero length for each of the two empty
  // strings.
  const std::vector<uint8_t> expected = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Store(object), expected);
}

TEST(ObjectArchive, ScrambleIsTheNamedPairAndItsInverse) {
  CKVR_Object object;
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string scrambled = object.ScrambleString(all);
  ASSERT_EQ(scrambled.size(), 256u);
  for (int b = 0; b < 256; ++b) {
    // The subtraction is done in int, so it goes negative when b ^ kScrambleMask is below the
    // addend; the cast then wraps it back into 0 to 255.
    EXPECT_EQ(static_cast<uint8_t>(scrambled[b]),
              static_cast<uint8_t>((b ^ kScrambleMask) - kScrambleAddend));
  }
  EXPECT_EQ(object.UnscrambleString(scrambled), all);
}

// String prefixes at the one-byte limit, and a name that scrambles to a zero byte.
TEST(ObjectArchive, StringPrefixesAndZeroBytesRoundTrip) {
  // Scrambling undoes the mask first, which leaves kScrambleAddend, and subtracting the addend
  // then gives 0.
  const char zeroByte = static_cast<char>(static_cast<uint8_t>(kScrambleAddend ^ kScrambleMask));
  struct Case {
    std::string name;
    // A length up to 254 fits in one byte. From 255 on, 0xFF marks a two-byte length with the low
    // byte first, so 255 becomes FF FF 00.
    std::vector<uint8_t> prefix;
  } cases[] = {
      {std::string(254, 'n'), {254}},
      {std::string(255, 'n'), {0xFF, 0xFF, 0x00}},
      {std::string("a") + zeroByte + "b", {3}},
  };
  for (const Case& c : cases) {
    CKVR_Object object;
    object.SetName(c.name);
    object.SetDescription("about");
    const std::vector<uint8_t> bytes = Store(object);
    // Header, name prefix, name, then one prefix byte and five characters for "about": with 254
    // characters that is 12 + 1 + 254 + 1 + 5 = 273.
    ASSERT_EQ(bytes.size(), 12 + c.prefix.size() + c.name.size() + 1 + 5);
    EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), bytes.begin() + 12));
    if (c.name.size() == 3) {
      EXPECT_EQ(bytes[12 + 1 + 1], 0) << "the scrambled zero stays inside";
    }

    CKVR_Object loaded;
    EXPECT_EQ(Load(loaded, bytes), 1);
    EXPECT_EQ(loaded.GetName(), c.name);
    EXPECT_EQ(loaded.GetDescription(), "about");
  }
}

// Calls go through the virtual table: the name is set before the description, and a header
// with other values loads the same way.
TEST(ObjectArchive, LoadIgnoresHeaderValuesAndSetsNameFirst) {
  // Notes each setter call and forwards it, so the order shows while the object still gets its
  // values.
  struct Recording : CKVR_Object {
    std::vector<std::string> calls;
    int SetName(std::string s) override {
      calls.push_back("name:" + s);
      return CKVR_Object::SetName(s);
    }
    int SetDescription(std::string s) override {
      calls.push_back("description:" + s);
      return CKVR_Object::SetDescription(s);
    }
  };
  CKVR_Object source;
  source.SetName("n");
  source.SetDescription("d");
  std::vector<uint8_t> bytes = Store(source);
  // Bytes 0, 4 and 11 all lie in the 12-byte header, so the strings themselves stay intact.
  bytes[0] = 7;
  bytes[4] = 9;
  bytes[11] = 0x80;
  Recording loaded;
  EXPECT_EQ(Load(loaded, bytes), 1);
  EXPECT_EQ(loaded.calls, (std::vector<std::string>{"name:n", "description:d"}));
}

TEST(ObjectArchive, DataEndingInsideAStringThrowsAndChangesNothing) {
  CKVR_Object source;
  source.SetName("name");
  source.SetDescription("description");
  const std::vector<uint8_t> bytes = Store(source);
  // The full record has 29 bytes. Cutting at 5 ends in the header, at 14 after one character of
  // the name, and at 28 just before the last character of the description. In that last case the
  // name was complete, yet "old" must survive, so neither setter may run until both strings are
  // read.
  for (size_t cut : {size_t{5}, size_t{14}, bytes.size() - 1}) {
    CKVR_Object loaded;
    loaded.SetName("old");
    loaded.SetDescription("old too");
    const std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(cut));
    try {
      Load(loaded, part);
      ADD_FAILURE() << "no exception at " << cut;
    } catch (const platform::ArchiveError& e) {
      EXPECT_EQ(e.GetKind(), platform::ArchiveError::Kind::EndOfFile);
    }
    EXPECT_EQ(loaded.GetName(), "old");
    EXPECT_EQ(loaded.GetDescription(), "old too");
  }
}

// Owns what it is given. The first object returns 41 and the second 42, so the results also show
// the order of the calls.
struct Collection : CKVR_ObjectCollection {
  std::vector<std::unique_ptr<CKVR_Object>> objects;
  int AddObject(CKVR_Object* object) override {
    objects.emplace_back(object);
    return static_cast<int>(objects.size()) + 40;
  }
};

TEST(ObjectFactory, CreateIntoHandsOverAPlainObject) {
  Collection collection;
  CKVR_BmpAlpha32 image;
  image.SetName("kept to itself");
  EXPECT_EQ(image.CreateInto(collection), 41);
  CKVR_Object base;
  EXPECT_EQ(base.CreateInto(collection), 42);
  ASSERT_EQ(collection.objects.size(), 2u);
  for (const auto& made : collection.objects) {
    // The image class does not hand over another image, and its name is not carried along.
    EXPECT_EQ(dynamic_cast<CKVR_BmpAlpha32*>(made.get()), nullptr);
    EXPECT_TRUE(made->GetName().empty());
  }
}

TEST(ObjectFactory, TileMapMakesATileMap) {
  Collection collection;
  CKVR_GameMap map;
  map.InsertColumn(0);
  EXPECT_EQ(map.CreateInto(collection), 41);
  ASSERT_EQ(collection.objects.size(), 1u);
  auto* made = dynamic_cast<CKVR_GameMap*>(collection.objects[0].get());
  ASSERT_NE(made, nullptr);
  // The source map has one column and the new one none: only the class is repeated, not the
  // content.
  EXPECT_EQ(made->GetColumnCount(), 0);
}

}  // namespace
