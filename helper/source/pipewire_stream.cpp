/*
 * Receives a screen-cast node's video over a PipeWire connection and keeps the newest usable frame
 * and the pointer for a reader on another thread. Connect starts a loop thread, on which the
 * callbacks run: the format is agreed first, then buffers are added, then onProcess takes frames.
 * The callbacks and the reading methods share their state under mu_. A reader waits in
 * WaitForFormat, then polls CopyLatest, Pointer and Ended. A frame is either held in its PipeWire
 * buffer or kept as a packed copy.
 */
#include "helper/source/pipewire_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/debug/types.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/utils/result.h>

#include "base/task.h"

namespace tavro::helper {

namespace {

constexpr int kMaxCursor = 256;  // the largest pointer image asked for, in pixels a side

// The room a cursor metadata block needs for a w x h 32-bit image.
constexpr int cursorMetaSize(int w, int h) {
  // The pixels follow the two headers, so a 64 x 64 image adds 16384 bytes to them.
  return static_cast<int>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + w * h * 4;
}

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Of the four formats offered in Connect, these two have red in the first byte; the BGR ones
// already match the output.
bool swapsRedBlue(std::uint32_t f) { return f == SPA_VIDEO_FORMAT_RGBx || f == SPA_VIDEO_FORMAT_RGBA; }

// One row of 32-bit pixels into BGRX: copied as is, or with red and blue exchanged.
void copyRow(const std::uint8_t* src, std::uint8_t* dst, int w, bool swap) {
  if (!swap) {
    std::memcpy(dst, src, static_cast<std::size_t>(w) * 4);
    return;
  }
  for (int x = 0; x < w; ++x) {
    std::uint32_t p;
    std::memcpy(&p, src + x * 4, 4);
    // Green and the fourth byte stay put. On a little-endian machine the bytes 11 22 33 44 load as
    // 0x44332211, become 0x44112233 and are stored as 33 22 11 44.
    p = (p & 0xff00ff00u) | ((p >> 16) & 0xffu) | ((p & 0xffu) << 16);
    std::memcpy(dst + x * 4, &p, 4);
  }
}

// A 32-bit pointer bitmap as premultiplied 0xAARRGGBB; empty for a format it does not know.
std::vector<std::uint32_t> cursorPixels(const spa_meta_bitmap* bm) {
  // readCursor has already limited both sides to 1..kMaxCursor, so neither the casts nor the
  // product can overflow.
  const int w = static_cast<int>(bm->size.width), h = static_cast<int>(bm->size.height);
  std::vector<std::uint32_t> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  // The offset counts from the start of the bitmap header, not from the cursor block around it.
  const auto* base = SPA_PTROFF(bm, bm->offset, const std::uint8_t);
  // Byte positions of R, G, B, A in each pixel.
  int r, g, b, a;
  switch (bm->format) {
    case SPA_VIDEO_FORMAT_RGBA: r = 0, g = 1, b = 2, a = 3; break;
    case SPA_VIDEO_FORMAT_BGRA: r = 2, g = 1, b = 0, a = 3; break;
    case SPA_VIDEO_FORMAT_ARGB: r = 1, g = 2, b = 3, a = 0; break;
    case SPA_VIDEO_FORMAT_ABGR: r = 3, g = 2, b = 1, a = 0; break;
    default: return {};
  }
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = base + static_cast<std::ptrdiff_t>(y) * bm->stride;
    for (int x = 0; x < w; ++x) {
      const std::uint8_t* p = row + x * 4;
      // Packing by value makes the result independent of the source's byte order: RGBA bytes 10 20
      // 30 ff give 0xff102030.
      out[static_cast<std::size_t>(y) * w + x] = (std::uint32_t{p[a]} << 24) | (std::uint32_t{p[r]} << 16) |
                                                 (std::uint32_t{p[g]} << 8) | std::uint32_t{p[b]};
    }
  }
  return out;
}

}  // namespace

// PipeWire keeps pointers to the event tables and hooks, so they live on the heap at a fixed
// address until the destructor has removed the hooks. The same struct is the callbacks' data
// pointer, and self leads from it back to the stream.
struct PipeWireStream::Callbacks {
  PipeWireStream* self = nullptr;
  pw_stream_events stream{};
  pw_core_events core{};
  spa_hook streamHook{};
  spa_hook coreHook{};
};

// Takes over fd: the early failures close it here, and later the core connection owns it. On an
// error return the half-built object is destroyed, and its destructor handles whichever parts
// exist. Success means only that the connection was requested; the format and later errors arrive
// through the callbacks.
Result<std::unique_ptr<PipeWireStream>> PipeWireStream::Connect(int fd, std::uint32_t node, bool wantCursor) {
  initOnce();
  std::unique_ptr<PipeWireStream> s(new PipeWireStream());
  s->wantCursor_ = wantCursor;
  s->hooks_ = std::make_unique<Callbacks>();
  Callbacks& h = *s->hooks_;
  h.self = s.get();
  h.stream.version = PW_VERSION_STREAM_EVENTS;
  h.stream.state_changed = [](void* d, pw_stream_state o, pw_stream_state n, const char* e) {
    static_cast<Callbacks*>(d)->self->onStateChanged(o, n, e);
  };
  h.stream.param_changed = [](void* d, std::uint32_t id, const spa_pod* p) {
    static_cast<Callbacks*>(d)->self->onParamChanged(id, p);
  };
  h.stream.process = [](void* d) { static_cast<Callbacks*>(d)->self->onProcess(); };
  // Together with onRemoveBuffer this keeps the size of the buffer pool, from which onProcess
  // decides whether it can hold a frame in place.
  h.stream.add_buffer = [](void* d, pw_buffer*) {
    PipeWireStream* self = static_cast<Callbacks*>(d)->self;
    std::lock_guard lock(self->mu_);
    ++self->buffers_;
  };
  h.stream.remove_buffer = [](void* d, pw_buffer* b) { static_cast<Callbacks*>(d)->self->onRemoveBuffer(b); };
  h.core.version = PW_VERSION_CORE_EVENTS;
  h.core.error = [](void* d, std::uint32_t id, int, int res, const char* msg) {
    static_cast<Callbacks*>(d)->self->onCoreError(id, res, msg);
  };

  s->loop_ = pw_thread_loop_new("tavro-pipewire", nullptr);
  if (s->loop_ == nullptr) {
    ::close(fd);
    return Errorf("capture: PipeWire: cannot make a loop: {}", std::strerror(errno));
  }
  s->context_ = pw_context_new(pw_thread_loop_get_loop(s->loop_), nullptr, 0);
  if (s->context_ == nullptr) {
    ::close(fd);
    return Errorf("capture: PipeWire: cannot make a context: {}", std::strerror(errno));
  }
  if (pw_thread_loop_start(s->loop_) < 0) {
    ::close(fd);
    return Errorf("capture: PipeWire: cannot start its thread");
  }
  // The loop thread is running from here on. The lock keeps its callbacks out until the listeners
  // are attached and the connect request is made.
  pw_thread_loop_lock(s->loop_);
  s->core_ = pw_context_connect_fd(s->context_, fd, nullptr, 0);  // owns fd from here
  if (s->core_ == nullptr) {
    // Saved first, because unlocking may change errno.
    const int e = errno;
    pw_thread_loop_unlock(s->loop_);
    return Errorf("capture: PipeWire: cannot connect to the portal's remote: {}", std::strerror(e));
  }
  pw_core_add_listener(s->core_, &h.coreHook, &h.core, &h);
  s->stream_ = pw_stream_new(s->core_, "Tavro screen capture",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (s->stream_ == nullptr) {
    pw_thread_loop_unlock(s->loop_);
    return Errorf("capture: PipeWire: cannot make a stream: {}", std::strerror(errno));
  }
  pw_stream_add_listener(s->stream_, &h.streamHook, &h.stream, &h);

  // The built format lives in buf and params only points into it, so buf must stay in scope until
  // pw_stream_connect has returned.
  std::uint8_t buf[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
  spa_rectangle defSize = SPA_RECTANGLE(1280, 720), minSize = SPA_RECTANGLE(1, 1), maxSize = SPA_RECTANGLE(16384, 16384);
  spa_fraction defRate = SPA_FRACTION(30, 1), minRate = SPA_FRACTION(0, 1), maxRate = SPA_FRACTION(1000, 1);
  const spa_pod* params[1];
  // An enum choice names its default first and then the alternatives, which is why BGRx appears
  // twice: five values for four formats. The minimum rate of 0/1 admits producers that send frames
  // only on change.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defRate, &minRate, &maxRate)));
  // MAP_BUFFERS has PipeWire map the memory, which gives onProcess a data pointer it can read
  // directly.
  const int r = pw_stream_connect(s->stream_, PW_DIRECTION_INPUT, node,
                                  static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                  params, 1);
  pw_thread_loop_unlock(s->loop_);
  if (r < 0) return Errorf("capture: PipeWire: cannot connect to node {}: {}", node, spa_strerror(r));
  return s;
}

// Tears down in reverse order of dependence. The hooks go first, so that disconnecting does not
// call back into an object being destroyed. A non-null stream_ or core_ implies its hook was
// attached, because Connect adds each listener right after making the object.
PipeWireStream::~PipeWireStream() {
  if (loop_ != nullptr) {
    pw_thread_loop_lock(loop_);
    if (hooks_) {
      if (stream_ != nullptr) spa_hook_remove(&hooks_->streamHook);
      if (core_ != nullptr) spa_hook_remove(&hooks_->coreHook);
    }
    if (stream_ != nullptr) {
      pw_stream_disconnect(stream_);
      pw_stream_destroy(stream_);
    }
    if (core_ != nullptr) pw_core_disconnect(core_);
    pw_thread_loop_unlock(loop_);
    // Stopping waits for the loop thread to finish, and that thread may need the lock, so the lock
    // is released before this call.
    pw_thread_loop_stop(loop_);
  }
  if (context_ != nullptr) pw_context_destroy(context_);
  if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
}

// The first reason wins: if a stop by the desktop is followed by a disconnect, Ended still reports
// the stop.
void PipeWireStream::endWith(std::string why) {
  std::lock_guard lock(mu_);
  if (!ended_) {
    StdLogf("helper: PipeWire stream ended: {}", why);
    ended_ = std::move(why);
  }
}

void PipeWireStream::onStateChanged(int oldState, int state, const char* error) {
  StdLogf("helper: PipeWire stream {} -> {}{}{}", pw_stream_state_as_string(static_cast<pw_stream_state>(oldState)),
          pw_stream_state_as_string(static_cast<pw_stream_state>(state)), error != nullptr ? ": " : "",
          error != nullptr ? error : "");
  if (state == PW_STREAM_STATE_ERROR) {
    endWith(error != nullptr ? error : "stream error");
  } else if (state == PW_STREAM_STATE_UNCONNECTED) {
    endWith("the stream was disconnected");
  } else if (state == PW_STREAM_STATE_STREAMING) {
    // Only this branch locks, because endWith takes mu_ itself.
    std::lock_guard lock(mu_);
    streaming_ = true;
  } else if (state == PW_STREAM_STATE_PAUSED && oldState == PW_STREAM_STATE_STREAMING) {
    // The producer went away (its node was destroyed) or paused the stream: the compositor
    // stopped the share. A stream that pauses by itself does not come back here.
    endWith("the desktop stopped the stream");
  }
}

void PipeWireStream::onCoreError(std::uint32_t id, int res, const char* message) {
  StdLogf("helper: PipeWire error on {}: {} ({})", id, message != nullptr ? message : "", spa_strerror(res));
  // An error on the core object means the connection itself is lost; errors on other objects are
  // only logged here.
  if (id == PW_ID_CORE) endWith(fmt::format("PipeWire: {}", message != nullptr ? message : spa_strerror(res)));
}

// Records the agreed format and answers with the buffers and metadata wanted for it. A null param
// means the format was cleared, and the last known one is then left in place. A later format
// change does not disturb a held or kept frame, since each carries its own size.
void PipeWireStream::onParamChanged(std::uint32_t id, const spa_pod* param) {
  if (param == nullptr || id != SPA_PARAM_Format) return;
  std::uint32_t mediaType = 0, mediaSubtype = 0;
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
      mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
    return;
  }
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  {
    std::lock_guard lock(mu_);
    format_ = info.format;
    fmtW_ = static_cast<int>(info.size.width);
    fmtH_ = static_cast<int>(info.size.height);
    formatKnown_ = true;
  }
  StdLogf("helper: PipeWire format {} {}x{}, frame rate {}/{} (max {}/{})",
          spa_debug_type_find_short_name(spa_type_video_format, info.format), info.size.width, info.size.height,
          info.framerate.num, info.framerate.denom, info.max_framerate.num, info.max_framerate.denom);

  // Plain memory only: no DMA-BUF import on this path.
  std::uint8_t buf[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
  const spa_pod* params[3];
  std::uint32_t n = 0;
  // Asks for 8 buffers but accepts 2 to 16. The data types are a set of bits, one per accepted
  // type.
  params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  params[n++] = static_cast<const spa_pod*>(
      spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                 SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  if (wantCursor_) {
    params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(cursorMetaSize(64, 64), cursorMetaSize(1, 1),
                                 cursorMetaSize(kMaxCursor, kMaxCursor))));
  }
  pw_stream_update_params(stream_, params, n);
}

// Updates the pointer from one buffer's metadata. Position and image change separately: a buffer
// may move the pointer without bringing an image, and an image that cannot be used leaves the
// previous one in force.
void PipeWireStream::readCursor(pw_buffer* pb) {
  auto* c = static_cast<spa_meta_cursor*>(spa_buffer_find_meta_data(pb->buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
  if (c == nullptr) return;
  std::lock_guard lock(mu_);
  // Hides the pointer but keeps cursor_, so it can reappear without its image being sent again.
  if (!spa_meta_cursor_is_valid(c)) {
    cursorVisible_ = false;
    return;
  }
  cursorVisible_ = true;
  cursorX_ = c->position.x;
  cursorY_ = c->position.y;
  if (c->bitmap_offset < sizeof(spa_meta_cursor)) return;  // same image as before
  const auto* bm = SPA_PTROFF(c, c->bitmap_offset, const spa_meta_bitmap);
  if (bm->size.width == 0 || bm->size.height == 0 || bm->size.width > kMaxCursor || bm->size.height > kMaxCursor) {
    return;
  }
  // Each new image gets an object of its own and replaces the shared pointer, so states already
  // returned by Pointer keep an image that no longer changes.
  auto img = std::make_shared<CursorImage>();
  img->w = static_cast<int>(bm->size.width);
  img->h = static_cast<int>(bm->size.height);
  img->hotX = c->hotspot.x;
  img->hotY = c->hotspot.y;
  img->argb = cursorPixels(bm);
  if (!img->argb.empty()) cursor_ = std::move(img);
}

void PipeWireStream::onProcess() {
  // Only the newest frame matters; older ones go straight back.
  pw_buffer* pb = nullptr;
  while (pw_buffer* next = pw_stream_dequeue_buffer(stream_)) {
    if (pb != nullptr) {
      // A buffer whose picture is passed over may still carry the only copy of a new pointer
      // image, so its metadata is read before it goes back.
      readCursor(pb);
      pw_stream_queue_buffer(stream_, pb);
    }
    pb = next;
  }
  if (pb == nullptr) return;
  readCursor(pb);
  spa_buffer* buf = pb->buffer;
  const spa_data& d = buf->datas[0];
  const auto* header = static_cast<const spa_meta_header*>(
      spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
  // A chunk of size 0 carries no picture, as when only the pointer moved. Corruption can be
  // flagged on the chunk or in the header, and the header is optional.
  bool usable = buf->n_datas > 0 && d.data != nullptr && d.chunk != nullptr && d.chunk->size > 0 &&
                d.maxsize > 0 && (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0 &&
                (header == nullptr || (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) == 0);
  // Starts as the new buffer, so a frame that turns out unusable goes straight back and the held
  // one stays.
  pw_buffer* giveBack = pb;
  {
    std::lock_guard lock(mu_);
    const int w = fmtW_, h = fmtH_;
    // Without a stated stride the rows are taken as tightly packed.
    const int stride = usable && d.chunk->stride > 0 ? d.chunk->stride : w * 4;
    const std::size_t offset = usable ? d.chunk->offset % d.maxsize : 0;
    // The last row counts only its pixels, not its padding: 100 x 50 with a stride of 448 needs 49
    // * 448 + 400 = 22352 bytes beyond the offset.
    const std::size_t need = offset + static_cast<std::size_t>(stride) * static_cast<std::size_t>(std::max(h - 1, 0)) +
                             static_cast<std::size_t>(w) * 4;
    if (usable && (w <= 0 || h <= 0 || stride < w * 4 || need > d.maxsize)) usable = false;
    if (usable) {
      // With fewer than three buffers the producer would be left without one to fill while
      // the frame is held: copy it out and give the buffer back at once.
      const Held next{pb, static_cast<const std::uint8_t*>(d.data) + offset, w, h, stride, swapsRedBlue(format_)};
      if (buffers_ >= 3) {
        // The new frame takes the place of the old one, whose buffer is queued again below. The
        // swap happens under mu_, which CopyLatest holds while copying, so no reader is still in
        // the old buffer by then. For the first frame there is nothing to return.
        giveBack = held_.buffer;
        held_ = next;
      } else {
        giveBack = held_.buffer;  // none: buffers_ never drops below 3 while one is held
        held_ = {};
        keep(next);
      }
      // Numbers the usable frames from 1, leaving 0 to mean that none has come yet.
      ++seq_;
    } else {
      ++skipped_;  // a pointer-only update, or nothing readable
    }
  }
  if (giveBack != nullptr) pw_stream_queue_buffer(stream_, giveBack);
}

// Copies a frame into kept_ as BGRX without row padding: a 100-pixel row takes 400 bytes whatever
// the source stride. The caller must hold mu_.
void PipeWireStream::keep(const Held& f) {
  kept_.resize(static_cast<std::size_t>(f.w) * static_cast<std::size_t>(f.h) * 4);
  for (int y = 0; y < f.h; ++y) {
    copyRow(f.data + static_cast<std::ptrdiff_t>(y) * f.stride, kept_.data() + static_cast<std::ptrdiff_t>(y) * f.w * 4,
            f.w, f.swap);
  }
  keptW_ = f.w;
  keptH_ = f.h;
}

void PipeWireStream::onRemoveBuffer(pw_buffer* b) {
  std::lock_guard lock(mu_);
  --buffers_;
  if (held_.buffer == b) {
    // The buffer's memory goes away after this callback, so the frame is copied out while it is
    // still readable. seq_ stays the same, because it is the same frame in another place.
    keep(held_);
    held_ = {};
  }
}

// Polls every 5 ms for what onParamChanged records. It must not run on the loop thread, which has
// to stay free to deliver the format. State is checked before the deadline, so even a limit of 0
// gets one look.
Result<std::pair<int, int>> PipeWireStream::WaitForFormat(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return Errorf("capture: the screen-cast stream ended before it started: {}", *ended_);
      if (formatKnown_ && fmtW_ > 0 && fmtH_ > 0) return std::pair{fmtW_, fmtH_};
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return Errorf("capture: the screen-cast stream agreed on no picture format within {} ms", limit.count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// `have` is the number returned by the previous call. If it is still current, or no frame has
// come, dst, w and h are left untouched. With have 7 and seq_ 9, frame 9 is copied, 9 is returned
// and frame 8 is never seen.
std::uint64_t PipeWireStream::CopyLatest(std::uint64_t have, std::vector<std::uint8_t>& dst, int& w, int& h) {
  std::lock_guard lock(mu_);
  if (seq_ == 0 || seq_ == have) return seq_;
  if (held_.buffer != nullptr) {
    dst.resize(static_cast<std::size_t>(held_.w) * static_cast<std::size_t>(held_.h) * 4);
    for (int y = 0; y < held_.h; ++y) {
      copyRow(held_.data + static_cast<std::ptrdiff_t>(y) * held_.stride,
              dst.data() + static_cast<std::ptrdiff_t>(y) * held_.w * 4, held_.w, held_.swap);
    }
    w = held_.w;
    h = held_.h;
  } else {
    // kept_ is already packed BGRX, so no row conversion is needed.
    dst = kept_;
    w = keptW_;
    h = keptH_;
  }
  return seq_;
}

// A hidden pointer gives a default state. A visible one can still have no image, when none has
// been received in a known format.
PointerState PipeWireStream::Pointer() const {
  std::lock_guard lock(mu_);
  PointerState p;
  if (!cursorVisible_) return p;
  p.image = cursor_;
  p.x = cursorX_;
  p.y = cursorY_;
  return p;
}

// Once set, the reason stays for the life of the stream.
std::optional<std::string> PipeWireStream::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

std::uint64_t PipeWireStream::Frames() const {
  std::lock_guard lock(mu_);
  return seq_;
}

// Counts only wake-ups whose newest buffer had no usable picture; frames passed over for a newer
// one are not included.
std::uint64_t PipeWireStream::Skipped() const {
  std::lock_guard lock(mu_);
  return skipped_;
}

}  // namespace tavro::helper
