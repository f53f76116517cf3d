// The image bank that animation players and tile maps draw through: holder images by index and
// animation records by number. The bank owns both; players and maps keep no pointer into it
// between calls.
#pragma once

#include <memory>
#include <vector>

class CKVR_BitmapGeneric;

// One animation as a player reads it. The frame count is the number of frame image indexes;
// the other per-frame arrays are read as 0 where they are shorter.
struct CKVR_Animation {
  int m_nKind = 1;  // players draw onto a device context only for kind 1
  std::vector<int> m_frameImages;
  std::vector<int> m_frameDurations;
  std::vector<int> m_frameOffsetsX;
  std::vector<int> m_frameOffsetsY;
  int m_nLoopMode = 0;  // 0 to 7

  int FrameCount() const { return static_cast<int>(m_frameImages.size()); }
  int Duration(int frame) const { return FrameValue(m_frameDurations, frame); }
  int OffsetX(int frame) const { return FrameValue(m_frameOffsetsX, frame); }
  int OffsetY(int frame) const { return FrameValue(m_frameOffsetsY, frame); }

 private:
  static int FrameValue(const std::vector<int>& values, int frame) {
    return frame >= 0 && static_cast<size_t>(frame) < values.size() ? values[frame] : 0;
  }
};

class CKVR_ImageBank {
 public:
  virtual ~CKVR_ImageBank() = default;
  // Null when the bank has no image of that index or no animation of that number.
  virtual CKVR_BitmapGeneric* GetImage(int index) = 0;
  virtual const CKVR_Animation* GetAnimation(int number) = 0;
};

// A bank of images and animation records held in the order the caller adds them: the first
// image added has index 0, the first animation number 0.
class CKVR_SimpleImageBank : public CKVR_ImageBank {
 public:
  CKVR_SimpleImageBank();
  ~CKVR_SimpleImageBank() override;

  CKVR_BitmapGeneric* GetImage(int index) override;
  const CKVR_Animation* GetAnimation(int number) override;

  // Takes the image (null keeps the index free: GetImage gives null for it) and returns its
  // index; -1 when memory runs out.
  int AddImage(std::unique_ptr<CKVR_BitmapGeneric> image);
  // Returns the new animation's number; -1 when memory runs out.
  int AddAnimation(CKVR_Animation animation);
  int GetImageCount() const { return static_cast<int>(m_images.size()); }
  int GetAnimationCount() const { return static_cast<int>(m_animations.size()); }

 private:
  std::vector<std::unique_ptr<CKVR_BitmapGeneric>> m_images;
  std::vector<CKVR_Animation> m_animations;
};
