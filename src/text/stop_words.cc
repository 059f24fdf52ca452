// The stop-word lists of the language analyzers. They are short on purpose:
// only the most frequent function words, whose postings are long and whose
// presence says little about a document, so that dropping them costs no
// recall worth having.
//
// Sources. English: the 33-word English stop set of Lucene's classic
// analyzers (StopAnalyzer.ENGLISH_STOP_WORDS_SET). The other languages: the
// most frequent words (articles, pronouns, prepositions, conjunctions, the
// commonest auxiliaries) taken from the Snowball project's stop lists for the
// language (snowballstem.org/algorithms/<language>/stop.txt, BSD licence),
// where the Russian, Spanish, Portuguese, Dutch and Swedish lists are already
// ordered by frequency and their first 40 entries are used. The lists are written with their
// accents; the analyzer normalizes them the way it normalizes text, so "été"
// is compared as "ete". Words that normalization makes one byte long are kept
// for the record but can never match: the tokenizer drops them anyway.
//
// Changing a list changes the terms of every store using the language: a
// list, once released, is part of the on-disk contract.
#include <string_view>
#include <vector>

#include "text/analyzer.h"

namespace tarnwick::analyzer_internal {

const std::vector<std::string_view>& stop_list(Language language) {
  static const std::vector<std::string_view> kEnglish = {
      "a",   "an",    "and",  "are",   "as",    "at",   "be",   "but", "by",  "for",  "if",
      "in",  "into",  "is",   "it",    "no",    "not",  "of",   "on",  "or",  "such", "that",
      "the", "their", "then", "there", "these", "they", "this", "to",  "was", "will", "with"};
  static const std::vector<std::string_view> kFrench = {
      "au",   "aux",  "avec", "ce",  "ces", "dans", "de",    "des",  "du",    "elle", "en",
      "et",   "eux",  "il",   "je",  "la",  "le",   "leur",  "lui",  "ma",    "mais", "me",
      "même", "mes",  "moi",  "mon", "ne",  "nos",  "notre", "nous", "on",    "ou",   "par",
      "pas",  "pour", "qu",   "que", "qui", "sa",   "se",    "ses",  "son",   "sur",  "ta",
      "te",   "tes",  "toi",  "ton", "tu",  "un",   "une",   "vos",  "votre", "vous", "les"};
  static const std::vector<std::string_view> kGerman = {
      "aber", "als",   "am",    "an",    "auch",  "auf",   "aus",  "bei",  "bin",  "bis",  "bist",
      "da",   "damit", "dann",  "der",   "den",   "des",   "dem",  "die",  "das",  "dass", "du",
      "ein",  "eine",  "einem", "einen", "einer", "eines", "er",   "es",   "für",  "hat",  "ich",
      "im",   "in",    "ist",   "mit",   "nach",  "nicht", "noch", "oder", "sich", "sie",  "sind",
      "so",   "und",   "von",   "vom",   "war",   "wir",   "zu",   "zum",  "zur"};
  static const std::vector<std::string_view> kSpanish = {
      "de",   "la",    "que",    "el",   "en",  "y",     "a",       "los",  "del",   "se",
      "las",  "por",   "un",     "para", "con", "no",    "una",     "su",   "al",    "lo",
      "como", "más",   "pero",   "sus",  "le",  "ya",    "o",       "este", "sí",    "porque",
      "esta", "entre", "cuando", "muy",  "sin", "sobre", "también", "me",   "hasta", "hay"};
  static const std::vector<std::string_view> kRussian = {
      "и",    "в",   "во", "не",   "что", "он",  "на",  "я",      "с",   "со",
      "как",  "а",   "то", "все",  "она", "так", "его", "но",     "да",  "ты",
      "к",    "у",   "же", "вы",   "за",  "бы",  "по",  "только", "ее",  "мне",
      "было", "вот", "от", "меня", "еще", "нет", "о",   "из",     "ему", "теперь"};
  static const std::vector<std::string_view> kPortuguese = {
      "de",     "a",     "o",   "que", "e",   "do",     "da", "em",   "um",   "para",
      "com",    "não",   "uma", "os",  "no",  "se",     "na", "por",  "mais", "as",
      "dos",    "como",  "mas", "ao",  "ele", "das",    "à",  "seu",  "sua",  "ou",
      "quando", "muito", "nos", "já",  "eu",  "também", "só", "pelo", "pela", "até"};
  static const std::vector<std::string_view> kItalian = {
      "ad",    "al",    "allo",  "ai",    "agli",  "all",   "alla",  "alle",  "con",
      "col",   "coi",   "da",    "dal",   "dallo", "dai",   "dagli", "dall",  "dalla",
      "dalle", "di",    "del",   "dello", "dei",   "degli", "dell",  "della", "delle",
      "in",    "nel",   "nello", "nei",   "negli", "nell",  "nella", "nelle", "su",
      "sul",   "sulla", "per",   "tra",   "il",    "lo",    "la",    "gli",   "le",
      "un",    "uno",   "una",   "e",     "ed",    "che",   "non",   "è"};
  static const std::vector<std::string_view> kDutch = {
      "de",  "en",   "van",  "ik",   "te",   "dat", "die",  "in",  "een", "hij",
      "het", "niet", "zijn", "is",   "was",  "op",  "aan",  "met", "als", "voor",
      "had", "er",   "maar", "om",   "hem",  "dan", "zou",  "of",  "wat", "mijn",
      "men", "dit",  "zo",   "door", "over", "ze",  "zich", "bij", "ook", "tot"};
  static const std::vector<std::string_view> kSwedish = {
      "och", "det",  "att",  "i",    "en",    "jag",    "hon",    "som",   "han", "på",
      "den", "med",  "var",  "sig",  "för",   "så",     "till",   "är",    "men", "ett",
      "om",  "hade", "de",   "av",   "icke",  "mig",    "du",     "henne", "då",  "sin",
      "nu",  "har",  "inte", "hans", "honom", "skulle", "hennes", "där",   "min", "man"};
  static const std::vector<std::string_view> kNone;
  switch (language) {
    case Language::kEnglish:
      return kEnglish;
    case Language::kFrench:
      return kFrench;
    case Language::kGerman:
      return kGerman;
    case Language::kSpanish:
      return kSpanish;
    case Language::kRussian:
      return kRussian;
    case Language::kPortuguese:
      return kPortuguese;
    case Language::kItalian:
      return kItalian;
    case Language::kDutch:
      return kDutch;
    case Language::kSwedish:
      return kSwedish;
    case Language::kNone:
      break;
  }
  return kNone;
}

}  // namespace tarnwick::analyzer_internal
