// Peer text (model names, addresses, warnings) must never be read as markup: every Text element
// of the windows states textFormat: Text.PlainText.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The body of the block that opens at `open` (the index of '{'), braces balanced.
std::string block_at(const std::string& text, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && --depth == 0) return text.substr(open, i - open + 1);
  }
  return text.substr(open);
}

// The block's own lines, without the blocks nested in it.
std::string own_lines(const std::string& block) {
  std::string out;
  int depth = 0;
  for (char c : block) {
    if (c == '{') ++depth;
    if (depth <= 1) out += c;
    if (c == '}') --depth;
  }
  return out;
}

TEST(PlainText, EveryTextElementIsPlainText) {
  const std::filesystem::path src = UI_SOURCE_ROOT;
  std::regex text_open(R"((^|[^A-Za-z0-9_.])Text\s*\{)");
  int checked = 0;
  for (const char* top : {"ui", "tools"}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(src / top)) {
      if (e.path().extension() != ".qml") continue;
      std::string text = read_file(e.path());
      for (auto it = std::sregex_iterator(text.begin(), text.end(), text_open); it != std::sregex_iterator();
           ++it) {
        std::size_t open = it->position(0) + it->length(0) - 1;
        std::string own = own_lines(block_at(text, open));
        ++checked;
        EXPECT_NE(own.find("textFormat: Text.PlainText"), std::string::npos)
            << e.path() << ": a Text at offset " << open << " does not set textFormat: Text.PlainText";
      }
    }
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
