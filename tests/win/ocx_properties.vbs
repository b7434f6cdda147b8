' PELMORA.OCX from VBScript: defaults, every property, refused values as error 380, the YModem
' list and a transfer that fails cleanly because its port is absent.
Option Explicit
Dim failures, c, before
failures = 0

Sub Check(ok, what)
  If Not ok Then
    WScript.Echo "FAIL: " & what
    failures = failures + 1
  End If
End Sub

Function DataBitsText()
  DataBitsText = "B" & ChrW(&H142) & ChrW(&H119) & "dna ilo" & ChrW(&H15B) & ChrW(&H107) & _
                 vbLf & "bit" & ChrW(&HF3) & "w danych," & vbLf & "zakres(5-8)"
End Function

Set c = CreateObject("PELMORA.PelmoraCtrl.1")
WScript.Echo "PortNumber=" & c.PortNumber & " BaudRate=" & c.BaudRate & " Parity=" & c.Parity & _
             " DataBits=" & c.DataBits & " StopBits=" & c.StopBits
Check c.PortNumber = 1, "PortNumber starts at 1"
Check c.BaudRate = 8, "BaudRate starts at index 8"
Check c.Parity = 0 And c.DataBits = 8 And c.StopBits = 0, "8N1 at start"
Check c.TransmissionName = "" And c.BHTBuffer = "", "texts start empty"

c.PortNumber = 32
Check c.PortNumber = 32, "PortNumber 32"
c.BaudRate = 6
Check c.BaudRate = 6, "BaudRate 6"
c.Parity = 3
Check c.Parity = 3, "Parity 3"
c.DataBits = 7
Check c.DataBits = 7, "DataBits 7"
c.StopBits = 1
Check c.StopBits = 1, "StopBits 1"
c.TransmissionName = "PLIK.DAT"
Check c.TransmissionName = "PLIK.DAT", "TransmissionName"
c.BHTBuffer = "x"
Check c.BHTBuffer = "x", "BHTBuffer"

On Error Resume Next
Err.Clear
c.PortNumber = 33
Check Err.Number = 380, "PortNumber = 33 raises error 380, not " & Err.Number
WScript.Echo "PortNumber = 33: error " & Err.Number & " (" & Err.Description & ")"
Err.Clear
c.BaudRate = 14
Check Err.Number = 380, "BaudRate = 14 raises error 380"
Err.Clear
c.Parity = 5
Check Err.Number = 380, "Parity = 5 raises error 380"
Err.Clear
c.DataBits = 9
Check Err.Number = 380, "DataBits = 9 raises error 380"
Check Err.Description = DataBitsText(), "DataBits description"
Err.Clear
c.StopBits = 3
Check Err.Number = 380, "StopBits = 3 raises error 380"
Err.Clear
On Error GoTo 0
Check c.PortNumber = 32 And c.BaudRate = 6 And c.Parity = 3 And c.DataBits = 7 And c.StopBits = 1, _
      "refused values changed nothing"

c.ClearYModemFiles
Check c.AddYModemFile("C:\a.txt") = 0, "AddYModemFile returns 0"
Check c.GetCountYModemFiles = 1, "one file listed"
Check c.GetYModemFile(0) = "C:\a.txt", "the entry"
Check c.GetYModemFile(1) = "", "out of range is empty"
c.ClearYModemFiles
Check c.GetCountYModemFiles = 0, "list cleared"

Sub WaitIdle(what)
  Dim deadline
  deadline = Timer + 20
  Do While c.TransmissionName <> "IDLE"
    If Timer > deadline Then
      Check False, what & " did not end"
      Exit Sub
    End If
  Loop
End Sub

c.PortNumber = 31
c.TransmissionName = "IDLE"
Check c.BeginSendFile("C:\nothing.bin", 6201) = 0, "BeginSendFile starts"
WaitIdle "the send on an absent port"
Check c.BeginReceiveBHT() = 0, "BeginReceiveBHT starts"
WaitIdle "the BHT receive on an absent port"

If failures = 0 Then WScript.Echo "ALL CHECKS PASSED"
WScript.Quit failures
