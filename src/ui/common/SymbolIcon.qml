import QtQuick
import QtQuick.Controls

// A system symbol name drawn with a glyph the desktop's fonts carry.
Label {
    property string symbol: ""
    readonly property var glyphs: ({
        "gear": "\u2699", "keyboard": "\u2328", "cpu": "\u25A6", "star": "\u2605", "globe": "\u25CE",
        "arrow.2.squarepath": "\u21C4", "brain": "\u2731", "speaker.wave.2.fill": "\u266B",
        "clock.arrow.circlepath": "\u25F7", "envelope": "\u2709", "ant": "\u2732", "ParlwiseFilled": "\u25C9",
        "mic.fill": "\u25CF", "arrow.clockwise.circle": "\u21BB", "accessibility": "\u263A",
        "lock.shield": "\u2616", "checkmark.circle.fill": "\u2714", "circle": "\u25CB",
        "exclamationmark.triangle.fill": "\u26A0", "waveform.circle": "\u223F", "doc.text": "\u2630",
        "lightbulb": "\u2600", "hand.tap": "\u261D", "hand.raised": "\u25C8", "wand.and.stars": "\u2726",
        "command": "\u2318", "questionmark.circle": "?", "pencil": "\u270E", "checkmark": "\u2713",
        "trash": "\u2716", "line.3.horizontal": "\u2261", "text.book.closed": "\u2637", "arrow.right": "\u2192",
        "plus": "+", "ellipsis.circle": "\u22EF", "arrow.up": "\u2191", "arrow.down": "\u2193",
        "chevron.right": "\u203A", "sparkles": "\u2727", "play.fill": "\u25B6", "pause.fill": "\u2016",
        "stop.fill": "\u25A0", "waveform": "\u223F", "square.and.arrow.down": "\u21A7", "film": "\u25A3",
        "xmark.octagon.fill": "\u2716"
    })
    text: glyphs[symbol] !== undefined ? glyphs[symbol] : ""
    horizontalAlignment: Text.AlignHCenter
}
