// Settings screens through the real settings modules: every field under its own label, the
// round trip back into the record, and the screens' particular rules.
#include "settings/ConfigAudioData.h"
#include "settings/ConfigFleetData.h"
#include "settings/ConfigGPIOData.h"
#include "settings/ConfigMulticastData.h"
#include "settings/ConfigNetworkData.h"
#include "settings/ConfigOnvifData.h"
#include "settings/ConfigOthersData.h"
#include "settings/ConfigPriorityData.h"
#include "settings/ConfigSIPData.h"
#include "settings/ConfigUserData.h"
#include "settings/OperationEventData.h"
#include "settings/labelname.h"
#include "tests/settings/screen_checks.h"

#include <cstring>
#include <string>

namespace
{

using namespace settings_test;

// Fills one settings record per screen, writes it, asks the Python module what it holds under each
// label, and reads the record back. CheckRoundTrip does these three steps in that order and
// compares the result byte by byte, which is why records are zeroed before their fields are set.
// The remaining tests cover what a round trip cannot show: factory values, rejected values, the
// keyed priority map and the order of the label tuples. Each test starts with a fresh settings
// directory, so a value is a factory one unless the test itself stored or planted something.
class Screens : public ScreenTest
{
};

TEST_F(Screens, AudioStoresEachFieldUnderItsLabelAndReadsBack)
{
    AUDIO_DATA a;
    // Clears padding as well as fields; the byte comparison after the read would otherwise trip
    // over stack leftovers.
    std::memset(&a, 0, sizeof a);
    a.Sp_Mute = 1;
    a.Sp_Mavol = 100;
    a.Sp_Maoffset = -6; // negative: travels as a signed number, comes back through the wrap
    a.Sp_Buftime = 300;
    a.Mic_Gain = 7;
    a.Mic_Mute = 1;
    a.Mic_Ecocan = 0;
    a.Mic_Agc = 1;
    a.Au_Nocan = 0;
    a.Au_Taback = 1;
    // Pointers to members let one loop fill twelve separately named fields. The order has to match
    // the expected labels below: ten multicast inputs, then onvif, then sip.
    std::int16_t AUDIO_DATA::*const vols[] = {
        &AUDIO_DATA::Input_vol_multicast1, &AUDIO_DATA::Input_vol_multicast2,
        &AUDIO_DATA::Input_vol_multicast3, &AUDIO_DATA::Input_vol_multicast4,
        &AUDIO_DATA::Input_vol_multicast5, &AUDIO_DATA::Input_vol_multicast6,
        &AUDIO_DATA::Input_vol_multicast7, &AUDIO_DATA::Input_vol_multicast8,
        &AUDIO_DATA::Input_vol_multicast9, &AUDIO_DATA::Input_vol_multicast10,
        &AUDIO_DATA::Input_vol_onvif,      &AUDIO_DATA::Input_vol_sip};
    // Each field gets its own negative value, so two swapped fields are noticed: index 0 gives -1
    // for multicast1, index 9 gives -10, and index 11 gives -12 for sip.
    for (int i = 0; i < 12; ++i)
        a.*vols[i] = static_cast<std::int16_t>(-1 - i);
    // The read goes into a record prefilled with 0xA5, so a field that the read leaves alone
    // cannot pass as a correct zero.
    CheckRoundTrip("Audio", a, WriteConfigAudio, ReadConfigAudio,
                   "dict(sp_mute=1, sp_mavol=100, sp_maoffset=-6, sp_buftime=300, mic_gain=7,"
                   " mic_mute=1, mic_ecocan=0, mic_agc=1, au_nocan=0, au_taback=1,"
                   " **{'input_vol_multicast%d' % n: -n for n in range(1, 11)},"
                   " input_vol_onvif=-11, input_vol_sip=-12)");
}

TEST_F(Screens, MulticastChannelsAreTenBlocksFromEn1)
{
    MULTICAST_DATA m;
    std::memset(&m, 0, sizeof m);
    m.Act = 0; // unlike the factory value 1
    m.Beepsel = 3;
    // Indexed by n % 5, so channel 1 gets 9, channel 4 gets 0 and channel 5 gets 8; the Python
    // expression below repeats the same list and index.
    const std::uint16_t codecs[] = {8, 9, 10, 11, 0};
    // Treats the record from En1 onwards as ten blocks in a row, with channel n at (n - 1) *
    // sizeof b. This holds only while the named fields keep the order and padding of
    // MULTICAST_DATA_BLOCK.
    auto* blocks = reinterpret_cast<unsigned char*>(&m.En1);
    for (int n = 1; n <= 10; ++n) {
        // Starts each block as zeros, since snprintf writes nothing after the terminator and the
        // rest of Ip is compared too.
        MULTICAST_DATA_BLOCK b{};
        b.En = n % 2;
        std::snprintf(b.Ip, sizeof b.Ip, "239.1.%d.%d", n, 100 + n);
        b.Port = static_cast<std::uint16_t>(6000 + n);
        b.Cod = codecs[n % 5];
        // The opposite of En: odd channels have En 1 and Beep 0, even ones the reverse, so a
        // mix-up of the two flags is caught in each channel.
        b.Beep = (n + 1) % 2;
        std::memcpy(blocks + (n - 1) * sizeof b, &b, sizeof b);
    }
    CheckRoundTrip("Multicast", m, WriteConfigMulticast, ReadConfigMulticast,
                   "dict(mul_act=0, mul_beepsel=3, **{k: v for n in range(1, 11) for k, v in ("
                   " ('mul_en%d' % n, n % 2), ('mul_ip%d' % n, '239.1.%d.%d' % (n, 100 + n)),"
                   " ('mul_port%d' % n, 6000 + n), ('mul_cod%d' % n, [8, 9, 10, 11, 0][n % 5]),"
                   " ('mul_beep%d' % n, (n + 1) % 2))})");
    // Checks the layout from the other side: what was copied in as block 3 must appear in the
    // named field Ip3, and MulticastBlock must find the same places.
    EXPECT_STREQ(m.Ip3, "239.1.3.103");
    EXPECT_EQ(MulticastBlock(&m, 3).Port, 6003);
    EXPECT_STREQ(MulticastBlock(&m, 10).Ip, "239.1.10.110");
    // Channels run from 1 to 10; asking for 11 gives a block with port 0 instead of reading past
    // the record.
    EXPECT_EQ(MulticastBlock(&m, 11).Port, 0);
}

TEST_F(Screens, OnvifNetworkOthersAndUser)
{
    ONVIF_DATA o;
    std::memset(&o, 0, sizeof o);
    o.Act = 1;
    o.Mode = 2;
    std::strcpy(o.User, "onvuser");
    // Fifteen characters with a space and punctuation, which must reach the module and come back
    // unchanged.
    std::strcpy(o.Pass, "onv pass!15char");
    CheckRoundTrip("Onvif", o, WriteConfigOnvif, ReadConfigOnvif,
                   "dict(au_onvifact=1, au_onvifmode=2, au_onvifuser='onvuser',"
                   " au_onvifpass='onv pass!15char')");

    NETWORK_DATA n;
    std::memset(&n, 0, sizeof n);
    std::strcpy(n.Name, "Hall-3 loudspeaker, north side");
    n.ID = 42;
    std::strcpy(n.IPAddr, "10.1.2.3");
    std::strcpy(n.Subnet, "255.255.0.0");
    std::strcpy(n.DefGate, "10.1.0.1");
    CheckRoundTrip(
        "Network", n, WriteConfigNetwork, ReadConfigNetwork,
        "dict(net_name='Hall-3 loudspeaker, north side', net_id=42, net_ipaddr='10.1.2.3',"
        " net_subnet='255.255.0.0', net_defgate='10.1.0.1')");

    OTHERS_DATA t;
    std::memset(&t, 0, sizeof t);
    t.Ttyp = 1;
    t.Tzone = 9;
    std::strcpy(t.Tset, "12:34:56");
    // 200 letters and a 13-character ending make a 213-character name, to show that long texts are
    // not cut on either way.
    std::string url(200, 'n');
    url += ".example.test";
    std::strcpy(t.Ntpurl, url.c_str());
    t.Lang = 2;
    CheckRoundTrip("Others", t, WriteConfigOthers, ReadConfigOthers,
                   "dict(oth_ttyp=1, oth_tzone=9, oth_tset='12:34:56', oth_ntpurl='" + url +
                       "', oth_lang=2)");

    FLEET_DATA f;
    std::memset(&f, 0, sizeof f);
    f.Act = 1;
    f.Port = 8883;
    f.Tls = 1;
    f.Interval = 3600;
    f.Cmd = 1;
    // Host and password are filled with 256 and 64 characters; the expected expression builds the
    // same lengths in Python.
    std::strcpy(f.Host, std::string(256, 'h').c_str());
    std::strcpy(f.User, "unit-17");
    std::strcpy(f.Pass, std::string(64, 'p').c_str());
    std::strcpy(f.Cafile, "/etc/qel/fleet/ca.pem");
    std::strcpy(f.Prefix, "campus/hall-2");
    // Eight names of 32 and the commas between them: the longest list the field holds.
    std::string zones = std::string(32, 'a');
    for (char c = 'b'; c <= 'h'; ++c)
        zones += "," + std::string(32, c);
    // Eight names of 32 and seven commas make 263 characters, one less than the field's size to
    // leave room for the terminator. Checking this first keeps the strcpy below within the field
    // if the size ever changes.
    ASSERT_EQ(zones.size(), sizeof f.Zones - 1);
    std::strcpy(f.Zones, zones.c_str());
    CheckRoundTrip("Fleet", f, WriteConfigFleet, ReadConfigFleet,
                   "dict(flt_act=1, flt_host='h' * 256, flt_port=8883, flt_user='unit-17',"
                   " flt_pass='p' * 64, flt_tls=1, flt_cafile='/etc/qel/fleet/ca.pem',"
                   " flt_prefix='campus/hall-2', flt_interval=3600, flt_cmd=1, flt_zones='" +
                       zones + "')");

    USER_DATA u;
    std::memset(&u, 0, sizeof u);
    std::strcpy(u.Use_Namein, "operator");
    std::strcpy(u.Use_Oldpass, "op pass");
    std::strcpy(u.Adm_Namein, "root2");
    std::strcpy(u.Adm_Oldpass, "adm pass");
    CheckRoundTrip("User", u, WriteConfigUser, ReadConfigUser,
                   "dict(use_namein='operator', use_oldpass='op pass', adm_namein='root2',"
                   " adm_oldpass='adm pass')");
}

TEST_F(Screens, SipFollowsItsTupleOrderAndCarriesTalktimeUnsigned)
{
    SIP_DATA s;
    std::memset(&s, 0, sizeof s);
    s.Act = 1;
    // 240 letters plus the 13 of the ending give the 253.
    std::string host(240, 'h');
    host += ".example.test"; // 253 characters: the longest the field holds
    std::strcpy(s.Serip, host.c_str());
    s.Serport = 5070;
    std::strcpy(s.Serip_Alt, "10.0.0.2");
    s.Serport_Alt = 5072;
    s.No = 201;
    std::strcpy(s.Pass, "p@ss");
    s.Callno = 301;
    std::strcpy(s.Userid, "user-1");
    std::strcpy(s.Callpass, "call pass");
    std::strcpy(s.Authid, "auth_1");
    s.Authid_En = 1;
    std::strcpy(s.Displayname, "Lobby");
    s.Registerexpiry = 1800;
    s.Exproxy = 1;
    std::strcpy(s.Proxyip, "10.0.0.3");
    s.Proxyport = 5080;
    s.Exreg = 1;
    std::strcpy(s.Regip, "10.0.0.4");
    s.Regport = 5090;
    s.G711uon = 0;
    s.Prig711u = 5;
    s.G711aon = 0;
    s.Prig711a = 4;
    s.G722on = 0;
    s.Prig722 = 3;
    s.G729on = 1;
    s.Prig729 = 2;
    s.w1644kon = 1;
    s.Pri1644 = 1;
    s.Calpick = 1;
    s.Caltone = 0;
    s.Retonesor = 7;
    s.Retonetime = 8;
    s.Ringtime = 45;
    // Cut to 16 bits, this would come back as 34464, so the round trip fails if any step narrows
    // the value.
    s.Talktime = 100000; // beyond 16 bits
    s.Trtone = 1;
    s.Trtonesor = 9;
    s.Dtmfact = 1;
    s.Dtmftype = 2;
    s.Dtmfpay = 110;
    s.RtpTimeout = 60;
    // The labels are written as a dictionary literal because dict() with keywords cannot take
    // them: pass is a reserved word in Python and 1644kon starts with a digit. The lookup goes by
    // label, so this does not check their order; LabelTuplesHaveTheScreensOrder does.
    CheckRoundTrip(
        "SIP", s, WriteConfigSIP, ReadConfigSIP,
        "{'act': 1, 'serip': '" + host +
            "', 'serport': 5070, 'serip_alt': '10.0.0.2', 'serport_alt': 5072, 'no': 201,"
            " 'pass': 'p@ss', 'callno': 301, 'userid': 'user-1', 'callpass': 'call pass',"
            " 'authid': 'auth_1', 'authid_en': 1, 'displayname': 'Lobby',"
            " 'register_expiry': 1800, 'exproxy': 1, 'proxyip': '10.0.0.3', 'proxyport': 5080,"
            " 'exreg': 1, 'regip': '10.0.0.4', 'regport': 5090, 'g711uon': 0, 'prig711u': 5,"
            " 'g711aon': 0, 'prig711a': 4, 'g722on': 0, 'prig722': 3, 'g729on': 1,"
            " 'prig729': 2, '1644kon': 1, 'pri1644': 1, 'calpick': 1, 'caltone': 0,"
            " 'retonesor': 7, 'retonetime': 8, 'ringtime': 45, 'talktime': 100000,"
            " 'trtone': 1, 'trtonesor': 9, 'dtmfact': 1, 'dtmftype': 2, 'dtmfpay': 110,"
            " 'rtptimeout': 60}");
}

TEST_F(Screens, GpioSkipsInact2WhichAlwaysReadsZero)
{
    GPIO_DATA g;
    std::memset(&g, 0, sizeof g);
    g.Inact1 = 0;
    g.Insig1 = 1;
    g.Intri = 2;
    g.Indur = 11;
    g.Inact2 = 7; // has no label: neither written nor read
    g.Insig2 = 1;
    g.Intri2 = 2;
    g.Indur2 = 12;
    g.Outact1 = 0;
    g.Outsig1 = 2;
    g.Outtri = 2;
    g.Outdur = 13;
    // The record read back differs from the one written in this one field, so CheckRoundTrip gets
    // its own expectation. Inact2 goes in as 7 and the read buffer starts as 0xA5, so a zero can
    // only come from the read itself.
    GPIO_DATA expectedBack = g;
    expectedBack.Inact2 = 0;
    CheckRoundTrip("GPIO", g, WriteConfigGPIO, ReadConfigGPIO,
                   "dict(gpi_inact1=0, gpi_insig1=1, gpi_intri=2, gpi_indur=11, gpi_insig2=1,"
                   " gpi_intri2=2, gpi_indur2=12, gpi_outact1=0, gpi_outsig1=2, gpi_outtri=2,"
                   " gpi_outdur=13)",
                   &expectedBack);
}

TEST_F(Screens, EventTriggers)
{
    EVENT_DATA e;
    std::memset(&e, 0, sizeof e);
    e.Ctlin = 5;
    e.Ctlin2 = 6;
    e.Pa = 1;
    e.Talk = 2;
    e.Onvif = 1;
    e.Realtime = 77;
    // The labels do not always follow the field names: Onvif is stored as eve_outonvif.
    CheckRoundTrip("Event", e, WriteOperationEvent, ReadOperationEvent,
                   "dict(eve_ctlin=5, eve_ctlin2=6, eve_pa=1, eve_talk=2, eve_outonvif=1,"
                   " eve_realtime=77)");
}

TEST_F(Screens, FactorySettingsReadWithoutAnyFile)
{
    AUDIO_DATA a;
    // With this fill, the zeros expected below prove that the read set those fields.
    std::memset(&a, 0xA5, sizeof a);
    NgGuard g;
    ASSERT_EQ(ReadConfigAudio(&a, &g.ng), 1);
    EXPECT_EQ(g.ng.Length, 0u);
    EXPECT_EQ(a.Sp_Mavol, 101);
    EXPECT_EQ(a.Mic_Ecocan, 1);
    EXPECT_EQ(a.Sp_Maoffset, 0);
    EXPECT_EQ(a.Input_vol_sip, 0);

    MULTICAST_DATA m;
    std::memset(&m, 0xA5, sizeof m);
    // The list of rejected labels is optional; the read works with a null pointer in its place.
    ASSERT_EQ(ReadConfigMulticast(&m, nullptr), 1);
    EXPECT_EQ(m.Act, 1);
    EXPECT_EQ(m.Beepsel, 0); // stored as the text "Beep1": not a number, so the field stays 0
    EXPECT_STREQ(m.Ip10, "239.0.1.10");
    EXPECT_EQ(m.Port10, 5022);

    // A Fleet file written before the unit had zones: the rest as stored, no zone, nothing NG.
    WriteFile(dir_ / "Config_Fleet.json",
              "{\n    \"flt_act\": 1,\n    \"flt_host\": \"10.0.0.9\",\n    \"flt_cmd\": 1\n}\n");
    FLEET_DATA f;
    std::memset(&f, 0xA5, sizeof f);
    NgGuard fg;
    ASSERT_EQ(ReadConfigFleet(&f, &fg.ng), 1);
    EXPECT_EQ(fg.ng.Length, 0u);
    EXPECT_EQ(f.Act, 1);
    EXPECT_EQ(f.Cmd, 1);
    EXPECT_STREQ(f.Host, "10.0.0.9");
    EXPECT_STREQ(f.Zones, "");
}

TEST_F(Screens, RejectedValuesComeBackInTheNgList)
{
    AUDIO_DATA a;
    std::memset(&a, 0, sizeof a);
    a.Sp_Mavol = 200; // above the amplifier's range
    a.Input_vol_sip = 30;
    NgGuard w;
    // Rejected values do not make the write fail: it still returns 1, so a caller has to look at
    // the list to learn that something was refused.
    ASSERT_EQ(WriteConfigAudio(&a, &w.ng), 1);
    ASSERT_EQ(w.ng.Length, 2u);
    // The rejected labels come in the screen's label order, so sp_mavol stands before
    // input_vol_sip.
    EXPECT_STREQ(w.ng.Items[0], "sp_mavol");
    EXPECT_STREQ(w.ng.Items[1], "input_vol_sip");

    // A file that cannot be parsed: every label is reported, the factory values are used.
    WriteFile(dir_ / "Config_Audio.json", "{ not json");
    // A list of its own, so the two labels rejected by the write do not count towards this read.
    NgGuard r;
    std::memset(&a, 0, sizeof a);
    ASSERT_EQ(ReadConfigAudio(&a, &r.ng), 1);
    // Ten general labels and twelve input volumes make 22, so the last one has index 21.
    EXPECT_EQ(r.ng.Length, 22u);
    EXPECT_STREQ(NGInfoText(&r.ng, 0), "sp_mute");
    EXPECT_STREQ(NGInfoText(&r.ng, 21), "input_vol_sip");
    // The record was zeroed before the read, so 101 shows that the factory value was really filled
    // in.
    EXPECT_EQ(a.Sp_Mavol, 101);
}

TEST_F(Screens, PriorityIsKeyedByTypeLabelAndSlotNumber)
{
    PRIORITY_MAP map;
    InitPriorityMap(&map, 0);
    const PRIORITY_DATA five{5}, seven{7};
    // Key 2 is added before key 1, so the stored values show that each goes under its own number
    // and not by order of arrival.
    ASSERT_EQ(AddPriorityMap(&map, 2, &seven), 0);
    ASSERT_EQ(AddPriorityMap(&map, 1, &five), 0);
    // A second record for key 1 is refused; the 5 stored for pri_type1 below confirms that the
    // first one stays.
    EXPECT_EQ(AddPriorityMap(&map, 1, &seven), -1);
    NgGuard w;
    ASSERT_EQ(WriteConfigPriority(&map, &w.ng), 1);
    EXPECT_EQ(w.ng.Length, 0u);
    ClearPriorityMap(&map);
    ExpectStored("ConfigPriority", "ReadJson_Priority", "dict(pri_type1=5, pri_type2=7)");

    // The labels sent are exactly pri_type1 and pri_type2, in key order.
    InitPriorityMap(&map, 0);
    ASSERT_EQ(AddPriorityMap(&map, 2, nullptr), 0);
    ASSERT_EQ(AddPriorityMap(&map, 1, nullptr), 0);
    PyRef labels = PyRef::Steal(MakeLabels_Priority(&map));
    ASSERT_TRUE(labels);
    // A list and not a tuple, unlike the fixed screens, and Python holds the two unequal, so the
    // brackets matter here.
    PyRef expected = PyEval("['pri_type1', 'pri_type2']");
    EXPECT_EQ(PyObject_RichCompareBool(labels.get(), expected.get(), Py_EQ), 1);

    // Slot 3 was never written: the module's factory value (its slot number) arrives.
    ASSERT_EQ(AddPriorityMap(&map, 3, nullptr), 0);
    NgGuard r;
    ASSERT_EQ(ReadConfigPriority(&map, &r.ng), 1);
    EXPECT_EQ(r.ng.Length, 0u);
    ASSERT_EQ(map.Map.v.Length, 3u);
    // Indexed by key minus one: keys 1 and 2 give the stored 5 and 7, key 3 its factory value 3.
    const std::uint16_t want[] = {5, 7, 3};
    for (int k = 1; k <= 3; ++k) {
        auto* p = static_cast<PRIORITY_DATA*>(FindMapValue(&map.Map, k));
        ASSERT_NE(p, nullptr) << k;
        EXPECT_EQ(p->Type, want[k - 1]) << k;
    }
    // A second read replaces the records (the old ones are freed, not leaked).
    ASSERT_EQ(ReadConfigPriority(&map, nullptr), 1);
    ClearPriorityMap(&map);
    EXPECT_EQ(map.Map.v.Length, 0u);
    // After the clear the array pointer is null as well as the length zero, so no pointer to the
    // old array stays in the map.
    EXPECT_EQ(map.Map.v.Values, nullptr);
}

TEST_F(Screens, LabelTuplesHaveTheScreensOrder)
{
    // One row per screen: the function that builds the tuple and a Python expression for what it
    // should be. The name only labels a failure.
    struct TupleCase {
        const char* name;
        PyObject* (*make)();
        const char* expected; // Python expression
    };
    const TupleCase cases[] = {
        {"GPIO", MakeLabels_GPIO,
         "('gpi_inact1', 'gpi_insig1', 'gpi_intri', 'gpi_indur', 'gpi_insig2', 'gpi_intri2',"
         " 'gpi_indur2', 'gpi_outact1', 'gpi_outsig1', 'gpi_outtri', 'gpi_outdur')"},
        {"Onvif", MakeLabels_Onvif,
         "('au_onvifact', 'au_onvifmode', 'au_onvifuser', 'au_onvifpass')"},
        {"Event", MakeLabels_Event,
         "('eve_ctlin', 'eve_ctlin2', 'eve_pa', 'eve_talk', 'eve_outonvif', 'eve_realtime')"},
        {"SIP", MakeLabels_SIP,
         "tuple('act serip serport serip_alt serport_alt no pass callno userid callpass authid"
         " authid_en displayname register_expiry exproxy proxyip proxyport exreg regip regport"
         " g711uon prig711u g711aon prig711a g722on prig722 g729on prig729 1644kon pri1644 calpick"
         " caltone retonesor retonetime ringtime talktime trtone trtonesor dtmfact dtmftype"
         " dtmfpay rtptimeout'.split())"},
        {"Multicast", MakeLabels_Multicast,
         "('mul_act', 'mul_beepsel') + tuple(k + str(n) for n in range(1, 11)"
         " for k in ('mul_en', 'mul_ip', 'mul_port', 'mul_cod', 'mul_beep'))"},
    };
    // Tuples compare by position, so a swapped pair fails here although the lookups by label in
    // the round trips would not notice it. For Multicast the channel is the outer loop: all five
    // labels of channel 1 come before those of channel 2, 52 labels with the two leading ones.
    for (const TupleCase& c : cases) {
        SCOPED_TRACE(c.name);
        PyRef got = PyRef::Steal(c.make());
        PyRef want = PyEval(c.expected);
        // Both objects must exist before they are compared, and before the failure text asks for
        // the printed form of the tuple.
        ASSERT_TRUE(got && want);
        EXPECT_EQ(PyObject_RichCompareBool(got.get(), want.get(), Py_EQ), 1)
            << PyUnicode_AsUTF8(PyRef::Steal(PyObject_Repr(got.get())).get());
    }
}

} // namespace
