// PELMORA.OCX from JScript: defaults, every property, refused values, the YModem list and a
// transfer that fails cleanly because its port is absent. Prints "ALL CHECKS PASSED" at the end.
var failures = 0;
function check(ok, what) {
  if (!ok) {
    WScript.Echo("FAIL: " + what);
    failures++;
  }
}

var INVALID_PROPERTY_VALUE = 0x800A017C;
var DATA_BITS_TEXT = "B\u0142\u0119dna ilo\u015b\u0107\nbit\u00f3w danych,\nzakres(5-8)";
var c = new ActiveXObject("PELMORA.PelmoraCtrl.1");

WScript.Echo("PortNumber=" + c.PortNumber + " BaudRate=" + c.BaudRate + " Parity=" + c.Parity +
             " DataBits=" + c.DataBits + " StopBits=" + c.StopBits + " TransmissionName=\"" +
             c.TransmissionName + "\" BHTBuffer=\"" + c.BHTBuffer + "\"");
check(c.PortNumber == 1, "PortNumber starts at 1");
check(c.BaudRate == 8, "BaudRate starts at index 8 (19200 bit/s, not reset by a script host)");
check(c.Parity == 0 && c.DataBits == 8 && c.StopBits == 0, "line settings start at 8N1");
check(c.TransmissionName === "" && c.BHTBuffer === "", "texts start empty");

function accepted(name, value) {
  try {
    c[name] = value;
  } catch (e) {
    check(false, name + " := " + value + " raised " + (e.number >>> 0).toString(16));
  }
  check(c[name] == value, name + " reads back " + value);
}

function refused(name, value, description) {
  var before = c[name];
  try {
    c[name] = value;
    check(false, name + " := " + value + " was accepted");
  } catch (e) {
    check((e.number >>> 0) == INVALID_PROPERTY_VALUE,
          name + " := " + value + " gives 0x800A017C, not " + (e.number >>> 0).toString(16));
    if (description) check(e.description == description, name + " description: " + escape(e.description));
    if (name == "PortNumber" && value == 33) {
      WScript.Echo("PortNumber = 33: error 0x" + (e.number >>> 0).toString(16).toUpperCase() +
                   " (" + e.description + ")");
    }
  }
  check(c[name] == before, name + " unchanged after refusing " + value);
}

accepted("PortNumber", 32);
accepted("PortNumber", 2);
accepted("BaudRate", 0);
accepted("BaudRate", 13);
accepted("BaudRate", 6);
accepted("Parity", 4);
accepted("DataBits", 5);
accepted("StopBits", 2);
accepted("TransmissionName", "DANE.TXT");
accepted("BHTBuffer", "1,2,3");
c.TransmissionName = "Za\u017c\u00f3\u0142\u0107";
check(c.TransmissionName == "Za\u017c\u00f3\u0142\u0107", "Polish text round trip");

refused("PortNumber", 33);
refused("PortNumber", 0);
refused("BaudRate", 14);
refused("BaudRate", -1);
refused("Parity", 5);
refused("DataBits", 4, DATA_BITS_TEXT);
refused("DataBits", 9, DATA_BITS_TEXT);
refused("StopBits", 3);

// The YModem list.
c.ClearYModemFiles();
check(c.GetCountYModemFiles() == 0, "list empty");
check(c.AddYModemFile("C:\\a.txt") == 0, "AddYModemFile returns 0");
check(c.AddYModemFile("b.bin") == 0, "second AddYModemFile returns 0");
check(c.GetCountYModemFiles() == 2, "two files listed");
check(c.GetYModemFile(0) == "C:\\a.txt" && c.GetYModemFile(1) == "b.bin", "list entries");
check(c.GetYModemFile(2) === "" && c.GetYModemFile(-1) === "", "out-of-range entries are empty");
c.ClearYModemFiles();
check(c.GetCountYModemFiles() == 0, "list cleared");
c.ClearBHTFieldsCounter();
c.AddBHTFieldSize(10);
c.BreakTransmission();

// A transfer on an absent port: it starts, ends by itself, and the control is idle again.
function waitIdle(what) {
  var deadline = new Date().getTime() + 20000;
  while (c.TransmissionName != "IDLE") {
    if (new Date().getTime() > deadline) {
      check(false, what + " did not end");
      return;
    }
  }
}
c.PortNumber = 32;
c.TransmissionName = "IDLE";
check(c.BeginSendFile("C:\\nothing.bin", 6201) == 0, "BeginSendFile starts");
waitIdle("the send on an absent port");
check(c.BeginReceiveFile("C:\\", 6201) == 0, "BeginReceiveFile starts again");
waitIdle("the receive on an absent port");
check(c.BeginSendBHT() == 0, "BeginSendBHT starts");
waitIdle("the BHT send on an absent port");

if (failures == 0) WScript.Echo("ALL CHECKS PASSED");
WScript.Quit(failures == 0 ? 0 : 1);
