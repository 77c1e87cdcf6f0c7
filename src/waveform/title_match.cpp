/*
 * Picks the file whose name best fits a track title, trying looser comparisons only when stricter
 * ones find nothing. Title and base names are lower-cased once; the first three passes compare
 * those strings whole, the later two look for the title's words in normalized names. Paths are
 * scanned in the caller's order, so an earlier path wins a tie. No state is kept between calls.
 */
#include "waveform/title_match.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace waveform {
namespace {

// Splits UTF-8 text at Unicode white space; ill-formed bytes belong to words.
std::vector<std::string> split_white(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    // Moves i past one character and sets c negative for ill-formed input, so the bytes from start
    // to i are copied unchanged.
    U8_NEXT(s, i, n, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace

std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

std::string normalize(std::string_view text) {
  std::string t(text);
  for (char& c : t)
    if (c == '_' || c == '-' || c == '.' || c == '(' || c == ')' || c == '[' || c == ']') c = ' ';
  // Runs after the separators became spaces, so "01-02_intro.mix" gives "intro mix"; a name of
  // digits alone, like "1999", gives "".
  std::size_t lead = 0;
  while (lead < t.size() && (t[lead] == ' ' || (t[lead] >= '0' && t[lead] <= '9'))) ++lead;
  std::string out;
  for (const auto& w : split_white(std::string_view(t).substr(lead))) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  for (auto& w : split_white(text))
    if (w.size() >= 2) out.push_back(std::move(w));
  return out;
}

std::string file_base_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return {};
  // Only the last extension goes: "a/b.tar.gz" gives "b.tar".
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::optional<std::size_t> match_title_index(std::span<const std::string> paths, std::string_view title) {
  if (paths.empty() || title.empty()) return std::nullopt;
  const std::string t = lower(title);
  const auto tokens = tokenize(normalize(t));
  std::vector<std::string> bases;
  bases.reserve(paths.size());
  for (const auto& p : paths) bases.push_back(lower(file_base_name(p)));

  for (std::size_t i = 0; i < bases.size(); ++i)
    if (bases[i] == t) return i;
  for (std::size_t i = 0; i < bases.size(); ++i)
    if (contains(bases[i], t)) return i;
  // The length limit also keeps out empty base names, which every title would contain.
  for (std::size_t i = 0; i < bases.size(); ++i)
    if (bases[i].size() > 3 && contains(t, bases[i])) return i;
  // Without tokens the next pass would accept the first path, since its flag starts true.
  if (tokens.size() < 2) return std::nullopt;

  std::vector<std::string> normalized;
  normalized.reserve(bases.size());
  for (const auto& b : bases) normalized.push_back(normalize(b));
  for (std::size_t i = 0; i < normalized.size(); ++i) {
    bool all = true;
    // Words match as substrings, so "art" is also found in "party".
    for (const auto& tok : tokens) all = all && contains(normalized[i], tok);
    if (all) return i;
  }
  // For two words the threshold below would be 2, which the pass above already ruled out.
  if (tokens.size() == 2) return std::nullopt;

  const std::size_t k = tokens.size();
  // Two thirds rounded up: 3 words need 2, 4 need 3, 5 need 4.
  const std::size_t threshold = (2 * k + 2) / 3;
  std::optional<std::size_t> best;
  std::size_t best_count = 0;
  for (std::size_t i = 0; i < normalized.size(); ++i) {
    std::size_t count = 0;
    for (const auto& tok : tokens) count += contains(normalized[i], tok) ? 1 : 0;
    if (count >= threshold && count > best_count) {
      best = i;
      best_count = count;
    }
  }
  return best;
}

}  // namespace waveform
