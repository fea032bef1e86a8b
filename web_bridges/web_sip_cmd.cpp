// web_sip_cmd COMMAND [ARG...]: the web server's commands for the SIP agent and the SIP
// requests of the arbiter.
#include "web_bridges/bridges.h"

#include "clients/pri_if/pri_if.h"
#include "clients/sip_if/sip_if.h"
#include "web_bridges/bridge_common.h"

#include <cstdio>
#include <cstring>

namespace bridge
{
namespace
{

bool Is(const char* a, const char* b)
{
    return strcmp(a, b) == 0;
}

// START, STOP, BUSY, AUTO: a SIP control request of the arbiter.
int SipControl(BridgeLog& log, int argc, char** argv, const char* name, int type)
{
    log.Write("COMMAND [ %s ] START\n", name);
    if (argc < 4) {
        log.Write("COMMAND ARGUMENT IS INSUFFICIENT\n");
        return kResultUsage;
    }
    unsigned char addr[4] = {};
    if (!ConvertAddrress(argv[2], addr)) {
        log.Write("ADDRESS ERR :%s \n", argv[2]);
        return kResultRefused;
    }
    int payload = ToInt(argv[3]);
    int autoAccept = ToInt(Arg(argc, argv, 4));
    log.Write("PARAM SIP_FLAG:%s \n", argv[1]);
    log.Write("      ADDRESS :[%d][%d][%d][%d] \n", addr[0], addr[1], addr[2], addr[3]);
    log.Write("\n");
    int ret = SipCtlStart(type, addr, payload, autoAccept);
    log.Write("Call SipCtlStart ret:%d \n", ret);
    return ret;
}

// The password given as "-": one line of standard input, so that it is never on a command
// line where any local process can read it. False when there is no line or it does not fit.
bool ReadSecretLine(char* out, std::size_t size)
{
    std::size_t n = 0;
    for (int c; (c = std::getchar()) != EOF && c != '\n';) {
        if (n + 1 >= size)
            return false;
        out[n++] = static_cast<char>(c);
    }
    if (n > 0 && out[n - 1] == '\r')
        --n;
    out[n] = '\0';
    return true;
}

int Logged(BridgeLog& log, const char* func, int ret)
{
    log.Write("Call %s ret:%d \n", func, ret);
    return ret;
}

// Items "PCMU=ON" and the like; a codec not named, or not "ON", is off.
sip_msg_Codec_info_s ParseCodecs(BridgeLog& log, int argc, char** argv)
{
    sip_msg_Codec_info_s codec{};
    struct Item {
        const char* prefix;
        int* flag;
    };
    const Item items[] = {{"PCMU=", &codec.iCodecPcmuFlag},
                          {"PCMA=", &codec.iCodecPcmaFlag},
                          {"G722=", &codec.iCodecG722Flag},
                          {"L16=", &codec.iCodecL16Flag}};
    for (int i = 2; i < argc; ++i) {
        log.Write("argv=[%s]", argv[i]);
        for (const Item& it : items) {
            size_t n = strlen(it.prefix);
            if (strncmp(argv[i], it.prefix, n) != 0)
                continue;
            const char* value = argv[i] + n;
            log.Write(" ->[%s]", value);
            if (strncmp(value, "ON", 2) == 0) {
                *it.flag = 1;
                log.Write("   ->[%s]", "ON");
            }
            break;
        }
        log.Write("\n");
    }
    return codec;
}

int Handle(BridgeLog& log, int argc, char** argv)
{
    if (argc < 2) {
        log.Write("ARG NUM ERR :%d \n", argc);
        return kResultUsage;
    }
    const char* cmd = argv[1];
    if (Is(cmd, "START"))
        return SipControl(log, argc, argv, "STR_IF_SIP_START", PRICTL_SIP_CTRL_START);
    if (Is(cmd, "STOP"))
        return SipControl(log, argc, argv, "STR_IF_SIP_STOP", PRICTL_SIP_CTRL_STOP);
    if (Is(cmd, "BUSY"))
        return SipControl(log, argc, argv, "STR_IF_SIP_BUSY", PRICTL_SIP_CTRL_BUSY_SEND);
    if (Is(cmd, "AUTO"))
        return SipControl(log, argc, argv, "STR_IF_SIP_AUTO", PRICTL_SIP_CTRL_AUTO_ACCEPT);
    if (Is(cmd, "OK")) {
        log.Write("COMMAND [ STR_IF_SIP_OK ] START\n");
        return Logged(log, "SipPriCtlReception", SipPriCtlReception(SIP_CTRL_COMMAND_OK));
    }
    if (Is(cmd, "INVITE")) {
        log.Write("COMMAND [ STR_IF_SIP_INVITE ] START\n");
        const char* target = Arg(argc, argv, 2);
        size_t len = strnlen(target, SIP_INVITE_ADDRESS_MAX + 1);
        return Logged(
            log, "SipPriCtlReceptionInvite",
            SipPriCtlReceptionInvite(SIP_CTRL_COMMAND_INVITE, target, static_cast<int>(len)));
    }
    if (Is(cmd, "CANCEL")) {
        log.Write("COMMAND [ STR_IF_SIP_CANCEL ] START\n");
        return Logged(log, "SipPriCtlReception", SipPriCtlReception(SIP_CTRL_COMMAND_CANCEL));
    }
    if (Is(cmd, "CONFIG_CHANGE"))
        return Logged(log, "SipPriCtlReception",
                      SipPriCtlReception(SIP_CTRL_COMMAND_CONFIG_CHANGE));
    if (Is(cmd, "ENABLE")) {
        log.Write("COMMAND [ STR_IF_SIP_ENABLE ] START\n");
        return Logged(log, "SendSIPCONTROLMsgReception", SendSIPCONTROLMsgReception(2));
    }
    if (Is(cmd, "DISABLE")) {
        log.Write("COMMAND [ STR_IF_SIP_DISABLE ] START\n");
        return Logged(log, "SendSIPCONTROLMsgReception", SendSIPCONTROLMsgReception(1));
    }
    if (Is(cmd, "SERVERINFO")) {
        log.Write("COMMAND [ SERVERINFO ] START\n");
        if (argc < 4) {
            log.Write("COMMAND [ SERVERINFO ] ARGUMENT IS INSUFFICIENT\n");
            return kResultUsage;
        }
        const char* password = Arg(argc, argv, 4);
        // Longer than any password field, so that a password too long is refused, not cut.
        char fromInput[128] = {};
        if (Is(password, "-")) {
            if (!ReadSecretLine(fromInput, sizeof fromInput)) {
                explicit_bzero(fromInput, sizeof fromInput);
                log.Write("COMMAND [ SERVERINFO ] PASSWORD FROM INPUT REFUSED\n");
                return kResultRefused;
            }
            password = fromInput;
        }
        log.Write("COMMAND [ SERVERINFO ] SEND\n");
        int ret = SipPriCtlSendServerInfo(argv[2], argv[3], password);
        explicit_bzero(fromInput, sizeof fromInput);
        return Logged(log, "SipPriCtlSendServerInfo", ret);
    }
    if (Is(cmd, "CONFCHG")) {
        log.Write("COMMAND [ CONFCHG ] START\n");
        if (argc < 4) {
            log.Write("COMMAND [ CONFCHG ] ARGUMENT IS INSUFFICIENT\n");
            return kResultUsage;
        }
        sip_msg_Codec_info_s codec = ParseCodecs(log, argc, argv);
        log.Write("COMMAND [ CONFCHG ] SEND\n");
        return Logged(log, "SipPriCtlSendCodecInfo", SipPriCtlSendCodecInfo(&codec));
    }
    if (Is(cmd, "MSGTEST")) {
        log.Write("COMMAND [ MSGTEST ] START\n");
        if (argc < 3) {
            log.Write("COMMAND [ MSGTEST ] ARGUMENT IS INSUFFICIENT\n");
            return kResultUsage;
        }
        sip_msg_Test_info_s test{};
        if (argc == 3) {
            test.iTestState = -1;
            test.iTestEvent = ToInt(argv[2]);
        } else {
            test.iTestState = ToInt(argv[2]);
            test.iTestEvent = ToInt(argv[3]);
        }
        log.Write("COMMAND [ MSGTEST ] SEND\n");
        return Logged(log, "SipPriCtlSendMsgTestInfo", SipPriCtlSendMsgTestInfo(&test));
    }
    if (Is(cmd, "GET_STATUS")) {
        printf("GET_STATUS_TESTRET\n");
        return 0;
    }
    log.Write("ARG FLG ERR :%s \n", cmd);
    return kResultUsage;
}

} // namespace

int WebSipCmd(int argc, char** argv) noexcept
{
    BridgeLog log("WebToSIPIF.log", true);
    if (!log.ok()) {
        PrintResult(kResultNoLog);
        return 0;
    }
    // The account password never reaches the log or the output.
    const bool serverInfo = argc >= 2 && Is(argv[1], "SERVERINFO");
    for (int i = 0; i < argc; ++i) {
        if (serverInfo && i == 4)
            continue;
        log.Write("argument %d is %s\n", i, argv[i]);
        printf("argument %d is %s\n", i, argv[i]);
    }
    log.Write("WebToSIPIF START \n");
    int code = Handle(log, argc, argv);
    log.Write("WebToSIPIF END \n");
    PrintResult(code);
    return 0;
}

} // namespace bridge
