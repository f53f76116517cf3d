// Window handles and the dropped-item list: what the toolkit and the mix run need to know of
// the windows that a front end creates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// An opaque handle; 0 is never a window.
using WindowHandle = uintptr_t;

// What the platform layer can ask of a front end's window.
class Window {
 public:
  virtual ~Window() = default;
  // RedrawWindow with RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW (and RDW_ALLCHILDREN): the
  // whole window repaints before this returns.
  virtual void RedrawNow() = 0;
};

// Registration is thread-safe. A handle stays invalid after UnregisterWindow.
WindowHandle RegisterWindow(Window* window);
void UnregisterWindow(WindowHandle handle);
bool IsWindow(WindowHandle handle);
// Redraws the window now; false when the handle is not a window.
bool RedrawWindow(WindowHandle handle);

// The application's main window (AfxGetMainWnd); 0 when none is set.
void SetMainWindow(WindowHandle handle);
WindowHandle MainWindow();

// The items of one drop, in the order the platform gave them; an item may be empty.
// The three queries follow DragQueryFileA.
class DropHandle {
 public:
  DropHandle() = default;
  explicit DropHandle(std::vector<std::string> items) : items_(std::move(items)) {}

  uint32_t QueryCount() const { return static_cast<uint32_t>(items_.size()); }
  // Length of item index in bytes without the terminating zero; 0 for an index out of range.
  uint32_t QueryLength(uint32_t index) const;
  // Copies item index and a terminating zero into buffer (at most size bytes in all, cut to
  // fit); returns the number of bytes copied without the zero.
  uint32_t QueryItem(uint32_t index, char* buffer, uint32_t size) const;

 private:
  std::vector<std::string> items_;
};

}  // namespace platform
