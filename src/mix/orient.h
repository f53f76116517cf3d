// Turning an input upright before it is mixed, as its file's EXIF orientation says.
#pragma once

#include <string>

class CKVR_BmpAlpha32;

// Turns image upright for EXIF orientation 1 to 8 (width and height swap for 5 to 8). 1 when
// done or when there is nothing to do, 0 when the turned store could not be made (the image is
// then unchanged).
int OrientImage(CKVR_BmpAlpha32& image, int orientation);

// OrientImage with the orientation read from the image's file; 1 also for a file that says
// nothing or cannot be read again.
int OrientImageAsFileSays(CKVR_BmpAlpha32& image, const std::string& path);
