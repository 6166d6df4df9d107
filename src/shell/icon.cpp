/*
 * Draws the crop-mark picture in memory, saves it as a PNG through Cairo, and finds the private
 * folder for runtime files. The writer takes its pixels from the drawing function and touches the
 * target path only with a final rename. The folder function shares no state with the drawing code
 * and checks the folder afresh on each call.
 */
#include "shell/icon.h"

#include <cairo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/folders.h"

namespace tavro::shell {

namespace {

// Both ends of each range are included: columns 4 to 12 are 9 pixels. Nothing is clipped, so rows
// and columns must lie in 0 to 31.
void fill(IconPixels& px, int row0, int row1, int col0, int col1, std::uint32_t color) {
  for (int r = row0; r <= row1; ++r)
    for (int c = col0; c <= col1; ++c) px[static_cast<std::size_t>(r * kIconSize + c)] = color;
}

}  // namespace

IconPixels makeCropMarkPixels(std::uint32_t markColor, std::uint32_t dotColor) {
  IconPixels px{};
  // Each corner: a horizontal arm (3 rows x 9 columns) and a vertical arm (9 rows x 3 columns).
  fill(px, 4, 6, 4, 12, markColor);  // top left
  fill(px, 4, 12, 4, 6, markColor);
  fill(px, 4, 6, 19, 27, markColor);  // top right
  fill(px, 4, 12, 25, 27, markColor);
  fill(px, 25, 27, 4, 12, markColor);  // bottom left
  fill(px, 19, 27, 4, 6, markColor);
  fill(px, 25, 27, 19, 27, markColor);  // bottom right
  fill(px, 19, 27, 25, 27, markColor);
  for (int r = 12; r <= 20; ++r)
    for (int c = 12; c <= 20; ++c) {
      // The radius test includes the rim: (20, 16) gives 16 and is drawn, (19, 19) gives 18 and is
      // not.
      int dx = c - 16, dy = r - 16;
      if (dx * dx + dy * dy <= 16) px[static_cast<std::size_t>(r * kIconSize + c)] = dotColor;
    }
  return px;
}

Result<void> makeCropMarkIcon(std::uint32_t markColor, std::uint32_t dotColor, const std::string& path) {
  IconPixels px = makeCropMarkPixels(markColor, dotColor);
  // Cairo's ARGB32 is the same native-endian 0xAARRGGBB word, premultiplied; every pixel is
  // either fully opaque or fully transparent 0, so premultiplying changes nothing.
  int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, kIconSize);
  if (stride != kIconSize * 4) return Errorf("icon: unexpected cairo stride {}", stride);
  // The surface draws on px's own memory, so px must outlive it.
  cairo_surface_t* s = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(px.data()),
                                                           CAIRO_FORMAT_ARGB32, kIconSize, kIconSize, stride);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return Errorf("icon: cannot create surface");
  }
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  cairo_status_t st = cairo_surface_write_to_png(s, tmp.c_str());
  cairo_surface_destroy(s);
  if (st != CAIRO_STATUS_SUCCESS) {
    std::remove(tmp.c_str());
    return Errorf("icon: write {}: {}", tmp, cairo_status_to_string(st));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, because std::remove may overwrite errno.
    int e = errno;
    std::remove(tmp.c_str());
    return Errorf("icon: rename to {}: {}", path, std::strerror(e));
  }
  return {};
}

Result<std::string> RuntimeDir() {
  std::string dir;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/')
    dir = std::string(xdg) + "/Tavro";
  else
    dir = platform::TempDir() + "/tavro-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Errorf("runtime folder {}: {}", dir, std::strerror(errno));
  struct stat st{};
  // lstat does not follow a symbolic link, so a link fails the directory test below. Mode 0750
  // fails too: 0750 & 0077 is 050, not 0.
  if (::lstat(dir.c_str(), &st) != 0) return Errorf("runtime folder {}: {}", dir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0)
    return Errorf("runtime folder {}: not an owner-only folder of this user", dir);
  return dir;
}

}  // namespace tavro::shell
