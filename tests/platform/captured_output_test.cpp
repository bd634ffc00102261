// The output rule of a captured run, over a scripted program: what is kept, where it is
// cut, what is taken after the program's end, and when the reading stops.
#include "platform/captured_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace korval::platform {
namespace {

using std::chrono::milliseconds;

// A program that has written `pieces` (one comes with each read, a long one in as many
// reads as it takes) and ends once `reads_before_end` reads have been made, or never.
class ScriptedChild final : public CapturedChild {
 public:
  static constexpr size_t kNever = static_cast<size_t>(-1);

  ScriptedChild(std::vector<std::string> pieces, size_t reads_before_end)
      : pieces_(std::move(pieces)), reads_before_end_(reads_before_end) {}

  bool Ended() override { return reads_ >= reads_before_end_; }

  size_t Read(char* buffer, size_t size, milliseconds wait) override {
    if (Ended()) waits_after_end.push_back(wait);
    ++reads_;
    longest_wait = std::max(longest_wait, wait);
    if (next_ == pieces_.size()) {
      std::this_thread::sleep_for(std::min(wait, milliseconds(1)));
      return 0;
    }
    std::string& piece = pieces_[next_];
    const size_t got = std::min(size, piece.size());
    std::copy_n(piece.data(), got, buffer);
    piece.erase(0, got);
    if (piece.empty()) ++next_;
    return got;
  }

  Error EndAll() override { return Error(); }
  Error ReadExitStatus(int& exit_status) override {
    exit_status = 0;
    return Error();
  }

  bool all_read() const { return next_ == pieces_.size(); }

  std::vector<milliseconds> waits_after_end;
  milliseconds longest_wait{0};

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  size_t reads_before_end_;
  size_t reads_ = 0;
};

TEST(CapturedOutputTest, KeepsTheFirstBytesUpToTheLimitAndReadsTheRest) {
  const std::string long_output(10000, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    size_t reads_before_end;
    size_t output_limit;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"whole, under the limit", {"ab", "cd"}, 2, 100, "abcd"},
      {"exactly the limit", {"ab", "cd"}, 2, 4, "abcd"},
      {"cut inside a piece", {"abc", "defg", "hij"}, 3, 5, "abcde"},
      {"nothing kept", {"abc", "def"}, 2, 0, ""},
      {"no output", {}, 1, 100, ""},
      // What the program wrote before its end is there after it: taken all the same.
      {"written before the end", {"x", "y", "z"}, 1, 100, "xyz"},
      {"ended before the first read", {"x", "y"}, 0, 100, "xy"},
      {"longer than one read, after the end", {long_output}, 0, 1 << 20, long_output},
      {"cut after the end", {"abc", "def"}, 0, 4, "abcd"},
  };
  for (const Case& c : cases) {
    ScriptedChild child(c.pieces, c.reads_before_end);
    std::string output;
    EXPECT_TRUE(CaptureUntilEnd(child, std::chrono::seconds(60), c.output_limit, output)) << c.name;
    EXPECT_EQ(output, c.kept) << c.name;
    EXPECT_TRUE(child.all_read()) << c.name << ": a full pipe would stall the program";
    for (const milliseconds wait : child.waits_after_end) {
      EXPECT_EQ(wait.count(), 0) << c.name << ": waited for more after the end";
    }
  }
}

TEST(CapturedOutputTest, AppendsToWhatTheOutputHeld) {
  ScriptedChild child({"cdef"}, 1);
  std::string output = "ab";
  EXPECT_TRUE(CaptureUntilEnd(child, std::chrono::seconds(60), 4, output));
  EXPECT_EQ(output, "abcd") << "the limit counts what was there";
}

TEST(CapturedOutputTest, StopsAtTheTimeLimitWithWhatCameBefore) {
  ScriptedChild child({"started\n"}, ScriptedChild::kNever);
  std::string output;
  const milliseconds limit(50);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(CaptureUntilEnd(child, limit, 100, output));
  // The time left is counted in whole milliseconds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, limit - milliseconds(1));
  EXPECT_EQ(output, "started\n");
  EXPECT_LE(child.longest_wait, limit) << "no read waits past the limit";
}

// A program that has ended and left a child behind that never stops writing to the pipe.
class EndedButWritten final : public CapturedChild {
 public:
  bool Ended() override { return true; }
  size_t Read(char* buffer, size_t size, milliseconds) override {
    std::fill_n(buffer, size, 'x');
    return size;
  }
  Error EndAll() override { return Error(); }
  Error ReadExitStatus(int& exit_status) override {
    exit_status = 0;
    return Error();
  }
};

TEST(CapturedOutputTest, TakingWhatCameAfterTheEndStopsAtTheTimeLimit) {
  EndedButWritten child;
  std::string output;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(CaptureUntilEnd(child, milliseconds(50), 10, output)) << "it did end in time";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(output, std::string(10, 'x'));
}

}  // namespace
}  // namespace korval::platform
