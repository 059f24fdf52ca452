// Bounded edit distance and phrase containment, used by fuzzy term expansion,
// highlighting and quoted-phrase checks. Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Characters compared by within_levenshtein: each Unicode scalar value of the
// UTF-8 input, and each byte of invalid UTF-8 as kInvalidByteChar + the byte,
// a value above U+10FFFF, so distinct invalid inputs stay distinct and never
// equal a real character.
inline constexpr char32_t kInvalidByteChar = 0x110000;

// Decodes `s` into out, which must hold at least s.size() elements (characters
// never outnumber bytes); returns the number of characters.
size_t decode_levenshtein_chars(std::string_view s, char32_t* out);

// True when the Levenshtein distance between a and b, counted in Unicode
// characters (unit cost insert/delete/substitute, no transposition), is at
// most `max`. Rejects on the length difference before any work and stops as
// soon as a whole row of the table exceeds `max`. Each byte of invalid UTF-8
// counts as one character of its own.
bool within_levenshtein(std::string_view a, std::string_view b, uint32_t max);

// True when the tokens of `phrase` (already tokenized by the caller) occur as
// consecutive tokens of `text` under the tokenizer pipeline. Streams the
// text's tokens through a ring of phrase.size() slots and stops at the first
// match. An empty text or an empty phrase never matches.
bool text_contains_phrase_fast(std::string_view text, const std::vector<std::string>& phrase);

}  // namespace tarnwick
