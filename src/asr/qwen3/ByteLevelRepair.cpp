#include <QChar>
#include <QString>
#include <optional>
#include <string>

#include "ml/qwen3/Qwen3NativeTokenizer.h"
#include "asr/qwen3/QwenASREngine.h"

// Mojibake is UTF-8 whose bytes were shown one character each: through the tokenizer's
// byte-to-symbol table ("Ã©" for "é", "ÐŁ" for "П") or as Latin-1 ("Å\u0082" for "ł"). Correct
// text can look the same ("PÓŁNOC", "Çı"), so a run is repaired only when it also shows
// something no correctly decoded word holds: a control character, a lead letter before a
// symbol, a lowercase letter before an uppercase one.
namespace parlwise {
namespace {

// The byte a character stands for in either mapping; none for every other character.
std::optional<uint8_t> byteOf(char32_t c) {
  if (c < 0x80) return uint8_t(c);
  const auto& table = Qwen3NativeTokenizer::unicodeToByteTable();
  if (const auto it = table.find(c); it != table.end()) return it->second;
  if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) return uint8_t(c);  // Latin-1 characters the table lacks
  return std::nullopt;
}

bool isAsciiSpace(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isLetter(char32_t c) { return QChar::isLetter(c); }

// A character that stands for a UTF-8 continuation byte.
bool standsForContinuation(char32_t c) {
  const auto b = byteOf(c);
  return c >= 0x80 && b && *b >= 0x80 && *b <= 0xBF;
}

// Symbols of the continuation range no word puts right after a letter ("»" closes quotes).
bool symbolAfterLetterIsOdd(char32_t c) {
  if (c == 0xD7 || c == 0xF7 || c == 0xAD) return true;  // × ÷ and the soft hyphen
  return c >= 0xA1 && c <= 0xBF && c != 0xBB && !isLetter(c);
}

bool looksLikeMojibake(const std::u32string& run) {
  for (size_t i = 0; i + 1 < run.size(); ++i) {
    const char32_t a = run[i], b = run[i + 1];
    if ((a >= 0x80 && a <= 0x9F) || (b >= 0x80 && b <= 0x9F)) return true;
    if (isLetter(a) && symbolAfterLetterIsOdd(b)) return true;
    // The leads of Latin-1 letters and of Cyrillic never stand before such a character in text.
    if ((a == 0xC2 || a == 0xC3 || a == 0xD0 || a == 0xD1) && standsForContinuation(b)) return true;
    if ((a >= 0x80 || b >= 0x80) && QChar::category(a) == QChar::Letter_Lowercase &&
        (QChar::category(b) == QChar::Letter_Uppercase || QChar::category(b) == QChar::Letter_Titlecase))
      return true;
  }
  return false;
}

bool printable(char32_t c) {
  if (c == '\t' || c == '\n') return true;  // what the table's symbols for tab and line feed decode to
  switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned: return false;
    default: return true;
  }
}

// The run decoded, when its bytes are well-formed UTF-8 (no overlong form, no surrogate)
// holding at least one multi-byte character and every character is printable.
std::optional<std::u32string> decodeRun(const std::u32string& run) {
  std::u32string decoded;
  bool multiByte = false;
  for (size_t i = 0; i < run.size();) {
    const uint8_t lead = *byteOf(run[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
    if (length == 0 || i + length > run.size()) return std::nullopt;
    char32_t c = length == 1 ? lead : lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < length; ++k) {
      const uint8_t b = *byteOf(run[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (b & 0x3F);
    }
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || !printable(c)) return std::nullopt;
    multiByte = multiByte || length > 1;
    decoded.push_back(c);
    i += length;
  }
  if (!multiByte) return std::nullopt;
  return decoded;
}

}  // namespace

QString repairByteLevelText(const QString& text) {
  const std::u32string in = text.toStdU32String();
  std::u32string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    if (isAsciiSpace(in[i]) || !byteOf(in[i])) {
      out.push_back(in[i++]);
      continue;
    }
    size_t end = i;
    while (end < in.size() && !isAsciiSpace(in[end]) && byteOf(in[end])) ++end;
    const std::u32string run = in.substr(i, end - i);
    const auto decoded = looksLikeMojibake(run) ? decodeRun(run) : std::nullopt;
    out += decoded ? *decoded : run;
    i = end;
  }
  return QString::fromStdU32String(out);
}

}  // namespace parlwise
