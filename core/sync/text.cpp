/*
 * Turns a text's byte length into its translated log summary, with the size formatted.
 */
#include "sync/text.hpp"

#include "i18n/i18n.hpp"
#include "lib/size_text.hpp"

namespace quillet::sync {

std::string text_summary(uint64_t length) {
  return i18n::tr("sync.text_summary", {{"size", text::format_size(length)}});
}

}  // namespace quillet::sync
