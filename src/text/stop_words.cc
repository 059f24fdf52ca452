// The stop-word lists of the language analyzers.
//
// English: the 33-word English stop set of Lucene's classic analyzers
// (StopAnalyzer.ENGLISH_STOP_WORDS_SET), the short list the English analyzer
// was tuned with.
//
// The other languages: the Snowball project's published stop lists, whole
// and in their published order, from snowballstem.org/algorithms/<language>/
// stop.txt (BSD licence; Copyright (c) 2001 Dr Martin Porter, (c) 2002
// Richard Boulton). Checked word for word against the snowball-website
// repository's file (Italian, commit 013d96b2fcaee7caf78846656d2146b4a0cd82e8)
// or against the copies Apache Lucene ships as analysis/snowball/
// <language>_stop.txt, which are the Snowball files converted to UTF-8 with a
// licence header added (sources and commits in docs/analyzer.md). Every word
// that starts a line of a file is here; the words a file leaves commented out
// (French "été", "est", "son", "avions", ...) are not.
//
// Words are kept as published, with their accents. The analyzer normalizes
// them the way it normalizes text (accents folded, lowercased), so two words
// that fold together become one entry ("eût" and "eut"), and a published word
// that folds onto a word not on the list makes that word a stop word too
// (Spanish "sí" drops "si", German "würde" drops "wurde", Swedish "vår" drops
// "var", which is listed anyway): folded text cannot tell them apart. Words
// that fold to one byte ("à", "y", "è") never match: the tokenizer already
// drops one-byte tokens.
//
// Changing a list changes the terms of every store using the language: a
// list, once released, is part of the on-disk contract.
#include <string_view>
#include <vector>

#include "text/analyzer.h"

namespace tarnwick::analyzer_internal {

// Returns a reference to a function-local static, so the lists live until program exit and callers
// may keep the reference. Each block-scope static is constructed when control first passes its
// declaration, and C++ makes that first construction thread-safe. All nine populated lists and
// kNone are declared before the switch, so the first call builds every list, whatever language it
// asks for. The string_views point at string literals, which have static storage, so no entry
// dangles.
const std::vector<std::string_view>& stop_list(Language language) {
  // Entries are ASCII and already lowercase, so folding leaves each one unchanged. "a" is one byte
  // and never matches. This list happens to be alphabetical, unlike the published order of the
  // other lists. A lookup that needs sorted input must sort or hash a list itself.
  static const std::vector<std::string_view> kEnglish = {
      "a",   "an",    "and",  "are",   "as",    "at",   "be",   "but", "by",  "for",  "if",
      "in",  "into",  "is",   "it",    "no",    "not",  "of",   "on",  "or",  "such", "that",
      "the", "their", "then", "there", "these", "they", "this", "to",  "was", "will", "with"};
  // After folding, "même" reads as "meme" and "êtes" as "etes", and "celà" and "cela" collapse
  // into one entry. The elided letters "c", "d", "j", "l", "m", "n", "s" and "t" are one byte
  // each, like "y" and the folded "à", so that whole run of entries never matches a token.
  static const std::vector<std::string_view> kFrench = {
      "au",       "aux",     "avec",     "ce",      "ces",     "dans",    "de",       "des",
      "du",       "elle",    "en",       "et",      "eux",     "il",      "je",       "la",
      "le",       "leur",    "lui",      "ma",      "mais",    "me",      "même",     "mes",
      "moi",      "mon",     "ne",       "nos",     "notre",   "nous",    "on",       "ou",
      "par",      "pas",     "pour",     "qu",      "que",     "qui",     "sa",       "se",
      "ses",      "sur",     "ta",       "te",      "tes",     "toi",     "ton",      "tu",
      "un",       "une",     "vos",      "votre",   "vous",    "c",       "d",        "j",
      "l",        "à",       "m",        "n",       "s",       "t",       "y",        "étée",
      "étées",    "étant",   "suis",     "es",      "êtes",    "sont",    "serai",    "seras",
      "sera",     "serons",  "serez",    "seront",  "serais",  "serait",  "serions",  "seriez",
      "seraient", "étais",   "était",    "étions",  "étiez",   "étaient", "fus",      "fut",
      "fûmes",    "fûtes",   "furent",   "sois",    "soit",    "soyons",  "soyez",    "soient",
      "fusse",    "fusses",  "fussions", "fussiez", "fussent", "ayant",   "eu",       "eue",
      "eues",     "eus",     "ai",       "avons",   "avez",    "ont",     "aurai",    "aurons",
      "aurez",    "auront",  "aurais",   "aurait",  "aurions", "auriez",  "auraient", "avais",
      "avait",    "aviez",   "avaient",  "eut",     "eûmes",   "eûtes",   "eurent",   "aie",
      "aies",     "ait",     "ayons",    "ayez",    "aient",   "eusse",   "eusses",   "eût",
      "eussions", "eussiez", "eussent",  "ceci",    "cela",    "celà",    "cet",      "cette",
      "ici",      "ils",     "les",      "leurs",   "quel",    "quels",   "quelle",   "quelles",
      "sans",     "soi"};
  // Umlauted entries fold to plain vowels. So "für", "über", "während", "können" and "könnte" also
  // stop "fur", "uber", "wahrend", "konnen" and "konnte", and "würden" stops "wurden". Every entry
  // here has at least two letters, so none is lost to the one-byte rule.
  static const std::vector<std::string_view> kGerman = {
      "aber",     "alle",      "allem",    "allen",     "aller",     "alles",     "als",
      "also",     "am",        "an",       "ander",     "andere",    "anderem",   "anderen",
      "anderer",  "anderes",   "anderm",   "andern",    "anderr",    "anders",    "auch",
      "auf",      "aus",       "bei",      "bin",       "bis",       "bist",      "da",
      "damit",    "dann",      "der",      "den",       "des",       "dem",       "die",
      "das",      "daß",       "derselbe", "derselben", "denselben", "desselben", "demselben",
      "dieselbe", "dieselben", "dasselbe", "dazu",      "dein",      "deine",     "deinem",
      "deinen",   "deiner",    "deines",   "denn",      "derer",     "dessen",    "dich",
      "dir",      "du",        "dies",     "diese",     "diesem",    "diesen",    "dieser",
      "dieses",   "doch",      "dort",     "durch",     "ein",       "eine",      "einem",
      "einen",    "einer",     "eines",    "einig",     "einige",    "einigem",   "einigen",
      "einiger",  "einiges",   "einmal",   "er",        "ihn",       "ihm",       "es",
      "etwas",    "euer",      "eure",     "eurem",     "euren",     "eurer",     "eures",
      "für",      "gegen",     "gewesen",  "hab",       "habe",      "haben",     "hat",
      "hatte",    "hatten",    "hier",     "hin",       "hinter",    "ich",       "mich",
      "mir",      "ihr",       "ihre",     "ihrem",     "ihren",     "ihrer",     "ihres",
      "euch",     "im",        "in",       "indem",     "ins",       "ist",       "jede",
      "jedem",    "jeden",     "jeder",    "jedes",     "jene",      "jenem",     "jenen",
      "jener",    "jenes",     "jetzt",    "kann",      "kein",      "keine",     "keinem",
      "keinen",   "keiner",    "keines",   "können",    "könnte",    "machen",    "man",
      "manche",   "manchem",   "manchen",  "mancher",   "manches",   "mein",      "meine",
      "meinem",   "meinen",    "meiner",   "meines",    "mit",       "muss",      "musste",
      "nach",     "nicht",     "nichts",   "noch",      "nun",       "nur",       "ob",
      "oder",     "ohne",      "sehr",     "sein",      "seine",     "seinem",    "seinen",
      "seiner",   "seines",    "selbst",   "sich",      "sie",       "ihnen",     "sind",
      "so",       "solche",    "solchem",  "solchen",   "solcher",   "solches",   "soll",
      "sollte",   "sondern",   "sonst",    "über",      "um",        "und",       "uns",
      "unse",     "unsem",     "unsen",    "unser",     "unses",     "unter",     "viel",
      "vom",      "von",       "vor",      "während",   "war",       "waren",     "warst",
      "was",      "weg",       "weil",     "weiter",    "welche",    "welchem",   "welchen",
      "welcher",  "welches",   "wenn",     "werde",     "werden",    "wie",       "wieder",
      "will",     "wir",       "wird",     "wirst",     "wo",        "wollen",    "wollte",
      "würde",    "würden",    "zu",       "zum",       "zur",       "zwar",      "zwischen"};
  // Several accented entries fold onto unaccented entries that are also listed: "él" and "el",
  // "tú" and "tu", "mí" and "mi", "qué" and "que", "está" and "esta", "esté" and "este", "estás"
  // and "estas". Each pair ends as one entry. "más" adds "mas" as a stop word. The one-letter "y",
  // "a", "o" and "e" are single bytes and never match. Most of the list is forms of estar, haber,
  // ser and tener.
  static const std::vector<std::string_view> kSpanish = {
      "de",         "la",         "que",          "el",          "en",
      "y",          "a",          "los",          "del",         "se",
      "las",        "por",        "un",           "para",        "con",
      "no",         "una",        "su",           "al",          "lo",
      "como",       "más",        "pero",         "sus",         "le",
      "ya",         "o",          "este",         "sí",          "porque",
      "esta",       "entre",      "cuando",       "muy",         "sin",
      "sobre",      "también",    "me",           "hasta",       "hay",
      "donde",      "quien",      "desde",        "todo",        "nos",
      "durante",    "todos",      "uno",          "les",         "ni",
      "contra",     "otros",      "ese",          "eso",         "ante",
      "ellos",      "e",          "esto",         "mí",          "antes",
      "algunos",    "qué",        "unos",         "yo",          "otro",
      "otras",      "otra",       "él",           "tanto",       "esa",
      "estos",      "mucho",      "quienes",      "nada",        "muchos",
      "cual",       "poco",       "ella",         "estar",       "estas",
      "algunas",    "algo",       "nosotros",     "mi",          "mis",
      "tú",         "te",         "ti",           "tu",          "tus",
      "ellas",      "nosotras",   "vosotros",     "vosotras",    "os",
      "mío",        "mía",        "míos",         "mías",        "tuyo",
      "tuya",       "tuyos",      "tuyas",        "suyo",        "suya",
      "suyos",      "suyas",      "nuestro",      "nuestra",     "nuestros",
      "nuestras",   "vuestro",    "vuestra",      "vuestros",    "vuestras",
      "esos",       "esas",       "estoy",        "estás",       "está",
      "estamos",    "estáis",     "están",        "esté",        "estés",
      "estemos",    "estéis",     "estén",        "estaré",      "estarás",
      "estará",     "estaremos",  "estaréis",     "estarán",     "estaría",
      "estarías",   "estaríamos", "estaríais",    "estarían",    "estaba",
      "estabas",    "estábamos",  "estabais",     "estaban",     "estuve",
      "estuviste",  "estuvo",     "estuvimos",    "estuvisteis", "estuvieron",
      "estuviera",  "estuvieras", "estuviéramos", "estuvierais", "estuvieran",
      "estuviese",  "estuvieses", "estuviésemos", "estuvieseis", "estuviesen",
      "estando",    "estad",      "he",           "has",         "ha",
      "hemos",      "habéis",     "han",          "haya",        "hayas",
      "hayamos",    "hayáis",     "hayan",        "habré",       "habrás",
      "habrá",      "habremos",   "habréis",      "habrán",      "habría",
      "habrías",    "habríamos",  "habríais",     "habrían",     "había",
      "habías",     "habíamos",   "habíais",      "habían",      "hube",
      "hubiste",    "hubo",       "hubimos",      "hubisteis",   "hubieron",
      "hubiera",    "hubieras",   "hubiéramos",   "hubierais",   "hubieran",
      "hubiese",    "hubieses",   "hubiésemos",   "hubieseis",   "hubiesen",
      "habiendo",   "habido",     "habida",       "habidos",     "habidas",
      "soy",        "eres",       "es",           "somos",       "sois",
      "son",        "sea",        "seas",         "seamos",      "seáis",
      "sean",       "seré",       "serás",        "será",        "seremos",
      "seréis",     "serán",      "sería",        "serías",      "seríamos",
      "seríais",    "serían",     "era",          "eras",        "éramos",
      "erais",      "eran",       "fui",          "fuiste",      "fue",
      "fuimos",     "fuisteis",   "fueron",       "fuera",       "fueras",
      "fuéramos",   "fuerais",    "fueran",       "fuese",       "fueses",
      "fuésemos",   "fueseis",    "fuesen",       "siendo",      "sido",
      "tengo",      "tienes",     "tiene",        "tenemos",     "tenéis",
      "tienen",     "tenga",      "tengas",       "tengamos",    "tengáis",
      "tengan",     "tendré",     "tendrás",      "tendrá",      "tendremos",
      "tendréis",   "tendrán",    "tendría",      "tendrías",    "tendríamos",
      "tendríais",  "tendrían",   "tenía",        "tenías",      "teníamos",
      "teníais",    "tenían",     "tuve",         "tuviste",     "tuvo",
      "tuvimos",    "tuvisteis",  "tuvieron",     "tuviera",     "tuvieras",
      "tuviéramos", "tuvierais",  "tuvieran",     "tuviese",     "tuvieses",
      "tuviésemos", "tuvieseis",  "tuviesen",     "teniendo",    "tenido",
      "tenida",     "tenidos",    "tenidas",      "tened"};
  // Each Cyrillic letter takes two bytes in UTF-8. So the one-letter entries "и", "в", "я", "с",
  // "к", "у", "а", "о" and "ж" are two-byte tokens and escape the one-byte rule. Unlike one-letter
  // entries in the Latin-script lists, these can still match.
  static const std::vector<std::string_view> kRussian = {
      "и",       "в",     "во",      "не",     "что",     "он",      "на",      "я",
      "с",       "со",    "как",     "а",      "то",      "все",     "она",     "так",
      "его",     "но",    "да",      "ты",     "к",       "у",       "же",      "вы",
      "за",      "бы",    "по",      "только", "ее",      "мне",     "было",    "вот",
      "от",      "меня",  "еще",     "нет",    "о",       "из",      "ему",     "теперь",
      "когда",   "даже",  "ну",      "вдруг",  "ли",      "если",    "уже",     "или",
      "ни",      "быть",  "был",     "него",   "до",      "вас",     "нибудь",  "опять",
      "уж",      "вам",   "сказал",  "ведь",   "там",     "потом",   "себя",    "ничего",
      "ей",      "может", "они",     "тут",    "где",     "есть",    "надо",    "ней",
      "для",     "мы",    "тебя",    "их",     "чем",     "была",    "сам",     "чтоб",
      "без",     "будто", "человек", "чего",   "раз",     "тоже",    "себе",    "под",
      "жизнь",   "будет", "ж",       "тогда",  "кто",     "этот",    "говорил", "того",
      "потому",  "этого", "какой",   "совсем", "ним",     "здесь",   "этом",    "один",
      "почти",   "мой",   "тем",     "чтобы",  "нее",     "кажется", "сейчас",  "были",
      "куда",    "зачем", "сказать", "всех",   "никогда", "сегодня", "можно",   "при",
      "наконец", "два",   "об",      "другой", "хоть",    "после",   "над",     "больше",
      "тот",     "через", "эти",     "нас",    "про",     "всего",   "них",     "какая",
      "много",   "разве", "сказала", "три",    "эту",     "моя",     "впрочем", "хорошо",
      "свою",    "этой",  "перед",   "иногда", "лучше",   "чуть",    "том",     "нельзя",
      "такой",   "им",    "более",   "всегда", "конечно", "всю",     "между"};
  // The one-letter "a", "o" and "e", and "à" once folded, are single bytes and never match.
  // Several entries fold together: "às" and "as", "nós" and "nos", "está" and "esta", "tém" and
  // "tem". "só", "já", "há" and "não" make "so", "ja", "ha" and "nao" stop words as well.
  static const std::vector<std::string_view> kPortuguese = {
      "de",          "a",         "o",
      "que",         "e",         "do",
      "da",          "em",        "um",
      "para",        "com",       "não",
      "uma",         "os",        "no",
      "se",          "na",        "por",
      "mais",        "as",        "dos",
      "como",        "mas",       "ao",
      "ele",         "das",       "à",
      "seu",         "sua",       "ou",
      "quando",      "muito",     "nos",
      "já",          "eu",        "também",
      "só",          "pelo",      "pela",
      "até",         "isso",      "ela",
      "entre",       "depois",    "sem",
      "mesmo",       "aos",       "seus",
      "quem",        "nas",       "me",
      "esse",        "eles",      "você",
      "essa",        "num",       "nem",
      "suas",        "meu",       "às",
      "minha",       "numa",      "pelos",
      "elas",        "qual",      "nós",
      "lhe",         "deles",     "essas",
      "esses",       "pelas",     "este",
      "dele",        "tu",        "te",
      "vocês",       "vos",       "lhes",
      "meus",        "minhas",    "teu",
      "tua",         "teus",      "tuas",
      "nosso",       "nossa",     "nossos",
      "nossas",      "dela",      "delas",
      "esta",        "estes",     "estas",
      "aquele",      "aquela",    "aqueles",
      "aquelas",     "isto",      "aquilo",
      "estou",       "está",      "estamos",
      "estão",       "estive",    "esteve",
      "estivemos",   "estiveram", "estava",
      "estávamos",   "estavam",   "estivera",
      "estivéramos", "esteja",    "estejamos",
      "estejam",     "estivesse", "estivéssemos",
      "estivessem",  "estiver",   "estivermos",
      "estiverem",   "hei",       "há",
      "havemos",     "hão",       "houve",
      "houvemos",    "houveram",  "houvera",
      "houvéramos",  "haja",      "hajamos",
      "hajam",       "houvesse",  "houvéssemos",
      "houvessem",   "houver",    "houvermos",
      "houverem",    "houverei",  "houverá",
      "houveremos",  "houverão",  "houveria",
      "houveríamos", "houveriam", "sou",
      "somos",       "são",       "era",
      "éramos",      "eram",      "fui",
      "foi",         "fomos",     "foram",
      "fora",        "fôramos",   "seja",
      "sejamos",     "sejam",     "fosse",
      "fôssemos",    "fossem",    "for",
      "formos",      "forem",     "serei",
      "será",        "seremos",   "serão",
      "seria",       "seríamos",  "seriam",
      "tenho",       "tem",       "temos",
      "tém",         "tinha",     "tínhamos",
      "tinham",      "tive",      "teve",
      "tivemos",     "tiveram",   "tivera",
      "tivéramos",   "tenha",     "tenhamos",
      "tenham",      "tivesse",   "tivéssemos",
      "tivessem",    "tiver",     "tivermos",
      "tiverem",     "terei",     "terá",
      "teremos",     "terão",     "teria",
      "teríamos",    "teriam"};
  // Forms such as "all", "dell", "nell", "sull" and "dov" are written without their apostrophe, so
  // each matches only a token spelled exactly that way. "è" folds to "e", which is listed anyway;
  // both are one byte and never match, as with "a", "c", "i", "l" and "o". "perché", "più" and the
  // future forms ending in "ò" fold to unaccented spellings.
  static const std::vector<std::string_view> kItalian = {
      "ad",        "al",        "allo",       "ai",       "agli",     "all",      "agl",
      "alla",      "alle",      "con",        "col",      "coi",      "da",       "dal",
      "dallo",     "dai",       "dagli",      "dall",     "dagl",     "dalla",    "dalle",
      "di",        "del",       "dello",      "dei",      "degli",    "dell",     "degl",
      "della",     "delle",     "in",         "nel",      "nello",    "nei",      "negli",
      "nell",      "negl",      "nella",      "nelle",    "su",       "sul",      "sullo",
      "sui",       "sugli",     "sull",       "sugl",     "sulla",    "sulle",    "per",
      "tra",       "contro",    "io",         "tu",       "lui",      "lei",      "noi",
      "voi",       "loro",      "mio",        "mia",      "miei",     "mie",      "tuo",
      "tua",       "tuoi",      "tue",        "suo",      "sua",      "suoi",     "sue",
      "nostro",    "nostra",    "nostri",     "nostre",   "vostro",   "vostra",   "vostri",
      "vostre",    "mi",        "ti",         "ci",       "vi",       "lo",       "la",
      "li",        "le",        "gli",        "ne",       "il",       "un",       "uno",
      "una",       "ma",        "ed",         "se",       "perché",   "anche",    "come",
      "dov",       "dove",      "che",        "chi",      "cui",      "non",      "più",
      "quale",     "quanto",    "quanti",     "quanta",   "quante",   "quello",   "quelli",
      "quella",    "quelle",    "questo",     "questi",   "questa",   "queste",   "si",
      "tutto",     "tutti",     "a",          "c",        "e",        "i",        "l",
      "o",         "ho",        "hai",        "ha",       "abbiamo",  "avete",    "hanno",
      "abbia",     "abbiate",   "abbiano",    "avrò",     "avrai",    "avrà",     "avremo",
      "avrete",    "avranno",   "avrei",      "avresti",  "avrebbe",  "avremmo",  "avreste",
      "avrebbero", "avevo",     "avevi",      "aveva",    "avevamo",  "avevate",  "avevano",
      "ebbi",      "avesti",    "ebbe",       "avemmo",   "aveste",   "ebbero",   "avessi",
      "avesse",    "avessimo",  "avessero",   "avendo",   "avuto",    "avuta",    "avuti",
      "avute",     "sono",      "sei",        "è",        "siamo",    "siete",    "sia",
      "siate",     "siano",     "sarò",       "sarai",    "sarà",     "saremo",   "sarete",
      "saranno",   "sarei",     "saresti",    "sarebbe",  "saremmo",  "sareste",  "sarebbero",
      "ero",       "eri",       "era",        "eravamo",  "eravate",  "erano",    "fui",
      "fosti",     "fu",        "fummo",      "foste",    "furono",   "fossi",    "fosse",
      "fossimo",   "fossero",   "essendo",    "faccio",   "fai",      "facciamo", "fanno",
      "faccia",    "facciate",  "facciano",   "farò",     "farai",    "farà",     "faremo",
      "farete",    "faranno",   "farei",      "faresti",  "farebbe",  "faremmo",  "fareste",
      "farebbero", "facevo",    "facevi",     "faceva",   "facevamo", "facevate", "facevano",
      "feci",      "facesti",   "fece",       "facemmo",  "faceste",  "fecero",   "facessi",
      "facesse",   "facessimo", "facessero",  "facendo",  "sto",      "stai",     "sta",
      "stiamo",    "stanno",    "stia",       "stiate",   "stiano",   "starò",    "starai",
      "starà",     "staremo",   "starete",    "staranno", "starei",   "staresti", "starebbe",
      "staremmo",  "stareste",  "starebbero", "stavo",    "stavi",    "stava",    "stavamo",
      "stavate",   "stavano",   "stetti",     "stesti",   "stette",   "stemmo",   "steste",
      "stettero",  "stessi",    "stesse",     "stessimo", "stessero", "stando"};
  // The entries are plain ASCII and lowercase, so folding leaves each one as written. "u" is the
  // only one-byte entry and never matches.
  static const std::vector<std::string_view> kDutch = {
      "de",     "en",    "van",  "ik",     "te",     "dat",  "die",   "in",    "een",    "hij",
      "het",    "niet",  "zijn", "is",     "was",    "op",   "aan",   "met",   "als",    "voor",
      "had",    "er",    "maar", "om",     "hem",    "dan",  "zou",   "of",    "wat",    "mijn",
      "men",    "dit",   "zo",   "door",   "over",   "ze",   "zich",  "bij",   "ook",    "tot",
      "je",     "mij",   "uit",  "der",    "daar",   "haar", "naar",  "heb",   "hoe",    "heeft",
      "hebben", "deze",  "u",    "want",   "nog",    "zal",  "me",    "zij",   "nu",     "ge",
      "geen",   "omdat", "iets", "worden", "toch",   "al",   "waren", "veel",  "meer",   "doen",
      "toen",   "moet",  "ben",  "zonder", "kan",    "hun",  "dus",   "alles", "onder",  "ja",
      "eens",   "hier",  "wie",  "werd",   "altijd", "doch", "wordt", "wezen", "kunnen", "ons",
      "zelf",   "tegen", "na",   "reeds",  "wil",    "kon",  "niets", "uw",    "iemand", "geweest",
      "andere"};
  // Entries with å, ä and ö fold to plain vowels. So "vårt" and "vart", "våra" and "vara", and
  // "här" and "har" each collapse into one entry. "på", "så", "då", "är", "än", "åt", "för", "när"
  // and "där" add "pa", "sa", "da", "ar", "an", "at", "for", "nar" and "dar" as stop words. "i" is
  // the only one-byte entry.
  static const std::vector<std::string_view> kSwedish = {
      "och",    "det",   "att",   "i",      "en",     "jag",   "hon",    "som",    "han",
      "på",     "den",   "med",   "var",    "sig",    "för",   "så",     "till",   "är",
      "men",    "ett",   "om",    "hade",   "de",     "av",    "icke",   "mig",    "du",
      "henne",  "då",    "sin",   "nu",     "har",    "inte",  "hans",   "honom",  "skulle",
      "hennes", "där",   "min",   "man",    "ej",     "vid",   "kunde",  "något",  "från",
      "ut",     "när",   "efter", "upp",    "vi",     "dem",   "vara",   "vad",    "över",
      "än",     "dig",   "kan",   "sina",   "här",    "ha",    "mot",    "alla",   "under",
      "någon",  "eller", "allt",  "mycket", "sedan",  "ju",    "denna",  "själv",  "detta",
      "åt",     "utan",  "varit", "hur",    "ingen",  "mitt",  "ni",     "bli",    "blev",
      "oss",    "din",   "dessa", "några",  "deras",  "blir",  "mina",   "samma",  "vilken",
      "er",     "sådan", "vår",   "blivit", "dess",   "inom",  "mellan", "sådant", "varför",
      "varje",  "vilka", "ditt",  "vem",    "vilket", "sitt",  "sådana", "vart",   "dina",
      "vars",   "vårt",  "våra",  "ert",    "era",    "vilkas"};
  // The empty list stops no word. It is shared by Language::kNone and by any value the switch does
  // not name.
  static const std::vector<std::string_view> kNone;
  // There is no default case. Each named language returns its list directly; kNone, and any other
  // value that reaches here, falls out of the switch to the shared return below.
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
  // Returns the empty static rather than a temporary, so the reference stays valid for the caller.
  return kNone;
}

}  // namespace tarnwick::analyzer_internal
