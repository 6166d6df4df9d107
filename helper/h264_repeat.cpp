/*
 * Inserts pictures that repeat the one before into an H.264 stream without encoding anything. The
 * constructor reads the parameter sets and accepts only streams whose slice headers are simple
 * enough to write by hand. Repeat then builds a P picture of skipped macroblocks, and Rewrite
 * renumbers the encoder's own pictures to make room for it. Both advance prevRef_, the frame
 * number of the last reference picture, so they must be called in the order in which the pictures
 * go into the stream.
 */
#include "helper/h264_repeat.h"

#include <vector>

namespace tavro::helper {

namespace {

// NAL units of an Annex B stream: [begin, end) of each payload (after its start code).
std::vector<std::pair<std::size_t, std::size_t>> nalUnits(std::string_view s) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t i = 0, start = std::string_view::npos;
  auto isStart = [&](std::size_t at) { return at + 2 < s.size() && s[at] == 0 && s[at + 1] == 0 && s[at + 2] == 1; };
  while (i + 2 < s.size()) {
    if (isStart(i)) {
      if (start != std::string_view::npos) {
        // A NAL unit never ends in a zero byte, so zeros before a start code are not part of the
        // payload.
        std::size_t end = i;
        while (end > start && s[end - 1] == 0) --end;  // a four-byte start code's leading zero
        out.emplace_back(start, end);
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != std::string_view::npos && start < s.size()) out.emplace_back(start, s.size());
  return out;
}

// The payload without emulation-prevention bytes (00 00 03 → 00 00).
std::string unescape(std::string_view nal) {
  std::string out;
  out.reserve(nal.size());
  int zeros = 0;
  for (char c : nal) {
    // The dropped byte restarts the count, since the zeros on either side of it do not form one
    // run.
    if (zeros >= 2 && c == 3) {
      zeros = 0;
      continue;
    }
    zeros = c == 0 ? zeros + 1 : 0;
    out.push_back(c);
  }
  return out;
}

std::string escape(std::string_view rbsp) {
  std::string out;
  out.reserve(rbsp.size() + rbsp.size() / 64 + 4);
  int zeros = 0;
  for (char c : rbsp) {
    // Unescaped, such bytes could look like a start code: 00 00 01 becomes 00 00 03 01. The cast
    // matters where char is signed, as bytes from 0x80 up would compare as negative.
    if (zeros >= 2 && static_cast<unsigned char>(c) <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = c == 0 ? zeros + 1 : 0;
    out.push_back(c);
  }
  return out;
}

// Reads bits from the most significant down. Past the end it gives zeros and clears ok_ for good,
// so a caller can read a run of fields and check once afterwards.
class BitReader {
 public:
  explicit BitReader(std::string_view b) : b_(b) {}
  bool ok() const { return ok_; }
  std::size_t pos() const { return pos_; }
  std::uint32_t u(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  // Exp-Golomb code: n zeros, a one, then n more bits, worth 2^n - 1 plus those bits. 00101 has
  // two zeros and the rest 01, so 3 + 1 = 4. More than 31 zeros would not fit 32 bits and counts
  // as a failure.
  std::uint32_t ue() {
    int zeros = 0;
    while (ok_ && bit() == 0) {
      if (++zeros > 31) ok_ = false;
    }
    if (!ok_) return 0;
    return ((1u << zeros) - 1) + u(zeros);
  }
  // Maps 1, 2, 3, 4 to 1, -1, 2, -2.
  std::int32_t se() {
    const std::uint32_t k = ue();
    return (k & 1) != 0 ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
  }

 private:
  std::uint32_t bit() {
    if (pos_ >= b_.size() * 8) {
      ok_ = false;
      return 0;
    }
    const auto byte = static_cast<unsigned char>(b_[pos_ / 8]);
    const std::uint32_t v = (byte >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return v;
  }
  std::string_view b_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

class BitWriter {
 public:
  void u(int n, std::uint32_t v) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
  }
  void ue(std::uint32_t v) {
    // In 64 bits, so that the largest v does not wrap to 0. For v = 5, x is 6 (110 in binary) and
    // len 2, which writes 00110.
    const std::uint64_t x = static_cast<std::uint64_t>(v) + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    u(len, 0);
    for (int i = len; i >= 0; --i) bit(static_cast<std::uint32_t>((x >> i) & 1));
  }
  // The stop bit and the zeros up to a whole byte that end a NAL unit's payload; call it once,
  // after the last field.
  void trailing() {
    bit(1);
    while (n_ % 8 != 0) bit(0);
  }
  std::string take() { return std::move(out_); }

 private:
  void bit(std::uint32_t b) {
    if (n_ % 8 == 0) out_.push_back(0);
    if (b != 0) out_.back() = static_cast<char>(out_.back() | (0x80 >> (n_ % 8)));
    ++n_;
  }
  std::string out_;
  std::size_t n_ = 0;
};

// The profiles whose sequence parameter set carries extra chroma and bit depth fields. A wrong
// answer here would shift every field read after them.
bool highProfile(std::uint32_t p) {
  switch (p) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138:
    case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Uses the first sequence and the first picture parameter set, and needs both. Each early return
// is a stream feature that the slice header written in Repeat has no fields for, or that would
// make a skipped picture differ from a plain copy.
H264Repeat::H264Repeat(std::string_view annexB) {
  bool sps = false, pps = false;
  for (auto [b, e] : nalUnits(annexB)) {
    if (e <= b) continue;
    const int type = annexB[b] & 0x1f;
    const std::string rbsp = unescape(annexB.substr(b + 1, e - b - 1));
    BitReader r(rbsp);
    if (type == 7 && !sps) {
      const std::uint32_t profile = r.u(8);
      r.u(16);  // constraint flags, level
      r.ue();   // sps id
      if (highProfile(profile)) {
        if (r.ue() == 3) r.u(1);  // chroma format, separate colour planes
        r.ue();
        r.ue();
        r.u(1);
        if (r.u(1) != 0) return;  // scaling matrices: not read here
      }
      log2MaxFrameNum_ = static_cast<int>(r.ue()) + 4;
      // Type 2 means output order is decoding order, and the slice header then carries no order
      // count.
      if (r.ue() != 2) return;      // picture order type
      // With a single reference frame, a skipped macroblock can only copy from the latest
      // reference picture.
      if (r.ue() != 1) return;      // one reference frame
      r.u(1);                       // gaps in frame numbers allowed
      const std::uint32_t wMbs = r.ue() + 1, hMbs = r.ue() + 1;
      if (r.u(1) != 1) return;      // frames only
      if (!r.ok() || log2MaxFrameNum_ > 16) return;
      mbs_ = wMbs * hMbs;
      sps = true;
    } else if (type == 8 && !pps) {
      ppsId_ = static_cast<int>(r.ue());
      r.ue();                        // sps id
      // Without CABAC, one number gives the length of a run of skipped macroblocks.
      if (r.u(1) != 0) return;       // CABAC
      r.u(1);                        // bottom field order present
      if (r.ue() != 0) return;       // slice groups
      r.ue();
      r.ue();                        // default reference counts
      // Weighted prediction would put a table of weights in each P slice header.
      if (r.u(1) != 0) return;       // weighted prediction
      r.u(2);
      r.se();
      r.se();
      r.se();
      deblockingControl_ = r.u(1) != 0;
      r.u(1);                        // constrained intra prediction
      redundantPicCnt_ = r.u(1) != 0;
      if (!r.ok()) return;
      pps = true;
    }
  }
  usable_ = sps && pps;
}

// Returns true with the picture untouched when it holds no slices. On false, picture and prevRef_
// are unchanged, but usable_ is cleared, so later calls fail too.
bool H264Repeat::Rewrite(std::string& picture) {
  if (!usable_) return false;
  const auto units = nalUnits(picture);
  // The picture's frame number: 0 for an IDR picture, else one past the last reference.
  bool idr = false, ref = false, slices = false;
  for (auto [b, e] : units) {
    if (e <= b) continue;
    const int type = picture[b] & 0x1f;
    if (type == 1 || type == 5) {
      slices = true;
      idr = idr || type == 5;
      ref = ref || (picture[b] & 0x60) != 0;
    }
  }
  if (!slices) return true;
  const std::uint32_t max = 1u << log2MaxFrameNum_;
  // The encoder does not know of the repeats, so its own number is ignored: with a repeat after
  // its picture 1, the repeat takes 2 and the encoder's picture 2 becomes 3. With 4-bit numbers,
  // 15 is followed by 0.
  const std::uint32_t frameNum = idr ? 0 : (prevRef_ + 1) % max;
  std::string out;
  out.reserve(picture.size() + 8);
  for (auto [b, e] : units) {
    out.append("\0\0\0\1", 4);
    const int type = picture[b] & 0x1f;
    if (type != 1 && type != 5) {
      out.append(picture, b, e - b);
      continue;
    }
    std::string rbsp = unescape(std::string_view(picture).substr(b + 1, e - b - 1));
    BitReader r(rbsp);
    r.ue();  // first macroblock
    r.ue();  // slice type
    // Another parameter set could mean another header layout, so the bits that follow could not be
    // trusted to be the frame number.
    if (static_cast<int>(r.ue()) != ppsId_ || !r.ok()) {
      usable_ = false;
      return false;
    }
    const std::size_t at = r.pos();
    if (at + static_cast<std::size_t>(log2MaxFrameNum_) > rbsp.size() * 8) {
      usable_ = false;
      return false;
    }
    // Overwritten in place at the same width, so no later bit of the slice moves.
    for (int i = 0; i < log2MaxFrameNum_; ++i) {
      const std::size_t bitPos = at + static_cast<std::size_t>(i);
      const auto mask = static_cast<unsigned char>(0x80 >> (bitPos % 8));
      auto& byte = reinterpret_cast<unsigned char&>(rbsp[bitPos / 8]);
      if (((frameNum >> (log2MaxFrameNum_ - 1 - i)) & 1) != 0) {
        byte |= mask;
      } else {
        byte &= static_cast<unsigned char>(~mask);
      }
    }
    out.push_back(picture[b]);
    // Escaped afresh, because the new number may create or remove a run of zeros that needs the
    // extra byte.
    out += escape(rbsp);
  }
  // A picture that is not a reference leaves the count alone, so the next one gets the same
  // number.
  if (ref || idr) prevRef_ = frameNum;
  picture = std::move(out);
  return true;
}

// Needs a usable stream, which is not checked here. The result must go into the stream right after
// the latest picture, since its number is now taken.
std::string H264Repeat::Repeat() {
  const std::uint32_t frameNum = (prevRef_ + 1) % (1u << log2MaxFrameNum_);
  prevRef_ = frameNum;
  BitWriter w;
  w.ue(0);                                       // first macroblock
  w.ue(5);                                       // P, and so are all slices of the picture
  w.ue(static_cast<std::uint32_t>(ppsId_));
  w.u(log2MaxFrameNum_, frameNum);
  // This field and the deblocking one below exist only if the picture parameter set says so; a
  // mismatch would shift the rest of the header.
  if (redundantPicCnt_) w.ue(0);
  w.u(1, 0);                                     // the default number of references
  w.u(1, 0);                                     // no reordering of the reference list
  w.u(1, 0);                                     // sliding-window reference marking
  w.ue(0);                                       // slice QP delta (se 0 is ue 0)
  if (deblockingControl_) w.ue(1);               // no deblocking
  // The run covers the whole picture, so no macroblock data follows. For 120 x 68 = 8160
  // macroblocks it takes 25 bits, which is why a repeat costs only a few bytes.
  w.ue(mbs_);                                    // every macroblock skipped
  w.trailing();
  // The length is given because the literal starts with a zero byte, which would otherwise end it.
  std::string nal("\0\0\0\1", 4);
  nal.push_back(0x41);  // a reference picture (nal_ref_idc 2), non-IDR slice
  nal += escape(w.take());
  return nal;
}

}  // namespace tavro::helper
