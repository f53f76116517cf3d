/*
 * Tests how the animation player steps, keeps time and draws from an image bank. Advance moves by
 * one frame and adds its duration to the time left. Tick takes such steps until the time left is
 * above 0 and then subtracts the elapsed time, so a long tick leaves a debt that the next one
 * pays. Long catch-ups are compared with a plain step-by-step reference, and still longer ones
 * with end states worked out by hand. The drawing tests read pixels back from a target bitmap.
 */
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/argb_image.h"
#include "toolkit/holder/bitmap_generic.h"
#include "toolkit/sprites/animation_player.h"
#include "toolkit/sprites/image_bank.h"

namespace {

// Frame i shows image 10 + i, so an image index cannot be mistaken for a frame index. The loop
// reads the size of durations and so has to run before the move.
CKVR_Animation MakeAnimation(int mode, std::vector<int> durations) {
  CKVR_Animation animation;
  animation.m_nLoopMode = mode;
  for (size_t i = 0; i < durations.size(); ++i) animation.m_frameImages.push_back(10 + int(i));
  animation.m_frameDurations = std::move(durations);
  return animation;
}

// A player on animation 0 of its own bank, restarted.
struct Rig {
  explicit Rig(CKVR_Animation animation) {
    bank.AddAnimation(std::move(animation));
    player.SetSource(&bank);
    player.SetAnimationId(0);
    player.Restart();
  }
  // Declared before the player, so it is destroyed after the player that was given its address.
  CKVR_SimpleImageBank bank;
  CKVR_AnimationPlayer player;
};

TEST(AnimationPlayerTest, LoopModeSequences) {
  struct Case {
    int mode;
    int frames;
    std::vector<int> sequence;  // from Restart, one entry per successful Advance after it
    bool stops;                 // the next Advance stops on the last entry
  };
  // After Restart, modes 4 to 7 begin on the last frame and modes 0 to 3 on frame 0. Ping-pong
  // does not repeat the end frames: mode 3 goes 0, 1, 2, 1, 0. Modes 8 and -1 stay on frame 0, yet
  // Advance still returns 1 and adds its duration.
  const Case cases[] = {
      {1, 3, {0, 1, 2, 0, 1, 2, 0}, false},
      {3, 3, {0, 1, 2, 1, 0, 1, 2}, false},
      {7, 3, {2, 1, 0, 1, 2, 1, 0}, false},
      {5, 3, {2, 1, 0, 2, 1, 0}, false},
      {2, 3, {0, 1, 2, 1, 0}, true},
      {0, 3, {0, 1, 2}, true},
      {4, 3, {2, 1, 0}, true},
      {6, 3, {2, 1, 0, 1, 2}, true},
      {2, 2, {0, 1, 0}, true},
      {8, 3, {0, 0, 0}, false},
      {-1, 3, {0, 0, 0}, false},
  };
  const std::vector<int> durations = {100, 200, 300};
  for (const Case& c : cases) {
    Rig rig(MakeAnimation(c.mode, {durations.begin(), durations.begin() + c.frames}));
    CKVR_AnimationPlayer& p = rig.player;
    ASSERT_EQ(p.GetFrameIndex(), c.sequence[0]) << c.mode;
    // No Tick runs here, so nothing is taken off and the durations add up: mode 3 reaches 100,
    // 300, 600, 800, 900 over its first five entries.
    double time = durations[c.sequence[0]];
    EXPECT_EQ(p.GetTimeLeft(), time) << c.mode;
    EXPECT_EQ(p.GetFrameImageIndex(), 10 + c.sequence[0]) << c.mode;
    for (size_t i = 1; i < c.sequence.size(); ++i) {
      ASSERT_EQ(p.Advance(), 1) << c.mode << " step " << i;
      ASSERT_EQ(p.GetFrameIndex(), c.sequence[i]) << c.mode << " step " << i;
      time += durations[c.sequence[i]];
      EXPECT_EQ(p.GetTimeLeft(), time) << c.mode << " step " << i;
    }
    if (c.stops) {
      EXPECT_EQ(p.Advance(), 0) << c.mode;
      EXPECT_EQ(p.GetFrameIndex(), c.sequence.back()) << c.mode;
      EXPECT_EQ(p.IsPlaying(), 0) << c.mode;
      EXPECT_EQ(p.GetTimeLeft(), time) << c.mode;  // stopping adds no time
      EXPECT_EQ(p.Advance(), 0) << c.mode;
    } else {
      EXPECT_EQ(p.IsPlaying(), 1) << c.mode;
    }
  }
}

// Records each Advance with the frame and time left it leaves.
class RecordingPlayer : public CKVR_AnimationPlayer {
 public:
  // Tick reaches this override because Advance is virtual, which makes the steps inside one Tick
  // visible.
  int Advance() override {
    const int result = CKVR_AnimationPlayer::Advance();
    steps.emplace_back(GetFrameIndex(), GetTimeLeft());
    return result;
  }
  std::vector<std::pair<int, double>> steps;
};

TEST(AnimationPlayerTest, TickCarriesTimeOverFrames) {
  CKVR_SimpleImageBank bank;
  bank.AddAnimation(MakeAnimation(1, {100, 100}));
  RecordingPlayer p;
  p.SetSource(&bank);
  p.Restart();
  ASSERT_EQ(p.GetTimeLeft(), 100);

  EXPECT_EQ(p.Tick(250), 1);
  EXPECT_EQ(p.GetTimeLeft(), -150);
  EXPECT_EQ(p.GetFrameIndex(), 0);
  EXPECT_TRUE(p.steps.empty());

  // The first Tick found 100 left, so no step was due and 100 - 250 gave -150. Now the debt is
  // paid first: -150 + 100 = -50 on frame 1, then 50 on frame 0, and 50 - 250 = -200.
  EXPECT_EQ(p.Tick(250), 1);
  const std::vector<std::pair<int, double>> expected = {{1, -50.0}, {0, 50.0}};
  EXPECT_EQ(p.steps, expected);
  EXPECT_EQ(p.GetTimeLeft(), -200);
}

TEST(AnimationPlayerTest, StoppedPlayerNeitherTicksNorAdvances) {
  Rig rig(MakeAnimation(1, {100, 100}));
  CKVR_AnimationPlayer& p = rig.player;
  p.SetTimeLeft(-30);
  p.Stop();
  EXPECT_EQ(p.Tick(50), 0);
  EXPECT_EQ(p.GetTimeLeft(), -30);
  EXPECT_EQ(p.Advance(), 0);
  EXPECT_EQ(p.GetFrameIndex(), 0);
  EXPECT_EQ(p.GetTimeLeft(), -30);
}

TEST(AnimationPlayerTest, RestartAfterPlayOnceEnds) {
  Rig rig(MakeAnimation(0, {10, 20, 30}));
  CKVR_AnimationPlayer& p = rig.player;
  // Time left goes 10, -15, -20, -15, and the fourth Tick finds no frame left and stops. The bound
  // of 10 keeps the test from hanging if the player did not stop.
  for (int i = 0; i < 10 && p.IsPlaying(); ++i) p.Tick(25);
  ASSERT_EQ(p.IsPlaying(), 0);
  EXPECT_EQ(p.GetFrameIndex(), 2);
  const double left = p.GetTimeLeft();
  EXPECT_EQ(p.Tick(25), 0);
  EXPECT_EQ(p.GetTimeLeft(), left);

  EXPECT_EQ(p.Restart(), 1);
  EXPECT_EQ(p.IsPlaying(), 1);
  EXPECT_EQ(p.GetFrameIndex(), 0);
  EXPECT_EQ(p.GetDirection(), 1);
  EXPECT_EQ(p.GetTimeLeft(), 10);
}

TEST(AnimationPlayerTest, NothingToPlay) {
  struct Case {
    const char* what;
    bool source;
    int animationId;
    std::vector<int> durations;  // of animation 0, whose first frame shows image 10
    int frameIndex;              // set after Restart; -1 keeps it
    int resetResult;
    bool drawn;
  };
  // The single frame resets and draws but cannot step: Advance returns 0 for it although mode 1
  // loops. A frame index outside the frames is set after Reset, which has succeeded by then, and
  // yields no image.
  const Case cases[] = {
      {"no source", false, 0, {10, 10}, -1, 0, false},
      {"no such animation", true, 5, {10, 10}, -1, 0, false},
      {"no frames", true, 0, {}, -1, 0, false},
      {"single frame", true, 0, {10}, -1, 1, true},
      {"frame index beyond the frames", true, 0, {10, 10}, 7, 1, false},
      {"negative frame index", true, 0, {10, 10}, INT_MIN, 1, false},
  };
  for (const Case& c : cases) {
    CKVR_SimpleImageBank bank;
    bank.AddAnimation(MakeAnimation(1, c.durations));
    // Ten empty slots put the real image at index 10, the one that the first frame of
    // MakeAnimation names.
    for (int i = 0; i < 10; ++i) bank.AddImage(nullptr);
    auto image = std::make_unique<CKVR_BitmapGeneric>();
    ASSERT_EQ(image->Create(4, 2, 2, 0), 1);
    image->FillSolid(platform::Rgb(0, 0, 200));
    ASSERT_EQ(bank.AddImage(std::move(image)), 10);

    CKVR_AnimationPlayer p;
    EXPECT_EQ(p.GetSource(), nullptr);
    EXPECT_EQ(p.IsPlaying(), 0);
    if (c.source) p.SetSource(&bank);
    p.SetAnimationId(c.animationId);
    EXPECT_EQ(p.Reset(), c.resetResult) << c.what;
    p.Restart();
    if (c.frameIndex != -1) p.SetFrameIndex(c.frameIndex);
    EXPECT_EQ(p.GetFrameImageIndex(), c.drawn ? 10 : -1) << c.what;
    if (c.resetResult == 0) {
      EXPECT_EQ(p.GetTimeLeft(), 0.0) << c.what;
      EXPECT_EQ(p.GetFrameIndex(), 0) << c.what;
      EXPECT_EQ(p.GetDirection(), 1) << c.what;
    }
    for (bool onto : {false, true}) {
      CKVR_BitmapGeneric target;
      ASSERT_EQ(target.Create(4, 4, 4, 0), 1);
      if (onto) {
        p.DrawOnto(&target, 1, 1);
      } else {
        p.Draw(target.GetSurfaceDC(), 1, 1);
      }
      EXPECT_EQ(target.GetPixelColor(1, 1), c.drawn ? platform::Rgb(0, 0, 200) : 0u) << c.what;
    }
    // Whatever cannot step is reset and stopped by Advance.
    if (c.frameIndex == -1) {
      EXPECT_EQ(p.Advance(), 0) << c.what;
      EXPECT_EQ(p.IsPlaying(), 0) << c.what;
      EXPECT_EQ(p.GetFrameIndex(), 0) << c.what;
    }
  }
}

// The player's state as the steps read it, and the steps themselves, one by one, without any
// bound: the reference Tick is held to.
struct Stepped {
  int index;
  int direction;
  double timeLeft;
  bool playing = true;
  friend bool operator==(const Stepped&, const Stepped&) = default;
};

// Takes one step and returns 1, or returns 0 once playback has stopped. A direction other than 0
// is forward. Modes outside 0 to 7 skip the move and add the current frame's duration again.
int ReferenceAdvance(const CKVR_Animation& a, Stepped& s) {
  if (!s.playing) return 0;
  const int count = a.FrameCount();
  const int mode = a.m_nLoopMode;
  if (mode >= 0 && mode <= 7) {
    bool stop = false;
    if (s.direction != 0 && ++s.index >= count) {
      // Indexed by mode: the frame that follows a run past the end. Ping-pong turns to count - 2
      // so that the last frame is not shown twice; with 3 frames, mode 3 goes from 2 to 1. Modes
      // 0, 4 and 6 stop on the last frame, mode 1 wraps to 0 and stays forward, and the rest turn
      // backward.
      const int past[8] = {count - 1, 0,         count - 2, count - 2,
                           count - 1, count - 1, count - 1, count - 2};
      s.index = past[mode];
      stop = mode == 0 || mode == 4 || mode == 6;
      if (mode != 1 && !stop) s.direction = 0;
    } else if (s.direction == 0 && --s.index < 0) {
      // The same for a run before frame 0: mode 5 wraps to the last frame and stays backward,
      // modes 0, 2 and 4 stop on frame 0, and the rest turn forward.
      const int past[8] = {0, 0, 0, 1, 0, count - 1, 1, 1};
      s.index = past[mode];
      stop = mode == 0 || mode == 2 || mode == 4;
      if (mode != 5 && !stop) s.direction = 1;
    }
    if (stop) {
      s.playing = false;
      return 0;
    }
  }
  // A negative index adds no time. Going forward from -3,000,000 with -0.5 left, the time first
  // changes at frame 0, where a duration of 1 makes it 0.5.
  if (s.index >= 0) s.timeLeft += a.Duration(s.index);
  return 1;
}

int ReferenceTick(const CKVR_Animation& a, Stepped& s, double elapsed) {
  if (!s.playing) return 0;
  // A time left of exactly 0 still calls for a step. Rounds that gain nothing would keep this loop
  // running, so such cases are tested without the reference. A stop returns before elapsed is
  // taken off.
  while (!(s.timeLeft > 0)) {
    if (ReferenceAdvance(a, s) == 0) return 0;
  }
  s.timeLeft -= elapsed;
  return 1;
}

Stepped StateOf(CKVR_AnimationPlayer& p) {
  return {p.GetFrameIndex(), p.GetDirection(), p.GetTimeLeft(), p.IsPlaying() != 0};
}

std::string Show(const Stepped& s) {
  return "frame " + std::to_string(s.index) + " direction " + std::to_string(s.direction) +
         " time " + std::to_string(s.timeLeft) + (s.playing ? "" : " stopped");
}

// Catching up on much elapsed time steps through many rounds; Tick takes the rounds that gain
// time arithmetically and ends exactly where the steps one by one end (the reference runs up
// to a few million steps per case).
TEST(AnimationPlayerTest, TickCatchesUpExactlyAsTheStepsDo) {
  // 2000 frames with one unit of time at frame 1000: a ping-pong round is 2 * 1999 = 3998 steps
  // and passes that frame twice, so it gains 2.
  std::vector<int> long3(2000, 0);
  long3[1000] = 1;
  struct Case {
    const char* what;
    int mode;
    std::vector<int> durations;
    std::optional<Stepped> start;  // none: as Restart leaves it
    std::vector<double> ticks;
  };
  // The first tick runs up the debt and a later one pays it: 1 - 3,000,000 = -2,999,999 takes
  // 3,000,000 steps to reach 1. With {5, -4} a round gains 1 but peaks midway, so the step that
  // ends the catch-up can lie inside a round. The fractions are exact in binary, which allows
  // comparing with ==.
  const Case cases[] = {
      {"two frames of 1", 1, {1, 1}, {}, {3'000'000, 10, 10, 10}},
      {"fractions", 1, {1, 1}, {}, {2'999'999.75, 10.5, 0.25, 1e6 + 0.125}},
      {"ping-pong through a negative frame", 3, {2, -1, 3}, {}, {1e6 + 0.5, 3, 1e5}},
      {"ping-pong from the end, with dips", 7, {4, -6, 5, 0}, {}, {5e5, 7, 123'456.5}},
      {"dips below the start every round", 1, {5, -4}, {}, {1e6, 2}},
      {"backward loop, mostly empty", 5, {0, 0, 1}, {}, {1e6, 1}},
      {"unknown mode stays on its frame", 8, {2, 5}, {}, {1e6 + 0.5, 4}},
      {"a round of 3998 steps", 3, long3, {}, {2000, 2}},
      {"far beyond the frames, backward", 1, {1, 1}, Stepped{3'000'000, 0, 0}, {7, 3'000'000}},
      {"far before the frames, forward", 3, {1, 2, 3}, Stepped{-3'000'000, 1, -0.5}, {7}},
      {"play once ends while catching up", 0, {1, 1, 1}, {}, {100, 1}},
      {"forward then back ends while catching up", 2, {1, 2, 3}, {}, {1e6, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CKVR_Animation animation = MakeAnimation(c.mode, c.durations);
    Rig rig(animation);
    CKVR_AnimationPlayer& p = rig.player;
    if (c.start) {
      p.SetFrameIndex(c.start->index);
      p.SetDirection(c.start->direction);
      p.SetTimeLeft(c.start->timeLeft);
    }
    Stepped expected = StateOf(p);
    for (double elapsed : c.ticks) {
      const int result = ReferenceTick(animation, expected, elapsed);
      EXPECT_EQ(p.Tick(elapsed), result) << elapsed;
      const Stepped got = StateOf(p);
      EXPECT_EQ(got, expected) << elapsed << ": " << Show(got) << ", not " << Show(expected);
    }
  }
}

// Beyond what a reference can step: the end state follows from the round by hand.
TEST(AnimationPlayerTest, TickCatchesUpOnAnyRepresentableDebt) {
  // Traced by that rule, 1 - 10^15 takes 10^15 steps, an even number, so frame 0 returns with 1
  // left, and 1 - 1 = 0. From -2^53 it takes 2^53 + 1, an odd number, so frame 1 becomes 0 with 1
  // - 0.5 = 0.5. From INT_MAX or INT_MIN the index first travels to the frames without gaining
  // time, and the first frame it meets gives 1 - 7 = -6.
  struct Case {
    const char* what;
    int mode;
    Stepped start;
    double elapsed;
    Stepped end;
  };
  // Two frames of duration 1: time left x (not above 0) takes floor(-x) + 1 steps, each adding
  // 1, and the frames alternate (in ping-pong as in the forward loop).
  const Case cases[] = {
      {"10^15 owed", 1, {0, 1, 1 - 1e15}, 1, {0, 1, 0}},
      {"2^53 owed", 1, {1, 1, -9007199254740992.0}, 0.5, {0, 1, 0.5}},
      {"at INT_MAX, backward", 1, {INT_MAX, 0, 0}, 7, {1, 0, -6}},
      {"at INT_MIN, forward", 1, {INT_MIN, 1, 0}, 7, {0, 1, -6}},
      {"ping-pong, 10^12 + 0.5 owed", 3, {0, 1, -1e12 - 0.5}, 1, {1, 1, -0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(MakeAnimation(c.mode, {1, 1}));
    CKVR_AnimationPlayer& p = rig.player;
    p.SetFrameIndex(c.start.index);
    p.SetDirection(c.start.direction);
    p.SetTimeLeft(c.start.timeLeft);
    EXPECT_EQ(p.Tick(c.elapsed), 1);
    const Stepped got = StateOf(p);
    EXPECT_EQ(got, c.end) << Show(got);
  }
}

// Rounds that add no time would be stepped forever, and so would time left too large for a
// frame's duration to change it exactly: Tick gives up there (and only there) with 0, without
// taking the elapsed time off.
TEST(AnimationPlayerTest, TickGivesUpOnRoundsThatCannotCatchUp) {
  struct Case {
    int mode;
    std::vector<int> durations;
    Stepped start;
  };
  // {5, -5, -5} going backward from frame 2 runs -5, 0, -5, -10 and so loses 10 a round without
  // rising above 0. Near 10^17 doubles lie 16 apart: adding 1 is lost, and adding 100 moves the
  // value by 96.
  const Case cases[] = {
      {1, {0, 0, 0}, {0, 1, 0}},
      {3, {0, 0, 0}, {0, 1, 0}},
      {7, {5, -5, -5}, {2, 0, 0}},
      {8, {0, 0}, {0, 1, 0}},
      {8, {1, 1}, {5, 1, 0}},          // an unknown mode beyond the frames
                                       // adds nothing
      {1, {0, 0}, {INT_MAX, 0, 0}},    // reaches the frames, which add nothing
      {1, {1, 1}, {0, 1, -1e17}},      // 1 + -10^17 is -10^17 again
      {1, {100, 100}, {0, 1, -1e17}},  // each step rounds to a multiple of 16
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.durations) + " " + Show(c.start));
    Rig rig(MakeAnimation(c.mode, c.durations));
    CKVR_AnimationPlayer& p = rig.player;
    p.SetFrameIndex(c.start.index);
    p.SetDirection(c.start.direction);
    p.SetTimeLeft(c.start.timeLeft);
    EXPECT_EQ(p.Tick(7), 0);
    // The end of a play-once animation also returns 0 but stops the player; giving up leaves it
    // playing.
    EXPECT_EQ(p.IsPlaying(), 1);
    EXPECT_LE(p.GetTimeLeft(), 0);
  }
}

TEST(AnimationPlayerTest, DrawAndDrawOntoPositions) {
  struct Case {
    int kind;
    bool onto;
    bool drawn;
    int x, y;  // where the image's top-left corner lands
  };
  // Frame offsets (3, 4), image offsets (2.7, -1.5), drawn at (10, 10). Draw hands (13, 14)
  // to the image, which adds its offsets: (15.7, 12.5). DrawOnto adds the truncated image
  // offsets first, (15, 13), and the image adds them again: (17.7, 11.5).
  const Case cases[] = {
      {1, false, true, 15, 12},
      {2, false, false, 0, 0},
      {1, true, true, 17, 11},
      {2, true, true, 17, 11},
  };
  // Kind 2 is drawn by DrawOnto but not by Draw. The fractional positions land truncated, (15.7,
  // 12.5) on (15, 12).
  for (const Case& c : cases) {
    CKVR_SimpleImageBank bank;
    auto image = std::make_unique<CKVR_BitmapGeneric>();
    auto pixels = platform::ArgbImage::Create(2, 2);
    ASSERT_NE(pixels, nullptr);
    for (int i = 0; i < 4; ++i) pixels->Pixels()[i] = 0xFFFF0000u;
    ASSERT_EQ(image->CopyFromImage(*pixels), 1);
    image->SetOffsetX(2.7);
    image->SetOffsetY(-1.5);
    bank.AddImage(nullptr);
    bank.AddImage(std::move(image));
    CKVR_Animation animation;
    animation.m_nKind = c.kind;
    animation.m_frameImages = {1};
    animation.m_frameDurations = {10};
    animation.m_frameOffsetsX = {3};
    animation.m_frameOffsetsY = {4};
    bank.AddAnimation(animation);

    CKVR_AnimationPlayer p;
    p.SetSource(&bank);
    p.Reset();
    CKVR_BitmapGeneric target;
    ASSERT_EQ(target.Create(4, 30, 30, 0), 1);
    if (c.onto) {
      p.DrawOnto(&target, 10, 10);
    } else {
      p.Draw(target.GetSurfaceDC(), 10, 10);
    }
    // Scans the whole target, so a stray pixel outside the 2 by 2 square fails as well as a
    // missing one.
    for (int y = 0; y < 30; ++y) {
      for (int x = 0; x < 30; ++x) {
        const bool inside = c.drawn && x >= c.x && x < c.x + 2 && y >= c.y && y < c.y + 2;
        ASSERT_EQ(target.GetPixelColor(x, y), inside ? platform::Rgb(255, 0, 0) : 0u)
            << "kind " << c.kind << " onto " << c.onto << " at " << x << "," << y;
      }
    }
  }
}

TEST(AnimationPlayerTest, CopyStateFromCopiesEveryField) {
  // The bank stays empty: frame 4 and animation 3 do not exist in it, and the setters and the copy
  // keep them as given.
  CKVR_SimpleImageBank bank;
  CKVR_AnimationPlayer a;
  a.SetSource(&bank);
  a.SetTimeLeft(-2.5);
  a.SetFrameIndex(4);
  a.SetAnimationId(3);
  a.SetDirection(0);
  a.Play();
  CKVR_AnimationPlayer b;
  EXPECT_EQ(b.CopyStateFrom(a), 1);
  EXPECT_EQ(b.GetSource(), &bank);
  EXPECT_EQ(b.GetTimeLeft(), -2.5);
  EXPECT_EQ(b.GetFrameIndex(), 4);
  EXPECT_EQ(b.GetAnimationId(), 3);
  EXPECT_EQ(b.GetDirection(), 0);
  EXPECT_EQ(b.IsPlaying(), 1);
}

}  // namespace
