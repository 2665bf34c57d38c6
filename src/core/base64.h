// Standard Base64 (RFC 4648 alphabet, with padding, no line breaks) through the system's codec.
#pragma once

#include <string>

namespace corvantis {

// The Base64 text of the bytes; empty for no bytes or when the system codec fails.
std::string base64Encode(const std::string& bytes);
// The bytes of a Base64 text; true with no bytes for the empty text. The system decoder skips
// characters outside the alphabet; `strict` refuses them (and a length that is not a multiple of 4)
// instead, for texts this program wrote itself, where anything else is damage.
bool base64Decode(const std::string& text, std::string& bytes, bool strict = false);

}  // namespace corvantis
