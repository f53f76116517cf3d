// The animation player: the play state of one animation of an image bank (which animation and
// frame, the time the frame has left, the running direction, playing or stopped), stepped by
// Tick and drawn with Draw or DrawOnto.
#pragma once

#include "platform/surface.h"

class CKVR_BitmapGeneric;
class CKVR_ImageBank;

class CKVR_AnimationPlayer {
 public:
  // One Tick gives up after this many frame steps in all, however much time is still owed.
  static constexpr int kMaxTickSteps = 1 << 20;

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
};
