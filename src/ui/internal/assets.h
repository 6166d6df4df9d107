// Files embedded at build time by src/ui/embed.cmake.
#pragma once

#include <span>
#include <string_view>

namespace tavro::ui::internal {

struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

// "page.html", "theme.css", "page.js".
std::span<const EmbeddedFile> PageFiles();
// "Fraunces.ttf", "Inter.ttf", "JetBrainsMono-Regular.ttf", "JetBrainsMono-Medium.ttf".
std::span<const EmbeddedFile> FontFiles();

// The file of that name in the table, or nullptr.
const EmbeddedFile* Find(std::span<const EmbeddedFile> files, std::string_view name);

}  // namespace tavro::ui::internal
