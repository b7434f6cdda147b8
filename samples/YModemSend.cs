// Sends files by YModem through PELMORA.OCX, late bound (no interop assembly needed).
//
//   YModemSend.exe FILE [FILE ...]
//
// Build for the bitness of the registered control (x86 for the 32-bit PELMORA.OCX, x64 for the
// 64-bit one): csc /platform:x86 YModemSend.cs. The control fires its events on the thread that
// created it, and only while that thread processes messages: the program runs in a
// single-threaded apartment and pumps messages until the event has come.
using System;
using System.Runtime.InteropServices;
using System.Threading;

static class YModemSend
{
    const int TRANSFER_YMODEM = 6201;
    const int BAUD_115200 = 11;  // BaudRate is an index: 6 is 9600 bit/s

    [StructLayout(LayoutKind.Sequential)]
    struct MSG { public IntPtr hwnd; public uint message; public IntPtr wParam, lParam; public uint time; public int x, y; }

    [DllImport("user32.dll")] static extern bool PeekMessage(out MSG msg, IntPtr hwnd, uint min, uint max, uint remove);
    [DllImport("user32.dll")] static extern bool TranslateMessage(ref MSG msg);
    [DllImport("user32.dll")] static extern IntPtr DispatchMessage(ref MSG msg);

    static void PumpMessages()
    {
        MSG msg;
        while (PeekMessage(out msg, IntPtr.Zero, 0, 0, 1 /* PM_REMOVE */))
        {
            TranslateMessage(ref msg);
            DispatchMessage(ref msg);
        }
    }

    [STAThread]
    static int Main(string[] args)
    {
        if (args.Length == 0)
        {
            Console.Error.WriteLine("usage: YModemSend FILE [FILE ...]");
            return 2;
        }
        Type type = Type.GetTypeFromProgID("PELMORA.PelmoraCtrl.1", true);
        dynamic pelmora = Activator.CreateInstance(type);
        bool finished = false;
        int outcome = 0;
        // Late-bound events: the runtime finds the default source through the control's class
        // information and connects these handlers to it.
        pelmora.OnEndSendTransmission += new Action<int>(nProtocol =>
        {
            Console.WriteLine("sent (transfer code {0})", nProtocol);
            finished = true;
        });
        pelmora.OnErrorTransmission += new Action<int>(nerror =>
        {
            Console.WriteLine("the transfer failed with result {0}", nerror);
            outcome = nerror;
            finished = true;
        });

        pelmora.PortNumber = 1;
        pelmora.BaudRate = BAUD_115200;
        pelmora.ClearYModemFiles();
        foreach (string path in args)
        {
            if (pelmora.AddYModemFile(path) != 0)
            {
                Console.Error.WriteLine("the list is full");
                return 1;
            }
        }
        Console.WriteLine("sending {0} file(s)", pelmora.GetCountYModemFiles());
        // An empty path sends the YModem list as one batch.
        int started = pelmora.BeginSendFile("", TRANSFER_YMODEM);
        if (started != 0)
        {
            Console.Error.WriteLine("the transfer did not start: result {0}", started);
            return started;
        }
        DateTime giveUp = DateTime.Now.AddMinutes(5);
        while (!finished)
        {
            PumpMessages();
            Thread.Sleep(20);
            if (DateTime.Now > giveUp)
            {
                pelmora.BreakTransmission();
                giveUp = DateTime.MaxValue;
            }
        }
        Marshal.FinalReleaseComObject(pelmora);
        return outcome;
    }
}
