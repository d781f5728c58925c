// A C# program over the generated binding Quorvin.cs, run by tests/dotnet/dotnet_test.cmake:
//   layouts            every record and field as the marshaller lays them out ("record size" and
//                      "record field offset size" lines, the form tests/python/record_layout.c prints)
//   entry-points       "method entry-point calling-convention" for every declaration, by reflection only
//   session FILE.bmp   device information, a meter reading, a frequency plan and a screenshot through the
//                      library, as "key value" lines, exactly as tests/dotnet/session.c prints them
using System;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using Quorvin;

static class QuorvinTest
{
    static int FieldSize(FieldInfo field)
    {
        if (!field.FieldType.IsArray)
            return Marshal.SizeOf(field.FieldType);
        var marshal = (MarshalAsAttribute)field.GetCustomAttributes(typeof(MarshalAsAttribute), false).Single();
        return marshal.SizeConst * Marshal.SizeOf(field.FieldType.GetElementType());
    }

    static void Layouts()
    {
        foreach (var record in new[] { typeof(WaveCalData), typeof(DmmInfo), typeof(DeviceInfo) })
        {
            Console.WriteLine("{0} {1}", record.Name, Marshal.SizeOf(record));
            foreach (var field in record.GetFields(BindingFlags.Public | BindingFlags.Instance))
                Console.WriteLine("{0} {1} {2} {3}", record.Name, field.Name,
                                  Marshal.OffsetOf(record, field.Name).ToInt64(), FieldSize(field));
        }
    }

    static void EntryPoints()
    {
        foreach (var method in typeof(Native).GetMethods(BindingFlags.Public | BindingFlags.Static))
        {
            var import = (DllImportAttribute)method.GetCustomAttributes(typeof(DllImportAttribute), false)
                             .SingleOrDefault();
            if (import == null)
                continue;
            Console.WriteLine("{0} {1} {2} {3}", method.Name, import.EntryPoint, import.CallingConvention,
                              import.Value);
        }
    }

    static void Check(bool condition, string what)
    {
        if (!condition)
            throw new Exception(what);
    }

    // A float as C's "%.9g" prints it, and its bits.
    static string Number(float value)
    {
        return value.ToString("G9", System.Globalization.CultureInfo.InvariantCulture);
    }

    static uint Bits(float value)
    {
        return BitConverter.ToUInt32(BitConverter.GetBytes(value), 0);
    }

    static void Session(string screenshot)
    {
        var list = new byte[16];
        int count = Native.ZRGetUSBDeviceList(list);
        Console.WriteLine("count {0}", count);
        Console.WriteLine("slot0 {0}", list[0]);
        Check(Native.ZRUSBCheckConnect(0) == 0, "ZRUSBCheckConnect(0) failed");

        var info = DeviceInfo.Create();
        Check(Native.ZRGetDeviceInfo(0, ref info) == 0, "ZRGetDeviceInfo failed");
        Console.WriteLine("textW23 {0}", Native.Text(info.textW23));
        Console.WriteLine("textW3 {0}", Native.Text(info.textW3));
        Console.WriteLine("date_code {0}", info.dateCode);
        Console.WriteLine("W0 {0}", info.wordW0);
        Console.WriteLine("W1 {0}", info.wordW1);
        Console.WriteLine("W2 {0}", info.wordW2);
        Console.WriteLine("W43 {0}", info.wordW43);
        Console.WriteLine("W45 {0}", info.wordW45);

        var reading = DmmInfo.Create();
        Check(Native.DMMGetInfo(0, ref reading) == 0, "DMMGetInfo failed");
        Console.WriteLine("reading {0} {1:x8}", Number(reading.reading), Bits(reading.reading));
        Console.WriteLine("mode {0}", reading.mode);
        Console.WriteLine("overload {0}", reading.overload);
        Console.WriteLine("bar {0}", reading.barValue);
        Console.WriteLine("aux {0} {1:x8}", Number(reading.auxValue), Bits(reading.auxValue));
        Console.WriteLine("ac {0}", reading.acDc);
        Console.WriteLine("manual_range {0}", reading.manualRange);

        short points = 0, cycles = 0;
        Check(Native.DDSSetFrequency(0, 1000.0, ref points, ref cycles) == 0, "DDSSetFrequency failed");
        Console.WriteLine("points {0}", points);
        Console.WriteLine("cycles {0}", cycles);

        Check(Native.ZRScreenShoot(0, screenshot) == 0, "ZRScreenShoot failed");
        Console.WriteLine("screenshot {0}", screenshot);

        // A failure reads as one: no instrument in slot 5.
        var none = DmmInfo.Create();
        Console.WriteLine("absent {0}", Native.DMMGetInfo(5, ref none));
    }

    static int Main(string[] args)
    {
        try
        {
            if (args.Length == 1 && args[0] == "layouts")
                Layouts();
            else if (args.Length == 1 && args[0] == "entry-points")
                EntryPoints();
            else if (args.Length == 2 && args[0] == "session")
                Session(args[1]);
            else
            {
                Console.Error.WriteLine("usage: QuorvinTest.exe layouts | entry-points | session FILE.bmp");
                return 2;
            }
        }
        catch (Exception e)
        {
            Console.Error.WriteLine("QuorvinTest: {0}", e);
            return 1;
        }
        return 0;
    }
}
