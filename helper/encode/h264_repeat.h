// Repeated pictures without the encoder. A still screen still needs 30 frames a second in
// the file, and x264 spends 3 to 5 ms on each 1080p frame even when nothing changed (it
// analyses every macroblock), which is most of what a still screen costs. A picture equal to
// the one before it is a P slice whose macroblocks are all skipped: a few bytes, written
// here straight into the stream.
//
// For the decoder to see a valid stream the inserted pictures are reference pictures with
// their own frame numbers, so every slice the encoder writes gets its frame number rewritten
// to follow them (a field of fixed width in the slice header). This is done only for streams
// it is safe for: frame pictures, one reference frame, picture order type 2 (no B frames), no
// weighted prediction, one slice group, CAVLC or CABAC — what H264Encoder writes. For any
// other stream Usable() is false and the caller encodes repeats as usual.
//
// Hand-written because no library writes H.264 slices outside an encoder; it reads only the
// encoder's own parameter sets and slice headers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::helper {

class H264Repeat {
 public:
  // The encoder's parameter sets, as Annex B (start codes), e.g. its extradata.
  explicit H264Repeat(std::string_view annexB);
  bool Usable() const { return usable_; }
  // Rewrites the frame numbers in one encoded picture (Annex B) to follow the pictures
  // inserted so far, in place (the length may change). False (picture untouched, and the
  // repeater unusable from then on) when the picture is not what it expected.
  bool Rewrite(std::string& picture);
  // An Annex B picture equal to the last one: every macroblock skipped.
  std::string Repeat();

 private:
  bool usable_ = false;
  int log2MaxFrameNum_ = 4;
  int ppsId_ = 0;
  bool redundantPicCnt_ = false;
  bool deblockingControl_ = false;
  bool cabac_ = false;
  int picInitQp_ = 26;
  std::uint32_t mbs_ = 0;       // macroblocks in a picture
  std::uint32_t prevRef_ = 0;   // frame number of the last reference picture
};

}  // namespace tavro::helper
