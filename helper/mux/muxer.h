// The muxer stage: the encoders' packets into one file.
#pragma once

#include <string>

#include "base/error.h"
#include "helper/encode/packet.h"

namespace tavro::helper {

struct VideoTrack {
  int w = 0, h = 0;
  int fps = 0;
  std::string headers;  // the encoder's parameter sets (H.264, Annex B)
};

// Thread contract: opened on one thread, then used by one thread at a time (the encoder).
class Muxer {
 public:
  virtual ~Muxer() = default;
  // A picture, in decoding order, stamped in 1/fps s.
  virtual Result<void> WriteVideo(const EncodedPacket& p) = 0;
  // An audio frame, in order, stamped in 1/sample rate s. Only for a muxer opened with a
  // sound track.
  virtual Result<void> WriteAudio(const EncodedPacket& p) = 0;
  // Writes what is held back and the trailer and closes the file. A muxer destroyed without
  // Finish closes the file as it stands.
  virtual Result<void> Finish() = 0;
};

}  // namespace tavro::helper
