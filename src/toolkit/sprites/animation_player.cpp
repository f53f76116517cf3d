#include "toolkit/sprites/animation_player.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>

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

// The record is asked for again on every call: the bank may change it between calls.
const CKVR_Animation* CKVR_AnimationPlayer::CurrentAnimation() {
  return m_pSource != nullptr ? m_pSource->GetAnimation(m_nAnimationId) : nullptr;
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
  const CKVR_Animation* animation = CurrentAnimation();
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
  const CKVR_Animation* animation = CurrentAnimation();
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
  if (!(m_dTimeLeft > 0) && CatchUp() == 0) return 0;
  m_dTimeLeft -= elapsed;
  return 1;
}

// Steps until time left is above zero, in time bounded by the animation rather than by the time
// owed. Stepping is deterministic in (frame, direction), so the pairs run into a round. The
// pair watched moves on after 1, 2, 4, ... steps, which finds a round of any length; coming back
// to it closes one. A round that adds no time would repeat forever: give up. A round that adds
// time is repeated arithmetically as often as it ends with time left still not above zero, and
// the last, partial round is stepped.
int CKVR_AnimationPlayer::CatchUp() {
  SkipWalkOutside();
  int watchedFrame = m_nFrameIndex;
  int watchedDirection = m_nDirection;
  double watchedTime = m_dTimeLeft;
  RoundGain round;
  int64_t sinceWatch = 0;
  int64_t watchSpan = 1;
  bool unskipped = false;
  while (!(m_dTimeLeft > 0)) {
    const double before = m_dTimeLeft;
    if (Advance() == 0) return 0;
    round.Add(AddedBy(before));
    if (m_nFrameIndex == watchedFrame && m_nDirection == watchedDirection) {
      if (!(m_dTimeLeft > watchedTime)) return 0;
      if (!SkipRounds(round)) {
        // Values a double cannot hold exactly: one more round is stepped, which leaves time
        // left as coarse as the round makes it; if the next round still cannot be skipped, the
        // values are beyond what stepping here can follow.
        if (unskipped) return 0;
        unskipped = true;
      }
      watchedTime = m_dTimeLeft;
      round = RoundGain{};
      sinceWatch = 0;
    } else if (++sinceWatch == watchSpan) {
      watchedFrame = m_nFrameIndex;
      watchedDirection = m_nDirection;
      watchedTime = m_dTimeLeft;
      round = RoundGain{};
      sinceWatch = 0;
      watchSpan *= 2;
    }
  }
  return 1;
}

// A frame index set beyond the frames steps back towards them one frame per step, adding no
// time, until it is inside: those steps are taken at once.
void CKVR_AnimationPlayer::SkipWalkOutside() {
  const CKVR_Animation* animation = CurrentAnimation();
  if (animation == nullptr || animation->FrameCount() < 2) return;
  if (animation->m_nLoopMode < 0 || animation->m_nLoopMode > 7) return;  // an unknown mode stays
  const int count = animation->FrameCount();
  if (m_nDirection != 0 && m_nFrameIndex < -1) m_nFrameIndex = -1;
  if (m_nDirection == 0 && m_nFrameIndex > count) m_nFrameIndex = count;
}

// The time the step just taken added: the new frame's duration. Unknown (nullopt) when time
// left is not what adding it to before gives, as with a replaced Advance.
std::optional<int> CKVR_AnimationPlayer::AddedBy(double before) {
  const CKVR_Animation* animation = CurrentAnimation();
  if (animation == nullptr) return std::nullopt;
  const bool inside = m_nFrameIndex >= 0 && m_nFrameIndex < animation->FrameCount();
  const int added = inside ? animation->Duration(m_nFrameIndex) : 0;
  if (!(m_dTimeLeft == before + added)) return std::nullopt;
  return added;
}

void CKVR_AnimationPlayer::RoundGain::Add(std::optional<int> added) {
  if (!added || __builtin_add_overflow(gain, *added, &gain)) known = false;
  highest = std::max(highest, gain);
  lowest = std::min(lowest, gain);
}

namespace {

// The exponent of the finest power of two that value is a multiple of, at most 0: durations
// are integers, so sums of them and value are multiples of 2 to this power.
int GrainExponent(double value) {
  if (value == 0) return 0;
  int exponent = 0;
  const double mantissa = std::frexp(value, &exponent);
  const auto digits = static_cast<uint64_t>(std::ldexp(std::fabs(mantissa), 53));
  return std::min(0, exponent - 53 + std::countr_zero(digits));
}

}  // namespace

// Takes whole rounds at once, from the watched pair just come back to with time left t: round
// k (k = 0, 1, ...) runs through t + k x gain + each of its partial sums, so it ends without time
// left above zero when k x gain + highest <= -t. Done only where every value of the rounds
// skipped is a double exactly: a multiple of the grain of t, no larger than 2^53 grains. Then
// stepping would add without rounding, and the sum is the very value it would reach.
bool CKVR_AnimationPlayer::SkipRounds(const RoundGain& round) {
  const double t = m_dTimeLeft;
  if (!round.known || round.gain <= 0 || !(t <= 0)) return false;
  const double bound = std::ldexp(1.0, 53 + GrainExponent(t));
  if (-t > bound || round.lowest < -(int64_t{1} << 53)) return false;
  if (-static_cast<double>(round.lowest) > bound + t) return false;
  const auto owed = static_cast<int64_t>(std::floor(-t));  // at most 2^53
  if (owed < round.highest) return true;                   // the next round ends it
  const int64_t rounds = (owed - round.highest) / round.gain + 1;
  m_dTimeLeft = t + static_cast<double>(rounds * round.gain);
  return true;
}

int CKVR_AnimationPlayer::Advance() {
  if (!m_nPlaying) return 0;
  const CKVR_Animation* animation = CurrentAnimation();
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
