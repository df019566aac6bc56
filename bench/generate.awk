# SPDX-License-Identifier: MIT
# Writes a deterministic text of about `bytes` bytes with CR LF line ends.
#   kind=prose:      short prose lines of 0 to about 150 characters, about 44 bytes on average,
#                    with tabs, leading and trailing blanks, and runs of empty (or blank-only)
#                    lines;
#   kind=mixed:      lines of 60 to 220 characters, about 140 on average and most longer than
#                    72, with tabs, some leading or trailing blanks and a few empty lines;
#   kind=paragraphs: one paragraph per line, 1,900 to 2,100 characters;
#   kind=utf8:       lines as in prose, of UTF-8 words: Latin with accents, Greek, Cyrillic,
#                    CJK and emoji.
# The random numbers come from a Park-Miller generator whose products stay below 2^53, so every
# awk gives the same bytes; lengths are in bytes, so run it under LC_ALL=C.
function next_random(limit) {
  seed = (seed * 16807) % 2147483647
  return seed % limit
}
function word() {
  return vocabulary[next_random(word_count) + 1]
}
function words_of_length(target,    text) {
  text = word()
  while (length(text) < target) text = text (next_random(12) == 0 ? "\t" : " ") word()
  return text
}
function mixed_line(    text) {
  if (next_random(25) == 0) return ""
  text = words_of_length(60 + next_random(161))
  text = substr(text, 1, 220)
  if (next_random(8) == 0) text = substr("    ", 1, next_random(4) + 1) text
  if (next_random(8) == 0) text = text substr("   ", 1, next_random(3) + 1)
  return text
}
function prose_line(    kind, text) {
  kind = next_random(20)
  if (kind < 2) return ""
  if (kind == 2) return substr("        ", 1, next_random(8) + 1)
  text = words_of_length(next_random(kind < 15 ? 70 : 150) + 1)
  if (next_random(5) == 0) text = "\t" text
  if (next_random(6) == 0) text = substr("    ", 1, next_random(4) + 1) text
  if (next_random(4) == 0) text = text substr("       ", 1, next_random(7) + 1)
  return text
}
BEGIN {
  seed = 20261222
  word_count = split("the of and a to in is was that for on with as by at from his her it " \
                     "harbour survey boats dawn worked along eastern breakwater until tide " \
                     "turned measured depth channel pilot charts soundings northern pier " \
                     "weather wind light keeper records season, morning. evening; distance " \
                     "(about) 1926 fathoms shoal cargo steamer anchored quay merchants " \
                     "ropes-and-chains extraordinarily circumstances correspondence", vocabulary)
  if (kind == "utf8")
    word_count = split("café crème déjà naïve Straße über señor façade élève hôtel " \
                       "λόγος θάλασσα φως λιμάνι πλοίο ἡμέρα море корабль гавань утро " \
                       "ветер маяк 港口 测量 船只 黎明 東京 海岸 잠수함 바다 😀 🚢 🌊 ⚓ " \
                       "harbour the and of 1926 (about) 👩‍💻 e\314\201toile", vocabulary)
  written = 0
  while (written < bytes) {
    if (kind == "paragraphs") {
      text = words_of_length(1900 + next_random(201))
      text = substr(text, 1, 2100)
    } else if (kind == "mixed") {
      text = mixed_line()
    } else {
      text = prose_line()
      if (text == "" && next_random(3) == 0)
        for (run = next_random(5); run > 0; --run) { printf "\r\n"; written += 2 }
    }
    printf "%s\r\n", text
    written += length(text) + 2
  }
}
