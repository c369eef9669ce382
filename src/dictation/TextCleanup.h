#pragma once
// The clean-up steps every dictation shares: CJK spacing, one sentence per line for
// Japanese and Chinese, local filler-word removal and the level of recorded audio.
#include <QString>

#include <span>

namespace parlwise {

QString removeCJKSpacing(const QString& text);
QString normalizeOutputText(const QString& text, const QString& language);
QString removeFillerWords(const QString& text, const QString& language);
float rootMeanSquare(std::span<const float> samples);

}  // namespace parlwise
