/*
 * Tests the tile map: editing its grid, turning pixels into cells, drawing, and the stored record.
 * Fill gives the cells values that name their column and row, so moved or lost cells can be told
 * apart. For drawing, RecordingBank hands out images that draw nothing and log the tile, position
 * and kind of call; the tests compare that log. Record writes the stored form without help from
 * the map, and Load and Store run such bytes through Serialize, which throws ArchiveError when the
 * data runs out.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/archive.h"
#include "toolkit/holder/bitmap_generic.h"
#include "toolkit/sprites/game_map.h"
#include "toolkit/sprites/image_bank.h"

namespace {

// One draw of a tile image as the map asked for it.
struct Visit {
  int tile;
  double x, y;
  bool onto = false;
  friend bool operator==(const Visit&, const Visit&) = default;
};

class RecordingImage : public CKVR_BitmapGeneric {
 public:
  RecordingImage(int tile, std::vector<Visit>* log) : tile_(tile), log_(log) {}
  int Draw(platform::Surface*, double x, double y) override {
    log_->push_back({tile_, x, y, false});
    return 1;
  }
  int DrawOnto(CKVR_BitmapGeneric*, double x, double y) override {
    log_->push_back({tile_, x, y, true});
    return 1;
  }

 private:
  int tile_;
  std::vector<Visit>* log_;
};

// Hands out a recording image for every tile number, so each visited cell shows in the log.
class RecordingBank : public CKVR_ImageBank {
 public:
  CKVR_BitmapGeneric* GetImage(int index) override {
    // A new image is made per request and kept until the bank goes. Held by unique_ptr, it stays
    // at its address when the vector grows, so pointers given out earlier remain valid.
    images_.push_back(std::make_unique<RecordingImage>(index, &visits));
    return images_.back().get();
  }
  const CKVR_Animation* GetAnimation(int) override { return nullptr; }
  std::vector<Visit> visits;

 private:
  std::vector<std::unique_ptr<RecordingImage>> images_;
};

// A map of columns x rows whose cells hold 100 + column + 10 x row.
void Fill(CKVR_GameMap& map, int columns, int rows) {
  for (int i = 0; i < columns; ++i) ASSERT_EQ(map.InsertColumn(i), 1);
  for (int j = 0; j < rows; ++j) ASSERT_EQ(map.InsertRow(j), 1);
  for (int i = 0; i < columns; ++i) {
    for (int j = 0; j < rows; ++j) map.SetCell(i, j, static_cast<uint16_t>(100 + i + 10 * j));
  }
}

// A map record after the base record: the seven integers, then the cells as given.
std::vector<uint8_t> Record(int hidden, int columns, int rows, int tileHeight, int tileWidth,
                            const std::vector<uint16_t>& cells) {
  std::vector<uint8_t> bytes;
  platform::Archive ar = platform::Archive::ForStoring(bytes);
  CKVR_Object().Serialize(ar);
  for (int v : {0, 1, hidden, columns, rows, tileHeight, tileWidth}) ar.WriteInt32(v);
  for (uint16_t cell : cells) ar.WriteUInt16(cell);
  return bytes;
}

int Load(CKVR_GameMap& map, const std::vector<uint8_t>& bytes) {
  platform::Archive ar = platform::Archive::ForLoading(bytes.data(), bytes.size());
  return map.Serialize(ar);
}

std::vector<uint8_t> Store(CKVR_GameMap& map) {
  std::vector<uint8_t> bytes;
  platform::Archive ar = platform::Archive::ForStoring(bytes);
  EXPECT_EQ(map.Serialize(ar), 1);
  return bytes;
}

TEST(GameMapTest, NewMap) {
  CKVR_GameMap map;
  EXPECT_EQ(map.ColumnAtX(0), -1);
  EXPECT_EQ(map.RowAtY(0), -1);
  EXPECT_EQ(map.GetCell(0, 0), 0);
  EXPECT_EQ(map.SetCell(0, 0, 5), 0);
  EXPECT_EQ(map.GetHidden(), 0);
  EXPECT_EQ(map.GetTileWidth(), 32);
  EXPECT_EQ(map.GetTileHeight(), 32);
  EXPECT_EQ(map.GetSourceClassName(0), "CKVR_BitmapGeneric");
  EXPECT_EQ(map.GetSourceClassName(1), "Not Valid");
  EXPECT_EQ(map.GetSourceClassName(-1), "Not Valid");
  RecordingBank bank;
  map.Draw(&bank, nullptr, 0, 0, platform::Rect{0, 0, 100, 100});
  map.DrawOnto(&bank, nullptr, 0, 0, platform::Rect{0, 0, 100, 100});
  EXPECT_TRUE(bank.visits.empty());
}

TEST(GameMapTest, InsertColumnClampsItsIndex) {
  struct Case {
    // The index is held between 0 and the old column count: with two columns, 5 becomes 2 and -3
    // becomes 0. The cells of a new column read 0xFFFF.
    int index;
    int position;
  };
  for (const Case& c : {Case{5, 2}, Case{-3, 0}, Case{1, 1}, Case{INT_MIN, 0}, Case{INT_MAX, 2}}) {
    CKVR_GameMap map;
    Fill(map, 2, 3);
    ASSERT_EQ(map.InsertColumn(c.index), 1) << c.index;
    ASSERT_EQ(map.GetColumnCount(), 3);
    for (int row = 0; row < 3; ++row) {
      EXPECT_EQ(map.GetCell(c.position, row), 0xFFFF) << c.index;
      // The old columns keep their order around the new one.
      EXPECT_EQ(map.GetCell(c.position == 0 ? 1 : 0, row), 100 + 10 * row) << c.index;
    }
  }
}

TEST(GameMapTest, InsertRowClampsItsIndex) {
  struct Case {
    int index;
    std::vector<int> column;  // the cells of column 0 after the insert
  };
  const Case cases[] = {
      {-3, {0xFFFF, 100}},    {0, {0xFFFF, 100}},       {1, {100, 0xFFFF}},
      {1 + 5, {100, 0xFFFF}}, {INT_MIN, {0xFFFF, 100}}, {INT_MAX, {100, 0xFFFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    CKVR_GameMap map;
    Fill(map, 1, 1);
    ASSERT_EQ(map.InsertRow(c.index), 1);
    ASSERT_EQ(map.GetRowCount(), 2);
    EXPECT_EQ(std::vector<int>({map.GetCell(0, 0), map.GetCell(0, 1)}), c.column);
  }
  // Old cells keep their order on both sides of the new row.
  CKVR_GameMap map;
  Fill(map, 2, 3);
  ASSERT_EQ(map.InsertRow(-3), 1);
  // The map has four rows by now, so index 9 is held to 4 and the row goes to the end.
  ASSERT_EQ(map.InsertRow(map.GetRowCount() + 5), 1);
  for (int column = 0; column < 2; ++column) {
    std::vector<int> cells;
    for (int row = 0; row < 5; ++row) cells.push_back(map.GetCell(column, row));
    EXPECT_EQ(cells, std::vector<int>({0xFFFF, 100 + column, 110 + column, 120 + column, 0xFFFF}))
        << column;
  }
}

TEST(GameMapTest, RowsBeforeColumns) {
  CKVR_GameMap map;
  EXPECT_EQ(map.InsertRow(0), 1);
  EXPECT_EQ(map.InsertRow(7), 1);
  EXPECT_EQ(map.GetRowCount(), 2);
  EXPECT_EQ(map.GetColumnCount(), 0);
  // Rows are counted without columns, but there is no cell to read yet, so 0 comes back. The
  // column added next gets both rows filled with 0xFFFF.
  EXPECT_EQ(map.GetCell(0, 0), 0);
  ASSERT_EQ(map.InsertColumn(0), 1);
  EXPECT_EQ(map.GetCell(0, 0), 0xFFFF);
  EXPECT_EQ(map.GetCell(0, 1), 0xFFFF);
  EXPECT_EQ(map.GetCell(0, 2), 0);
}

TEST(GameMapTest, PixelToCell) {
  CKVR_GameMap map;
  Fill(map, 3, 2);
  struct Case {
    // With 32 pixel tiles, 95 / 32 = 2 is the last of three columns, while two rows end at 63. A
    // negative pixel needs its own check, because -1 / 32 is 0 in C++ and would name the first
    // cell.
    int pixel;
    int column;
    int row;
  };
  const Case cases[] = {{0, 0, 0},         {31, 0, 0},       {32, 1, 1},   {63, 1, 1},
                        {64, 2, -1},       {95, 2, -1},      {96, -1, -1}, {-1, -1, -1},
                        {INT_MAX, -1, -1}, {INT_MIN, -1, -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(map.ColumnAtX(c.pixel), c.column) << c.pixel;
    EXPECT_EQ(map.RowAtY(c.pixel), c.row) << c.pixel;
  }
}

TEST(GameMapTest, RemoveRowsAndColumns) {
  CKVR_GameMap map;
  Fill(map, 3, 3);
  EXPECT_EQ(map.RemoveRow(1), 1);
  ASSERT_EQ(map.GetRowCount(), 2);
  for (int column = 0; column < 3; ++column) {
    EXPECT_EQ(map.GetCell(column, 0), 100 + column);
    EXPECT_EQ(map.GetCell(column, 1), 120 + column);
    EXPECT_EQ(map.GetCell(column, 2), 0);
  }
  EXPECT_EQ(map.RemoveColumn(0), 1);
  ASSERT_EQ(map.GetColumnCount(), 2);
  EXPECT_EQ(map.GetCell(0, 0), 101);
  EXPECT_EQ(map.GetCell(1, 1), 122);
  // 2 is the first index past the end after the removals, and none of these calls may change the
  // counts.
  for (int bad : {-1, 2, INT_MAX, INT_MIN}) {
    EXPECT_EQ(map.RemoveRow(bad), 0) << bad;
    EXPECT_EQ(map.RemoveColumn(bad), 0) << bad;
    EXPECT_EQ(map.SetCell(bad, 0, 1), 0) << bad;
    EXPECT_EQ(map.SetCell(0, bad, 1), 0) << bad;
    EXPECT_EQ(map.GetCell(bad, 0), 0) << bad;
  }
  EXPECT_EQ(map.GetColumnCount(), 2);
  EXPECT_EQ(map.GetRowCount(), 2);
  map.ClearCells();
  EXPECT_EQ(map.GetColumnCount(), 0);
  EXPECT_EQ(map.GetRowCount(), 0);
  EXPECT_EQ(map.GetCell(0, 0), 0);
}

TEST(GameMapTest, DrawVisitsTheCellsInView) {
  // A cell is drawn at its column or row times 32, less the view position. In the first case 40 /
  // 32 = 1 and 32 - 40 = -8; column 5 would start at 120, past 105. In the second, -40 / 32 is cut
  // toward zero to -1, which puts the first tile at -32 + 40 = 8.
  struct Case {
    int viewX, viewY;
    platform::Rect area;
    std::vector<Visit> visits;  // onto false; the DrawOnto run expects the same with onto true
  };
  const Case cases[] = {
      // Columns 1 to 4; the area's left and top are not used.
      {40, 0, {5, 7, 105, 8}, {{101, -8, 0}, {102, 24, 0}, {103, 56, 0}, {104, 88, 0}}},
      // Column -1 lies left of the map and reads as tile 0.
      {-40, 0, {0, 0, 100, 1}, {{0, 8, 0}, {100, 40, 0}, {101, 72, 0}}},
      // Two rows, from row 9 (the last), stopped at the map's edge.
      {300, 290, {0, 0, 20, 40}, {{199, -12, -2}}},
      {0, -33, {0, 0, 1, 40}, {{0, 0, 1}, {100, 0, 33}}},
  };
  for (const Case& c : cases) {
    for (bool onto : {false, true}) {
      CKVR_GameMap map;
      Fill(map, 10, 10);
      RecordingBank bank;
      if (onto) {
        map.DrawOnto(&bank, nullptr, c.viewX, c.viewY, c.area);
      } else {
        map.Draw(&bank, nullptr, c.viewX, c.viewY, c.area);
      }
      std::vector<Visit> expected = c.visits;
      for (Visit& v : expected) v.onto = onto;
      EXPECT_EQ(bank.visits, expected) << c.viewX << "," << c.viewY << " onto " << onto;
    }
  }
}

TEST(GameMapTest, HiddenMapDrawsNothing) {
  CKVR_GameMap map;
  Fill(map, 4, 4);
  EXPECT_EQ(map.SetHidden(3), 1);
  EXPECT_EQ(map.GetHidden(), 3);
  RecordingBank bank;
  map.Draw(&bank, nullptr, 0, 0, platform::Rect{0, 0, 200, 200});
  map.DrawOnto(&bank, nullptr, 0, 0, platform::Rect{0, 0, 200, 200});
  EXPECT_TRUE(bank.visits.empty());
  map.SetHidden(0);
  map.Draw(nullptr, nullptr, 0, 0, platform::Rect{0, 0, 200, 200});  // no bank: nothing
  map.Draw(&bank, nullptr, 0, 0, platform::Rect{0, 0, 200, 200});
  // The 16 tiles span 4 * 32 = 128 pixels each way and fit the area of 200. The call without a
  // bank added nothing.
  EXPECT_EQ(bank.visits.size(), 16u);
}

TEST(GameMapTest, StoreAndLoad) {
  // 2 columns of 3 rows, tiles 24 wide and 20 high, hidden.
  const std::vector<uint16_t> cells = {1, 2, 3, 0xFFFF, 0, 0x8001};
  const std::vector<uint8_t> record = Record(1, 2, 3, 20, 24, cells);
  // 14 bytes of base record, 28 of integers and 12 of cells make 54.
  ASSERT_EQ(record.size(), 14u + 7 * 4 + 6 * 2);

  CKVR_GameMap map;
  Fill(map, 4, 4);  // cells to be replaced
  map.SetName("old");
  ASSERT_EQ(Load(map, record), 1);
  EXPECT_EQ(map.GetColumnCount(), 2);
  EXPECT_EQ(map.GetRowCount(), 3);
  EXPECT_EQ(map.GetTileWidth(), 24);
  EXPECT_EQ(map.GetTileHeight(), 20);
  EXPECT_EQ(map.GetHidden(), 1);
  EXPECT_EQ(map.GetName(), "");
  for (int column = 0; column < 2; ++column) {
    for (int row = 0; row < 3; ++row) EXPECT_EQ(map.GetCell(column, row), cells[column * 3 + row]);
  }
  // Two columns of 24 end at pixel 47, three rows of 20 at pixel 59.
  EXPECT_EQ(map.ColumnAtX(47), 1);
  EXPECT_EQ(map.ColumnAtX(48), -1);
  EXPECT_EQ(map.RowAtY(59), 2);
  // Storing gives back the same bytes.
  EXPECT_EQ(Store(map), record);
}

TEST(GameMapTest, GridlessRecordsLoadEmpty) {
  CKVR_GameMap withoutRows;
  Fill(withoutRows, 3, 0);
  const std::vector<uint8_t> stored = Store(withoutRows);
  // The record keeps the 3 columns, but loading it gives 0 x 0: without both counts above zero
  // there is no grid.
  EXPECT_EQ(stored, Record(0, 3, 0, 32, 32, {}));

  for (const std::vector<uint8_t>& record :
       {stored, Record(0, 0, 4, 16, 16, {}), Record(0, -5, 3, 16, 16, {})}) {
    CKVR_GameMap map;
    Fill(map, 2, 2);
    ASSERT_EQ(Load(map, record), 1);
    EXPECT_EQ(map.GetColumnCount(), 0);
    EXPECT_EQ(map.GetRowCount(), 0);
    EXPECT_EQ(map.GetTileWidth(), 32);  // the record's tile size is not applied
  }
}

// A tile size of zero or less would divide by zero: nothing is drawn or found.
TEST(GameMapTest, TileSizeOfZeroOrLess) {
  struct Case {
    int tileHeight, tileWidth;
  };
  for (const Case& c : {Case{0, 32}, Case{32, 0}, Case{-8, 32}, Case{32, INT_MIN}}) {
    CKVR_GameMap map;
    ASSERT_EQ(Load(map, Record(0, 2, 2, c.tileHeight, c.tileWidth, {1, 2, 3, 4})), 1);
    EXPECT_EQ(map.GetCell(1, 1), 4);
    RecordingBank bank;
    map.Draw(&bank, nullptr, 0, 0, platform::Rect{0, 0, 100, 100});
    map.DrawOnto(&bank, nullptr, INT_MIN, INT_MIN, platform::Rect{0, 0, 100, 100});
    EXPECT_TRUE(bank.visits.empty());
    // Each direction looks at its own tile size, so a width of 32 still finds column 0 when the
    // height is 0. Drawing needs both.
    EXPECT_EQ(map.ColumnAtX(0), c.tileWidth <= 0 ? -1 : 0);
    EXPECT_EQ(map.RowAtY(0), c.tileHeight <= 0 ? -1 : 0);
  }
}

// A grid larger than the data that follows ends the record early, before the grid is built.
TEST(GameMapTest, OversizedRecordIsRefused) {
  // The sizes have to be compared without overflow: 2^30 x 2 cells of 2 bytes are 2^32 bytes,
  // which would be 0 in 32 bits and match the empty rest. The last case is one cell short of its
  // six.
  struct Case {
    int columns, rows;
    size_t cells;  // present after the integers
  };
  for (const Case& c :
       {Case{INT_MAX, INT_MAX, 4}, Case{INT_MAX, 1, 4}, Case{1 << 30, 2, 0}, Case{2, 3, 5}}) {
    CKVR_GameMap map;
    Fill(map, 2, 2);
    const auto record = Record(0, c.columns, c.rows, 16, 16, std::vector<uint16_t>(c.cells, 7));
    EXPECT_THROW(Load(map, record), platform::ArchiveError) << c.columns << "x" << c.rows;
    // The old 2 x 2 grid is already gone when the exception leaves, and the record's tile size of
    // 16 has not been taken over.
    EXPECT_EQ(map.GetColumnCount(), 0);
    EXPECT_EQ(map.GetRowCount(), 0);
    EXPECT_EQ(map.GetTileWidth(), 32);
  }
}

TEST(GameMapTest, RecordEndingEarlyRaisesTheArchiveError) {
  const std::vector<uint8_t> record = Record(0, 2, 2, 16, 16, {1, 2, 3, 4});
  CKVR_GameMap map;
  // The cuts run from 0 to 39 bytes and end inside the base record or the seven integers, which
  // take 42 bytes together. The same map goes through all of them, so a failed load must leave it
  // usable.
  for (size_t size = 0; size < 14 + 7 * 4; size += 3) {
    const std::vector<uint8_t> cut(record.begin(), record.begin() + size);
    EXPECT_THROW(Load(map, cut), platform::ArchiveError) << size;
  }
}

}  // namespace
