// QuorvinRemote.cs against a running `quorvin --sim serve` (remote_test.py starts it): the methods of
// Quorvin.Native over the HTTP API return the library's results and fill the records, an irreversible call is
// sent only with confirm, and the route's failures are exceptions.
//   mono QuorvinRemoteTest.exe URL WORK   (URL as the server printed it, with its one-time code)
using System;
using System.IO;

static class QuorvinRemoteTest
{
    static int failures = 0;

    static void Check(bool condition, string what)
    {
        Console.WriteLine((condition ? "ok      " : "FAILED  ") + what);
        if (!condition)
            ++failures;
    }

    // Whether `action` throws an exception of type T (exactly that type or one derived from it).
    static bool Throws<T>(Action action, string part = null) where T : Exception
    {
        try
        {
            action();
        }
        catch (T error)
        {
            Console.WriteLine("        " + error.GetType().Name + ": " + error.Message);
            return part == null || error.Message.Contains(part);
        }
        return false;
    }

    static byte TimeDivision(Quorvin.Remote remote)
    {
        var settings = new byte[10116];  // QUORVIN_SETTINGS_SIZE
        Check(remote.DSOUploadSetting(0, settings) == 0, "DSOUploadSetting reads the settings");
        return settings[388];  // the time/div step
    }

    static int Main(string[] arguments)
    {
        string url = arguments[0], work = arguments[1];
        using (var remote = new Quorvin.Remote(url))
        {
            Check(remote.Virtual, "the server says it runs on the virtual instrument");
            var list = new byte[16];
            Check(remote.ZRGetUSBDeviceList(list) == 1 && list[0] == 1, "ZRGetUSBDeviceList lists slot 0");
            Check(remote.ZRUSBCheckConnect(0) == 0 && remote.ZRUSBCheckConnect(3) != 0,
                  "ZRUSBCheckConnect: slot 0 answers, slot 3 does not");
            var info = Quorvin.DeviceInfo.Create();
            Check(remote.ZRGetDeviceInfo(0, ref info) == 0 && Quorvin.Native.Text(info.textW3) == "QUORVIN-SIM" &&
                  Quorvin.Native.Text(info.textW23).StartsWith("QVS-"), "ZRGetDeviceInfo fills the record");
            Check(remote.DSOSetTimeBase(0, 0, 12) == 0 && TimeDivision(remote) == 12,
                  "DSOSetTimeBase is acknowledged and the instrument has it");
            var reading = Quorvin.DmmInfo.Create();
            Check(remote.DMMGetInfo(0, ref reading) == 0 && reading.reading > 0, "DMMGetInfo reads the meter");
            short points = 0, cycles = 0;
            Check(remote.DDSSetFrequency(0, 1000, ref points, ref cycles) == 0 && points == 2083 && cycles == 1,
                  "DDSSetFrequency plans 1 kHz as 2083 points over 1 cycle");
            var samples = new ushort[points];
            for (int i = 0; i < samples.Length; ++i)
                samples[i] = (ushort)(32768 + 30000 * Math.Sin(2 * Math.PI * i / samples.Length));
            Check(remote.DDSDownload(0, samples.Length, samples) == 0, "DDSDownload downloads the sine");
            var status = new byte[64];
            Check(remote.DSOGetStatus(0, status) == 0, "DSOGetStatus reads the status");
            uint low = 7, high = 7;
            Check(remote.ZRReadTDC(0, ref low, ref high) == 0, "ZRReadTDC reads both halves");
            Check(remote.ZRGetFunction(0) >= 0, "ZRGetFunction answers a byte");
            Check(remote.ZRGetCOMDeviceList(0) == 1 && remote.ZRNetCheckConnect(0, 0) == 0,
                  "the constant results are the library's");
            string screen = Path.Combine(work, "remote-screen.bmp");
            File.Delete(screen);
            Check(remote.ZRScreenShoot(0, screen) == 0 && new FileInfo(screen).Length == 230454,
                  "ZRScreenShoot writes the 230454-byte BMP to the file named");

            Check(Throws<Quorvin.InputRefusedException>(() => remote.DSOFactorySetup(0, false), "confirm: true") &&
                  TimeDivision(remote) == 12, "DSOFactorySetup without confirm throws and sends nothing");
            Check(remote.DSOFactorySetup(0, true) == 0 && TimeDivision(remote) != 12,
                  "DSOFactorySetup with confirm is sent and done");
            Check(Throws<Quorvin.InputRefusedException>(() => remote.DSOSetVOLTDIV(0, 1, 256), "0 to 255"),
                  "an argument out of its field is refused by the server's rules");
            Check(Throws<Quorvin.InputRefusedException>(() => remote.DDSSetFrequency(0, double.NaN, ref points,
                                                                                        ref cycles)),
                  "a frequency that is not a number is refused before it is sent");
        }
        // The printed URL's one-time code was exchanged above: it is void now.
        Check(Throws<Quorvin.QuorvinException>(() => new Quorvin.Remote(url), "this code is void"),
              "the printed URL works once");
        string bare = url.Substring(0, url.IndexOf('#'));
        Check(Throws<Quorvin.QuorvinException>(() => new Quorvin.Remote(bare + "?token=wrong-token-0123456789"),
                                               "wrong token"),
              "a wrong token is refused");
        Check(Throws<Quorvin.QuorvinException>(() => new Quorvin.Remote(bare), "needs its token"),
              "no token is refused");
        Check(Throws<Quorvin.NotConnectedException>(() => new Quorvin.Remote("http://127.0.0.1:1/")),
              "no server: NotConnectedException");
        Console.WriteLine(failures == 0 ? "all checks passed" : failures + " check(s) failed");
        return failures == 0 ? 0 : 1;
    }
}
