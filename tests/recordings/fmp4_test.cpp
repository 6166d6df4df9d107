// Reading and closing off fragmented MP4 files as the capture helper writes them (made here
// by ffmpeg with the same muxer options), whole and cut off at awkward places. Under wine the
// cuts are checked by their exact sizes (the same cuts the Linux run also decodes).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "made_video.h"
#include "recordings/fmp4.h"
#include "support/test_env.h"

namespace tavro::testing {
namespace {

// A 3.5 s recording: H.264 at 30 fps with a key frame every second, AAC audio, a fragment at
// every key frame (four fragments: 1 + 1 + 1 + 0.5 s), then the closing "mfra".
class Fmp4 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    MakeWithFfmpeg(
        "-f lavfi -i testsrc=duration=3.5:size=160x120:rate=30 -f lavfi -i sine=duration=3.5 -c:v libx264 -g 30 "
        "-c:a aac -movflags frag_keyframe+empty_moov+default_base_moof -frag_duration 1000000",
        "whole.mp4", whole());
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string whole() { return dir_->path() + "/whole.mp4"; }

  // A copy of the whole file cut to n bytes.
  std::string cutCopy(std::uint64_t n) {
    const std::string path = dir_->path() + "/cut-" + std::to_string(n) + ".mp4";
    // Removed first: mingw-w64's copy_file refuses to overwrite (Windows files have no inode
    // number, so every two files look like one).
    std::filesystem::remove(path);
    std::filesystem::copy_file(whole(), path);
    std::filesystem::resize_file(path, n);
    return path;
  }
  // The whole file's top-level boxes: (offset, size, type).
  struct TopBox {
    std::uint64_t at, size;
    std::string type;
  };
  static std::vector<TopBox> topBoxes() {
    const std::string bytes = ReadFile(whole());
    std::vector<TopBox> out;
    for (std::uint64_t at = 0; at + 8 <= bytes.size();) {
      const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
      const std::uint64_t size = (std::uint64_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
      out.push_back({at, size, bytes.substr(at + 4, 4)});
      at += size;
    }
    return out;
  }
  // ffmpeg's own decoder reads the file without a single complaint.
  static bool decodesSilently(const std::string& path) {
    const std::string err = path + ".stderr";
    const std::string cmd = "ffmpeg -hide_banner -nostdin -v error -i " + path + " -f null - 2>" + err;
    return std::system(cmd.c_str()) == 0 && ReadFile(err).empty();
  }
  static void appendZeros(const std::string& path, std::uint64_t n) {
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(n, '\0');
  }
  static bool decodesCleanly(const std::string& path) {
    const std::string cmd = "ffmpeg -hide_banner -v error -xerror -i " + path + " -f null - 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
  }

  static TempDir* dir_;
};
TempDir* Fmp4::dir_ = nullptr;

TEST_F(Fmp4, AWholeFileIsLeftAsItIs) {
  auto scan = recordings::ScanFmp4(whole());
  ASSERT_TRUE(scan) << scan.error().Message();
  EXPECT_TRUE(scan->hasMovie);
  EXPECT_EQ(scan->fragments, 4);
  EXPECT_NEAR(scan->duration, 3.5, 0.05);
  EXPECT_EQ(scan->playableEnd, scan->size);
  auto closed = recordings::CloseOffFmp4(whole());
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->size, scan->size);
}

// Cut inside the last fragment's media, inside a fragment header and just after a whole
// fragment: the file ends after the last whole fragment, plays cleanly, and its length is
// that of the whole fragments.
TEST_F(Fmp4, ACutOffFileIsClosedOffAfterItsLastWholeFragment) {
  auto full = *recordings::ScanFmp4(whole());
  struct Case {
    const char* what;
    double keepFraction;  // where to cut, as a fraction of the file
    int fragments;
    double duration;
  };
  // The four fragments end at about 30 %, 57 %, 84 % and 99 % of the file.
  const Case cases[] = {
      {"in the second fragment", 0.45, 1, 1.0},
      {"in the third fragment", 0.70, 2, 2.0},
      {"in the last fragment", 0.95, 3, 3.0},
  };
  for (const Case& c : cases) {
    const auto n = static_cast<std::uint64_t>(static_cast<double>(full.size) * c.keepFraction);
    const std::string path = cutCopy(n);
    auto closed = recordings::CloseOffFmp4(path);
    ASSERT_TRUE(closed) << c.what << ": " << closed.error().Message();
    EXPECT_EQ(closed->fragments, c.fragments) << c.what;
    EXPECT_NEAR(closed->duration, c.duration, 0.05) << c.what;
    EXPECT_LT(closed->size, n) << c.what;
    EXPECT_EQ(std::filesystem::file_size(path), closed->size) << c.what;
    EXPECT_TRUE(!kDecoderRuns || decodesCleanly(path)) << c.what;
    auto again = recordings::ScanFmp4(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->playableEnd, again->size) << c.what;
  }
  // One byte short of the last fragment's end (the closing "mfra" gone too): that fragment goes.
  const std::string path = cutCopy(full.size - 225);
  auto closed = recordings::CloseOffFmp4(path);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->fragments, 3);
  EXPECT_TRUE(!kDecoderRuns || decodesCleanly(path));
}

TEST_F(Fmp4, AFileWithoutWholeFragmentsHasNothingToPlay) {
  for (std::uint64_t n : {0ull, 20ull, 600ull, 1400ull}) {
    const std::string path = cutCopy(n);
    auto closed = recordings::CloseOffFmp4(path);
    ASSERT_TRUE(closed) << n;
    EXPECT_EQ(closed->fragments, 0) << n;
    EXPECT_EQ(closed->duration, 0) << n;
  }
  EXPECT_FALSE(recordings::ScanFmp4(dir_->path() + "/missing.mp4"));
}

// Cut at every kind of place around every box (inside its header, just after its header, in
// its middle, one byte short of its end) and with zeros where the lost bytes were: the file
// is cut after its last whole fragment and plays without a single decoder complaint; with no
// whole video frame left it is refused, and kept.
TEST_F(Fmp4, EveryCutIsClosedOffAfterItsLastWholeFragmentOrRefused) {
  const auto boxes = topBoxes();
  const std::uint64_t size = std::filesystem::file_size(whole());
  ASSERT_EQ(boxes.back().at + boxes.back().size, size);
  struct Case {
    std::uint64_t keep;      // bytes that survive
    std::uint64_t zeros;     // zero bytes after them
  };
  std::vector<Case> cases;
  for (const TopBox& b : boxes) {
    for (std::uint64_t off : std::initializer_list<std::uint64_t>{1, 4, 7, 8, b.size / 2, b.size - 1}) {
      if (off >= b.size) continue;
      cases.push_back({b.at + off, 0});
      cases.push_back({b.at + off, size - (b.at + off)});  // the file's length kept, its tail zeros
    }
  }
  cases.push_back({size, 4096});  // a whole file with a zero tail
  for (const TopBox& b : boxes) cases.push_back({b.at, size - b.at});  // zeros from a box's start
  int refused = 0;
  std::set<std::uint64_t> decoded;  // cut files of the same length are the same bytes
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "keep " << c.keep << " of " << size << ", then " << c.zeros << " zeros");
    const std::string path = cutCopy(c.keep);
    appendZeros(path, c.zeros);
    // The file should end after the last whole fragment (mdat) within what was kept.
    std::uint64_t wantEnd = 0;
    int wantFragments = 0;
    for (const TopBox& b : boxes) {
      if (b.at + b.size > c.keep) break;
      if (b.type == "mdat") ++wantFragments;
      if (b.type != "moof") wantEnd = b.at + b.size;
    }
    auto prepared = recordings::PrepareUpload(path);
    if (wantFragments == 0) {
      ASSERT_FALSE(prepared);
      EXPECT_TRUE(Is(prepared.error(), recordings::kNothingPlayable)) << prepared.error().Message();
      EXPECT_TRUE(Exists(path));
      ++refused;
      continue;
    }
    ASSERT_TRUE(prepared) << prepared.error().Message();
    EXPECT_EQ(prepared->fragments, wantFragments);
    EXPECT_EQ(prepared->size, wantEnd);
    EXPECT_EQ(std::filesystem::file_size(path), wantEnd);
    EXPECT_GE(prepared->videoFrames, 30u * static_cast<unsigned>(std::min(wantFragments, 3)));
    if (decoded.insert(wantEnd).second) {
      EXPECT_TRUE(!kDecoderRuns || decodesSilently(path));
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, static_cast<int>(cases.size()) / 2);
}

// A movie that is not fragmented (its sample table in the moov) counts its frames from there.
TEST_F(Fmp4, AFileThatIsNotFragmentedCountsItsFramesFromTheMovie) {
  const std::string path = dir_->path() + "/plain.mp4";
  MakeWithFfmpeg("-f lavfi -i testsrc=duration=1:size=160x120:rate=30 -c:v libx264", "plain.mp4", path);
  const auto size = std::filesystem::file_size(path);
  auto prepared = recordings::PrepareUpload(path);
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_EQ(prepared->videoFrames, 30u);
  EXPECT_EQ(std::filesystem::file_size(path), size);
}

}  // namespace
}  // namespace tavro::testing
