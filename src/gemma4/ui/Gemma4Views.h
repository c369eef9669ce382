#pragma once
// Makes "import Parlwise.Gemma4" available to a QML engine (whose import path holds "qrc:/"):
// the page that shows the developer view calls this once before loading its QML.
namespace parlwise::gemma4 {
void registerGemma4Views();
}
