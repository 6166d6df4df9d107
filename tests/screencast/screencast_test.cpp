// The capture path a session takes and the screen-cast restore token kept between runs.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "screencast/screencast.h"
#include "support/test_env.h"

namespace tavro::screencast {
namespace {

using testing::ScopedEnv;

TEST(CapturePath, TheSessionDecidesAndTavroCaptureOverrides) {
  struct Case {
    const char *wayland, *sessionType, *forced;
    CapturePath want;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, CapturePath::kX11},
      {nullptr, "x11", nullptr, CapturePath::kX11},
      {"wayland-0", nullptr, nullptr, CapturePath::kPortal},
      {nullptr, "wayland", nullptr, CapturePath::kPortal},
      {"", "tty", nullptr, CapturePath::kX11},          // set but empty counts as unset
      {"wayland-0", "wayland", "x11", CapturePath::kX11},
      {nullptr, nullptr, "portal", CapturePath::kPortal},
      {"wayland-0", nullptr, "something", CapturePath::kPortal},  // an unknown override is ignored
  };
  for (const Case& c : cases) {
    // A failing row is named by its three inputs; null prints as "-", so it can be told from a
    // variable that is set but empty.
    SCOPED_TRACE(::testing::Message() << (c.wayland ? c.wayland : "-") << " " << (c.sessionType ? c.sessionType : "-")
                                      << " " << (c.forced ? c.forced : "-"));
    // The three objects live to the end of the loop body, so ChooseCapturePath reads this row's
    // values and not those of the desktop the test runs on.
    ScopedEnv w("WAYLAND_DISPLAY", c.wayland), s("XDG_SESSION_TYPE", c.sessionType), f("TAVRO_CAPTURE", c.forced);
    EXPECT_EQ(ChooseCapturePath(), c.want);
  }
}

TEST(ScreenCastToken, StoredOwnerOnlyWholeAndReadBack) {
  testing::TempDir dir;
  const std::string state = dir.path() + "/state";
  // The state folder does not exist yet: the first store has to create it and the Tavro folder
  // inside it.
  ScopedEnv xdg("XDG_STATE_HOME", state.c_str());
  EXPECT_EQ(LoadScreenCastToken(false), "");  // nothing stored yet

  ASSERT_TRUE(StoreScreenCastToken(false, "token-1"));
  ASSERT_TRUE(StoreScreenCastToken(false, "token-2"));  // replaced whole
  // The flag picks one of two files, true for a window and false for a screen, so this store must
  // leave token-2 in place.
  ASSERT_TRUE(StoreScreenCastToken(true, "window-token"));
  EXPECT_EQ(LoadScreenCastToken(false), "token-2");
  EXPECT_EQ(LoadScreenCastToken(true), "window-token");

  const std::string path = *ScreenCastTokenPath(false);
  EXPECT_EQ(path, state + "/Tavro/screencast-screen.token");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries; 0600 lets only the owner read and
  // write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((state + "/Tavro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : std::filesystem::directory_iterator(state + "/Tavro")) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

TEST(ScreenCastToken, WithoutXdgStateHomeTheHomeFolderIsUsed) {
  testing::TempDir dir;
  ScopedEnv xdg("XDG_STATE_HOME", nullptr), home("HOME", dir.path().c_str());
  EXPECT_EQ(*ScreenCastTokenPath(true), dir.path() + "/.local/state/Tavro/screencast-window.token");
}

TEST(ScreenCastToken, ScreenAccessCountsAsGrantedOnX11OrWithAToken) {
  testing::TempDir dir;
  ScopedEnv xdg("XDG_STATE_HOME", dir.path().c_str());
  {
    // The inner block ends this override before the portal one begins. No token is stored yet, so
    // the grant here comes from the X11 path alone.
    ScopedEnv f("TAVRO_CAPTURE", "x11");
    EXPECT_TRUE(ScreenAccessGranted());
  }
  ScopedEnv f("TAVRO_CAPTURE", "portal");
  EXPECT_FALSE(ScreenAccessGranted());
  ASSERT_TRUE(StoreScreenCastToken(true, "w"));  // a window share counts too
  EXPECT_TRUE(ScreenAccessGranted());
}

}  // namespace
}  // namespace tavro::screencast
