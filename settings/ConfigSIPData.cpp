#include "settings/ConfigSIPData.h"

#include "settings/labelname.h"
#include "settings/screen_io.h"

namespace
{

using R = SIP_DATA;
// Talktime alone is UInt, its member being 32 bits wide, so it can go beyond 65535. It also brings
// the record's only padding: Ringtime ends at byte 514, and Talktime starts at 516, the next
// multiple of 4. The member w1644kon begins with a letter because a C++ name cannot start with a
// digit; its label constant has no such letter.
constexpr settings::Field kFields[] = {
    QEL_FIELD(R, Act, Word, LBL_SIP_ACT),
    QEL_FIELD(R, Serip, Text, LBL_SIP_SERIP),
    QEL_FIELD(R, Serport, Word, LBL_SIP_SERPORT),
    QEL_FIELD(R, Serip_Alt, Text, LBL_SIP_SERIP_ALT),
    QEL_FIELD(R, Serport_Alt, Word, LBL_SIP_SERPORT_ALT),
    QEL_FIELD(R, No, Word, LBL_SIP_NO),
    QEL_FIELD(R, Pass, Text, LBL_SIP_PASS),
    QEL_FIELD(R, Callno, Word, LBL_SIP_CALLNO),
    QEL_FIELD(R, Userid, Text, LBL_SIP_USERID),
    QEL_FIELD(R, Callpass, Text, LBL_SIP_CALLPASS),
    QEL_FIELD(R, Authid, Text, LBL_SIP_AUTHID),
    QEL_FIELD(R, Authid_En, Word, LBL_SIP_AUTHID_EN),
    QEL_FIELD(R, Displayname, Text, LBL_SIP_DISPLAYNAME),
    QEL_FIELD(R, Registerexpiry, Word, LBL_SIP_REGISTEREXPIRY),
    QEL_FIELD(R, Exproxy, Word, LBL_SIP_EXPROXY),
    QEL_FIELD(R, Proxyip, Text, LBL_SIP_PROXYIP),
    QEL_FIELD(R, Proxyport, Word, LBL_SIP_PROXYPORT),
    QEL_FIELD(R, Exreg, Word, LBL_SIP_EXREG),
    QEL_FIELD(R, Regip, Text, LBL_SIP_REGIP),
    QEL_FIELD(R, Regport, Word, LBL_SIP_REGPORT),
    QEL_FIELD(R, G711uon, Word, LBL_SIP_G711UON),
    QEL_FIELD(R, Prig711u, Word, LBL_SIP_PRIG711U),
    QEL_FIELD(R, G711aon, Word, LBL_SIP_G711AON),
    QEL_FIELD(R, Prig711a, Word, LBL_SIP_PRIG711A),
    QEL_FIELD(R, G722on, Word, LBL_SIP_G722ON),
    QEL_FIELD(R, Prig722, Word, LBL_SIP_PRIG722),
    QEL_FIELD(R, G729on, Word, LBL_SIP_G729ON),
    QEL_FIELD(R, Prig729, Word, LBL_SIP_PRIG729),
    QEL_FIELD(R, w1644kon, Word, LBL_SIP_1644KON),
    QEL_FIELD(R, Pri1644, Word, LBL_SIP_PRI1644),
    QEL_FIELD(R, Calpick, Word, LBL_SIP_CALPICK),
    QEL_FIELD(R, Caltone, Word, LBL_SIP_CALTONE),
    QEL_FIELD(R, Retonesor, Word, LBL_SIP_RETONESOR),
    QEL_FIELD(R, Retonetime, Word, LBL_SIP_RETONETIME),
    QEL_FIELD(R, Ringtime, Word, LBL_SIP_RINGTIME),
    QEL_FIELD(R, Talktime, UInt, LBL_SIP_TALKTIME),
    QEL_FIELD(R, Trtone, Word, LBL_SIP_TRTONE),
    QEL_FIELD(R, Trtonesor, Word, LBL_SIP_TRTONESOR),
    QEL_FIELD(R, Dtmfact, Word, LBL_SIP_DTMFACT),
    QEL_FIELD(R, Dtmftype, Word, LBL_SIP_DTMFTYPE),
    QEL_FIELD(R, Dtmfpay, Word, LBL_SIP_DTMFPAY),
    QEL_FIELD(R, RtpTimeout, Word, LBL_SIP_RTPTIMEOUT),
};
// One row for each of the 42 members; a new setting needs a member, a row and a new count here,
// and the size and offset checks beside SIP_DATA follow the layout.
static_assert(std::size(kFields) == 42);

constexpr settings::Screen kScreen{"ConfigSIP", "ReadJson_SIP", "WriteJson_SIP", kFields};

constexpr settings::Field kCallerFields[] = {
    QEL_FIELD(SIP_CALLERS, Callers, Text, LBL_SIP_CALLERS),
};
constexpr settings::Screen kCallerScreen{"ConfigSIP", "ReadJson_SIP", "WriteJson_SIP",
                                         kCallerFields};

} // namespace

PyObject* MakeLabels_SIP(void) noexcept
{
    return settings::MakeLabelTuple(kFields).release();
}

int ReadConfigSIPCallers(SIP_CALLERS* data, NGINFO* ng) noexcept
{
    return settings::ReadRecord(kCallerScreen, data, ng);
}

int ReadConfigSIP(SIP_DATA* data, NGINFO* ng) noexcept
{
    return settings::ReadRecord(kScreen, data, ng);
}

int WriteConfigSIP(const SIP_DATA* data, NGINFO* ng) noexcept
{
    return settings::WriteScreen(kScreen, data, ng);
}
