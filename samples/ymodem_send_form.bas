' The code module of a UserForm that sends files by YModem through PELMORA.OCX.
'
' On the form: the control, named Pelmora1 (Tools > Additional Controls... > Pelmora Control),
' a text box FileBox for the paths (one per line), and a button SendButton. The form's host
' (Excel, Word, Access...) runs a message loop while the form is shown, so the control's events
' arrive by themselves: nothing waits in a loop.
Option Explicit

Private Const TRANSFER_YMODEM As Long = 6201
Private Const BAUD_115200 As Long = 11   ' BaudRate is an index: 6 is 9600 bit/s

Private Sub UserForm_Initialize()
  Pelmora1.PortNumber = 1
  Pelmora1.BaudRate = BAUD_115200
End Sub

Private Sub SendButton_Click()
  Dim paths() As String
  Dim i As Long
  Pelmora1.ClearYModemFiles
  paths = Split(FileBox.Text, vbCrLf)
  For i = LBound(paths) To UBound(paths)
    If Len(paths(i)) > 0 Then
      If Pelmora1.AddYModemFile(paths(i)) <> 0 Then
        MsgBox "The list is full (at most 201 files)."
        Exit Sub
      End If
    End If
  Next i
  If Pelmora1.GetCountYModemFiles = 0 Then
    MsgBox "Name at least one file."
    Exit Sub
  End If

  ' An empty path sends the YModem list as one batch.
  Dim started As Long
  started = Pelmora1.BeginSendFile("", TRANSFER_YMODEM)
  If started <> 0 Then
    MsgBox "The transfer did not start: result " & started
    Exit Sub
  End If
  SendButton.Enabled = False
End Sub

Private Sub Pelmora1_OnEndSendTransmission(ByVal nProtocol As Long)
  SendButton.Enabled = True
  MsgBox "Sent (transfer code " & nProtocol & ")."
End Sub

Private Sub Pelmora1_OnErrorTransmission(ByVal nerror As Long)
  SendButton.Enabled = True
  MsgBox "The transfer failed with result " & nerror & "."
End Sub

Private Sub UserForm_QueryClose(Cancel As Integer, CloseMode As Integer)
  ' Closing the form during a transfer breaks it off; the peer is told.
  Pelmora1.BreakTransmission
End Sub
