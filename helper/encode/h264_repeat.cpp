#include "helper/encode/h264_repeat.h"

#include <algorithm>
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
    if (zeros >= 2 && static_cast<unsigned char>(c) <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = c == 0 ? zeros + 1 : 0;
    out.push_back(c);
  }
  return out;
}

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
  std::uint32_t ue() {
    int zeros = 0;
    while (ok_ && bit() == 0) {
      if (++zeros > 31) ok_ = false;
    }
    if (!ok_) return 0;
    return ((1u << zeros) - 1) + u(zeros);
  }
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
    const std::uint64_t x = static_cast<std::uint64_t>(v) + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    u(len, 0);
    for (int i = len; i >= 0; --i) bit(static_cast<std::uint32_t>((x >> i) & 1));
  }
  void se(std::int32_t v) { ue(v > 0 ? static_cast<std::uint32_t>(2 * v - 1) : static_cast<std::uint32_t>(-2 * v)); }
  void trailing() {
    bit(1);
    align(0);
  }
  void align(std::uint32_t b) {
    while (n_ % 8 != 0) bit(b);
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

// The arithmetic coder of CABAC slice data, as the H.264 standard gives it bit by bit (its
// encoding process for a decision, a terminating bin and the flush). It only ever codes
// the most probable value of a context: all that an all-skipped picture needs.
class CabacWriter {
 public:
  explicit CabacWriter(BitWriter& w) : w_(w) {}
  // The context's most probable value, which moves the state one step up.
  void mostProbable(int& state) {
    range_ -= kRangeLps[63 - state][(range_ >> 6) & 3];
    state = std::min(state + 1, 62);
    renorm();
  }
  void terminate(bool last) {
    range_ -= 2;
    if (!last) {
      renorm();
      return;
    }
    low_ += range_;
    range_ = 2;
    renorm();
    put((low_ >> 9) & 1);
    w_.u(2, ((low_ >> 7) & 3) | 1);  // its last bit is the slice data's stop bit
  }

 private:
  void renorm() {
    while (range_ < 256) {
      if (low_ < 256) {
        put(0);
      } else if (low_ >= 512) {
        low_ -= 512;
        put(1);
      } else {
        low_ -= 256;
        ++outstanding_;
      }
      range_ <<= 1;
      low_ <<= 1;
    }
  }
  void put(std::uint32_t b) {
    if (first_) {
      first_ = false;
    } else {
      w_.u(1, b);
    }
    for (; outstanding_ > 0; --outstanding_) w_.u(1, 1 - b);
  }
  // rangeTabLPS, its rows from state 63 down to state 0: the range of the least probable
  // value by state and quarter of the range.
  static constexpr std::uint8_t kRangeLps[64][4] = {
      {2, 2, 2, 2},         {6, 7, 8, 9},         {6, 7, 9, 10},        {6, 8, 9, 11},
      {7, 8, 10, 11},       {7, 9, 10, 12},       {7, 9, 11, 12},       {8, 9, 11, 13},
      {8, 10, 12, 14},      {9, 11, 12, 14},      {9, 11, 13, 15},      {10, 12, 14, 16},
      {10, 12, 15, 17},     {11, 13, 15, 18},     {11, 14, 16, 19},     {12, 14, 17, 20},
      {12, 15, 18, 21},     {13, 16, 19, 22},     {14, 17, 20, 23},     {14, 18, 21, 24},
      {15, 19, 22, 25},     {16, 20, 23, 27},     {17, 21, 25, 28},     {18, 22, 26, 30},
      {19, 23, 27, 31},     {20, 24, 29, 33},     {21, 26, 30, 35},     {22, 27, 32, 37},
      {23, 28, 33, 39},     {24, 30, 35, 41},     {26, 31, 37, 43},     {27, 33, 39, 45},
      {29, 35, 41, 48},     {30, 37, 43, 50},     {32, 39, 46, 53},     {33, 41, 48, 56},
      {35, 43, 51, 59},     {37, 45, 54, 62},     {39, 48, 56, 65},     {41, 50, 59, 69},
      {43, 53, 63, 72},     {46, 56, 66, 76},     {48, 59, 69, 80},     {51, 62, 73, 85},
      {53, 65, 77, 89},     {56, 69, 81, 94},     {59, 72, 86, 99},     {62, 76, 90, 104},
      {66, 80, 95, 110},    {69, 85, 100, 116},   {73, 89, 105, 122},   {77, 94, 111, 128},
      {81, 99, 117, 135},   {85, 104, 123, 142},  {90, 110, 130, 150},  {95, 116, 137, 158},
      {100, 122, 144, 166}, {105, 128, 152, 175}, {111, 135, 160, 185}, {116, 142, 169, 195},
      {123, 150, 178, 205}, {128, 158, 187, 216}, {128, 167, 197, 227}, {128, 176, 208, 240}};
  BitWriter& w_;
  std::uint32_t low_ = 0, range_ = 510;
  bool first_ = true;
  int outstanding_ = 0;
};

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
      if (r.ue() != 2) return;      // picture order type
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
      cabac_ = r.u(1) != 0;
      r.u(1);                        // bottom field order present
      if (r.ue() != 0) return;       // slice groups
      r.ue();
      r.ue();                        // default reference counts
      if (r.u(1) != 0) return;       // weighted prediction
      r.u(2);
      picInitQp_ = 26 + r.se();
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
    if (static_cast<int>(r.ue()) != ppsId_ || !r.ok()) {
      usable_ = false;
      return false;
    }
    const std::size_t at = r.pos();
    if (at + static_cast<std::size_t>(log2MaxFrameNum_) > rbsp.size() * 8) {
      usable_ = false;
      return false;
    }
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
    out += escape(rbsp);
  }
  if (ref || idr) prevRef_ = frameNum;
  picture = std::move(out);
  return true;
}

std::string H264Repeat::Repeat() {
  const std::uint32_t frameNum = (prevRef_ + 1) % (1u << log2MaxFrameNum_);
  prevRef_ = frameNum;
  BitWriter w;
  w.ue(0);                                       // first macroblock
  w.ue(5);                                       // P, and so are all slices of the picture
  w.ue(static_cast<std::uint32_t>(ppsId_));
  w.u(log2MaxFrameNum_, frameNum);
  if (redundantPicCnt_) w.ue(0);
  w.u(1, 0);                                     // the default number of references
  w.u(1, 0);                                     // no reordering of the reference list
  w.u(1, 0);                                     // sliding-window reference marking
  if (!cabac_) {
    w.ue(0);                                     // slice QP delta (se 0 is ue 0)
    if (deblockingControl_) w.ue(1);             // no deblocking
    w.ue(mbs_);                                  // every macroblock skipped
    w.trailing();
  } else {
    w.ue(0);                                     // CABAC initialisation table 0
    w.se(26 - picInitQp_);                       // slice QP 26 (see below)
    if (deblockingControl_) w.ue(1);
    w.align(1);                                  // CABAC alignment ones
    // Each macroblock: its skip flag (1), then "not the end of the slice" (0, 1 at the
    // last). Both neighbours of every macroblock are skipped or absent, so the skip flag
    // always uses the first of its contexts. Initialised for table 0 at slice QP 26 its
    // state is 6 with 1 as its most probable value (((23 * 26) >> 4) + 33 = 70), so every
    // flag is its most probable value.
    CabacWriter c(w);
    int state = ((23 * 26) >> 4) + 33 - 64;
    for (std::uint32_t i = 0; i < mbs_; ++i) {
      c.mostProbable(state);
      c.terminate(i + 1 == mbs_);
    }
    w.align(0);
  }
  std::string nal("\0\0\0\1", 4);
  nal.push_back(0x41);  // a reference picture (nal_ref_idc 2), non-IDR slice
  nal += escape(w.take());
  return nal;
}

}  // namespace tavro::helper
