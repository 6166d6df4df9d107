// The recorder against stand-in stages: it needs nothing but the stage interfaces, and it
// paces frames onto the frame clock, mixes its sound sources, begins a new output on restart
// and finishes the last one. No display, no sound server, no encoder.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper/recorder/recorder.h"
#include "support/test_env.h"

namespace tavro::helper {
namespace {

using namespace std::chrono_literals;

// What the stand-in stages saw, shared with the test (the encoder thread writes it).
struct Log {
  // Guards all the fields below. It is not recursive, and waitFor holds it while it runs its
  // condition, so a condition must read the fields without locking again.
  std::mutex mu;
  std::vector<std::vector<std::int64_t>> videoPts;  // per output: the pictures' times
  // Each entry is a running total that FakeAudio overwrites, not a sum of additions: two chunks of
  // 1024 frames leave 2048 here.
  std::vector<std::int64_t> audioFrames;            // per output: the mixed frames encoded
  std::vector<int> audioChannels;                   // per output
  int finished = 0;                                 // outputs finished
  int frameSources = 0;
};

class FakeFrames final : public FrameSource {
 public:
  // Each slot has its own buffer, so a picture grabbed into one slot is not overwritten by a grab
  // into another.
  FakeFrames() : px_(3, std::vector<std::uint8_t>(64 * 48 * 4, 0x80)) {}
  int Slots() const override { return 3; }
  Result<SourceFrame> Grab(int slot) override {
    SourceFrame f;
    // The view points into px_ without owning it, so it is good only while this source lives. The
    // slot must be 0 to 2, since the index is not checked.
    f.image = ImageView{px_[static_cast<std::size_t>(slot)].data(), 64 * 4, 64, 48};
    return f;
  }

 private:
  std::vector<std::vector<std::uint8_t>> px_;
};

// Silence in real time, 1024 frames a chunk, as a sound server delivers it.
class FakeSound final : public AudioSource {
 public:
  FakeSound(std::string name, int channels) : name_(std::move(name)), channels_(channels) {}
  const std::string& Name() const override { return name_; }
  int Channels() const override { return channels_; }
  Result<bool> Read(std::vector<float>& out, std::chrono::milliseconds wait, double* age) override {
    // The due time counts from start_ over all frames given so far, not from the previous call, so
    // late reads do not add up to drift: a reader that falls behind gets the overdue chunks
    // without waiting.
    const auto due = start_ + std::chrono::microseconds((given_ + 1024) * 1'000'000 / kSampleRate);
    // A chunk that would not be complete within the wait is not begun: with 20 ms to go and a wait
    // of 5 ms, the call sleeps 5 ms and returns false. Neither out nor given_ has changed, so the
    // next call waits for the same chunk.
    if (due > std::chrono::steady_clock::now() + wait) {
      std::this_thread::sleep_for(wait);
      return false;
    }
    std::this_thread::sleep_until(due);
    // Fills the buffer at the size the caller gave it and does not resize it, while the count
    // below goes up by 1024 regardless. The caller has to bring room for 1024 frames.
    std::fill(out.begin(), out.end(), 0.01f);
    given_ += 1024;
    if (age != nullptr) *age = 0.005;
    return true;
  }

 private:
  std::string name_;
  int channels_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::int64_t given_ = 0;
};

class FakeVideo final : public VideoEncoder {
 public:
  const std::string& Headers() const override { return headers_; }
  Result<void> Encode(const AVFrame*, std::int64_t pts, double, const Region*,
                      std::vector<EncodedPacket>& out) override {
    // One packet comes out at once for each picture, with the recorder's time passed through
    // unchanged, so the times FakeMuxer logs are the ones the recorder chose. The last value is
    // true for this encoder's first packet only.
    out.push_back(EncodedPacket{"p", pts, pts, 1, frames_ == 0});
    ++frames_;
    return Ok();
  }
  Result<bool> Repeat(std::int64_t, std::vector<EncodedPacket>&) override { return false; }
  Result<void> Flush(std::vector<EncodedPacket>&) override { return Ok(); }
  std::int64_t Frames() const override { return frames_; }
  std::int64_t RepeatedFrames() const override { return 0; }

 private:
  std::string headers_ = "h";
  std::int64_t frames_ = 0;
};

class FakeAudio final : public AudioEncoder {
 public:
  FakeAudio(Log& log, int channels) : log_(log) { track_ = AudioTrack{kSampleRate, channels, 1024, 0, 0, "a"}; }
  const AudioTrack& Track() const override { return track_; }
  Result<void> Encode(const float*, std::size_t frames, std::vector<EncodedPacket>&) override {
    in_ += static_cast<std::int64_t>(frames);
    std::lock_guard lock(log_.mu);
    // Writes to the newest output's entry, which OpenMuxer adds, so a muxer must have been opened
    // before the first sound is encoded.
    log_.audioFrames.back() = in_;
    return Ok();
  }
  Result<void> Flush(std::vector<EncodedPacket>&) override { return Ok(); }
  std::int64_t FramesIn() const override { return in_; }

 private:
  Log& log_;
  AudioTrack track_;
  std::int64_t in_ = 0;
};

class FakeMuxer final : public Muxer {
 public:
  explicit FakeMuxer(Log& log) : log_(log) {}
  Result<void> WriteVideo(const EncodedPacket& p) override {
    std::lock_guard lock(log_.mu);
    // Like the sound count, a picture goes to whichever output was opened last, not to one tied to
    // this muxer.
    log_.videoPts.back().push_back(p.pts);
    return Ok();
  }
  Result<void> WriteAudio(const EncodedPacket&) override { return Ok(); }
  Result<void> Finish() override {
    std::lock_guard lock(log_.mu);
    // Counted here and not in a destructor, so an output that is dropped without Finish leaves the
    // count as it was. That is how the restart test tells the two apart.
    ++log_.finished;
    return Ok();
  }

 private:
  Log& log_;
};

class FakeStages final : public Stages {
 public:
  explicit FakeStages(Log& log) : log_(log) {}
  Result<std::unique_ptr<FrameSource>> OpenFrameSource(const ipc::StartCommand&, int) override {
    std::lock_guard lock(log_.mu);
    ++log_.frameSources;
    return std::unique_ptr<FrameSource>(std::make_unique<FakeFrames>());
  }
  Result<std::unique_ptr<AudioSource>> OpenMicrophone() override {
    return std::unique_ptr<AudioSource>(std::make_unique<FakeSound>("microphone", 1));
  }
  Result<std::unique_ptr<AudioSource>> OpenSystemSound() override {
    // The second test looks for this text in the recorder's events, so the two must change
    // together.
    if (!systemSound) return Errorf("system sound: there is no sound output to record");
    return std::unique_ptr<AudioSource>(std::make_unique<FakeSound>("system sound", 2));
  }
  Result<std::unique_ptr<VideoEncoder>> OpenVideoEncoder(int, int, int) override {
    return std::unique_ptr<VideoEncoder>(std::make_unique<FakeVideo>());
  }
  Result<std::unique_ptr<AudioEncoder>> OpenAudioEncoder(int channels) override {
    std::lock_guard lock(log_.mu);
    log_.audioChannels.push_back(channels);
    return std::unique_ptr<AudioEncoder>(std::make_unique<FakeAudio>(log_, channels));
  }
  Result<std::unique_ptr<Muxer>> OpenMuxer(const std::string&, const VideoTrack&,
                                           const std::optional<AudioTrack>&) override {
    std::lock_guard lock(log_.mu);
    // Both entries are added under one lock, so index n means the same take in videoPts and
    // audioFrames, and a waiting test never sees one without the other.
    log_.videoPts.emplace_back();
    log_.audioFrames.push_back(0);
    return std::unique_ptr<Muxer>(std::make_unique<FakeMuxer>(log_));
  }
  // Read without the lock, so a test sets it before it starts the recorder.
  bool systemSound = true;

 private:
  Log& log_;
};

// Waits (generously) until the log satisfies the condition.
template <class F>
bool waitFor(Log& log, F ok) {
  // The deadline only bounds a failing run; a condition that holds ends the wait at the next 5 ms
  // poll.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      // The inner scope releases the lock before the sleep, otherwise the stages could hardly
      // write what the condition waits for.
      std::lock_guard lock(log.mu);
      if (ok()) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Holds the log, the stages and the redirected output for one test. FakeStages keeps a reference
// to log_, so log_ is declared first and destroyed after it.
class RecorderTest : public ::testing::Test {
 protected:
  // The recorder's events go to standard output: here into a pipe that is read away.
  void SetUp() override {
    ASSERT_EQ(::pipe(pipe_), 0);
    // Keeps the real standard output open under another number; from here until Events runs,
    // descriptor 1 is the pipe.
    saved_ = ::dup(1);
    ::dup2(pipe_[1], 1);
    // Reads all the time, so a full pipe cannot block the recorder's writes. The loop ends when
    // read reports end of file, which needs every write end closed: pipe_[1] and the copy on
    // descriptor 1.
    reader_ = std::thread([fd = pipe_[0], this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) events_.append(buf, static_cast<std::size_t>(n));
    });
  }
  // Runs also when a test stops early at an ASSERT, so standard output comes back and the reader
  // is joined; destroying a thread that is still joinable would end the program.
  void TearDown() override { (void)Events(); }
  // The event lines written so far; standard output is the test's own again from here on.
  const std::string& Events() {
    // saved_ is -1 before the redirection and after the first call, so a repeated call, such as
    // the one from TearDown, just returns the text.
    if (saved_ >= 0) {
      // Text still buffered in stdout has to go into the pipe before descriptor 1 is switched
      // back, or it would land on the real output and be missing from events_.
      std::fflush(stdout);
      ::dup2(saved_, 1);
      ::close(saved_);
      ::close(pipe_[1]);
      // The reader appends to events_ without a lock, so the text may be read only after the join.
      // The join returns because both write ends were closed just above.
      reader_.join();
      ::close(pipe_[0]);
      saved_ = -1;
    }
    return events_;
  }
  ipc::StartCommand start(bool mic, bool system) {
    return ipc::StartCommand{
        .Target = "main", .IncludeMic = mic, .OutputPath = dir_.path() + "/take.mp4", .IncludeSystemAudio = system};
  }
  Log log_;
  FakeStages stages_{log_};
  EventOut out_;
  testing::TempDir dir_;
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  std::thread reader_;
  std::string events_;
};

TEST_F(RecorderTest, FramesComeOnTheFrameClockEachTakeItsOwnOutputAndTheLastIsFinished) {
  Result<std::unique_ptr<Recorder>> r = Recorder::Start(start(true, true), out_, stages_);
  ASSERT_TRUE(r) << r.error().Message();
  Recorder& rec = **r;
  ASSERT_TRUE(waitFor(log_, [&] { return log_.videoPts[0].size() >= 10 && log_.audioFrames[0] > 0; }));
  EXPECT_TRUE(rec.MicLevel().has_value()) << "the meter reads the microphone";
  rec.Restart();
  // The size is tested first because entry 1 exists only once the second output has been opened.
  ASSERT_TRUE(waitFor(log_, [&] { return log_.videoPts.size() == 2 && log_.videoPts[1].size() >= 5; }));
  ASSERT_TRUE(rec.Finish(false));
  // Declared after r, so the lock is released before the recorder is destroyed at the end of the
  // test.
  std::lock_guard lock(log_.mu);
  EXPECT_EQ(log_.frameSources, 1) << "one source for the whole recording";
  EXPECT_EQ(log_.finished, 1) << "the restarted take's output was dropped, the last one finished";
  // One entry per audio encoder opened, hence two for two takes; one microphone channel mixed with
  // two system channels gives 2.
  EXPECT_EQ(log_.audioChannels, (std::vector<int>{2, 2})) << "stereo, as the system sound is";
  for (const auto& take : log_.videoPts) {
    ASSERT_FALSE(take.empty());
    EXPECT_GE(take.front(), 0);
    // Times must strictly rise but may skip: 0, 1, 3 passes, while 0, 1, 1 fails.
    for (std::size_t i = 1; i < take.size(); ++i) EXPECT_GT(take[i], take[i - 1]) << "frame " << i;
  }
  EXPECT_GT(log_.audioFrames[1], 0) << "the sound goes on in the new take";
}

TEST_F(RecorderTest, ASoundSourceThatCannotOpenIsToldAndTheTakeGoesOnWithTheOther) {
  stages_.systemSound = false;
  Result<std::unique_ptr<Recorder>> r = Recorder::Start(start(true, true), out_, stages_);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(waitFor(log_, [&] { return log_.videoPts[0].size() >= 5 && log_.audioFrames[0] > 0; }));
  ASSERT_TRUE((*r)->Finish(false));
  // Destroys the recorder while standard output is still the pipe, so whatever it writes up to its
  // end is in the text that Events returns.
  r->reset();
  {
    std::lock_guard lock(log_.mu);
    EXPECT_EQ(log_.audioChannels, (std::vector<int>{1})) << "the microphone alone: mono";
  }
  const std::string& events = Events();
  EXPECT_NE(events.find("\"recording\""), std::string::npos) << events;
  EXPECT_NE(events.find("system sound: there is no sound output to record (recording without system sound)"),
            std::string::npos)
      << events;
}

}  // namespace
}  // namespace tavro::helper
