' The control by its version-independent ProgID, as a script names it: the same class as the
' versioned ProgID, and the registered type library found under the neutral locale.
Option Explicit
Dim failures, byName, versioned
failures = 0

Sub Check(ok, what)
  If Not ok Then
    WScript.Echo "FAIL: " & what
    failures = failures + 1
  End If
End Sub

On Error Resume Next
Set byName = CreateObject("PELMORA.PelmoraCtrl")
Check Err.Number = 0, "CreateObject(""PELMORA.PelmoraCtrl"") raised " & Err.Number & " " & Err.Description
Err.Clear
On Error GoTo 0
If IsObject(byName) Then
  byName.BaudRate = 11
  Check byName.BaudRate = 11, "BaudRate through the independent ProgID"
  Check byName.GetCountYModemFiles() = 0, "a method through the independent ProgID"
End If
Set versioned = CreateObject("PELMORA.PelmoraCtrl.1")
Check TypeName(versioned) = TypeName(byName), "both ProgIDs create the same class"
Set byName = Nothing
Set versioned = Nothing

If failures = 0 Then
  WScript.Echo "ALL CHECKS PASSED"
Else
  WScript.Echo failures & " check(s) failed"
End If
