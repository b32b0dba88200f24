// Message translation. No language file is read yet: every message keeps
// its English text.
#include "core/language.h"

namespace kiwa {

const char* lang_translate(const char* text) { return text; }

}  // namespace kiwa
