// The stages a recording is made of, as the recorder sees them: it asks for each through
// this interface and knows nothing of X11, PipeWire, PulseAudio, libx264 or MP4.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "helper/audio/audio_source.h"
#include "helper/encode/audio_encoder.h"
#include "helper/encode/video_encoder.h"
#include "helper/mux/muxer.h"
#include "helper/frame/frame_source.h"
#include "ipc/protocol.h"

namespace tavro::helper {

// Thread contract: called on the recorder's starting thread and, for a new take after a
// restart, on its encoder thread (one at a time).
class Stages {
 public:
  virtual ~Stages() = default;
  // The frame source for the start command's target, with `slots` image slots.
  virtual Result<std::unique_ptr<FrameSource>> OpenFrameSource(const ipc::StartCommand& cmd, int slots) = 0;
  virtual Result<std::unique_ptr<AudioSource>> OpenMicrophone() = 0;
  // What the computer plays (its default output).
  virtual Result<std::unique_ptr<AudioSource>> OpenSystemSound() = 0;
  virtual Result<std::unique_ptr<VideoEncoder>> OpenVideoEncoder(int w, int h, int fps) = 0;
  virtual Result<std::unique_ptr<AudioEncoder>> OpenAudioEncoder(int channels) = 0;
  // Creates the file at path.
  virtual Result<std::unique_ptr<Muxer>> OpenMuxer(const std::string& path, const VideoTrack& video,
                                                   const std::optional<AudioTrack>& audio) = 0;
};

}  // namespace tavro::helper
