// The About box: icon, version, copyright, web address and an OK button, placed in dialog units
// of the interface font.
#pragma once

#include <QDialog>
#include <QRect>

class AboutDialog : public QDialog {
 public:
  explicit AboutDialog(QWidget* parent = nullptr);

  // MapDialogRect: dialog units to pixels (a unit is a quarter of the font's average character
  // width across and an eighth of its height down).
  QRect MapDialogRect(int x, int y, int width, int height) const;

 private:
  int baseX_ = 6;
  int baseY_ = 13;
};
