import QtQuick

// A ring of 60 % of a circle fading from clear to blue, one turn every 0.9 s.
Item {
    id: ring
    Canvas {
        anchors.fill: parent
        antialiasing: true
        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            const cx = width / 2, cy = height / 2, r = Math.min(width, height) / 2 - 1.5;
            const g = ctx.createConicalGradient(cx, cy, 0);
            g.addColorStop(0.0, Qt.rgba(0.04, 0.52, 1, 1));
            g.addColorStop(0.6, Qt.rgba(0.04, 0.52, 1, 0));
            g.addColorStop(1.0, Qt.rgba(0.04, 0.52, 1, 0));
            ctx.strokeStyle = g;
            ctx.lineWidth = 2;
            ctx.lineCap = "round";
            ctx.beginPath();
            ctx.arc(cx, cy, r, 0, -0.6 * 2 * Math.PI, true);
            ctx.stroke();
        }
    }
    RotationAnimator on rotation {
        from: 0; to: 360; duration: 900; loops: Animation.Infinite; running: ring.visible
    }
}
