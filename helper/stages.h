// The stages of a real recording: the X11 or portal frame source of this session, the
// PulseAudio sources, libx264, AAC and the fragmented MP4 muxer.
#pragma once

#include "helper/recorder/stages.h"

namespace tavro::helper {

// Thread contract: Stages'.
class SystemStages final : public Stages {
 public:
  Result<std::unique_ptr<FrameSource>> OpenFrameSource(const ipc::StartCommand& cmd, int slots) override;
  Result<std::unique_ptr<AudioSource>> OpenMicrophone() override;
  Result<std::unique_ptr<AudioSource>> OpenSystemSound() override;
  // With the settings from the environment (EncoderSettings::FromEnvironment).
  Result<std::unique_ptr<VideoEncoder>> OpenVideoEncoder(int w, int h, int fps) override;
  Result<std::unique_ptr<AudioEncoder>> OpenAudioEncoder(int channels) override;
  Result<std::unique_ptr<Muxer>> OpenMuxer(const std::string& path, const VideoTrack& video,
                                           const std::optional<AudioTrack>& audio) override;
};

}  // namespace tavro::helper
