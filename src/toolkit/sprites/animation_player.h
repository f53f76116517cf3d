// The animation player: the play state of one animation of an image bank (which animation and
// frame, the time the frame has left, the running direction, playing or stopped), stepped by
// Tick and drawn with Draw or DrawOnto.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "platform/surface.h"

class CKVR_BitmapGeneric;
struct CKVR_Animation;
class CKVR_ImageBank;

class CKVR_AnimationPlayer {
 public:
  CKVR_AnimationPlayer();

  // Virtual operations, in table order.
  virtual int CopyStateFrom(const CKVR_AnimationPlayer& other);
  virtual CKVR_ImageBank* GetSource();
  virtual int SetSource(CKVR_ImageBank* source);
  virtual void DrawOnto(CKVR_BitmapGeneric* target, int x, int y);
  virtual void Draw(platform::Surface* dc, int x, int y);
  virtual int GetAnimationId();
  virtual int GetDirection();
  virtual double GetTimeLeft();
  virtual int GetFrameIndex();
  virtual int SetFrameIndex(int index);
  virtual int SetTimeLeft(double time);
  virtual int SetDirection(int direction);
  virtual int SetAnimationId(int id);
  virtual int GetFrameImageIndex();
  virtual int IsPlaying();
  virtual int Restart();
  virtual int Stop();
  virtual int Play();
  virtual int Reset();
  virtual int Tick(double elapsed);
  virtual int Advance();
  virtual ~CKVR_AnimationPlayer() = default;

 protected:
  int m_nPlaying = 0;
  CKVR_ImageBank* m_pSource = nullptr;  // not owned
  double m_dTimeLeft = 0;
  int m_nFrameIndex = 0;
  int m_nAnimationId = 0;
  int m_nDirection = 1;  // 1 forward (towards higher frame indexes), 0 backward

 private:
  // The time one round of frame steps adds, summed exactly, and its partial sums' extremes.
  struct RoundGain {
    int64_t gain = 0;
    int64_t highest = std::numeric_limits<int64_t>::min();
    int64_t lowest = 0;  // 0 or below
    bool known = true;   // false when a step added what no duration says, or the sum overflowed
    void Add(std::optional<int> added);
  };
  const CKVR_Animation* CurrentAnimation();
  int CatchUp();
  void SkipWalkOutside();
  std::optional<int> AddedBy(double before);
  bool SkipRounds(const RoundGain& round);
};
