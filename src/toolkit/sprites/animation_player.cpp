#include "toolkit/sprites/animation_player.h"

#include <cmath>

#include "toolkit/holder/bitmap_generic.h"
#include "toolkit/sprites/image_bank.h"

namespace {

// Where one frame step lands, before the loop mode has its say.
enum class Step { Inside, PastEnd, PastStart };

}  // namespace

CKVR_AnimationPlayer::CKVR_AnimationPlayer() {
  Reset();
}

int CKVR_AnimationPlayer::CopyStateFrom(const CKVR_AnimationPlayer& other) {
  m_nPlaying = other.m_nPlaying;
  m_pSource = other.m_pSource;
  m_dTimeLeft = other.m_dTimeLeft;
  m_nFrameIndex = other.m_nFrameIndex;
  m_nAnimationId = other.m_nAnimationId;
  m_nDirection = other.m_nDirection;
  return 1;
}

CKVR_ImageBank* CKVR_AnimationPlayer::GetSource() {
  return m_pSource;
}

int CKVR_AnimationPlayer::SetSource(CKVR_ImageBank* source) {
  m_pSource = source;
  return 1;
}

void CKVR_AnimationPlayer::DrawOnto(CKVR_BitmapGeneric* target, int x, int y) {
  if (m_pSource == nullptr) return;
  CKVR_BitmapGeneric* image = m_pSource->GetImage(GetFrameImageIndex());
  const CKVR_Animation* animation = m_pSource->GetAnimation(m_nAnimationId);
  if (image == nullptr || animation == nullptr) return;
  // The image's own offsets are added here truncated, and again by the image as it draws.
  // Summed as doubles: the integer sum, without overflow, for any values.
  const double px =
      static_cast<double>(x) + animation->OffsetX(m_nFrameIndex) + std::trunc(image->GetOffsetX());
  const double py =
      static_cast<double>(y) + animation->OffsetY(m_nFrameIndex) + std::trunc(image->GetOffsetY());
  image->DrawOnto(target, px, py);
}

void CKVR_AnimationPlayer::Draw(platform::Surface* dc, int x, int y) {
  if (m_pSource == nullptr) return;
  const CKVR_Animation* animation = m_pSource->GetAnimation(m_nAnimationId);
  if (animation == nullptr || animation->m_nKind != 1) return;
  CKVR_BitmapGeneric* image = m_pSource->GetImage(GetFrameImageIndex());
  if (image == nullptr) return;
  image->Draw(dc, static_cast<double>(x) + animation->OffsetX(m_nFrameIndex),
              static_cast<double>(y) + animation->OffsetY(m_nFrameIndex));
}

int CKVR_AnimationPlayer::GetAnimationId() {
  return m_nAnimationId;
}

int CKVR_AnimationPlayer::GetDirection() {
  return m_nDirection;
}

double CKVR_AnimationPlayer::GetTimeLeft() {
  return m_dTimeLeft;
}

int CKVR_AnimationPlayer::GetFrameIndex() {
  return m_nFrameIndex;
}

int CKVR_AnimationPlayer::SetFrameIndex(int index) {
  m_nFrameIndex = index;
  return 1;
}

int CKVR_AnimationPlayer::SetTimeLeft(double time) {
  m_dTimeLeft = time;
  return 1;
}

int CKVR_AnimationPlayer::SetDirection(int direction) {
  m_nDirection = direction;
  return 1;
}

int CKVR_AnimationPlayer::SetAnimationId(int id) {
  m_nAnimationId = id;
  return 1;
}

int CKVR_AnimationPlayer::GetFrameImageIndex() {
  const CKVR_Animation* animation =
      m_pSource != nullptr ? m_pSource->GetAnimation(m_nAnimationId) : nullptr;
  if (animation == nullptr || m_nFrameIndex < 0 || m_nFrameIndex >= animation->FrameCount()) {
    return -1;
  }
  return animation->m_frameImages[m_nFrameIndex];
}

int CKVR_AnimationPlayer::IsPlaying() {
  return m_nPlaying;
}

int CKVR_AnimationPlayer::Restart() {
  Stop();
  Reset();
  Play();
  return 1;
}

int CKVR_AnimationPlayer::Stop() {
  m_nPlaying = 0;
  return 1;
}

int CKVR_AnimationPlayer::Play() {
  m_nPlaying = 1;
  return 1;
}

int CKVR_AnimationPlayer::Reset() {
  const CKVR_Animation* animation =
      m_pSource != nullptr ? m_pSource->GetAnimation(m_nAnimationId) : nullptr;
  if (animation != nullptr && animation->FrameCount() >= 1) {
    if (animation->m_nLoopMode >= 4 && animation->m_nLoopMode <= 7) {
      m_nFrameIndex = animation->FrameCount() - 1;
      m_nDirection = 0;
    } else {
      m_nFrameIndex = 0;
      m_nDirection = 1;
    }
    m_dTimeLeft = animation->Duration(m_nFrameIndex);
    return 1;
  }
  m_dTimeLeft = 0.0;
  m_nFrameIndex = 0;
  m_nDirection = 1;
  return 0;
}

int CKVR_AnimationPlayer::Tick(double elapsed) {
  if (!m_nPlaying) return 0;
  // Frames whose durations add up to nothing over a round would be stepped through forever.
  // Stepping is deterministic in (frame, direction), so coming back to a watched pair without
  // time left having grown means no further round adds time either. The pair watched moves on
  // after 1, 2, 4, ... steps, which finds a round of any length.
  int watchedFrame = m_nFrameIndex;
  int watchedDirection = m_nDirection;
  double watchedTime = m_dTimeLeft;
  int sinceWatch = 0;
  int watchSpan = 1;
  for (int steps = 0; !(m_dTimeLeft > 0); ++steps) {
    if (steps == kMaxTickSteps) return 0;
    if (Advance() == 0) return 0;
    if (m_nFrameIndex == watchedFrame && m_nDirection == watchedDirection) {
      if (!(m_dTimeLeft > watchedTime)) return 0;
      watchedTime = m_dTimeLeft;
      sinceWatch = 0;
    } else if (++sinceWatch == watchSpan) {
      watchedFrame = m_nFrameIndex;
      watchedDirection = m_nDirection;
      watchedTime = m_dTimeLeft;
      sinceWatch = 0;
      if (watchSpan < kMaxTickSteps) watchSpan *= 2;
    }
  }
  m_dTimeLeft -= elapsed;
  return 1;
}

int CKVR_AnimationPlayer::Advance() {
  if (!m_nPlaying) return 0;
  const CKVR_Animation* animation =
      m_pSource != nullptr ? m_pSource->GetAnimation(m_nAnimationId) : nullptr;
  if (animation == nullptr || animation->FrameCount() < 2) {
    Reset();
    Stop();
    return 0;
  }
  const int count = animation->FrameCount();
  const int mode = animation->m_nLoopMode;
  int index = m_nFrameIndex;
  if (mode < 0 || mode > 7) {
    // An unknown mode steps nowhere; the frame's duration is still added below.
  } else {
    // Compared before stepping, so indexes set far outside the frames cannot overflow.
    Step step = Step::Inside;
    if (m_nDirection != 0) {
      if (index >= count - 1) {
        step = Step::PastEnd;
      } else {
        ++index;
      }
    } else if (index <= 0) {
      step = Step::PastStart;
    } else {
      --index;
    }
    bool stop = false;
    if (step == Step::PastEnd) {
      switch (mode) {
        case 0:
        case 4:
          index = count - 1;
          stop = true;
          break;
        case 1:
          index = 0;
          break;
        case 2:
        case 3:
        case 7:
          index = count - 2;
          m_nDirection = 0;
          break;
        case 5:
          index = count - 1;
          m_nDirection = 0;
          break;
        case 6:
          index = count - 1;
          stop = true;
          break;
      }
    } else if (step == Step::PastStart) {
      switch (mode) {
        case 0:
        case 2:
        case 4:
          index = 0;
          stop = true;
          break;
        case 1:
          index = 0;
          m_nDirection = 1;
          break;
        case 3:
        case 6:
        case 7:
          index = 1;
          m_nDirection = 1;
          break;
        case 5:
          index = count - 1;
          break;
      }
    }
    m_nFrameIndex = index;
    if (stop) {
      Stop();
      return 0;
    }
  }
  // Overshoot below zero is kept, so time carries over from frame to frame. A frame index set
  // beyond the frames has no duration to add.
  if (index >= 0 && index < count) m_dTimeLeft += animation->Duration(index);
  return 1;
}
