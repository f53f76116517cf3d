// Fixed texts and resource numbers of the window.
#pragma once

namespace app {

inline constexpr const char* kAppName = "Quillmere";  // window title and message-box title

inline constexpr int kIdsAboutBox = 101;   // string: the context-menu entry for the About box
inline constexpr int kIdrMainFrame = 128;  // icon
inline constexpr int kIdbSkin = 129;       // the panel picture

inline constexpr const char* kAboutMenuFallback = "&About Quillmere...";
inline constexpr const char* kAboutCaption = "About Quillmere";
inline constexpr const char* kAboutVersion = "Quillmere Version 1.0";
inline constexpr const char* kAboutCopyright = "Copyright (C) 2026 The Quillmere developers";

// Window messages and answers kept from the platform the window was first written for.
inline constexpr unsigned kIdmAboutBox = 0x0010;  // system command that shows the About box
inline constexpr unsigned kScClose = 0xF060;
inline constexpr unsigned kScMinimize = 0xF020;
inline constexpr int kHtCaption = 2;
inline constexpr int kHtClose = 20;

}  // namespace app
