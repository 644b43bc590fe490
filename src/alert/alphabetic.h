// The Unicode Alphabetic property, as the alert code counts letters.
#pragma once

namespace dera {

// True for the characters with the Unicode Alphabetic property (Unicode 15.0).
bool is_unicode_alphabetic(char32_t c);

}  // namespace dera
