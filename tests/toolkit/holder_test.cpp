/*
 * Pins down CKVR_BitmapGeneric as a holder of one object at a time, whose kind is given by a
 * numeric type code. The tests fill, convert, draw and clear such a holder, then read it back
 * through its getters or through the raw pointer from GetHeldObject. That pointer is cast without
 * a runtime check, so the type has to be settled by Create or CreateEmpty first. Each test builds
 * its own holders, so nothing carries over between tests.
 */
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/holder/bitmap_generic.h"
#include "toolkit/sprites/game_map.h"

namespace {

TEST(HolderTest, NewHolderIsEmpty) {
  CKVR_BitmapGeneric h;
  EXPECT_EQ(h.GetType(), 0);
  EXPECT_EQ(h.GetWidth(), 0);
  EXPECT_EQ(h.GetHeight(), 0);
  EXPECT_EQ(h.GetDataSize(), 0);
  EXPECT_EQ(h.GetBitsPerPixel(), 32);
  EXPECT_EQ(h.GetPlanes(), 1);
  // The second and third user values start at -1, so a stored 0 can be told apart from a fresh
  // holder.
  EXPECT_EQ(h.GetUserData2(), -1);
  EXPECT_EQ(h.GetUserData3(), -1);
  EXPECT_EQ(h.GetOffsetX(), 0);
  EXPECT_EQ(h.GetOffsetY(), 0);
  EXPECT_EQ(h.GetSourcePath(), "");
  EXPECT_EQ(h.GetHeldObject(), nullptr);
  EXPECT_EQ(h.GetSurface(), nullptr);
  EXPECT_EQ(h.GetSurfaceDC(), nullptr);
  EXPECT_EQ(h.GetRegion(), nullptr);
  EXPECT_EQ(h.IsSpecialType(), 0);
  EXPECT_EQ(h.GetName(), "");
  EXPECT_EQ(h.GetDescription(), "");
}

TEST(HolderTest, TypeNamesAndCount) {
  CKVR_BitmapGeneric h;
  // The position in this list is the type code, so the order matters as much as the spelling:
  // names[7] is the map kind that CreateEmpty(7) makes.
  const std::vector<std::string> names = {"Empty",
                                          "CKVR_Bitmap",
                                          "CKVR_Bmp8",
                                          "CKVR_Bmp16",
                                          "CKVR_BmpAlpha32",
                                          "CKVR_Bitmap - Mask",
                                          "CRgn",
                                          "CKVR_GameMap",
                                          "To do IndexesList...",
                                          "GDI+ Image",
                                          "Icon",
                                          "Cursor",
                                          "DirectX 1",
                                          "DirectX 2",
                                          "DirectX 3",
                                          "DirectX 4",
                                          "DirectX 5",
                                          "DirectX 6",
                                          "DirectX 7",
                                          "Display Buffer",
                                          "Game Display Buffer",
                                          "DirectX Display Buffer",
                                          "Refer to Another"};
  // A wrong count ends the test here, before the loop relies on 23 codes.
  ASSERT_EQ(h.GetTypeCount(), 23);
  for (int code = 0; code < 23; ++code) EXPECT_EQ(h.GetTypeName(code), names[code]) << code;
  // Both neighbours of the range 0 to 22 and both int extremes must give a name, so the lookup has
  // to check both ends before it indexes.
  for (int code : {-1, 23, INT_MAX, INT_MIN}) EXPECT_EQ(h.GetTypeName(code), "Unknown") << code;
}

// A holder whose type and size come from overrides: the holder's own operations must see them.
class RiggedHolder : public CKVR_BitmapGeneric {
 public:
  // Reports a code without any object behind it, which lets a test walk through codes that
  // CreateEmpty refuses.
  int GetType() override { return type; }
  double MeasureWidth() override { return 7.9; }
  double MeasureHeight() override { return 5.2; }
  int type = 0;
};

TEST(HolderTest, QueriesGoThroughTheVirtualTable) {
  RiggedHolder h;
  for (int code = -1; code <= 23; ++code) {
    h.type = code;
    // Codes 7 to 11 and 22 are the special ones; the loop also covers -1 and 23, one step outside
    // the range.
    const bool special =
        code == 7 || code == 8 || code == 9 || code == 10 || code == 11 || code == 22;
    EXPECT_EQ(h.IsSpecialType(), special ? 1 : 0) << code;
    // Code 6, the region, is the one kind with 1 bit per pixel; even codes out of range report 32.
    EXPECT_EQ(h.GetBitsPerPixel(), code == 6 ? 1 : 32) << code;
  }
  h.type = 4;
  EXPECT_EQ(h.GetWidth(), 7.9);
  // Each side is cut to a whole number before multiplying: 7 * 5 * 4 = 140, while 7.9 * 5.2 * 4
  // would come to about 164.
  EXPECT_EQ(h.GetDataSize(), 7 * 5 * 4);
  // Type 9 reports the stored size, not the measured one.
  h.type = 9;
  // Nothing was ever created in this holder, so its stored size is still 0.
  EXPECT_EQ(h.GetWidth(), 0);
  EXPECT_EQ(h.GetHeight(), 0);
}

TEST(HolderTest, CreateEmptyPerType) {
  struct Case {
    int type;
    int result;
    int typeAfter;
    int bitsPerPixel;
  };
  // Codes 0 to 4, 6 and 7 succeed. The others return 0 and leave type 0, so a refused call still
  // drops the image that was there before.
  const Case cases[] = {
      {0, 1, 0, 32},  {1, 1, 1, 32},  {2, 1, 2, 32},  {3, 1, 3, 32},
      {4, 1, 4, 32},  {6, 1, 6, 1},   {7, 1, 7, 32},  {5, 0, 0, 32},
      {8, 0, 0, 32},  {9, 0, 0, 32},  {10, 0, 0, 32}, {18, 0, 0, 32},
      {19, 0, 0, 32}, {22, 0, 0, 32}, {23, 0, 0, 32}, {-1, 0, 0, 32},
  };
  for (const Case& c : cases) {
    CKVR_BitmapGeneric h;
    h.Create(4, 3, 3, 0);  // something to be replaced
    EXPECT_EQ(h.CreateEmpty(c.type), c.result) << c.type;
    EXPECT_EQ(h.GetType(), c.typeAfter) << c.type;
    // The object is null exactly when the type ends as 0, which includes the successful request
    // for code 0.
    EXPECT_EQ(h.GetHeldObject() != nullptr, c.typeAfter != 0) << c.type;
    EXPECT_EQ(h.GetWidth(), 0) << c.type;
    EXPECT_EQ(h.GetHeight(), 0) << c.type;
    EXPECT_EQ(h.GetDataSize(), 0) << c.type;
    EXPECT_EQ(h.GetBitsPerPixel(), c.bitsPerPixel) << c.type;
    EXPECT_EQ(h.GetSurface(), nullptr) << c.type;
  }
}

TEST(HolderTest, EmptyRegionObjectHoldsNoRegion) {
  CKVR_BitmapGeneric h;
  ASSERT_EQ(h.CreateEmpty(6), 1);
  // The static_cast is valid only because CreateEmpty(6) has just succeeded; the object belongs to
  // the holder.
  auto* object = static_cast<CKVR_BitmapGeneric::RegionObject*>(h.GetHeldObject());
  ASSERT_NE(object, nullptr);
  EXPECT_FALSE(object->region.has_value());
  EXPECT_EQ(h.GetRegion(), nullptr);
  EXPECT_EQ(h.ContainsPoint(0, 0), 0);

  // The region is put straight into the held object without telling the holder, so the getters
  // below must read it live. Width is 12 - 2 = 10 and height 8 - 3 = 5.
  object->region = platform::Region::FromRect(2, 3, 12, 8);
  // The result points into the optional itself, so it is good only as long as the held object
  // keeps this region.
  EXPECT_EQ(h.GetRegion(), &*object->region);
  EXPECT_EQ(h.GetWidth(), 10);
  EXPECT_EQ(h.GetHeight(), 5);
  EXPECT_EQ(h.GetDataSize(), static_cast<int>(object->region->DataSize()));
  EXPECT_EQ(h.ContainsPoint(2, 3), 1);
  // The left and top edges belong to the region but x = 12 does not, which agrees with a width of
  // 10.
  EXPECT_EQ(h.ContainsPoint(12, 3), 0);
}

TEST(HolderTest, TileMapKind) {
  CKVR_BitmapGeneric h;
  ASSERT_EQ(h.CreateEmpty(7), 1);
  auto* map = static_cast<CKVR_GameMap*>(h.GetHeldObject());
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->GetColumnCount(), 0);
  EXPECT_EQ(map->GetRowCount(), 0);
  EXPECT_EQ(map->GetTileWidth(), 32);
  EXPECT_EQ(map->GetTileHeight(), 32);
  map->InsertColumn(0);
  map->InsertRow(0);
  EXPECT_EQ(h.IsSpecialType(), 1);
  // One column and one row of 32 by 32 tiles still measure 0 through the holder: a map's grid does
  // not count as image size.
  EXPECT_EQ(h.MeasureWidth(), 0);
  EXPECT_EQ(h.MeasureHeight(), 0);
  EXPECT_EQ(h.GetSurfaceDC(), nullptr);
  EXPECT_EQ(h.ConvertTo(4), 1);  // an empty 32-bit image: the map has no pixels to bring
  EXPECT_EQ(h.GetType(), 4);
  // The conversion replaced the map, so the old map pointer must not be used from here on and a
  // new map is needed.
  ASSERT_EQ(h.CreateEmpty(7), 1);
  EXPECT_EQ(h.ConvertTo(7), 1);
  CKVR_BitmapGeneric target;
  ASSERT_EQ(target.Create(4, 4, 4, 0), 1);
  // A map is not drawable through the holder: both ways of drawing return 0 even with a valid
  // target.
  EXPECT_EQ(h.Draw(target.GetSurfaceDC(), 0, 0), 0);
  EXPECT_EQ(h.DrawOnto(&target, 0, 0), 0);
  CKVR_BitmapGeneric empty;
  // Despite its name this holder has a 2 by 2 image. A refused conversion leaves it in place,
  // unlike a refused CreateEmpty, which empties the holder.
  ASSERT_EQ(empty.Create(4, 2, 2, 0), 1);
  EXPECT_EQ(empty.ConvertTo(7), 0);
  EXPECT_EQ(empty.GetType(), 4);
  EXPECT_EQ(h.Clear(), 1);
  EXPECT_EQ(h.GetType(), 0);
  EXPECT_EQ(h.GetHeldObject(), nullptr);
}

TEST(HolderTest, CarriesAnIdlePlayer) {
  CKVR_BitmapGeneric h;
  // The player is a member of the holder itself, so it can be queried before any image exists.
  EXPECT_EQ(h.m_player.GetSource(), nullptr);
  EXPECT_EQ(h.m_player.IsPlaying(), 0);
  EXPECT_EQ(h.m_player.GetAnimationId(), 0);
  EXPECT_EQ(h.m_player.GetFrameIndex(), 0);
  EXPECT_EQ(h.m_player.GetDirection(), 1);
  EXPECT_EQ(h.m_player.GetTimeLeft(), 0.0);
}

TEST(HolderTest, HeldImageAfterCreate) {
  CKVR_BitmapGeneric h;
  ASSERT_EQ(h.Create(4, 6, 2, 0), 1);
  auto* image = static_cast<CKVR_BmpAlpha32*>(h.GetHeldObject());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->m_nWidth, 6);
  EXPECT_EQ(image->m_nHeight, 2);
  EXPECT_EQ(h.GetWidth(), 6);
  // Type 4 takes 4 bytes per pixel, so 6 by 2 pixels need 48 bytes.
  EXPECT_EQ(h.GetDataSize(), 6 * 2 * 4);
  EXPECT_EQ(h.IsSpecialType(), 0);
}

// Clear drops the image and its source path but leaves what the caller attached. The values differ
// from the defaults, such as 22 against -1, so an unwanted reset would show.
TEST(HolderTest, ClearKeepsOffsetsUserValuesAndNames) {
  CKVR_BitmapGeneric h;
  ASSERT_EQ(h.Create(4, 5, 5, 0), 1);
  // 3.5 and -2.25 have exact binary forms, so comparing them with EXPECT_EQ later is sound.
  EXPECT_EQ(h.SetOffsetX(3.5), 1);
  EXPECT_EQ(h.SetOffsetY(-2.25), 1);
  EXPECT_EQ(h.SetUserData1(11), 1);
  EXPECT_EQ(h.SetUserData2(22), 1);
  EXPECT_EQ(h.SetUserData3(33), 1);
  EXPECT_EQ(h.SetSourcePath("/pics/a.png"), 1);
  h.SetName("name");
  h.SetDescription("description");

  EXPECT_EQ(h.Clear(), 1);
  EXPECT_EQ(h.GetType(), 0);
  EXPECT_EQ(h.GetHeldObject(), nullptr);
  EXPECT_EQ(h.GetSurface(), nullptr);
  EXPECT_EQ(h.GetWidth(), 0);
  EXPECT_EQ(h.GetSourcePath(), "");
  EXPECT_EQ(h.GetOffsetX(), 3.5);
  EXPECT_EQ(h.GetOffsetY(), -2.25);
  EXPECT_EQ(h.GetUserData1(), 11);
  EXPECT_EQ(h.GetUserData2(), 22);
  EXPECT_EQ(h.GetUserData3(), 33);
  EXPECT_EQ(h.GetName(), "name");
  EXPECT_EQ(h.GetDescription(), "description");
}

TEST(HolderTest, ResetSourceEmptiesPathOnly) {
  CKVR_BitmapGeneric h;
  ASSERT_EQ(h.Create(4, 2, 2, 0), 1);
  h.SetSourcePath("/x/y.jpg");
  EXPECT_EQ(h.ResetSource(), 1);
  EXPECT_EQ(h.GetSourcePath(), "");
  // The image stays, which is the difference from Clear.
  EXPECT_EQ(h.GetType(), 4);
}

class Collection : public CKVR_ObjectCollection {
 public:
  // Takes ownership of the raw pointer. The fixed 42 lets the test see that CreateInto passes this
  // result back.
  int AddObject(CKVR_Object* object) override {
    objects.emplace_back(object);
    return 42;
  }
  std::vector<std::unique_ptr<CKVR_Object>> objects;
};

TEST(HolderTest, CreateIntoHandsOverANewHolder) {
  CKVR_BitmapGeneric h;
  h.Create(4, 2, 2, 0);
  Collection collection;
  EXPECT_EQ(h.CreateInto(collection), 42);
  ASSERT_EQ(collection.objects.size(), 1u);
  auto* made = dynamic_cast<CKVR_BitmapGeneric*>(collection.objects[0].get());
  ASSERT_NE(made, nullptr);
  // The source holds a type 4 image but the new holder is empty, so CreateInto makes a fresh
  // object and not a copy.
  EXPECT_EQ(made->GetType(), 0);
  EXPECT_EQ(made->GetUserData2(), -1);
}

}  // namespace
