// Target ids and the target listing: one parse, one format, one encoding.
#include <gtest/gtest.h>

#include "ipc/target.h"

namespace tavro::ipc {
namespace {

TEST(Target, EveryKindParsesAndFormatsBackToItsId) {
  struct Row {
    const char* id;
    Target want;
    Mode mode;
  };
  // These are the spellings FormatTarget writes, so each id must survive the round trip unchanged.
  // The largest window number is 4294967295, or 0xffffffff. The portal ids carry no number, and
  // their mode follows from the kind: a screen is a display, a window a window.
  const Row rows[] = {
      {"main", {TargetKind::kMain}, Mode::kDisplay},
      {"display-0", {TargetKind::kDisplay, 0}, Mode::kDisplay},
      {"display-12", {TargetKind::kDisplay, 12}, Mode::kDisplay},
      {"window-1", {TargetKind::kWindow, 1}, Mode::kWindow},
      {"window-4294967295", {TargetKind::kWindow, 0xffffffffu}, Mode::kWindow},
      {"portal-screen", {TargetKind::kPortalScreen}, Mode::kDisplay},
      {"window-portal", {TargetKind::kPortalWindow}, Mode::kWindow},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    Result<Target> t = ParseTarget(r.id);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(*t, r.want);
    EXPECT_EQ(FormatTarget(*t), r.id);
    EXPECT_EQ(TargetMode(*t), r.mode);
  }
}

TEST(Target, AWindowNumberMayBeHexadecimalAndFormatsDecimal) {
  // Hexadecimal is accepted on input but not written: 0x1a00007 is 27262983, so both spellings of
  // a window end in one id.
  Result<Target> t = ParseTarget("window-0x1a00007");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (Target{TargetKind::kWindow, 0x1a00007}));
  EXPECT_EQ(FormatTarget(*t), "window-27262983");
}

TEST(Target, AnythingElseIsAnUnknownTarget) {
  // 4294967296 is one more than 32 bits hold. Window 0 is refused although display 0 is valid, and
  // hexadecimal is for windows only, so display-0x1 fails. Case and white space count as well.
  for (const char* id : {"", "Main", "display", "display-", "display-x", "display-1x", "display--1", "display-0x1",
                         "display-4294967296", "window-", "window-0", "window-abc", "window-4294967296",
                         "window-0x", "window- 1", "portal-window", "screen-0", " main"}) {
    SCOPED_TRACE(id);
    Result<Target> t = ParseTarget(id);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), std::string("capture: unknown target \"") + id + "\"");
  }
}

TEST(TargetListing, EncodesPlacesOnlyWhereKnownAndDecodesBackTheSame) {
  // The negative x is a valid place and must come back as it was. Entries with std::nullopt must
  // come out without any of the four place keys, not with zeros.
  const TargetListing l{
      {{"display-0", "Left 1920x1080 (primary)", Place{0, 0, 1920, 1080}},
       {"display-1", "Right \u00e9\"\\", Place{-1280, 0, 1280, 720}},
       {"portal-screen", "Entire screen", std::nullopt}},
      {{"window-7", "Editor", std::nullopt}},
  };
  Result<std::string> doc = EncodeTargetListing(l);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->find('\n'), std::string::npos);
  EXPECT_NE(doc->find(R"({"id":"display-1","label":"Right é\"\\","x":-1280,"y":0,"width":1280,"height":720})"),
            std::string::npos)
      << *doc;
  EXPECT_NE(doc->find(R"({"id":"portal-screen","label":"Entire screen"})"), std::string::npos) << *doc;
  Result<TargetListing> back = DecodeTargetListing(*doc);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, l);
}

TEST(TargetListing, DecodingIsLenientWhereOneEntryIsOddAndStrictOnTheDocument) {
  // Bad UTF-8 in a label, a null entry, places that are partial, out of range, not whole
  // numbers or empty: the listing still reads.
  Result<TargetListing> l = DecodeTargetListing(
      "  {\"displays\":[{\"id\":\"display-0\",\"label\":\"A\xff\",\"x\":0,\"y\":0,\"width\":10,\"height\":10},null,"
      "{\"id\":\"display-1\",\"x\":0,\"y\":0,\"width\":10},"
      "{\"id\":\"display-2\",\"x\":0,\"y\":0,\"width\":2000000,\"height\":10},"
      "{\"id\":\"display-3\",\"x\":0.5,\"y\":0,\"width\":10,\"height\":10},"
      "{\"id\":\"display-4\",\"x\":0,\"y\":0,\"width\":0,\"height\":10}],\"windows\":null}\n");
  ASSERT_TRUE(l) << l.error().Message();
  // The null entry keeps its slot as a default ListedTarget, so indexes follow the input: 0 is the
  // good display, 1 the null, and 2 to 5 the displays whose unusable place costs them only Where.
  ASSERT_EQ(l->Displays.size(), 6u);
  EXPECT_EQ(l->Displays[0].Label, "A\uFFFD");
  EXPECT_EQ(l->Displays[0].Where, (Place{0, 0, 10, 10}));
  EXPECT_EQ(l->Displays[1], ListedTarget{});
  for (std::size_t i = 2; i < 6; ++i) EXPECT_FALSE(l->Displays[i].Where) << i;
  EXPECT_TRUE(l->Windows.empty());
  ASSERT_TRUE(DecodeTargetListing("null"));

  // Leniency ends at wrong types, an empty input and text after the document. A width of 2000000
  // above merely drops the place, but an x of 1e999, beyond a double, fails the whole listing.
  for (const char* bad : {"", " \n", "[]", "{\"displays\":{}}", "{\"displays\":[1]}", "{\"windows\":[{\"id\":1}]}",
                          "{\"displays\":[]} {}", "{\"displays\":[{\"id\":\"display-0\",\"x\":1e999}]}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeTargetListing(bad));
  }
}

}  // namespace
}  // namespace tavro::ipc
