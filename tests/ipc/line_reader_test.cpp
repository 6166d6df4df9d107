// The one line reader: lines cut the same whichever way the bytes arrive, and an over-long
// line refused (the decoder stops there, a helper's stdin skips it and goes on).
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/line_reader.h"

namespace tavro::ipc {
namespace {

// Every line of the input, fed in pieces of `piece` bytes; "!" for a refused line.
std::vector<std::string> split(const std::string& input, std::size_t piece, std::size_t maxLine) {
  LineSplitter s(maxLine);
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    Result<std::optional<std::string_view>> line = s.Next();
    if (!line) {
      out.push_back("!");
      s.SkipLine();
      continue;
    }
    if (*line) {
      out.emplace_back(**line);
      continue;
    }
    if (s.Done()) return out;
    if (at == input.size()) {
      s.End();
      continue;
    }
    std::span<char> room = s.Room();
    const std::size_t n = std::min({piece, room.size(), input.size() - at});
    std::copy_n(input.data() + at, n, room.data());
    s.Filled(n);
    at += n;
  }
}

TEST(LineSplitter, CutsTheSameLinesWhateverThePiecesAndSkipsAnOverLongOne) {
  struct Row {
    std::string input;
    std::vector<std::string> want;
  };
  const std::string longLine(100, 'x');
  const Row rows[] = {
      {"", {}},
      {"a\nb\r\n\nc", {"a", "b", "", "c"}},         // CR dropped, empty line kept, last without LF
      {"a\r\r\n", {"a\r"}},                           // one CR only
      {"\n\n", {"", ""}},
      {"a\n" + longLine + "\nb\n", {"a", "!", "b"}},  // refused and skipped to its LF
      {"a\n" + longLine, {"a", "!"}},                 // refused, the input ends inside it
      {std::string(63, 'y') + "\n", {std::string(63, 'y')}},  // 64 bytes with the LF: fits
  };
  for (const Row& r : rows) {
    for (std::size_t piece : {1, 3, 7, 64, 1000}) {
      SCOPED_TRACE(r.input.substr(0, 20) + " in pieces of " + std::to_string(piece));
      EXPECT_EQ(split(r.input, piece, 64), r.want);
    }
  }
}

#ifndef _WIN32  // the helpers' reader is Linux-only
TEST(FdLineReader, ReadsAPipeWithTimeLimitsAndGoesOnAfterAnOverLongLine) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  FdLineReader in(p[0], -1, 1024);
  // Nothing written yet: the wait ends empty-handed, not at the end.
  Result<std::optional<std::string>> none = in.Next(10);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(in.Eof());
  std::thread writer([w = p[1]] {
    const std::string data = "one\r\n" + std::string(5000, 'z') + "\ntwo\nlast";
    for (std::size_t at = 0; at < data.size();) at += static_cast<std::size_t>(::write(w, data.data() + at, std::min<std::size_t>(700, data.size() - at)));
    ::close(w);
  });
  std::vector<std::string> lines;
  int refused = 0;
  while (!in.Eof()) {
    Result<std::optional<std::string>> line = in.Next(5000);
    if (!line) {
      EXPECT_TRUE(Is(line.error(), kLineTooLong)) << line.error().Message();
      ++refused;
    } else if (*line) {
      lines.push_back(**line);
    }
  }
  writer.join();
  ::close(p[0]);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "last"}));
}
#endif

}  // namespace
}  // namespace tavro::ipc
