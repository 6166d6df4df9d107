/*
 * Ties each stage of a recording to its concrete class: a method opens one object and returns it
 * as an owning pointer to the stage's interface, and SystemStages itself keeps nothing.
 */
#include "helper/stages.h"

#include "base/task.h"
#include "helper/audio/pulse_source.h"
#include "helper/encode/aac_encoder.h"
#include "helper/encode/x264_video_encoder.h"
#include "helper/mux/fmp4_muxer.h"
#include "helper/source/capture_source.h"

namespace tavro::helper {

Result<std::unique_ptr<FrameSource>> SystemStages::OpenFrameSource(const ipc::StartCommand& cmd, int slots) {
  return OpenSource(cmd, slots);
}

Result<std::unique_ptr<AudioSource>> SystemStages::OpenMicrophone() {
  // TRY returns early with the error of Open; otherwise the concrete pointer is converted to the
  // interface type, which the Result then wraps.
  return std::unique_ptr<AudioSource>(TRY(PulseSource::Open(PulseSource::Device::kMicrophone)));
}

Result<std::unique_ptr<AudioSource>> SystemStages::OpenSystemSound() {
  return std::unique_ptr<AudioSource>(TRY(PulseSource::Open(PulseSource::Device::kSystemSound)));
}

Result<std::unique_ptr<VideoEncoder>> SystemStages::OpenVideoEncoder(int w, int h, int fps) {
  return std::unique_ptr<VideoEncoder>(TRY(X264VideoEncoder::Open(EncoderSettings::FromEnvironment(), w, h, fps)));
}

Result<std::unique_ptr<AudioEncoder>> SystemStages::OpenAudioEncoder(int channels) {
  // The sample rate is the same constant for every encoder opened here; the caller chooses the
  // channel count alone.
  return std::unique_ptr<AudioEncoder>(TRY(AacEncoder::Open(kSampleRate, channels)));
}

Result<std::unique_ptr<Muxer>> SystemStages::OpenMuxer(const std::string& path, const VideoTrack& video,
                                                       const std::optional<AudioTrack>& audio) {
  return std::unique_ptr<Muxer>(TRY(Fmp4Muxer::Open(path, video, audio)));
}

}  // namespace tavro::helper
