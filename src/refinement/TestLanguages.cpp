/*
 * A table of language codes, each with a sample sentence and the scripts that sentence is written
 * in, plus helpers that judge a text against a row. scriptMatchesLanguage checks whether any
 * character falls in one of the row's scripts. detectDominantLanguage asks CLD2 for the main
 * language and returns it as a code. languageCodesMatch compares that code with the row's code.
 * The only state is the table, which is built once on first use.
 */
#include "refinement/TestLanguages.h"

#include <cld2/public/compact_lang_det.h>

#include <utility>
#include <vector>

namespace parlwise {
namespace {

using S = ScriptKind;
using Range = std::pair<char32_t, char32_t>;

// Inclusive code-point ranges per script, compared against each char32_t of a text. A character in
// any one range counts for the script: for example U+0416 lies in 0x400–0x4FF and counts as
// Cyrillic, while Han and Hangul each span two ranges.
std::vector<Range> rangesOf(ScriptKind script) {
  switch (script) {
    case S::latin: return {{0x41, 0x7A}, {0xC0, 0x24F}, {0x1E00, 0x1EFF}};
    case S::cyrillic: return {{0x400, 0x4FF}};
    case S::greek: return {{0x370, 0x3FF}};
    case S::arabic: return {{0x600, 0x6FF}, {0x750, 0x77F}, {0x8A0, 0x8FF}, {0xFB50, 0xFDFF}, {0xFE70, 0xFEFF}};
    case S::hebrew: return {{0x590, 0x5FF}};
    case S::devanagari: return {{0x900, 0x97F}};
    case S::bengali: return {{0x980, 0x9FF}};
    case S::tamil: return {{0xB80, 0xBFF}};
    case S::thai: return {{0xE00, 0xE7F}};
    case S::hiragana: return {{0x3040, 0x309F}};
    case S::katakana: return {{0x30A0, 0x30FF}};
    case S::han: return {{0x4E00, 0x9FFF}, {0x3400, 0x4DBF}};
    case S::hangul: return {{0xAC00, 0xD7AF}, {0x1100, 0x11FF}};
  }
  // Reached only for a value outside the listed enumerators; the empty list makes such a script
  // match nothing.
  return {};
}

}  // namespace

// A function-local static, built on the first call and returned by reference, so every caller
// shares one list for the program's lifetime. The "ja" row lists three scripts because a single
// match is enough. Both Chinese rows accept only Han, so the script check cannot tell them apart.
const QList<TestLanguage>& multilingualTestLanguages() {
  static const QList<TestLanguage> table = {
      {"ar", QString::fromUtf8("اممم إذن اليوم أردت أن أتحدث عن الاجتماع الذي عقدناه أمس"), {S::arabic}},
      {"bg", QString::fromUtf8("Ами днес исках да поговорим за срещата, която имахме вчера"), {S::cyrillic}},
      {"bn", QString::fromUtf8("উম তো আজ আমি গতকালের মিটিং নিয়ে কথা বলতে চেয়েছিলাম"), {S::bengali}},
      {"ca", QString::fromUtf8("Doncs avui volia parlar de la reunió que vam tenir ahir"), {S::latin}},
      {"cs", QString::fromUtf8("Ehm takže dnes jsem chtěl mluvit o včerejší schůzce"), {S::latin}},
      {"da", QString::fromUtf8("Øh så i dag ville jeg tale om det møde vi havde i går"), {S::latin}},
      {"de", QString::fromUtf8("Also heute wollte ich kurz über das gestrige Meeting sprechen"), {S::latin}},
      {"el", QString::fromUtf8("Εεε λοιπόν σήμερα ήθελα να μιλήσω για τη χθεσινή συνάντηση"), {S::greek}},
      {"en", "Um so today I wanted to talk about the meeting we had yesterday", {S::latin}},
      {"es", QString::fromUtf8("Eh pues hoy quería hablar de la reunión que tuvimos ayer"), {S::latin}},
      {"et", QString::fromUtf8("Ee nii et täna tahtsin rääkida eilsest koosolekust"), {S::latin}},
      {"fa", QString::fromUtf8("اِم خب امروز می‌خواستم درباره جلسه دیروز صحبت کنم"), {S::arabic}},
      {"fi", QString::fromUtf8("Öö eli tänään halusin puhua eilisestä kokouksesta"), {S::latin}},
      {"fil", QString::fromUtf8("Ahm kaya ngayon gusto kong pag-usapan ang pulong natin kahapon"), {S::latin}},
      {"fr", QString::fromUtf8("Euh alors aujourd'hui je voulais parler de la réunion d'hier"), {S::latin}},
      {"he", QString::fromUtf8("אמ אז היום רציתי לדבר על הפגישה שהייתה לנו אתמול"), {S::hebrew}},
      {"hi", QString::fromUtf8("उम तो आज मैं कल की मीटिंग के बारे में बात करना चाहता था"), {S::devanagari}},
      {"hr", QString::fromUtf8("Hm dakle danas sam htio razgovarati o jučerašnjem sastanku"), {S::latin}},
      {"hu", QString::fromUtf8("Öhm szóval ma a tegnapi megbeszélésről szerettem volna beszélni"), {S::latin}},
      {"id", QString::fromUtf8("Em jadi hari ini saya ingin membahas rapat kita kemarin"), {S::latin}},
      {"it", QString::fromUtf8("Ehm allora oggi volevo parlare della riunione di ieri"), {S::latin}},
      {"ja", QString::fromUtf8("えーっと今日はですね昨日のミーティングについて話したいと思います"),
       {S::hiragana, S::katakana, S::han}},
      {"ko", QString::fromUtf8("음 그러니까 오늘은 어제 회의에 대해 이야기하고 싶었어요"), {S::hangul}},
      {"lt", QString::fromUtf8("Ee tai šiandien norėjau pakalbėti apie vakarykštį susitikimą"), {S::latin}},
      {"lv", QString::fromUtf8("Ēē tātad šodien es gribēju runāt par vakardienas sanāksmi"), {S::latin}},
      {"mk", QString::fromUtf8("Ем значи денеска сакав да зборувам за вчерашниот состанок"), {S::cyrillic}},
      {"ms", QString::fromUtf8("Em jadi hari ini saya mahu bercakap tentang mesyuarat semalam"), {S::latin}},
      {"nb", QString::fromUtf8("Eh så i dag ville jeg snakke om møtet vi hadde i går"), {S::latin}},
      {"nl", QString::fromUtf8("Eh dus vandaag wilde ik het hebben over de vergadering van gisteren"), {S::latin}},
      {"pl", QString::fromUtf8("Yyy więc dzisiaj chciałem porozmawiać o wczorajszym spotkaniu"), {S::latin}},
      {"pt", QString::fromUtf8("Hum então hoje eu queria falar sobre a reunião de ontem"), {S::latin}},
      {"ro", QString::fromUtf8("Ăă deci azi voiam să vorbesc despre ședința de ieri"), {S::latin}},
      {"ru", QString::fromUtf8("Эм так вот сегодня я хотел поговорить о вчерашней встрече"), {S::cyrillic}},
      {"sk", QString::fromUtf8("Ehm takže dnes som chcel hovoriť o včerajšom stretnutí"), {S::latin}},
      {"sl", QString::fromUtf8("Hm torej danes sem želel govoriti o včerajšnjem sestanku"), {S::latin}},
      {"sr", QString::fromUtf8("Хм дакле данас сам хтео да причам о јучерашњем састанку"), {S::cyrillic}},
      {"sv", QString::fromUtf8("Öh så idag ville jag prata om mötet vi hade igår"), {S::latin}},
      {"sw", QString::fromUtf8("Aa kwa hiyo leo nilitaka kuzungumza kuhusu mkutano wa jana"), {S::latin}},
      {"ta", QString::fromUtf8("ம்ம் அப்போ இன்னைக்கு நேத்து நடந்த மீட்டிங் பத்தி பேசணும்னு நினைச்சேன்"), {S::tamil}},
      {"th", QString::fromUtf8("อืม วันนี้ผมอยากจะพูดถึงการประชุมเมื่อวานนี้"), {S::thai}},
      {"tr", QString::fromUtf8("Şey yani bugün dünkü toplantı hakkında konuşmak istedim"), {S::latin}},
      {"uk", QString::fromUtf8("Ем отже сьогодні я хотів поговорити про вчорашню зустріч"), {S::cyrillic}},
      {"ur", QString::fromUtf8("ام تو آج میں کل کی میٹنگ کے بارے میں بات کرنا چاہتا تھا"), {S::arabic}},
      {"vi", QString::fromUtf8("Ừm vậy hôm nay tôi muốn nói về cuộc họp hôm qua"), {S::latin}},
      {"zh-Hans", QString::fromUtf8("嗯今天我想谈一下昨天的会议"), {S::han}},
      {"zh-Hant", QString::fromUtf8("嗯今天我想談一下昨天的會議"), {S::han}},
  };
  return table;
}

// An exact match wins first, then the parts before the first '-' are compared. Detected "zh"
// against "zh-Hans" matches through "zh", but "fi" against "fil" does not, because whole subtags
// are compared rather than string prefixes. A missing detection never matches.
bool languageCodesMatch(const std::optional<QString>& detected, const QString& expected) {
  if (!detected) return false;
  if (*detected == expected) return true;
  return detected->section(QLatin1Char('-'), 0, 0) == expected.section(QLatin1Char('-'), 0, 0);
}

// Returns true as soon as one code point falls in one range of one listed script, so a single
// foreign word is enough; empty text or an empty script list gives false. The text is expanded to
// UCS-4 first, so a character outside the Basic Multilingual Plane is compared as one code point
// and not as two surrogates.
bool scriptMatchesLanguage(const QString& text, const QList<ScriptKind>& scripts) {
  for (const char32_t c : text.toUcs4())
    for (const ScriptKind script : scripts)
      for (const auto& [low, high] : rangesOf(script))
        if (c >= low && c <= high) return true;
  return false;
}

// Runs CLD2 over the UTF-8 bytes as plain text and returns its summary language as a code. The
// reliability flag is filled in but never read, so a guess CLD2 calls unreliable still produces a
// code.
std::optional<QString> detectDominantLanguage(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  bool reliable = false;
  CLD2::Language top[3];
  int percent[3] = {0, 0, 0};
  int textBytes = 0;
  const CLD2::Language language =
      CLD2::DetectLanguageSummary(utf8.constData(), int(utf8.size()), true, top, percent, &textBytes, &reliable);
  // Without letters the recogniser falls back to English; that is no finding.
  if (language == CLD2::UNKNOWN_LANGUAGE || textBytes == 0 || percent[0] == 0) return std::nullopt;
  // CLD2 keeps a few legacy codes where the table uses today's identifiers.
  const QString code = QString::fromLatin1(CLD2::LanguageCode(language));
  // For example, CLD2's "iw" comes back as "he", which matches the table's "he" row exactly.
  if (code == QLatin1String("iw")) return QStringLiteral("he");
  if (code == QLatin1String("tl")) return QStringLiteral("fil");
  if (code == QLatin1String("no")) return QStringLiteral("nb");
  // Any other code passes through unchanged, including one with a subtag, which languageCodesMatch
  // then compares by its first part.
  return code;
}

}  // namespace parlwise
