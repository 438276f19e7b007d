/*
 * Builds the result in one left-to-right pass: each search resumes just past the previous match,
 * so matches never overlap, and the text between matches is copied unchanged.
 */
#include "core/replace_text.h"

namespace precuro::text {

std::optional<std::string> replace_all(std::string_view text, std::string_view word, std::string_view replacement) {
  if (word.empty()) return std::nullopt;
  std::size_t hit = text.find(word);
  if (hit == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(text.size() - word.size() + replacement.size());
  std::size_t from = 0;
  while (hit != std::string_view::npos) {
    out.append(text, from, hit - from);
    out.append(replacement);
    // Resuming after the whole word means "aaa" with word "aa" yields one match at 0, and the last
    // "a" is kept.
    from = hit + word.size();
    hit = text.find(word, from);
  }
  out.append(text, from, std::string_view::npos);
  return out;
}

}  // namespace precuro::text
