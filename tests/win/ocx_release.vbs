' A script starts a YModem send and lets go of the control mid-transfer (run by
' run_ocx_release_test.sh, which checks that the receiver is told). With the argument "end",
' the script just ends and leaves the release to the script host.
Option Explicit
Dim environment, c, started
Set environment = CreateObject("WScript.Shell").Environment("PROCESS")
Set c = CreateObject("PELMORA.PelmoraCtrl")
c.PortNumber = CLng(environment("PELMORA_TEST_SEND_PORT"))
c.BaudRate = CLng(environment("PELMORA_TEST_BAUD_INDEX"))
started = c.BeginSendFile(environment("PELMORA_TEST_SEND_FILE"), 6201)
If started <> 0 Then
  WScript.Echo "FAIL: BeginSendFile returned " & started
  WScript.Quit 1
End If
' Let the receiver ask and the first blocks cross (a busy wait: the YModem transfer needs no
' pumping, and the script host of the test machine has no working WScript.Sleep).
Dim deadline
deadline = Timer + 2.5
Do While Timer < deadline
Loop
If WScript.Arguments.Count = 0 Then
  Set c = Nothing
End If
WScript.Echo "released"
