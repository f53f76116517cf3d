#include "toolkit/sprites/game_map.h"

#include <algorithm>
#include <climits>
#include <new>

#include "platform/le_bytes.h"
#include "toolkit/holder/bitmap_generic.h"
#include "toolkit/sprites/image_bank.h"

namespace {

// Cells of a loaded record are read in steps of this many, so memory grows only with the data
// that is really there.
constexpr size_t kCellReadStep = size_t{1} << 20;

}  // namespace

CKVR_GameMap::CKVR_GameMap() = default;

CKVR_GameMap::~CKVR_GameMap() = default;

int CKVR_GameMap::CreateInto(CKVR_ObjectCollection& collection) {
  CKVR_GameMap* map = new (std::nothrow) CKVR_GameMap();
  if (map == nullptr) return -1;
  return collection.AddObject(map);
}

int CKVR_GameMap::Serialize(platform::Archive& ar) {
  if (CKVR_Object::Serialize(ar) == 0) return 0;
  if (ar.IsStoring()) {
    ar.WriteInt32(0);
    ar.WriteInt32(1);
    ar.WriteInt32(m_nHidden);
    ar.WriteInt32(m_nColumnCount);
    ar.WriteInt32(m_nRowCount);
    ar.WriteInt32(m_nTileHeight);
    ar.WriteInt32(m_nTileWidth);
    for (const std::vector<uint16_t>& column : m_columns) {
      for (const uint16_t cell : column) ar.WriteUInt16(cell);
    }
    return 1;
  }

  ClearCells();
  ar.ReadInt32();
  ar.ReadInt32();
  m_nHidden = ar.ReadInt32();
  const int32_t columns = ar.ReadInt32();
  const int32_t rows = ar.ReadInt32();
  const int32_t tileHeight = ar.ReadInt32();
  const int32_t tileWidth = ar.ReadInt32();
  // Without a grid no cells follow, and the map keeps its tile size.
  if (columns <= 0 || rows <= 0) return 1;

  // A grid larger than the data left ends the record early, as reading its cells would; it is
  // refused before anything is allocated for it. Where the archive cannot tell what is left, the
  // cells are read in steps before the grid is built.
  const uint64_t cellCount = static_cast<uint64_t>(columns) * static_cast<uint64_t>(rows);
  ar.Require(cellCount * 2);
  std::vector<uint16_t> cells;
  std::vector<uint8_t> bytes;
  while (cells.size() < cellCount) {
    const size_t step =
        static_cast<size_t>(std::min<uint64_t>(kCellReadStep, cellCount - cells.size()));
    bytes.resize(step * 2);
    ar.ReadBytes(bytes.data(), bytes.size());
    for (size_t i = 0; i < step; ++i) {
      cells.push_back(platform::ReadLe16(&bytes[2 * i]));
    }
  }

  m_nTileHeight = tileHeight;
  m_nTileWidth = tileWidth;
  for (int column = 0; column < columns; ++column) {
    if (InsertColumn(column) == 0) {
      ClearCells();
      return 0;
    }
  }
  for (int row = 0; row < rows; ++row) {
    if (InsertRow(row) == 0) {
      ClearCells();
      return 0;
    }
  }
  size_t next = 0;
  for (int column = 0; column < columns; ++column) {
    for (int row = 0; row < rows; ++row) SetCell(column, row, cells[next++]);
  }
  return 1;
}

int CKVR_GameMap::ColumnAtX(int px) {
  if (m_nTileWidth <= 0 || px < 0) return -1;
  if (int64_t{px} >= int64_t{m_nTileWidth} * m_nColumnCount) return -1;
  return px / m_nTileWidth;
}

int CKVR_GameMap::RowAtY(int py) {
  if (m_nTileHeight <= 0 || py < 0) return -1;
  if (int64_t{py} >= int64_t{m_nTileHeight} * m_nRowCount) return -1;
  return py / m_nTileHeight;
}

int CKVR_GameMap::GetHidden() {
  return m_nHidden;
}

int CKVR_GameMap::SetHidden(int hidden) {
  m_nHidden = hidden;
  return 1;
}

std::string CKVR_GameMap::GetSourceClassName(int index) {
  return index == 0 ? "CKVR_BitmapGeneric" : "Not Valid";
}

template <class DrawTile>
void CKVR_GameMap::ForEachVisibleTile(CKVR_ImageBank* bank, int viewX, int viewY,
                                      const platform::Rect& area, DrawTile drawTile) {
  if (m_nColumnCount == 0 || m_nRowCount == 0) return;
  // A tile size of zero or less (a loaded record can hold one) has no cells to place.
  if (m_nTileWidth <= 0 || m_nTileHeight <= 0) return;
  // In 64 bits: the area's size and the positions can leave the int range.
  const int64_t width = int64_t{area.right} - area.left;
  const int64_t height = int64_t{area.bottom} - area.top;
  const int64_t tileWidth = m_nTileWidth;
  const int64_t tileHeight = m_nTileHeight;
  // Truncating division and a remainder with the sign of the view origin: columns and rows left
  // of or above the map are visited too, and read as tile 0.
  const int64_t firstColumn = viewX / tileWidth;
  const int64_t endColumn = std::min<int64_t>((width + viewX) / tileWidth + 1, m_nColumnCount);
  const int64_t firstX = -(viewX % tileWidth);
  const int64_t firstRow = viewY / tileHeight;
  const int64_t endRow = std::min<int64_t>((height + viewY) / tileHeight + 1, m_nRowCount);
  const int64_t firstY = -(viewY % tileHeight);
  if (m_nHidden != 0 || bank == nullptr) return;

  int64_t y = firstY;
  for (int64_t row = firstRow; row < endRow; ++row, y += tileHeight) {
    int64_t x = firstX;
    for (int64_t column = firstColumn; column < endColumn; ++column, x += tileWidth) {
      const uint16_t tile = GetCell(static_cast<int>(column), static_cast<int>(row));
      if (CKVR_BitmapGeneric* image = bank->GetImage(tile)) {
        drawTile(*image, static_cast<double>(x), static_cast<double>(y));
      }
    }
  }
}

void CKVR_GameMap::Draw(CKVR_ImageBank* bank, platform::Surface* dc, int viewX, int viewY,
                        const platform::Rect& area) {
  ForEachVisibleTile(bank, viewX, viewY, area,
                     [dc](CKVR_BitmapGeneric& image, double x, double y) { image.Draw(dc, x, y); });
}

void CKVR_GameMap::DrawOnto(CKVR_ImageBank* bank, CKVR_BitmapGeneric* target, int viewX, int viewY,
                            const platform::Rect& area) {
  ForEachVisibleTile(
      bank, viewX, viewY, area,
      [target](CKVR_BitmapGeneric& image, double x, double y) { image.DrawOnto(target, x, y); });
}

int CKVR_GameMap::RemoveColumn(int index) {
  if (index < 0 || index >= m_nColumnCount) return 0;
  m_columns.erase(m_columns.begin() + index);
  --m_nColumnCount;
  return 1;
}

int CKVR_GameMap::RemoveRow(int index) {
  if (index < 0 || index >= m_nRowCount) return 0;
  for (std::vector<uint16_t>& column : m_columns) column.erase(column.begin() + index);
  --m_nRowCount;
  return 1;
}

int CKVR_GameMap::InsertColumn(int index) {
  if (m_nColumnCount == INT_MAX) return 0;
  index = std::clamp(index, 0, m_nColumnCount);
  try {
    std::vector<uint16_t> column(static_cast<size_t>(m_nRowCount));
    m_columns.insert(m_columns.begin() + index, std::move(column));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  ++m_nColumnCount;
  for (int row = 0; row < m_nRowCount; ++row) SetCell(index, row, kEmptyCell);
  return 1;
}

int CKVR_GameMap::InsertRow(int index) {
  if (m_nRowCount == INT_MAX) return 0;
  index = std::clamp(index, 0, m_nRowCount);
  // Room first, in every column, so a failure leaves every column as it was.
  try {
    for (std::vector<uint16_t>& column : m_columns) {
      if (column.size() == column.capacity()) column.reserve(column.size() * 2 + 8);
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
  for (std::vector<uint16_t>& column : m_columns) {
    column.insert(column.begin() + index, kEmptyCell);
  }
  ++m_nRowCount;
  return 1;
}

int CKVR_GameMap::SetCell(int column, int row, uint16_t value) {
  if (column < 0 || column >= m_nColumnCount || row < 0 || row >= m_nRowCount) return 0;
  m_columns[column][row] = value;
  return 1;
}

uint16_t CKVR_GameMap::GetCell(int column, int row) {
  if (column < 0 || column >= m_nColumnCount || row < 0 || row >= m_nRowCount) return 0;
  return m_columns[column][row];
}

void CKVR_GameMap::ClearCells() {
  m_columns.clear();
  m_columns.shrink_to_fit();
  m_nColumnCount = 0;
  m_nRowCount = 0;
}
