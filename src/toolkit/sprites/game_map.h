// The tile map: a grid of 16-bit tile numbers stored column by column, each number an image of
// an image bank, drawn cell by cell at the tile size, edited by whole columns and rows, and
// archived as a toolkit record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/surface.h"
#include "platform/types.h"
#include "toolkit/core/object.h"

class CKVR_BitmapGeneric;
class CKVR_ImageBank;

class CKVR_GameMap : public CKVR_Object {
 public:
  // The cell value of an empty cell; every cell the map makes starts with it.
  static constexpr uint16_t kEmptyCell = 0xFFFF;

  CKVR_GameMap();

  // Virtual operations, in table order (the base's string operations sit between Serialize
  // and the destructor).
  int CreateInto(CKVR_ObjectCollection& collection) override;
  int Serialize(platform::Archive& ar) override;
  ~CKVR_GameMap() override;

  virtual int ColumnAtX(int px);
  virtual int RowAtY(int py);
  virtual int GetHidden();
  virtual int SetHidden(int hidden);
  virtual std::string GetSourceClassName(int index);
  // The map's pixel (viewX, viewY) shows at the area's top-left corner; only the area's width
  // and height are used, tiles are placed from (0, 0).
  virtual void Draw(CKVR_ImageBank* bank, platform::Surface* dc, int viewX, int viewY,
                    const platform::Rect& area);
  virtual void DrawOnto(CKVR_ImageBank* bank, CKVR_BitmapGeneric* target, int viewX, int viewY,
                        const platform::Rect& area);
  virtual int RemoveColumn(int index);
  virtual int RemoveRow(int index);
  virtual int InsertColumn(int index);
  virtual int InsertRow(int index);
  virtual int SetCell(int column, int row, uint16_t value);
  virtual uint16_t GetCell(int column, int row);
  virtual void ClearCells();

  int GetColumnCount() const { return m_nColumnCount; }
  int GetRowCount() const { return m_nRowCount; }
  int GetTileWidth() const { return m_nTileWidth; }
  int GetTileHeight() const { return m_nTileHeight; }

 protected:
  int m_nHidden = 0;
  int m_nRowCount = 0;
  int m_nColumnCount = 0;
  int m_nTileWidth = 32;
  int m_nTileHeight = 32;
  // One column per entry, in column order; each holds one cell per row, in row order.
  std::vector<std::vector<uint16_t>> m_columns;

 private:
  // Calls draw(image, x, y) for every visible cell whose tile the bank has, in row order.
  template <class DrawTile>
  void ForEachVisibleTile(CKVR_ImageBank* bank, int viewX, int viewY, const platform::Rect& area,
                          DrawTile drawTile);
};
