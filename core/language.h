// Message translation: the stack's console messages go through here before
// they are printed.
#pragma once

namespace kiwa {

// The translation of an English message in the language chosen by LANGUAGE,
// or the text itself when there is none (null stays null).
const char* lang_translate(const char* text);

}  // namespace kiwa
