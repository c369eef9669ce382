#include <QChar>
#include <QString>
#include <unordered_map>
#include <vector>

#include "asr/qwen3/Qwen3NativeTokenizer.h"
#include "asr/qwen3/QwenASREngine.h"

namespace parlwise {
namespace {

std::optional<uint8_t> byteOf(char32_t c) {
  const auto& table = Qwen3NativeTokenizer::unicodeToByteTable();
  const auto it = table.find(c);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// The scalar of the well-formed sequence at `bytes`, or none.
std::optional<char32_t> decodeSequence(const std::vector<uint8_t>& bytes) {
  const uint8_t lead = bytes[0];
  const size_t length = bytes.size();
  char32_t c = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < length; ++k) {
    if ((bytes[k] & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (bytes[k] & 0x3F);
  }
  static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return c;
}

bool printable(char32_t c) {
  switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned: return false;
    default: return true;
  }
}

}  // namespace

QString repairByteLevelText(const QString& text) {
  const std::u32string in = text.toStdU32String();
  std::u32string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    const auto lead = byteOf(in[i]);
    const size_t length = !lead || *lead < 0xC2 || *lead > 0xF4 ? 0 : *lead < 0xE0 ? 2 : *lead < 0xF0 ? 3 : 4;
    if (length && i + length <= in.size()) {
      std::vector<uint8_t> bytes{*lead};
      for (size_t k = 1; k < length; ++k) {
        const auto b = byteOf(in[i + k]);
        if (!b) break;
        bytes.push_back(*b);
      }
      if (bytes.size() == length) {
        const auto decoded = decodeSequence(bytes);
        if (decoded && printable(*decoded)) {
          out.push_back(*decoded);
          i += length;
          continue;
        }
      }
    }
    // Not part of an encoded sequence: a letter of its own, kept.
    out.push_back(in[i]);
    ++i;
  }
  return QString::fromStdU32String(out);
}

}  // namespace parlwise
