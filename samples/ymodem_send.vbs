' Sends files by YModem through PELMORA.OCX and waits for the completion event.
'
'   cscript //nologo ymodem_send.vbs FILE [FILE ...] [/port:N] [/baud:INDEX]
'
' The control tells the outcome by an event, and events reach a script only while its host
' processes messages: WScript.Sleep does, so the script sleeps in small steps until the event
' has come. The object must come from WScript.CreateObject with a prefix (not CreateObject) for
' the host to connect its events to the Pelmora_... procedures below.
Option Explicit

Const TRANSFER_YMODEM = 6201
Const BAUD_115200 = 11          ' BaudRate is an index: 6 is 9600 bit/s, 11 is 115200 bit/s
Const WAIT_SECONDS = 300        ' give up if no event comes within this time

Dim finished, outcome
finished = False
outcome = 0

Sub Pelmora_OnEndSendTransmission(nProtocol)
  WScript.Echo "sent (transfer code " & nProtocol & ")"
  outcome = 0
  finished = True
End Sub

Sub Pelmora_OnErrorTransmission(nError)
  WScript.Echo "the transfer failed with result " & nError
  outcome = nError
  finished = True
End Sub

Dim pelmora
Set pelmora = WScript.CreateObject("PELMORA.PelmoraCtrl.1", "Pelmora_")
pelmora.PortNumber = 1
pelmora.BaudRate = BAUD_115200

' An empty path to BeginSendFile sends the YModem list as one batch.
pelmora.ClearYModemFiles
Dim i, argument
For i = 0 To WScript.Arguments.Count - 1
  argument = WScript.Arguments(i)
  If LCase(Left(argument, 6)) = "/port:" Then
    pelmora.PortNumber = CLng(Mid(argument, 7))
  ElseIf LCase(Left(argument, 6)) = "/baud:" Then
    pelmora.BaudRate = CLng(Mid(argument, 7))
  ElseIf pelmora.AddYModemFile(argument) <> 0 Then
    WScript.Echo "the list is full"
    WScript.Quit 1
  End If
Next
If pelmora.GetCountYModemFiles = 0 Then
  WScript.Echo "usage: ymodem_send.vbs FILE [FILE ...] [/port:N] [/baud:INDEX]"
  WScript.Quit 2
End If
WScript.Echo "sending " & pelmora.GetCountYModemFiles & " file(s) on COM" & pelmora.PortNumber

Dim started
started = pelmora.BeginSendFile("", TRANSFER_YMODEM)
If started <> 0 Then
  WScript.Echo "the transfer did not start: result " & started
  WScript.Quit started
End If

Dim waited
waited = 0
Do While Not finished And waited < WAIT_SECONDS * 10
  WScript.Sleep 100
  waited = waited + 1
Loop
If Not finished Then
  pelmora.BreakTransmission
  Do While Not finished
    WScript.Sleep 100
  Loop
End If
WScript.Quit outcome
