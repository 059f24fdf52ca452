#include "query/query_phrases.h"

#include <utility>

#include "query/query_lexer.h"
#include "text/tokenizer.h"

namespace tarnwick {

std::vector<std::vector<std::string>> extract_quoted_phrases(std::string_view query,
                                                             const Analyzer& analyzer) {
  std::vector<std::vector<std::string>> phrases;
  if (query.find('"') == std::string_view::npos) return phrases;
  for (const QTok& tok : lex_query(query)) {
    if (tok.kind != QTokKind::Phrase) continue;
    // Analyzed with gaps; a phrase that keeps two terms starts and ends
    // with one (phrase_terms trims gaps), so its size is at least 2.
    std::vector<std::string> tokens = analyzer.phrase_terms(tok.text);
    if (tokens.size() >= 2) phrases.push_back(std::move(tokens));
  }
  return phrases;
}

}  // namespace tarnwick
