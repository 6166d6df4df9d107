// The fragmented MP4 muxer (libavformat): an H.264 track and optionally an AAC track, cut
// into fragments at every key frame and at least every second, each written out as soon as
// it is complete, so that a file cut off at any moment plays up to its last fragment.
#pragma once

#include <memory>
#include <optional>

#include "helper/encode/audio_encoder.h"
#include "helper/mux/muxer.h"

struct AVFormatContext;

namespace tavro::helper {

// Thread contract: Muxer's.
class Fmp4Muxer final : public Muxer {
 public:
  // Creates the file at path and writes its header.
  static Result<std::unique_ptr<Fmp4Muxer>> Open(const std::string& path, const VideoTrack& video,
                                                 const std::optional<AudioTrack>& audio);
  ~Fmp4Muxer() override;
  Fmp4Muxer(const Fmp4Muxer&) = delete;
  Fmp4Muxer& operator=(const Fmp4Muxer&) = delete;

  Result<void> WriteVideo(const EncodedPacket& p) override;
  Result<void> WriteAudio(const EncodedPacket& p) override;
  Result<void> Finish() override;

 private:
  Fmp4Muxer() = default;
  Result<void> write(const EncodedPacket& p, int stream, int timeBaseDen);

  AVFormatContext* fmt_ = nullptr;
  int fps_ = 0, sampleRate_ = 0;
  bool audio_ = false;
  bool finished_ = false;
};

}  // namespace tavro::helper
