# A Tk entry for the paste tests, speaking the paste target's protocol: "READY" once it holds
# the focus, "TEXT <hex utf-8>" whenever its text changes.
package require Tk
entry .e -width 40 -textvariable value
pack .e
proc report {args} {
  global value
  set hex [binary encode hex [encoding convertto utf-8 $value]]
  if {$hex eq ""} { puts "TEXT" } else { puts "TEXT $hex" }
  flush stdout
}
trace add variable value write report
proc waitForFocus {} {
  if {[focus] eq ".e"} {
    puts "WINDOW [winfo id .]"
    puts "READY"
    flush stdout
    return
  }
  focus -force .e
  after 50 waitForFocus
}
after 50 waitForFocus
