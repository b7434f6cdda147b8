// Sends files by YModem through PELMORA.OCX and waits for the completion event.
//
//   cscript //nologo ymodem_send.js FILE [FILE ...] [/port:N] [/baud:INDEX]
//
// The control tells the outcome by an event, and events reach a script only while its host
// processes messages: WScript.Sleep does, so the script sleeps in small steps until the event
// has come. The object must come from WScript.CreateObject with a prefix (not new
// ActiveXObject) for the host to connect its events to the Pelmora_... functions below.
var TRANSFER_YMODEM = 6201;
var BAUD_115200 = 11;      // BaudRate is an index: 6 is 9600 bit/s, 11 is 115200 bit/s
var WAIT_SECONDS = 300;    // give up if no event comes within this time

var finished = false;
var outcome = 0;

function Pelmora_OnEndSendTransmission(nProtocol) {
  WScript.Echo("sent (transfer code " + nProtocol + ")");
  outcome = 0;
  finished = true;
}

function Pelmora_OnErrorTransmission(nError) {
  WScript.Echo("the transfer failed with result " + nError);
  outcome = nError;
  finished = true;
}

var pelmora = WScript.CreateObject("PELMORA.PelmoraCtrl.1", "Pelmora_");
pelmora.PortNumber = 1;
pelmora.BaudRate = BAUD_115200;

// An empty path to BeginSendFile sends the YModem list as one batch.
pelmora.ClearYModemFiles();
for (var i = 0; i < WScript.Arguments.Count(); i++) {
  var argument = WScript.Arguments(i);
  var option = argument.substr(0, 6).toLowerCase();
  if (option == "/port:") {
    pelmora.PortNumber = parseInt(argument.substr(6), 10);
  } else if (option == "/baud:") {
    pelmora.BaudRate = parseInt(argument.substr(6), 10);
  } else if (pelmora.AddYModemFile(argument) != 0) {
    WScript.Echo("the list is full");
    WScript.Quit(1);
  }
}
if (pelmora.GetCountYModemFiles() == 0) {
  WScript.Echo("usage: ymodem_send.js FILE [FILE ...] [/port:N] [/baud:INDEX]");
  WScript.Quit(2);
}
WScript.Echo("sending " + pelmora.GetCountYModemFiles() + " file(s) on COM" + pelmora.PortNumber);

var started = pelmora.BeginSendFile("", TRANSFER_YMODEM);
if (started != 0) {
  WScript.Echo("the transfer did not start: result " + started);
  WScript.Quit(started);
}

for (var waited = 0; !finished && waited < WAIT_SECONDS * 10; waited++) WScript.Sleep(100);
if (!finished) {
  pelmora.BreakTransmission();
  while (!finished) WScript.Sleep(100);
}
WScript.Quit(outcome);
