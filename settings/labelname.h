// The settings labels: one 25-byte buffer per label, filled with the labels the web server
// publishes (InitLabels) or with the built-in defaults (SetDefault_<Screen>).
#pragma once

#include <cstddef>

// Each screen's labels in the order InitLabels fills them: X(screen, key, default label).
#define QEL_LABELS_SCHEDULE(X)                                                                     \
    X(SCH, EVEACT, "sch_eveact")                                                                   \
    X(SCH, EVENAME, "sch_evename")                                                                 \
    X(SCH, EVETERM, "sch_eveterm")                                                                 \
    X(SCH, SDATE, "sch_sdate")                                                                     \
    X(SCH, EDATE, "sch_edate")                                                                     \
    X(SCH, EVEPERIOD, "sch_eveperiod")                                                             \
    X(SCH, EVEMON, "sch_evemon")                                                                   \
    X(SCH, EVETUE, "sch_evetue")                                                                   \
    X(SCH, EVEWED, "sch_evewed")                                                                   \
    X(SCH, EVETHU, "sch_evethu")                                                                   \
    X(SCH, EVEFRI, "sch_evefri")                                                                   \
    X(SCH, EVESAT, "sch_evesat")                                                                   \
    X(SCH, EVESUN, "sch_evesun")                                                                   \
    X(SCH, EVESTIME, "sch_evestime")                                                               \
    X(SCH, EVEETIME, "sch_eveetime")                                                               \
    X(SCH, PATTERN, "sch_pattern")

#define QEL_LABELS_EVENT(X)                                                                        \
    X(EVE, CTLIN, "eve_ctlin")                                                                     \
    X(EVE, CTLIN2, "eve_ctlin2")                                                                   \
    X(EVE, PA, "eve_pa")                                                                           \
    X(EVE, TALK, "eve_talk")                                                                       \
    X(EVE, ONVIF, "eve_outonvif")                                                                  \
    X(EVE, REALTIME, "eve_realtime")

#define QEL_LABELS_MEDIA(X)                                                                        \
    X(MED, SETNAME, "med_setname")                                                                 \
    X(MED, SETSEL, "med_setsel")

#define QEL_LABELS_PATTERN(X)                                                                      \
    X(PAT, PATNAME, "pat_patname")                                                                 \
    X(PAT, PATOPTYPE, "pat_patoptype")                                                             \
    X(PAT, AUD_ATT, "pat_aud_att")                                                                 \
    X(PAT, MEDTER, "pat_medter")                                                                   \
    X(PAT, MEDREP, "pat_medrep")                                                                   \
    X(PAT, MEDSOR, "pat_medsor")                                                                   \
    X(PAT, MEDIPADDR, "pat_medipaddr")                                                             \
    X(PAT, MEDTARGET, "pat_medtarget")                                                             \
    X(PAT, MEDDELAY, "pat_meddelay")                                                               \
    X(PAT, MEDTARIP, "pat_medtarip")                                                               \
    X(PAT, MEDSIPMODE, "pat_medsipmode")                                                           \
    X(PAT, 1ST_CALLPRI, "pat_1st_callpri")                                                         \
    X(PAT, 2ND_CALLPRI, "pat_2nd_callpri")                                                         \
    X(PAT, 3RD_CALLPRI, "pat_3rd_callpri")                                                         \
    X(PAT, PLAYCOUNT, "pat_medplaycount")                                                          \
    X(PAT, INTERVAL, "pat_medinterval")                                                            \
    X(PAT, OFFSETVOLUME, "pat_medoffst")                                                           \
    X(PAT, COUT1_ENABLE, "pat_medcout")

#define QEL_LABELS_NETWORK(X)                                                                      \
    X(NET, NAME, "net_name")                                                                       \
    X(NET, ID, "net_id")                                                                           \
    X(NET, IPADDR, "net_ipaddr")                                                                   \
    X(NET, SUBNET, "net_subnet")                                                                   \
    X(NET, DEFGATE, "net_defgate")

#define QEL_LABELS_PRIORITY(X) X(PRI, TYPE, "pri_type")

#define QEL_LABELS_AUDIO(X)                                                                        \
    X(AUD, SP_MUTE, "sp_mute")                                                                     \
    X(AUD, SP_MAVOL, "sp_mavol")                                                                   \
    X(AUD, SP_MAOFFSET, "sp_maoffset")                                                             \
    X(AUD, SP_BUFTIME, "sp_buftime")                                                               \
    X(AUD, MIC_GAIN, "mic_gain")                                                                   \
    X(AUD, MIC_MUTE, "mic_mute")                                                                   \
    X(AUD, MIC_ECOCAN, "mic_ecocan")                                                               \
    X(AUD, MIC_AGC, "mic_agc")                                                                     \
    X(AUD, AU_NOCAN, "au_nocan")                                                                   \
    X(AUD, AU_TABACK, "au_taback")                                                                 \
    X(AUD, INPUT_VOL_MULTICAST1, "input_vol_multicast1")                                           \
    X(AUD, INPUT_VOL_MULTICAST2, "input_vol_multicast2")                                           \
    X(AUD, INPUT_VOL_MULTICAST3, "input_vol_multicast3")                                           \
    X(AUD, INPUT_VOL_MULTICAST4, "input_vol_multicast4")                                           \
    X(AUD, INPUT_VOL_MULTICAST5, "input_vol_multicast5")                                           \
    X(AUD, INPUT_VOL_MULTICAST6, "input_vol_multicast6")                                           \
    X(AUD, INPUT_VOL_MULTICAST7, "input_vol_multicast7")                                           \
    X(AUD, INPUT_VOL_MULTICAST8, "input_vol_multicast8")                                           \
    X(AUD, INPUT_VOL_MULTICAST9, "input_vol_multicast9")                                           \
    X(AUD, INPUT_VOL_MULTICAST10, "input_vol_multicast10")                                         \
    X(AUD, INPUT_VOL_ONVIF, "input_vol_onvif")                                                     \
    X(AUD, INPUT_VOL_SIP, "input_vol_sip")

#define QEL_LABELS_SIP(X)                                                                          \
    X(SIP, ACT, "act")                                                                             \
    X(SIP, SERIP, "serip")                                                                         \
    X(SIP, SERPORT, "serport")                                                                     \
    X(SIP, SERIP_ALT, "serip_alt")                                                                 \
    X(SIP, SERPORT_ALT, "serport_alt")                                                             \
    X(SIP, NO, "no")                                                                               \
    X(SIP, PASS, "pass")                                                                           \
    X(SIP, CALLNO, "callno")                                                                       \
    X(SIP, USERID, "userid")                                                                       \
    X(SIP, CALLPASS, "callpass")                                                                   \
    X(SIP, AUTHID, "authid")                                                                       \
    X(SIP, AUTHID_EN, "authid_en")                                                                 \
    X(SIP, DISPLAYNAME, "displayname")                                                             \
    X(SIP, REGISTEREXPIRY, "register_expiry")                                                      \
    X(SIP, EXPROXY, "exproxy")                                                                     \
    X(SIP, PROXYIP, "proxyip")                                                                     \
    X(SIP, PROXYPORT, "proxyport")                                                                 \
    X(SIP, EXREG, "exreg")                                                                         \
    X(SIP, REGIP, "regip")                                                                         \
    X(SIP, REGPORT, "regport")                                                                     \
    X(SIP, G711UON, "g711uon")                                                                     \
    X(SIP, PRIG711U, "prig711u")                                                                   \
    X(SIP, G711AON, "g711aon")                                                                     \
    X(SIP, PRIG711A, "prig711a")                                                                   \
    X(SIP, G722ON, "g722on")                                                                       \
    X(SIP, PRIG722, "prig722")                                                                     \
    X(SIP, G729ON, "g729on")                                                                       \
    X(SIP, PRIG729, "prig729")                                                                     \
    X(SIP, 1644KON, "1644kon")                                                                     \
    X(SIP, PRI1644, "pri1644")                                                                     \
    X(SIP, CALPICK, "calpick")                                                                     \
    X(SIP, CALTONE, "caltone")                                                                     \
    X(SIP, RETONESOR, "retonesor")                                                                 \
    X(SIP, RETONETIME, "retonetime")                                                               \
    X(SIP, RINGTIME, "ringtime")                                                                   \
    X(SIP, TALKTIME, "talktime")                                                                   \
    X(SIP, TRTONE, "trtone")                                                                       \
    X(SIP, TRTONESOR, "trtonesor")                                                                 \
    X(SIP, DTMFACT, "dtmfact")                                                                     \
    X(SIP, DTMFTYPE, "dtmftype")                                                                   \
    X(SIP, DTMFPAY, "dtmfpay")                                                                     \
    X(SIP, RTPTIMEOUT, "rtptimeout")                                                               \
    X(SIP, CALLERS, "callers")

#define QEL_LABELS_ONVIF(X)                                                                        \
    X(ONV, ACT, "au_onvifact")                                                                     \
    X(ONV, MODE, "au_onvifmode")                                                                   \
    X(ONV, USER, "au_onvifuser")                                                                   \
    X(ONV, PASS, "au_onvifpass")

#define QEL_LABELS_MUL_CHANNEL(X, n)                                                               \
    X(MUL, EN##n, "mul_en" #n)                                                                     \
    X(MUL, IP##n, "mul_ip" #n)                                                                     \
    X(MUL, PORT##n, "mul_port" #n)                                                                 \
    X(MUL, COD##n, "mul_cod" #n)                                                                   \
    X(MUL, BEEP##n, "mul_beep" #n)

#define QEL_LABELS_MULTICAST(X)                                                                    \
    X(MUL, ACT, "mul_act")                                                                         \
    X(MUL, BEEPSEL, "mul_beepsel")                                                                 \
    QEL_LABELS_MUL_CHANNEL(X, 1)                                                                   \
    QEL_LABELS_MUL_CHANNEL(X, 2)                                                                   \
    QEL_LABELS_MUL_CHANNEL(X, 3)                                                                   \
    QEL_LABELS_MUL_CHANNEL(X, 4)                                                                   \
    QEL_LABELS_MUL_CHANNEL(X, 5)                                                                   \
    QEL_LABELS_MUL_CHANNEL(X, 6)                                                                   \
    QEL_LABELS_MUL_CHANNEL(X, 7)                                                                   \
    QEL_LABELS_MUL_CHANNEL(X, 8)                                                                   \
    QEL_LABELS_MUL_CHANNEL(X, 9)                                                                   \
    QEL_LABELS_MUL_CHANNEL(X, 10)                                                                  \
    X(MUL, SRC1, "mul_src1")                                                                       \
    X(MUL, SRC2, "mul_src2")                                                                       \
    X(MUL, SRC3, "mul_src3")                                                                       \
    X(MUL, SRC4, "mul_src4")                                                                       \
    X(MUL, SRC5, "mul_src5")                                                                       \
    X(MUL, SRC6, "mul_src6")                                                                       \
    X(MUL, SRC7, "mul_src7")                                                                       \
    X(MUL, SRC8, "mul_src8")                                                                       \
    X(MUL, SRC9, "mul_src9")                                                                       \
    X(MUL, SRC10, "mul_src10")

#define QEL_LABELS_GPIO(X)                                                                         \
    X(GPI, INACT1, "gpi_inact1")                                                                   \
    X(GPI, INSIG1, "gpi_insig1")                                                                   \
    X(GPI, INSIG2, "gpi_insig2")                                                                   \
    X(GPI, INTRI, "gpi_intri")                                                                     \
    X(GPI, INTRI2, "gpi_intri2")                                                                   \
    X(GPI, INDUR, "gpi_indur")                                                                     \
    X(GPI, INDUR2, "gpi_indur2")                                                                   \
    X(GPI, OUTACT1, "gpi_outact1")                                                                 \
    X(GPI, OUTSIG1, "gpi_outsig1")                                                                 \
    X(GPI, OUTTRI, "gpi_outtri")                                                                   \
    X(GPI, OUTDUR, "gpi_outdur")

#define QEL_LABELS_USER(X)                                                                         \
    X(USE, USE_NAMEIN, "use_namein")                                                               \
    X(USE, USE_OLDPASS, "use_oldpass")                                                             \
    X(USE, ADM_NAMEIN, "adm_namein")                                                               \
    X(USE, ADM_OLDPASS, "adm_oldpass")

#define QEL_LABELS_FAULTDETECTION(X)                                                               \
    X(FAU, MICACT, "fau_micact")                                                                   \
    X(FAU, MICNOT, "fau_micnot")                                                                   \
    X(FAU, MICADDR, "fau_micaddr")                                                                 \
    X(FAU, AMPACT, "fau_ampact")                                                                   \
    X(FAU, AMPNOT, "fau_ampnot")                                                                   \
    X(FAU, AMPADDR, "fau_ampaddr")                                                                 \
    X(FAU, MEMACT, "fau_memact")                                                                   \
    X(FAU, MEMNOT, "fau_memnot")                                                                   \
    X(FAU, MEMADDR, "fau_memaddr")

#define QEL_LABELS_OTHERS(X)                                                                       \
    X(OTH, TTYP, "oth_ttyp")                                                                       \
    X(OTH, TZONE, "oth_tzone")                                                                     \
    X(OTH, TSET, "oth_tset")                                                                       \
    X(OTH, NTPURL, "oth_ntpurl")                                                                   \
    X(OTH, LANG, "oth_lang")

#define QEL_LABELS_FLEET(X)                                                                        \
    X(FLT, ACT, "flt_act")                                                                         \
    X(FLT, HOST, "flt_host")                                                                       \
    X(FLT, PORT, "flt_port")                                                                       \
    X(FLT, USER, "flt_user")                                                                       \
    X(FLT, PASS, "flt_pass")                                                                       \
    X(FLT, TLS, "flt_tls")                                                                         \
    X(FLT, CAFILE, "flt_cafile")                                                                   \
    X(FLT, PREFIX, "flt_prefix")                                                                   \
    X(FLT, INTERVAL, "flt_interval")                                                               \
    X(FLT, CMD, "flt_cmd")                                                                         \
    X(FLT, ZONES, "flt_zones")

// The 15 screens in the order InitLabels walks them: S(published screen name, label list).
#define QEL_LABEL_SCREENS(S)                                                                       \
    S(Schedule, QEL_LABELS_SCHEDULE)                                                               \
    S(Event, QEL_LABELS_EVENT)                                                                     \
    S(Media, QEL_LABELS_MEDIA)                                                                     \
    S(Pattern, QEL_LABELS_PATTERN)                                                                 \
    S(Network, QEL_LABELS_NETWORK)                                                                 \
    S(Priority, QEL_LABELS_PRIORITY)                                                               \
    S(Audio, QEL_LABELS_AUDIO)                                                                     \
    S(SIP, QEL_LABELS_SIP)                                                                         \
    S(Onvif, QEL_LABELS_ONVIF)                                                                     \
    S(Multicast, QEL_LABELS_MULTICAST)                                                             \
    S(GPIO, QEL_LABELS_GPIO)                                                                       \
    S(User, QEL_LABELS_USER)                                                                       \
    S(FaultDetection, QEL_LABELS_FAULTDETECTION)                                                   \
    S(Others, QEL_LABELS_OTHERS)                                                                   \
    S(Fleet, QEL_LABELS_FLEET)

extern "C" {

constexpr std::size_t LBL_SIZE = 25; // 24 characters and the terminator
constexpr std::size_t LBL_COUNT = 219;

// One row becomes one declaration: X(SCH, SDATE, "sch_sdate") gives extern char LBL_SCH_SDATE[25].
// The array size is included, so sizeof works on a label in other files. dflt is not used here,
// but the parameter has to stay because the lists pass three arguments.
#define QEL_DECLARE_LABEL(scr, key, dflt) extern char LBL_##scr##_##key[LBL_SIZE];
// The row macro is handed to the list by name only, without parentheses, so it is not expanded
// until the list puts a row's arguments behind it. For S(Media, QEL_LABELS_MEDIA) the result is
// the two declarations of that list.
#define QEL_DECLARE_SCREEN_LABELS(name, list) list(QEL_DECLARE_LABEL)
// The definitions in labelname.cpp take their C linkage from these declarations. They have no
// initialisers, so every label starts as an empty string and stays empty until InitLabels succeeds
// or the screen's SetDefault_ function runs. When InitLabels returns 0 it has copied no defaults;
// a caller that wants them has to call the SetDefault_ functions itself.
QEL_LABEL_SCREENS(QEL_DECLARE_SCREEN_LABELS)
#undef QEL_DECLARE_SCREEN_LABELS
#undef QEL_DECLARE_LABEL

// Fetches the published labels once (module GetLabel, GetAllLabels); screens or keys it does
// not publish keep their defaults. 1 on success, 0 when no label dictionary was obtained.
int InitLabels(void) noexcept;

// Copy one screen's default labels into its buffers.
void SetDefault_Schedule(void) noexcept;
void SetDefault_Event(void) noexcept;
void SetDefault_Media(void) noexcept;
void SetDefault_Pattern(void) noexcept;
void SetDefault_Network(void) noexcept;
void SetDefault_Priority(void) noexcept;
void SetDefault_Audio(void) noexcept;
void SetDefault_SIP(void) noexcept;
void SetDefault_Onvif(void) noexcept;
void SetDefault_Multicast(void) noexcept;
void SetDefault_GPIO(void) noexcept;
void SetDefault_User(void) noexcept;
void SetDefault_FaultDetection(void) noexcept;
void SetDefault_Others(void) noexcept;
void SetDefault_Fleet(void) noexcept;

} // extern "C"
