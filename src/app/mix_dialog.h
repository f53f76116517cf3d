// The main window: a frameless 542 x 275 panel painted with the skin, with the mode list, the
// close hot spot, drag-anywhere moving, the About box and file drops that start a mix run.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QIcon>
#include <QImage>
#include <QPoint>
#include <memory>

#include "platform/bitmap.h"
#include "platform/codecs.h"
#include "platform/surface.h"
#include "platform/types.h"
#include "platform/window.h"

class QComboBox;
class DialogMixHost;
namespace app {
class DesktopNotifier;
}

class MixDialog : public QDialog, public platform::Window {
 public:
  static constexpr int kWidth = 542;
  static constexpr int kHeight = 275;
  static constexpr int kCornerSize = 32;
  // How far the pointer travels with the button held before a press becomes a move, in pixels
  // along either axis.
  static constexpr int kMoveThreshold = 3;

  explicit MixDialog(QWidget* parent = nullptr);
  ~MixDialog() override;

  // The handlers, named after the messages they answer; the Qt events below call them.
  bool OnInitDialog();
  void OnPaint();
  int OnNcHitTest(QPoint screenPoint);
  // A press off the hot spot arms a move, which StartMoveOnceMoved starts once the pointer has
  // travelled kMoveThreshold with the button held; a release first leaves it a click.
  void OnNcLButtonDown(int hitTest, QPoint screenPoint);
  void StartMoveOnceMoved(QPoint screenPoint);
  bool MovePending() const { return movePending_; }
  void OnNcLButtonDblClk(int hitTest, QPoint screenPoint);
  void OnSysCommand(unsigned id);
  QIcon OnQueryDragIcon() const { return m_hIcon; }
  void OnDropFiles(const platform::DropHandle& drop);
  void OnDestroy();

  // platform::Window: paints the skin again (wiping any preview) before returning.
  void RedrawNow() override;

  platform::WindowHandle Handle() const { return handle_; }
  QComboBox* ModeList() const { return m_combo; }
  // The window's own drawing surface, which the screen shows.
  platform::Surface& ClientSurface() { return surface_; }
  bool IsRunning() const { return running_; }
  // Shows the surface as it is now, at most about 30 times a second.
  void PresentPreview();
  // Shows the surface as it is now, without painting the skin.
  void PresentNow();

  // What tells the desktop about a finished mix; by default one on the session bus, made when
  // first needed.
  void SetNotifier(std::unique_ptr<app::DesktopNotifier> notifier);

  // Files to mix as soon as the window is up, as if they had been dropped on it.
  void SetInitialDrop(platform::DropHandle drop);

  // Ends the dialog, after which the window is gone (OnDestroy); during a run, once it ends.
  void done(int result) override;

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  bool InHotSpot(QPoint screenPoint) const;
  void QueueClose();
  void ConfirmPosition();

  QComboBox* m_combo = nullptr;  // a child, owned by Qt
  QIcon m_hIcon;

  std::unique_ptr<platform::Bitmap> bitmap_;  // 32 bpp, top-down: what the screen shows
  platform::Surface surface_;
  QImage image_;  // a view of bitmap_

  std::unique_ptr<platform::ImagingSession> session_;
  std::unique_ptr<DialogMixHost> host_;
  std::unique_ptr<app::DesktopNotifier> notifier_;
  platform::WindowHandle handle_ = 0;
  bool initialised_ = false;
  bool destroyed_ = false;
  bool running_ = false;
  bool skinPending_ = true;  // the next paint loads the skin again
  bool exposed_ = false;     // painted on screen at least once
  QElapsedTimer previewTimer_;
  platform::DropHandle initialDrop_;
  bool hasInitialDrop_ = false;
  bool closePending_ = false;
  bool movePending_ = false;  // pressed off the hot spot, not yet moved far enough
  QPoint pressPoint_;         // on the screen
};
