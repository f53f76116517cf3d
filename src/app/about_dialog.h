// The About box: icon, version, copyright, where the documents are and an OK button, placed in
// dialog units of the interface font.
#pragma once

#include <QDialog>
#include <QRect>
#include <QString>

// What the About box's address line shows for a binary in binDir: the installed documents
// (<prefix>/share/doc/quillmere beside <prefix>/bin) where they exist, else the help command,
// which always does.
QString AboutDocumentsPlace(const QString& binDir);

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
