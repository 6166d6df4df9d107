#include "helper/encode/h264_encoder.h"

#include <cstdint>
#include <cstdlib>

extern "C" {
#include <libavutil/frame.h>
#include <x264.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/task.h"

namespace tavro::helper {

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

bool parseNumber(const char* s, double lo, double hi, double* out) {
  char* end = nullptr;
  const double v = std::strtod(s, &end);
  if (end == s || *end != '\0' || !(v >= lo && v <= hi)) return false;
  *out = v;
  return true;
}

// What the repeated-picture writer needs of every stream, and what keeps each frame coming
// out as soon as it goes in (no lookahead, key frames only where asked for).
void constrain(x264_param_t& p) {
  p.i_frame_reference = 1;
  p.i_bframe = 0;
  p.analyse.i_weighted_pred = X264_WEIGHTP_NONE;
  p.b_interlaced = 0;
  p.b_fake_interlaced = 0;
  // Two slice threads: a frame that changes everywhere takes 15 to 25 ms in x264 at 1080p
  // on these machines, so one thread alone leaves no room under load; two halves keep the
  // encoder ahead of the clock on two cores. Slices rather than frame threads, so that no
  // picture is held back: each comes out of the call that takes it in.
  p.i_threads = 2;
  p.b_sliced_threads = 1;
  // x264's own rate control is never used (see Open), so it needs no frame durations; with
  // variable-frame-rate input it would hold every picture until the next one came, and on
  // a still screen the repeats behind it would wait in memory with it. Timestamps still
  // pass through to the packets.
  p.b_vfr_input = 0;
  p.i_sync_lookahead = 0;
  p.rc.i_lookahead = 0;
  p.rc.b_mb_tree = 0;
  p.i_scenecut_threshold = 0;
  p.i_bframe_adaptive = X264_B_ADAPT_NONE;
  p.b_intra_refresh = 0;
  p.b_repeat_headers = 0;
  p.b_annexb = 1;
}

// The analysis of ultrafast: a diamond search, no partitions, no 8x8 transform, no trellis.
void fastAnalysis(x264_param_t& p) {
  p.analyse.i_me_method = X264_ME_DIA;
  p.analyse.i_subpel_refine = std::min(1, p.analyse.i_subpel_refine);
  p.analyse.inter = 0;
  p.analyse.intra = 0;
  p.analyse.b_transform_8x8 = 0;
  p.analyse.i_trellis = 0;
  p.analyse.b_mixed_references = 0;
  p.analyse.b_fast_pskip = 1;
  p.analyse.b_dct_decimate = 1;
  p.analyse.f_psy_rd = 0;
  p.analyse.f_psy_trellis = 0;
}

// The cheaper steps: first ultrafast's analysis but for the motion search, then no
// deblocking (and, chosen by QuantiserControl, a slightly coarser quantiser for large
// changes) besides.
void cheapen(x264_param_t& p, int level) {
  if (level >= 1) {
    // The motion search stays as wide as it was: without it a scroll is coded as new
    // content, three times the bytes (see Open).
    const int method = p.analyse.i_me_method, range = p.analyse.i_me_range;
    fastAnalysis(p);
    p.analyse.i_me_method = method;
    p.analyse.i_me_range = range;
  }
  if (level >= 2) p.b_deblocking_filter = 0;
}

// A picture where little changed (a few keys typed, a small animation): nothing but those
// macroblocks is analysed, so x264's whole-picture work (the copy in, the skipped
// macroblocks, deblocking, the half-pixel planes) is most of what it costs. Ultrafast's
// analysis for the few that changed, and no deblocking: across a picture that did not move
// it would only soften the edges of what was drawn, and it costs a pass over every
// macroblock.
void smallChange(x264_param_t& p) {
  fastAnalysis(p);
  p.b_deblocking_filter = 0;
}

// The first small picture after a larger change, which codes again at a finer quantiser
// what the larger change left coarse: every macroblock is looked at and none is given up
// early. Without that x264 takes a macroblock whose remaining error is a few small
// coefficients (what a coarser quantiser leaves on text) for unchanged, and skips it.
void sharpen(x264_param_t& p) {
  p.analyse.b_fast_pskip = 0;
  p.analyse.b_dct_decimate = 0;
}

}  // namespace

EncoderSettings EncoderSettings::FromEnvironment() {
  EncoderSettings s;
  if (const char* v = env("TAVRO_HELPER_X264_PRESET")) s.preset = v;
  double d = 0;
  if (const char* v = env("TAVRO_HELPER_X264_QP"); v != nullptr && parseNumber(v, 0, 51, &d)) s.qp = static_cast<int>(d);
  if (const char* v = env("TAVRO_HELPER_X264_CRF"); v != nullptr && parseNumber(v, 0, 51, &d)) s.crf = d;
  if (const char* v = env("TAVRO_HELPER_X264_MAXRATE"); v != nullptr && parseNumber(v, 0, 1e6, &d)) {
    s.maxKbps = static_cast<int>(d);
    s.bufferKbits = 2 * s.maxKbps;
  }
  if (const char* v = env("TAVRO_HELPER_X264_PARAMS")) s.params = v;
  return s;
}

Result<std::unique_ptr<H264Encoder>> H264Encoder::Open(const EncoderSettings& s, int w, int h, int fps) {
  x264_param_t p;
  if (x264_param_default_preset(&p, s.preset.c_str(), nullptr) < 0) {
    return Errorf("encoder: x264 has no preset \"{}\"", s.preset);
  }
  p.i_log_level = X264_LOG_ERROR;
  p.i_width = w;
  p.i_height = h;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = static_cast<std::uint32_t>(fps);
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = static_cast<std::uint32_t>(fps);
  p.i_keyint_max = s.keySeconds * fps;
  p.i_keyint_min = 1;
  // No adaptive quantisation: on screens (text on flat backgrounds) it moves bits from
  // edges to flat areas, which costs both size and sharpness (bench/helper/RESULTS.md).
  p.rc.i_aq_mode = X264_AQ_NONE;
  // Trellis quantisation: about 4 % smaller for about a tenth more time in x264.
  p.analyse.i_trellis = 1;
  // Whole-pixel motion search only: what moves on a screen (a scroll, a dragged window)
  // moves by whole pixels, and without sub-pixel search x264 never computes the half-pixel
  // planes of a picture, a pass over all of it that was a sixth of the cost of a picture in
  // which little changed (bench/helper/RESULTS.md). It cannot be switched on later in a take.
  p.analyse.i_subpel_refine = 0;
  // Macroblocks the caller knows to be unchanged (see Encode).
  p.analyse.b_mb_info = 1;
  // A wider motion search than the preset's: a page scrolls by tens of pixels a frame, and
  // with no analysis of its own on the low-resolution picture (see Open's rate control)
  // x264 has no other way to find that motion; without it a scroll is coded as new
  // content, three times the bytes.
  p.analyse.i_me_method = X264_ME_UMH;
  p.analyse.i_me_range = 32;
  if (s.qp >= 0) {
    p.rc.i_rc_method = X264_RC_CQP;
    p.rc.i_qp_constant = s.qp;
  } else {
    p.rc.i_rc_method = X264_RC_CRF;
    p.rc.f_rf_constant = static_cast<float>(s.crf);
  }
  std::string params = s.params;
  for (std::size_t at = 0; at < params.size();) {
    std::size_t end = params.find(':', at);
    if (end == std::string::npos) end = params.size();
    const std::string kv = params.substr(at, end - at);
    const std::size_t eq = kv.find('=');
    const std::string key = kv.substr(0, eq);
    const std::string value = eq == std::string::npos ? "1" : kv.substr(eq + 1);
    if (!key.empty() && x264_param_parse(&p, key.c_str(), value.c_str()) != 0) {
      StdLogf("helper: x264 option \"{}\" ignored", kv);
    }
    at = end + 1;
  }
  std::unique_ptr<H264Encoder> e(new H264Encoder());
  e->fps_ = fps;
  e->mbW_ = (w + 15) / 16;
  e->mbH_ = (h + 15) / 16;
  if (p.rc.i_rc_method == X264_RC_CRF) {
    // By quality, with a rate control of our own: x264 at a constant quantiser, given each
    // picture's. With neither its own rate control nor scene cuts, macroblock trees,
    // adaptive B-frames or weighted prediction (see constrain), x264 does no analysis of
    // the low-resolution picture at all.
    QuantiserControl::Settings rc;
    rc.crf = p.rc.f_rf_constant;
    rc.maxKbps = std::max(0, s.maxKbps);
    rc.bufferKbits = std::max(s.bufferKbits, s.maxKbps / fps + 1);
    rc.fps = fps;
    rc.macroblocks = e->mbW_ * e->mbH_;
    e->rate_ = std::make_unique<QuantiserControl>(rc);
    // x264 clips a picture's quantiser to the range of its I-, P- and B-frame quantisers
    // at the constant one; the widest factors it takes make that about 20 either side.
    p.rc.i_rc_method = X264_RC_CQP;
    p.rc.f_ip_factor = 10;
    p.rc.f_pb_factor = 10;
    p.rc.i_qp_constant = std::min(31, e->rate_->SharpQp() + 19);
    p.rc.i_vbv_max_bitrate = 0;
    p.rc.i_vbv_buffer_size = 0;
  }
  constrain(p);
  e->enc_ = x264_encoder_open(&p);
  if (e->enc_ == nullptr) return Errorf("encoder: libx264 does not take {}x{} at {} fps", w, h, fps);
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(e->enc_, &nals, &count) < 0) return Errorf("encoder: libx264 gave no headers");
  for (int i = 0; i < count; ++i) {
    if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS) {
      e->headers_.append(reinterpret_cast<const char*>(nals[i].p_payload), static_cast<std::size_t>(nals[i].i_payload));
    }
  }
  e->base_ = std::make_unique<x264_param_t>();
  x264_encoder_parameters(e->enc_, e->base_.get());
  e->levelSince_ = std::chrono::steady_clock::now();
  return e;
}

H264Encoder::H264Encoder() = default;

H264Encoder::~H264Encoder() {
  if (enc_ != nullptr) x264_encoder_close(enc_);
  if (smallFrames_ > 0) StdLogf("helper: {} of {} pictures encoded as small changes", smallFrames_, frames_);
  if (cheaperFrames_ > 0) {
    StdLogf("helper: {} of {} frames encoded with cheaper settings", cheaperFrames_, frames_);
  }
}

Result<void> H264Encoder::collect(int size, void* nals, int count, const void* picOut, std::vector<Packet>& out) {
  if (size < 0) return Errorf("encoder: libx264 failed");
  if (size == 0 || count == 0) return Ok();
  const auto* n = static_cast<const x264_nal_t*>(nals);
  const auto* pic = static_cast<const x264_picture_t*>(picOut);
  Packet pk;
  // The NAL units of one picture lie one after the other in one buffer.
  pk.data.assign(reinterpret_cast<const char*>(n[0].p_payload), static_cast<std::size_t>(size));
  pk.pts = pic->i_pts;
  pk.dts = pic->i_dts;
  pk.key = pic->b_keyframe != 0;
  if (rate_) rate_->Encoded(pk.pts, pk.data.size());
  out.push_back(std::move(pk));
  return Ok();
}

Result<void> H264Encoder::Encode(const AVFrame* f, std::int64_t pts, bool key, double lag, const Region* changed,
                                 std::vector<Packet>& out) {
  x264_picture_t pic;
  x264_picture_init(&pic);
  pic.img.i_csp = X264_CSP_I420;
  pic.img.i_plane = 3;
  for (int i = 0; i < 3; ++i) {
    pic.img.plane[i] = f->data[i];
    pic.img.i_stride[i] = f->linesize[i];
  }
  pic.i_pts = pts;
  pic.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
  const std::size_t n = static_cast<std::size_t>(mbW_) * static_cast<std::size_t>(mbH_);
  std::size_t moved = n;
  bool small = false, sharpening = false;
  if (changed == nullptr || key) afterSmall_ = false;
  if (changed != nullptr && !key) {
    // x264 keeps the array until it is done with the frame (a frame thread may still hold
    // it after this call) and frees it then.
    auto* info = static_cast<std::uint8_t*>(std::malloc(n));
    if (info == nullptr) return Errorf("encoder: out of memory");
    std::memset(info, X264_MBINFO_CONSTANT, n);
    for (const Rect& r : changed->Rects()) {
      if (r.empty()) continue;
      const int x0 = std::max(0, r.x / 16), y0 = std::max(0, r.y / 16);
      const int x1 = std::min(mbW_ - 1, (r.x + r.w - 1) / 16), y1 = std::min(mbH_ - 1, (r.y + r.h - 1) / 16);
      for (int y = y0; y <= y1; ++y) {
        std::memset(info + static_cast<std::ptrdiff_t>(y) * mbW_ + x0, 0, static_cast<std::size_t>(x1 - x0 + 1));
      }
    }
    // The rectangles may overlap: count the macroblocks themselves.
    moved = static_cast<std::size_t>(std::count(info, info + n, 0));
    // The first small change after a larger one keeps the ordinary analysis: it codes again,
    // at the small changes' finer quantiser, what the larger change (a scroll) left coarse.
    const bool little = moved * QuantiserControl::kSmallShare <= n;
    small = little && afterSmall_;
    sharpening = little && !afterSmall_;
    afterSmall_ = little;
    pic.prop.mb_info = info;
    pic.prop.mb_info_free = std::free;
  }
  if (rate_) pic.i_qpplus1 = rate_->Choose(pts, static_cast<int>(moved), key, level_) + 1;
  // Settings that change go with the picture they are for, not through a reconfiguration
  // beside it, which x264 would apply to whichever picture it encodes next.
  const Kind kind = small ? Kind::kSmall : sharpening && rate_ ? Kind::kSharpen : Kind::kOrdinary;
  if (level_ != appliedLevel_ || kind != appliedKind_) {
    auto* p = static_cast<x264_param_t*>(std::malloc(sizeof(x264_param_t)));
    if (p == nullptr) return Errorf("encoder: out of memory");
    settingsFor(*p, level_, kind);
    pic.param = p;
    appliedLevel_ = level_;
    appliedKind_ = kind;
  }
  if (small) ++smallFrames_;
  x264_picture_t picOut;
  x264_nal_t* nals = nullptr;
  int count = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const int size = x264_encoder_encode(enc_, &nals, &count, &pic, &picOut);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ++frames_;
  if (appliedLevel_ > 0) ++cheaperFrames_;
  TRY(collect(size, nals, count, &picOut, out));
  pace(took, lag, key);
  return Ok();
}

Result<void> H264Encoder::Flush(std::vector<Packet>& out) {
  for (int i = 0; i < 1000 && x264_encoder_delayed_frames(enc_) > 0; ++i) {
    x264_picture_t picOut;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(enc_, &nals, &count, nullptr, &picOut);
    TRY(collect(size, nals, count, &picOut, out));
  }
  return Ok();
}

// Behind: frames reach the encoder two frames' time late or more several frames in a row,
// or one comes three frames late (the capture is about to run out of image slots). Nothing
// steps down in the first two seconds (x264's first pictures are slow whatever the
// settings), and a step down holds for two seconds; a step back up needs five seconds at
// the cheaper step with x264 taking under half a frame's time and frames on time.
void H264Encoder::pace(double seconds, double lag, bool key) {
  const double frame = 1.0 / fps_;
  if (!key) encodeAvg_ = encodeAvg_ == 0 ? seconds : 0.9 * encodeAvg_ + 0.1 * seconds;
  const auto now = std::chrono::steady_clock::now();
  const double held = std::chrono::duration<double>(now - levelSince_).count();
  lateRun_ = lag >= 2 * frame ? lateRun_ + 1 : 0;
  const bool behind = lateRun_ >= 5 || lag >= 3 * frame;
  if (behind && level_ < 2 && held >= 2) {
    if (!reported_) {
      reported_ = true;
      StdLogf("helper: encoding fell behind the {} fps clock ({:.0f} ms late, {:.1f} ms a frame in x264): cheaper "
              "settings for a while",
              fps_, lag * 1000, encodeAvg_ * 1000);
    }
    setLevel(level_ + 1);
  } else if (!behind && level_ > 0 && held >= 5 && encodeAvg_ < 0.5 * frame && lag < 1.5 * frame) {
    setLevel(level_ - 1);
  }
}

void H264Encoder::setLevel(int level) {
  level_ = level;
  levelSince_ = std::chrono::steady_clock::now();
  lateRun_ = 0;
}

void H264Encoder::settingsFor(x264_param_t& p, int level, Kind kind) const {
  // Always from the parameters the encoder was opened with, so going back restores them
  // exactly. x264 frees what the copy points to of its own (opaque) with the copy, so the
  // copy owns none of it.
  p = *base_;
  p.opaque = nullptr;
  p.param_free = std::free;
  cheapen(p, level);
  if (kind == Kind::kSmall) smallChange(p);
  if (kind == Kind::kSharpen) sharpen(p);
}

}  // namespace tavro::helper
