// Literal text replacement over long packed texts.
//
// Contracts
// - Nothing here touches the interpreter; callers may run it without the GIL.
// - replace_all allocates only the returned text and throws only
//   std::bad_alloc.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace precuro::text {

// `text` with every occurrence of `word` replaced by `replacement`, the
// occurrences found left to right without overlap: what re.sub gives for a
// pattern free of special characters and a replacement free of backslashes.
// Nothing when `word` does not occur (or is empty), so that the caller can
// keep the object it already holds instead of building an equal one.
std::optional<std::string> replace_all(std::string_view text, std::string_view word, std::string_view replacement);

}  // namespace precuro::text
