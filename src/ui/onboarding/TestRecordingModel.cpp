/*
 * Supplies the test-dictation step: a sample text in the chosen language, the live recording
 * status, and an accuracy score with tips once a transcription arrives. TestRecordingModel reads
 * settings and DictationState when asked and re-emits changed on their signals. It keeps the
 * transcription only when recording returns to idle with non-empty text. The score compares that
 * text with the script grapheme by grapheme using edit distance. The script therefore follows the
 * mode: two punctuated lines in AI mode, one unpunctuated line otherwise.
 */
#include "ui/onboarding/TestRecordingModel.h"

#include <QCoreApplication>
#include <QLocale>
#include <QVector>
#include <algorithm>
#include <cmath>
#include <map>

#include "dictation/UnicodeText.h"
#include "dictation/state/DictationState.h"
#include "foundation/SettingsManager.h"

namespace parlwise::ui {
namespace {

// Translations are looked up under the TestRecordingStepView context rather than this class's own.
QString tr(const char* text) { return QCoreApplication::translate("TestRecordingStepView", text); }

struct Script {
  const char* first;
  const char* second;
  const char* mark;  // nullptr: the punctuated form is the plain one
};

const std::map<QString, Script>& scripts() {
  // Keyed by language code; sampleScript falls back to en for a code not listed.
  static const std::map<QString, Script> table{
      {"ar", {"الطقس جميل اليوم", "أنا أختبر ميزة الإدخال الصوتي", "."}},
      {"zh", {"今天天气真好", "我正在测试语音输入功能", "。"}},
      {"cs", {"Dnes je hezký den", "Testuji funkci hlasového vstupu", "."}},
      {"da", {"Det er en dejlig dag i dag", "Jeg tester stemmeinputfunktionen", "."}},
      {"nl", {"Het is vandaag mooi weer", "Ik test de spraakinvoerfunctie", "."}},
      {"en", {"Today is a nice day", "I'm testing the voice input feature", "."}},
      {"fi", {"Tänään on kaunis päivä", "Testaan puheensyöttöominaisuutta", "."}},
      {"fr", {"Il fait beau aujourd'hui", "Je teste la fonction de saisie vocale", "."}},
      {"de", {"Heute ist ein schöner Tag", "Ich teste die Spracheingabefunktion", "."}},
      {"el", {"Σήμερα είναι μια ωραία μέρα", "Δοκιμάζω τη λειτουργία φωνητικής εισαγωγής", "."}},
      {"hi", {"आज अच्छा मौसम है", "मैं वॉइस इनपुट फीचर का परीक्षण कर रहा हूँ", "।"}},
      {"hu", {"Ma szép nap van", "Tesztelem a hangbeviteli funkciót", "."}},
      {"id", {"Hari ini cuacanya bagus", "Saya sedang menguji fitur input suara", "."}},
      {"it", {"Oggi è una bella giornata", "Sto testando la funzione di input vocale", "."}},
      {"ja", {"今日はいい天気ですね", "音声入力機能をテストしています", "。"}},
      {"ko", {"오늘 날씨가 좋네요", "음성 입력 기능을 테스트하고 있습니다", "."}},
      {"mk", {"Денес е убав ден", "Ја тестирам функцијата за гласовен внес", "."}},
      {"ms", {"Hari ini cuaca baik", "Saya sedang menguji ciri input suara", "."}},
      {"fa", {"امروز هوا خوب است", "من دارم قابلیت ورودی صوتی را آزمایش می\u200Cکنم", "."}},
      {"pl", {"Dziś jest ładny dzień", "Testuję funkcję wprowadzania głosowego", "."}},
      {"pt", {"Hoje está um belo dia", "Estou testando o recurso de entrada por voz", "."}},
      {"ro", {"Astăzi este o zi frumoasă", "Testez funcția de introducere vocală", "."}},
      {"ru", {"Сегодня хорошая погода", "Я тестирую функцию голосового ввода", "."}},
      {"es", {"Hoy hace buen día", "Estoy probando la función de entrada de voz", "."}},
      {"sv", {"Det är en fin dag idag", "Jag testar röstinmatningsfunktionen", "."}},
      {"th", {"วันนี้อากาศดี", "ฉันกำลังทดสอบฟีเจอร์ป้อนข้อมูลด้วยเสียง", nullptr}},
      {"tr", {"Bugün hava güzel", "Sesli giriş özelliğini test ediyorum", "."}},
      {"vi", {"Hôm nay thời tiết đẹp", "Tôi đang thử nghiệm tính năng nhập liệu bằng giọng nói", "."}},
  };
  return table;
}

// User-perceived characters, each in one normal form so canonically equivalent ones compare equal.
QStringList normalizedGraphemes(const QString& text) {
  // Each grapheme is normalized to NFC, so a precomposed é and e followed by a combining accent
  // count as the same character.
  QStringList out = text::graphemes(text);
  for (QString& g : out) g = g.normalized(QString::NormalizationForm_C);
  return out;
}

}  // namespace

QString sampleScript(const QString& languageCode, bool useAIMode) {
  const auto it = scripts().find(languageCode);
  // An unlisted language falls back to English; at() finds en because it is in the table.
  const Script& s = it != scripts().end() ? it->second : scripts().at(QStringLiteral("en"));
  const QString first = QString::fromUtf8(s.first), second = QString::fromUtf8(s.second);
  if (!useAIMode) return first + u' ' + second;  // a plain recogniser writes one line
  const QString mark = s.mark ? QString::fromUtf8(s.mark) : QString();
  return first + mark + u'\n' + second + mark;
}

int accuracyScore(const QString& reference, const QString& transcription) {
  const QStringList r = normalizedGraphemes(reference), t = normalizedGraphemes(transcription);
  // An empty reference scores 100 only against an empty transcription, and 0 otherwise.
  if (r.isEmpty()) return t.isEmpty() ? 100 : 0;
  // Computes the edit distance with two rows of length t+1; previous holds the row for the
  // reference prefix before i.
  QVector<int> previous(t.size() + 1), current(t.size() + 1);
  for (int j = 0; j <= t.size(); ++j) previous[j] = j;
  for (int i = 1; i <= r.size(); ++i) {
    current[0] = i;
    for (int j = 1; j <= t.size(); ++j) {
      const int substitution = previous[j - 1] + (r[i - 1] == t[j - 1] ? 0 : 1);
      // Takes the cheapest of deletion, insertion and substitution; the substitution costs 0 when
      // the graphemes match.
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    // After the swap, previous holds the finished row, so the full distance ends up in
    // previous[t.size()].
    std::swap(previous, current);
  }
  const double n = std::max(r.size(), t.size());
  // The score is (n − distance) / n × 100, rounded, where n is the longer length. For example,
  // "abcd" against "abxd" gives distance 1 and n 4, so the score is 75. The distance never exceeds
  // n, so the score stays within 0 to 100.
  return int(std::round((n - previous[t.size()]) / n * 100.0));
}

QStringList accuracyTips(int score, bool useAIMode) {
  QStringList tips;
  // For example, 92 gets the first tip plus the dictionary tip (94 or lower), while 95 gets only
  // the first. Plain mode adds the formatting tip in both cases.
  if (score >= 90)
    tips << tr("Great accuracy! Your setup is working well.");
  else if (score >= 70)
    tips << tr("Good result. The tips below can help improve accuracy further.");
  else
    tips << tr("Try speaking more clearly and closer to the microphone.");
  if (!useAIMode) tips << tr("Enable 'Text Formatting' in settings to auto-correct punctuation and errors.");
  if (score <= 94) tips << tr("Add frequently used words to the Dictionary in settings for better recognition.");
  return tips;
}

TestRecordingModel::TestRecordingModel(SettingsManager& settings, const DictationState& dictation, bool useAIMode,
                                       QObject* parent)
    : QObject(parent), settings_(settings), dictation_(dictation), useAIMode_(useAIMode) {
  connect(&settings_, &SettingsManager::selectedLanguageChanged, this, &TestRecordingModel::changed);
  connect(&settings_, &SettingsManager::hotkeyConfigChanged, this, &TestRecordingModel::changed);
  connect(&dictation_, &DictationState::isHandsFreeChanged, this, &TestRecordingModel::changed);
  // Only a return to idle with non-empty text replaces finalText_, so an empty result keeps the
  // earlier text and score.
  connect(&dictation_, &DictationState::recordingStateChanged, this, [this] {
    if (dictation_.recordingState() == RecordingState::idle && !dictation_.transcribedText().isEmpty())
      finalText_ = dictation_.transcribedText();
    emit changed();
  });
}

QString TestRecordingModel::script() const { return sampleScript(settings_.selectedLanguage(), useAIMode_); }

QString TestRecordingModel::instruction() const {
  // The hotkey's display name is put in place of %1.
  return tr("Hold **%1** to record, release to stop. Or double-tap for hands-free.").arg(settings_.hotkeyConfig().displayName);
}

QString TestRecordingModel::statusText() const {
  switch (dictation_.recordingState()) {
    case RecordingState::idle: return tr("Ready");
    case RecordingState::recording: return dictation_.isHandsFree() ? tr("Hands-free recording...") : tr("Recording...");
    case RecordingState::transcribing: return tr("Transcribing...");
  }
  return {};
}

QString TestRecordingModel::statusColor() const {
  switch (dictation_.recordingState()) {
    case RecordingState::idle: return QStringLiteral("green");
    case RecordingState::recording: return dictation_.isHandsFree() ? QStringLiteral("purple") : QStringLiteral("red");
    case RecordingState::transcribing: return QStringLiteral("orange");
  }
  return {};
}

// Before any transcription the score is 0, and no comparison is run.
int TestRecordingModel::score() const { return finalText_.isEmpty() ? 0 : accuracyScore(script(), finalText_); }

QString TestRecordingModel::accuracyText() const {
  // The locale formats the number and supplies the percent sign, e.g. "Accuracy: 75%" in English.
  return tr("Accuracy: %1").arg(QLocale().toString(score()) + QLocale().percent());
}

// No tips are shown until a transcription has arrived.
QStringList TestRecordingModel::tips() const { return finalText_.isEmpty() ? QStringList() : accuracyTips(score(), useAIMode_); }

}  // namespace parlwise::ui
