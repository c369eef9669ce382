/*
 * Holds the test table shared by both self-tests: each language has a sentence full of filler
 * words and the scripts its text should use. Also provides the three checks applied to an output.
 * The first compares language codes up to the first hyphen. The second tests whether any character
 * falls in an expected script's Unicode ranges. The third detects the dominant language through
 * CLD2 and maps the result onto the table's codes.
 */
#include "diagnostics/TestLanguages.h"

#include <cld2/public/compact_lang_det.h>

#include <utility>
#include <vector>

namespace parlwise {
namespace {

using S = ScriptKind;
using Range = std::pair<char32_t, char32_t>;

// Closed ranges of code points per script; a character counts as that script when it lies in any
// of them. Example: U+0436 lies in 0x400–0x4FF, so it counts as Cyrillic.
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
  // Reached only for a value outside the enumerators. It yields no ranges, so such a script never
  // matches.
  return {};
}

}  // namespace

// Built once on the first call and shared by reference. Its order, alphabetical by code, sets the
// order of rows and progress in both tests. Japanese lists three scripts, so a character from any
// of them counts.
const QList<TestLanguage>& multilingualTestLanguages() {
  static const QList<TestLanguage> table = {
      {"ar", QString::fromUtf8("أممم اليوم أردت أن أتحدث عن اجتماع الأمس لفترة قصيرة"), {S::arabic}},
      {"bg", QString::fromUtf8("Ъм така че днес исках да говоря за вчерашната среща"), {S::cyrillic}},
      {"bn", QString::fromUtf8("উম আজ আমি গতকালের মিটিং সম্পর্কে কথা বলতে চেয়েছিলাম"), {S::bengali}},
      {"ca", QString::fromUtf8("Eh doncs avui volia parlar breument de la reunió d'ahir"), {S::latin}},
      {"cs", QString::fromUtf8("Ehm takže dnes jsem chtěl mluvit o včerejší schůzce"), {S::latin}},
      {"da", QString::fromUtf8("Øh så i dag ville jeg tale om gårsdagens møde"), {S::latin}},
      {"de", QString::fromUtf8("Also heute wollte ich kurz über das gestrige Meeting sprechen"), {S::latin}},
      {"el", QString::fromUtf8("Εεε λοιπόν σήμερα ήθελα να μιλήσω για τη χθεσινή συνάντηση"), {S::greek}},
      {"en", "Um so today I wanted to talk about the meeting we had yesterday", {S::latin}},
      {"es", QString::fromUtf8("Um entonces hoy quería hablar sobre la reunión de ayer"), {S::latin}},
      {"et", QString::fromUtf8("Mm nii tänase tahtsin rääkida eilsest koosolekust lühidalt"), {S::latin}},
      {"fa", QString::fromUtf8("ام خب امروز میخواستم درباره جلسه دیروز صحبت کنم"), {S::arabic}},
      {"fi", QString::fromUtf8("Öö niin tänään halusin puhua eilisestä kokouksesta"), {S::latin}},
      {"fil", QString::fromUtf8("Um kaya ngayon gusto kong pag-usapan ang meeting kahapon"), {S::latin}},
      {"fr", QString::fromUtf8("Euh donc aujourd'hui je voudrais parler de la réunion d'hier"), {S::latin}},
      {"he", QString::fromUtf8("אה אז היום רציתי לדבר על הפגישה של אתמול"), {S::hebrew}},
      {"hi", QString::fromUtf8("उम तो आज मैं कल की मीटिंग के बारे में बात करना चाहता था"), {S::devanagari}},
      {"hr", QString::fromUtf8("Um dakle danas sam htio govoriti o jučerašnjem sastanku"), {S::latin}},
      {"hu", QString::fromUtf8("Hát ma a tegnapi találkozóról szerettem volna beszélni"), {S::latin}},
      {"id", QString::fromUtf8("Eh jadi hari ini saya ingin berbicara tentang rapat kemarin"), {S::latin}},
      {"it", QString::fromUtf8("Uhm quindi oggi volevo parlare della riunione di ieri"), {S::latin}},
      {"ja", QString::fromUtf8("えーっと今日はですね昨日のミーティングについて話したいと思います"),
       {S::hiragana, S::katakana, S::han}},
      {"ko", QString::fromUtf8("어 오늘은 어제 회의에 대해 이야기하고 싶습니다"), {S::hangul}},
      {"lt", QString::fromUtf8("Emm tai šiandien norėjau pakalbėti apie vakarykštį susitikimą"), {S::latin}},
      {"lv", QString::fromUtf8("Mmm tā nu šodien gribēju parunāt par vakardienas sanāksmi"), {S::latin}},
      {"mk", QString::fromUtf8("Ум значи денес сакав да зборувам за вчерашниот состанок"), {S::cyrillic}},
      {"ms", QString::fromUtf8("Um jadi hari ini saya nak bercakap tentang mesyuarat semalam"), {S::latin}},
      {"nb", QString::fromUtf8("Eh så i dag ville jeg snakke om gårsdagens møte"), {S::latin}},
      {"nl", QString::fromUtf8("Ehm dus vandaag wilde ik het hebben over de vergadering van gisteren"), {S::latin}},
      {"pl", QString::fromUtf8("Em no więc dzisiaj chciałem porozmawiać o wczorajszym spotkaniu"), {S::latin}},
      {"pt", QString::fromUtf8("Então hoje eu queria falar sobre a reunião de ontem"), {S::latin}},
      {"ro", QString::fromUtf8("Deci astăzi am vrut să vorbesc despre întâlnirea de ieri"), {S::latin}},
      {"ru", QString::fromUtf8("Э так сегодня я хотел поговорить о вчерашней встрече"), {S::cyrillic}},
      {"sk", QString::fromUtf8("Ehm takže dnes som chcel hovoriť o včerajšej schôdzke"), {S::latin}},
      {"sl", QString::fromUtf8("Um torej danes sem hotel govoriti o včerajšnjem sestanku"), {S::latin}},
      {"sr", QString::fromUtf8("Ум дакле данас сам хтео да причам о јучерашњем састанку"), {S::cyrillic}},
      {"sv", QString::fromUtf8("Eh så idag ville jag prata om gårdagens möte"), {S::latin}},
      {"sw", QString::fromUtf8("Eeh basi leo nilitaka kuzungumza kuhusu mkutano wa jana"), {S::latin}},
      {"ta", QString::fromUtf8("உம் அப்படியென்றால் இன்று நேற்றைய சந்திப்பைப் பற்றி பேச விரும்பினேன்"), {S::tamil}},
      {"th", QString::fromUtf8("เอ่อ วันนี้ผมอยากจะพูดถึงการประชุมเมื่อวานนี้"), {S::thai}},
      {"tr", QString::fromUtf8("Şey bugün dünkü toplantıdan bahsetmek istiyordum"), {S::latin}},
      {"uk", QString::fromUtf8("Ем так ось сьогодні я хотів поговорити про вчорашню зустріч"), {S::cyrillic}},
      {"ur", QString::fromUtf8("ام تو آج میں کل کی میٹنگ کے بارے میں بات کرنا چاہتا تھا"), {S::arabic}},
      {"vi", QString::fromUtf8("Ờ hôm nay tôi muốn nói về cuộc họp hôm qua"), {S::latin}},
      {"zh-Hans", QString::fromUtf8("嗯今天我想谈一下昨天的会议"), {S::han}},
      {"zh-Hant", QString::fromUtf8("嗯今天我想談一下昨天的會議"), {S::han}},
  };
  return table;
}

// A missing detection never matches. When the codes differ, only the parts before the first hyphen
// are compared. Example: detected zh-Hans against expected zh-Hant compares zh with zh and
// matches.
bool languageCodesMatch(const std::optional<QString>& detected, const QString& expected) {
  if (!detected) return false;
  if (*detected == expected) return true;
  return detected->section(QLatin1Char('-'), 0, 0) == expected.section(QLatin1Char('-'), 0, 0);
}

// Returns true on the first character in any expected range, so one matching letter in otherwise
// foreign text is enough. Empty text or an empty script list gives false. The conversion to UCS-4
// lets characters outside the basic plane be compared whole rather than as surrogate halves.
bool scriptMatchesLanguage(const QString& text, const QList<ScriptKind>& scripts) {
  for (const char32_t c : text.toUcs4())
    for (const ScriptKind script : scripts)
      for (const auto& [low, high] : rangesOf(script))
        if (c >= low && c <= high) return true;
  return false;
}

std::optional<QString> detectDominantLanguage(const QString& text) {
  // CLD2 reads UTF-8 bytes; the true argument tells it the input is plain text.
  const QByteArray utf8 = text.toUtf8();
  bool reliable = false;
  CLD2::Language top[3];
  int percent[3] = {0, 0, 0};
  int textBytes = 0;
  // top and percent receive the three leading languages and their shares of the text; only the
  // first share is checked below.
  const CLD2::Language language =
      CLD2::DetectLanguageSummary(utf8.constData(), int(utf8.size()), true, top, percent, &textBytes, &reliable);
  // Without letters the recogniser falls back to English; that is no finding.
  if (language == CLD2::UNKNOWN_LANGUAGE || textBytes == 0 || percent[0] == 0) return std::nullopt;
  // CLD2 keeps a few legacy codes where the table uses today's identifiers.
  const QString code = QString::fromLatin1(CLD2::LanguageCode(language));
  // Example: CLD2 reports Hebrew text as iw, which is returned as he to match the table's code.
  if (code == QLatin1String("iw")) return QStringLiteral("he");
  if (code == QLatin1String("tl")) return QStringLiteral("fil");
  if (code == QLatin1String("no")) return QStringLiteral("nb");
  // Plain zh becomes zh-Hans. The zh-Hant rows still match it through the shared zh prefix in
  // languageCodesMatch.
  if (code == QLatin1String("zh")) return QStringLiteral("zh-Hans");
  return code;
}

}  // namespace parlwise
