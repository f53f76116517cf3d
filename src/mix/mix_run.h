// The mix run: from the items of one drop to the mixed 24-bit BMP next to the first file.
#pragma once

#include <string>

#include "platform/surface.h"
#include "platform/types.h"
#include "platform/window.h"

// What the run needs of the window (or of whatever front end drives it).
class MixHost {
 public:
  virtual ~MixHost() = default;
  // The selected index of the mode list (CB_GETCURSEL).
  virtual int SelectedMode() = 0;
  // A drawing surface on the client area for the preview, and its rectangle; null for no
  // preview (then no per-pixel callback runs at all).
  virtual platform::Surface* ClientSurface() = 0;
  virtual platform::Rect ClientRect() = 0;
  // RedrawWindow(RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW): repaint everything now.
  virtual void Redraw() = 0;
  // A modal message with one OK button; returns when the user has closed it.
  virtual void ShowMessage(const std::string& text) = 0;
  virtual platform::WindowHandle Window() = 0;
  // Called after each preview point drawn on ClientSurface(), so a window can show progress.
  virtual void PreviewPointDrawn() {}
};

inline constexpr const char* kNeedTwoFilesMessage = "At least two images files are needed !";
inline constexpr const char* kFailedMessage = "Failed !";

// OnDropFiles: the whole run, to its end, on the calling thread.
void RunMix(MixHost& host, const platform::DropHandle& drop);
