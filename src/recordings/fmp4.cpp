#include "recordings/fmp4.h"

#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "recordings/files.h"

namespace tavro::recordings {

namespace {

// Boxes read whole into memory (moov, moof) are small; anything larger is not ours.
constexpr std::uint64_t kMaxMetaBox = 64ull << 20;

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint64_t be64(const unsigned char* p) { return (std::uint64_t(be32(p)) << 32) | be32(p + 4); }

// A cursor over a byte range; reads past its end set `bad` and give zeros.
struct Reader {
  const unsigned char* p;
  std::size_t n;
  std::size_t at = 0;
  bool bad = false;
  bool has(std::size_t k) {
    if (n - at < k) bad = true;
    return !bad;
  }
  std::uint32_t u32() {
    if (!has(4)) return 0;
    std::uint32_t v = be32(p + at);
    at += 4;
    return v;
  }
  std::uint64_t u64() {
    if (!has(8)) return 0;
    std::uint64_t v = be64(p + at);
    at += 8;
    return v;
  }
  void skip(std::size_t k) {
    if (has(k)) at += k;
  }
};

struct Box {
  std::string_view type;
  const unsigned char* body;
  std::size_t size;
};

// The child boxes of a container body; stops at the first malformed one.
std::vector<Box> children(const unsigned char* p, std::size_t n) {
  std::vector<Box> out;
  std::size_t at = 0;
  while (n - at >= 8) {
    std::uint64_t size = be32(p + at);
    std::size_t header = 8;
    if (size == 1) {
      if (n - at < 16) break;
      size = be64(p + at + 8);
      header = 16;
    } else if (size == 0) {
      size = n - at;
    }
    if (size < header || size > n - at) break;
    out.push_back({std::string_view(reinterpret_cast<const char*>(p + at + 4), 4), p + at + header,
                   static_cast<std::size_t>(size - header)});
    at += static_cast<std::size_t>(size);
  }
  return out;
}

struct Track {
  std::uint32_t timescale = 0;
  bool video = false;
  std::uint32_t defaultDuration = 0;  // from trex
  std::uint64_t end = 0;              // decode time after the last whole fragment
  std::uint64_t tableSamples = 0;     // samples listed in the movie itself (stsz)
};

// What one fragment holds for a track.
struct TrackRun {
  std::uint64_t end = 0;      // decode time at the end of the fragment
  std::uint64_t samples = 0;  // samples in the fragment
};

// The sample count of a sample table (stbl), from its stsz or stz2 box.
std::uint64_t tableSampleCount(const Box& stbl) {
  for (const Box& b : children(stbl.body, stbl.size)) {
    if (b.type != "stsz" && b.type != "stz2") continue;
    Reader r{b.body, b.size};
    r.skip(8);  // version and flags; sample size (stsz) or field size (stz2)
    const std::uint32_t count = r.u32();
    return r.bad ? 0 : count;
  }
  return 0;
}

void parseTrak(const Box& trak, std::map<std::uint32_t, Track>& tracks) {
  std::uint32_t id = 0;
  Track t;
  for (const Box& b : children(trak.body, trak.size)) {
    if (b.type == "tkhd") {
      Reader r{b.body, b.size};
      const std::uint32_t vf = r.u32();
      r.skip((vf >> 24) == 1 ? 16 : 8);
      id = r.u32();
    } else if (b.type == "mdia") {
      for (const Box& m : children(b.body, b.size)) {
        if (m.type == "mdhd") {
          Reader r{m.body, m.size};
          const std::uint32_t vf = r.u32();
          r.skip((vf >> 24) == 1 ? 16 : 8);
          t.timescale = r.u32();
        } else if (m.type == "hdlr") {
          Reader r{m.body, m.size};
          r.skip(8);
          if (r.has(4)) t.video = std::string_view(reinterpret_cast<const char*>(m.body + 8), 4) == "vide";
        } else if (m.type == "minf") {
          for (const Box& st : children(m.body, m.size)) {
            if (st.type == "stbl") t.tableSamples = tableSampleCount(st);
          }
        }
      }
    }
  }
  if (id != 0 && t.timescale != 0) tracks[id] = t;
}

void parseMoov(const unsigned char* p, std::size_t n, std::map<std::uint32_t, Track>& tracks) {
  for (const Box& b : children(p, n)) {
    if (b.type == "trak") parseTrak(b, tracks);
  }
  for (const Box& b : children(p, n)) {
    if (b.type != "mvex") continue;
    for (const Box& x : children(b.body, b.size)) {
      if (x.type != "trex") continue;
      Reader r{x.body, x.size};
      r.skip(4);
      const std::uint32_t id = r.u32();
      r.skip(4);
      const std::uint32_t dur = r.u32();
      if (!r.bad && tracks.contains(id)) tracks[id].defaultDuration = dur;
    }
  }
}

// The decode time each track reaches at the end of this fragment, and its samples in it.
std::map<std::uint32_t, TrackRun> parseMoof(const unsigned char* p, std::size_t n,
                                            const std::map<std::uint32_t, Track>& tracks) {
  std::map<std::uint32_t, TrackRun> ends;
  for (const Box& traf : children(p, n)) {
    if (traf.type != "traf") continue;
    std::uint32_t id = 0;
    std::uint32_t defaultDuration = 0;
    std::optional<std::uint64_t> base;
    std::uint64_t total = 0;
    std::uint64_t samples = 0;
    for (const Box& b : children(traf.body, traf.size)) {
      Reader r{b.body, b.size};
      if (b.type == "tfhd") {
        const std::uint32_t flags = r.u32() & 0xFFFFFF;
        id = r.u32();
        if (auto it = tracks.find(id); it != tracks.end()) defaultDuration = it->second.defaultDuration;
        if (flags & 0x01) r.skip(8);
        if (flags & 0x02) r.skip(4);
        if (flags & 0x08) defaultDuration = r.u32();
      } else if (b.type == "tfdt") {
        const std::uint32_t vf = r.u32();
        base = (vf >> 24) == 1 ? r.u64() : r.u32();
        if (r.bad) base.reset();
      } else if (b.type == "trun") {
        const std::uint32_t flags = r.u32() & 0xFFFFFF;
        const std::uint32_t count = r.u32();
        if (flags & 0x001) r.skip(4);
        if (flags & 0x004) r.skip(4);
        std::uint32_t i = 0;
        for (; i < count && !r.bad; ++i) {
          total += (flags & 0x100) ? r.u32() : defaultDuration;
          if (flags & 0x200) r.skip(4);
          if (flags & 0x400) r.skip(4);
          if (flags & 0x800) r.skip(4);
        }
        samples += r.bad ? 0 : i;
      }
    }
    auto it = tracks.find(id);
    if (it == tracks.end()) continue;
    TrackRun& run = ends[id];
    run.end = (base ? *base : it->second.end) + total;
    run.samples += samples;
  }
  return ends;
}

Result<std::vector<unsigned char>> readAt(const files::File& f, std::uint64_t off, std::uint64_t n) {
  std::vector<unsigned char> buf(static_cast<std::size_t>(n));
  std::size_t got = 0;
  while (got < buf.size()) {
    auto k = f.ReadAt(buf.data() + got, buf.size() - got, off + got);
    if (!k) return Errorf("read: {}", k.error().Message());
    if (*k == 0) return Errorf("read: unexpected end of file");
    got += *k;
  }
  return buf;
}

// Where the data ends before a tail of zero bytes: what a crash leaves when the file's length
// reached the disk but the blocks written last did not. No box this program writes ends in a
// zero byte once it holds a frame (the last of a frame's bytes is not zero), so the tail is not
// the recording's.
Result<std::uint64_t> endBeforeZeros(const files::File& f, std::uint64_t size) {
  constexpr std::uint64_t kChunk = 64 * 1024;
  std::uint64_t end = size;
  while (end > 0) {
    const std::uint64_t n = std::min(kChunk, end);
    auto buf = TRY(readAt(f, end - n, n));
    for (std::size_t i = buf.size(); i > 0; --i) {
      if (buf[i - 1] != 0) return end - n + i;
    }
    end -= n;
  }
  return 0;
}

Result<Fmp4Scan> scanFile(const files::File& f) {
  auto size = f.Size();
  if (!size) return Errorf("stat: {}", size.error().Message());
  Fmp4Scan out;
  out.size = *size;
  // Boxes are whole only when they end before a zero-filled tail.
  const std::uint64_t dataEnd = TRY(endBeforeZeros(f, out.size));
  std::map<std::uint32_t, Track> tracks;
  std::optional<std::map<std::uint32_t, TrackRun>> pendingMoof;
  std::uint64_t at = 0;
  bool wholeMdat = false;
  while (dataEnd - at >= 8) {
    auto head = TRY(readAt(f, at, std::min<std::uint64_t>(16, dataEnd - at)));
    std::uint64_t size = be32(head.data());
    const std::string_view type(reinterpret_cast<const char*>(head.data() + 4), 4);
    std::uint64_t header = 8;
    if (size == 1) {
      if (head.size() < 16) break;
      size = be64(head.data() + 8);
      header = 16;
    }
    // A size of 0 ("runs to the end of the file") is never written here: the helper closes
    // every box it starts. It is what a zero-filled or torn header reads as.
    if (size < header || size > dataEnd - at) break;  // cut off: not whole
    const std::uint64_t end = at + size;
    if (type == "moov" || type == "moof") {
      if (size > kMaxMetaBox) break;
      auto body = TRY(readAt(f, at + header, size - header));
      if (type == "moov") {
        parseMoov(body.data(), body.size(), tracks);
        out.hasMovie = true;
        out.playableEnd = end;
      } else {
        pendingMoof = parseMoof(body.data(), body.size(), tracks);
      }
    } else if (type == "mdat") {
      if (pendingMoof) {
        for (const auto& [id, run] : *pendingMoof) {
          Track& t = tracks[id];
          t.end = run.end;
          if (t.video) out.videoFrames += run.samples;
        }
        ++out.fragments;
        pendingMoof.reset();
      }
      wholeMdat = true;
      out.playableEnd = end;
    } else {
      // ftyp, free, styp, sidx, mfra…: whole boxes between fragments.
      if (!pendingMoof) out.playableEnd = end;
    }
    at = end;
  }
  // A movie that is not fragmented lists its samples in the moov (an empty moov lists none).
  if (wholeMdat) {
    for (const auto& [id, t] : tracks) {
      if (t.video) out.videoFrames += t.tableSamples;
    }
  }
  double best = 0;
  bool haveVideo = false;
  for (const auto& [id, t] : tracks) {
    const double secs = static_cast<double>(t.end) / t.timescale;
    if (t.video && (!haveVideo || secs > best)) {
      best = secs;
      haveVideo = true;
    } else if (!haveVideo && secs > best) {
      best = secs;
    }
  }
  out.duration = best;
  return out;
}

}  // namespace

Result<Fmp4Scan> ScanFmp4(const std::string& path) {
  auto f = files::File::Open(path, false);
  if (!f) return Errorf("recordings: open {}: {}", path, f.error().Message());
  auto r = scanFile(*f);
  if (!r) return Wrap("recordings: scan {}: {}", path, r.error());
  return r;
}

Result<Fmp4Scan> CloseOffFmp4(const std::string& path) {
  auto f = files::File::Open(path, true);
  if (!f) return Errorf("recordings: open {}: {}", path, f.error().Message());
  auto r = scanFile(*f);
  if (!r) return Wrap("recordings: scan {}: {}", path, r.error());
  if (r->playableEnd < r->size) {
    if (auto cut = f->CutAndSync(r->playableEnd); !cut) {
      return Errorf("recordings: cut {} at {}: {}", path, r->playableEnd, cut.error().Message());
    }
    r->size = r->playableEnd;
  }
  return r;
}

Result<Fmp4Scan> PrepareUpload(const std::string& path) {
  auto scan = TRY(CloseOffFmp4(path));
  if (scan.videoFrames == 0) {
    return Error("nothing playable was recorded (no whole video frame)", &kNothingPlayable);
  }
  return scan;
}

}  // namespace tavro::recordings
