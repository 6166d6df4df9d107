/*
 * Writes packets that are already encoded into a fragmented MP4, without opening a codec. Open
 * describes the tracks from the caller's values and writes the header, so all streams must be
 * complete by then. WriteVideo and WriteAudio both go through write, which copies a packet,
 * rescales its times and queues it for interleaving. Finish writes the trailer and closes the
 * file.
 */
#include "helper/mux/fmp4_muxer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstring>

#include "helper/encode/ffmpeg.h"

namespace tavro::helper {

namespace {

// The bytes need FFmpeg's own allocator, because the stream frees them with its parameters, and
// zeroed padding behind them, because FFmpeg's parsers may read past the end. The padding is not
// counted in extradata_size. Empty input leaves the field unset and counts as success.
bool setExtradata(AVCodecParameters* par, const std::string& bytes) {
  if (bytes.empty()) return true;
  par->extradata = static_cast<std::uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (par->extradata == nullptr) return false;
  std::memcpy(par->extradata, bytes.data(), bytes.size());
  par->extradata_size = static_cast<int>(bytes.size());
  return true;
}

}  // namespace

Result<std::unique_ptr<Fmp4Muxer>> Fmp4Muxer::Open(const std::string& path, const VideoTrack& video,
                                                   const std::optional<AudioTrack>& audio) {
  std::unique_ptr<Fmp4Muxer> m(new Fmp4Muxer());
  int rc = avformat_alloc_output_context2(&m->fmt_, nullptr, "mp4", path.c_str());
  if (rc < 0 || m->fmt_ == nullptr) return Errorf("encoder: mp4 muxer: {}", AvError(rc));
  // Video waits at most 0.3 s for audio in the interleaver, so fragments leave promptly.
  m->fmt_->max_interleave_delta = 300000;
  // Every finished fragment goes to the file at once, not when the I/O buffer fills.
  m->fmt_->flags |= AVFMT_FLAG_FLUSH_PACKETS;
  m->fps_ = video.fps;

  // Video is added first and gets index 0, sound index 1; WriteVideo and WriteAudio rely on that
  // order.
  AVStream* vs = avformat_new_stream(m->fmt_, nullptr);
  if (vs == nullptr) return Errorf("encoder: no video stream");
  vs->time_base = AVRational{1, video.fps};
  vs->avg_frame_rate = AVRational{video.fps, 1};
  AVCodecParameters* par = vs->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  par->width = video.w;
  par->height = video.h;
  par->format = AV_PIX_FMT_YUV420P;
  if (!setExtradata(par, video.headers)) return Errorf("encoder: out of memory");

  if (audio) {
    m->audio_ = true;
    m->sampleRate_ = audio->sampleRate;
    AVStream* as = avformat_new_stream(m->fmt_, nullptr);
    if (as == nullptr) return Errorf("encoder: no audio stream");
    as->time_base = AVRational{1, audio->sampleRate};
    AVCodecParameters* ap = as->codecpar;
    ap->codec_type = AVMEDIA_TYPE_AUDIO;
    ap->codec_id = AV_CODEC_ID_AAC;
    ap->format = AV_SAMPLE_FMT_FLTP;
    ap->sample_rate = audio->sampleRate;
    av_channel_layout_default(&ap->ch_layout, audio->channels);
    // No codec context exists here to copy these from, so frame size, padding and bit rate have to
    // come from the caller.
    ap->frame_size = audio->frameSize;
    ap->initial_padding = audio->initialPadding;
    ap->bit_rate = audio->bitRate;
    if (!setExtradata(ap, audio->headers)) return Errorf("encoder: out of memory");
  }

  if ((rc = avio_open(&m->fmt_->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) {
    return Errorf("output: cannot open \"{}\": {}", path, AvError(rc));
  }
  AVDictionary* opts = nullptr;
  // A fragment at every key frame and at least every second: a file cut off by a kill
  // still plays up to its last fragment.
  av_dict_set(&opts, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
  av_dict_set(&opts, "frag_duration", "1000000", 0);
  rc = avformat_write_header(m->fmt_, &opts);
  av_dict_free(&opts);
  if (rc < 0) return Errorf("output: write header: {}", AvError(rc));
  // Forces the header out of the I/O buffer, so that a write error shows here and not at a later
  // packet.
  avio_flush(m->fmt_->pb);
  if (m->fmt_->pb->error < 0) return Errorf("output: write header: {}", AvError(m->fmt_->pb->error));
  return m;
}

// Without a Finish the file is closed as it stands, with no trailer; after one, pb is already null
// and is skipped.
Fmp4Muxer::~Fmp4Muxer() {
  if (fmt_ != nullptr) {
    if (fmt_->pb != nullptr) avio_closep(&fmt_->pb);
    avformat_free_context(fmt_);
  }
}

// The packet's times are in units of 1/timeBaseDen s: frames for video, samples for sound. The
// payload is copied, so p stays the caller's and may be reused after the call.
Result<void> Fmp4Muxer::write(const EncodedPacket& p, int stream, int timeBaseDen) {
  AVPacket* pkt = av_packet_alloc();
  if (pkt == nullptr || av_new_packet(pkt, static_cast<int>(p.data.size())) < 0) {
    av_packet_free(&pkt);
    return Errorf("encoder: out of memory");
  }
  std::memcpy(pkt->data, p.data.data(), p.data.size());
  pkt->pts = p.pts;
  pkt->dts = p.dts;
  pkt->duration = p.duration;
  if (p.key) pkt->flags |= AV_PKT_FLAG_KEY;
  // The header step may have changed the stream's time base. At 60 fps, pts 90 is 1.5 s; in a base
  // of 1/15360 it becomes 90 * 256 = 23040.
  av_packet_rescale_ts(pkt, AVRational{1, timeBaseDen}, fmt_->streams[stream]->time_base);
  pkt->stream_index = stream;
  const int rc = av_interleaved_write_frame(fmt_, pkt);
  // The interleaver has taken over the data by now, so this frees only the emptied packet struct.
  av_packet_free(&pkt);
  if (rc < 0) return Errorf("output: write: {}", AvError(rc));
  return Ok();
}

Result<void> Fmp4Muxer::WriteVideo(const EncodedPacket& p) { return write(p, 0, fps_); }

Result<void> Fmp4Muxer::WriteAudio(const EncodedPacket& p) {
  // Without a sound track there is no stream 1, and write would index past the end of the stream
  // array.
  if (!audio_) return Errorf("encoder: an audio packet for a file without sound");
  return write(p, 1, sampleRate_);
}

Result<void> Fmp4Muxer::Finish() {
  if (finished_) return Ok();
  finished_ = true;
  Result<void> out = Ok();
  if (const int rc = av_write_trailer(fmt_); rc < 0) out = Errorf("output: write trailer: {}", AvError(rc));
  // The file is closed even when the trailer failed, but the trailer's error is the one kept.
  if (const int rc = avio_closep(&fmt_->pb); rc < 0 && out) out = Errorf("output: close: {}", AvError(rc));
  return out;
}

}  // namespace tavro::helper
