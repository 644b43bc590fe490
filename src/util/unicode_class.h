// Unicode character classes the daemon needs: the Alphabetic property (the alert code
// counts letters) and the numeric general categories (dropped file names keep letters
// and digits of every script).
#pragma once

namespace dera {

// True for the characters with the Unicode Alphabetic property (Unicode 15.0).
bool is_unicode_alphabetic(char32_t c);

// True for the characters of the general categories Nd, Nl and No (Unicode 15.0).
bool is_unicode_numeric(char32_t c);

}  // namespace dera
